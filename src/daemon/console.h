// The interactive console on standard input: one-letter commands, the help
// text and the status report. Off in daemon mode and with -i, -y, -c, -g,
// -j or -p; the main loop checks it once per pass.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "base/uid.h"

constexpr int kConsoleQuit = 9;
// The console line buffer: a line holds at most 127 characters.
constexpr int kConsoleLineSize = 128;
// Where the 'i' command relays its test message (a remote side-channel
// ping): a fixed UID that no production device holds.
constexpr std::array<uint8_t, kUidSize> kConsoleTestUid = {0x80, 0x00, 0x00, 0x00,
                                                           0x00, 0x00, 0x7E, 0x57};

// True when a console line is waiting on standard input (a select with a
// zero time-out); false for good once the input has ended.
bool console_ready();
// Reads and runs one console line; kConsoleQuit asks the loop to stop.
int console_command();
// Whether standard input has reached its end (the console is then off).
bool console_input_ended();

// For tests: the stream the console reads instead of standard input (nullptr
// puts standard input back; the stream is read unbuffered), and a fresh
// console.
void console_set_input(FILE* input);
void console_reset_for_tests();
