// The interactive console on standard input. Until the console work lands,
// console_stub.cpp never reports a waiting line.
#pragma once

constexpr int kConsoleQuit = 9;

// True when a console line is waiting on standard input.
bool console_ready();
// Reads and runs one console line; kConsoleQuit asks the loop to stop.
int console_command();
