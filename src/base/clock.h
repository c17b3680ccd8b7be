// Clocks, sleeps and random numbers of the daemon.
//
// Every time read, sleep and random draw in the daemon goes through these
// functions. Tests switch the clock to a fake one that stands still until it
// is advanced; on a fake clock every sleep returns at once and moves the clock
// by its duration, so behaviour that takes minutes runs in microseconds.
//
// now_ticks is a 16-bit count of tenths of a second that wraps about every
// 109 minutes: elapsed ticks are always (now - then) mod 65536.
#pragma once

#include <cstdint>

uint32_t now_seconds();
uint32_t now_micros();  // microsecond part (0..999999) of the current time
// Milliseconds of the current time from one reading of the clock, wrapping
// at 2^32: for time-outs, compare differences only.
uint32_t now_millis();
uint16_t now_ticks();

// Local time as "%Y%m%d%H%M%S" in a new 64-byte buffer from the system heap
// (the caller frees it), or nullptr when no memory is left.
char* timestamp_text();

void yield_cpu();
void sleep_seconds(uint32_t seconds);
void sleep_micros(uint32_t micros);

// An integer from 1 to n: int(n * r / 2^31) + 1 with r the generator's next
// 31-bit value.
int random_upto(int n);
// Yields once, seeds the generator with (now_seconds + now_micros) ^ n and
// returns one draw of random_upto(n).
int random_seed(int n);

// Test controls.
void clock_fake_start(uint64_t epoch_micros);  // stand still at this time
void clock_fake_advance(uint64_t micros);
void clock_fake_stop();                        // back to the real clock
bool clock_is_fake();
uint32_t clock_fake_sleep_calls();     // sleeps since clock_fake_start
uint64_t clock_fake_slept_micros();    // their total duration
void random_seed_exact(uint32_t seed); // seeds the generator with this value
