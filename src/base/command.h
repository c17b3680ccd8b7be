// Running a shell command and taking its first output line.
//
// run_command_line starts the command through the shell, waits up to the
// caller's number of one-second sleeps for one line of its standard output
// and returns that line in a 2048-byte system-heap buffer (line end kept,
// the caller frees it), or nullptr. `wait` is in and out:
//   in:  seconds the caller is willing to wait;
//   out: the sleeps made before the line came, -1 when no line came in time,
//        -2 when the command could not be started.
#pragma once

constexpr int kCommandLineBufferSize = 2048;  // bytes; at most 2047 characters

char* run_command_line(const char* command, int* wait);
