// The command line of tavrinOstrad.
//
// Arguments are matched left to right against the option names in one fixed
// order, each by a prefix of its own length (-n only as a whole argument);
// the first match wins. The value lists of -c, -p, -g and -j must come last.
// Options that do a single job end the process: the parser does not exit
// itself but returns the exit status, so that tests can run it in-process.
// Settings go into daemon_state() and the ServiceConfig.
#pragma once

#include "base/daemon_state.h"

// Result of parse_command_line when the program goes on.
constexpr int kParseContinue = -1;

// kParseContinue, or the status the process must end with (the usage text,
// a failed -e pid file or a single-job option has already printed its
// lines).
int parse_command_line(int argc, char** argv, ServiceConfig& config);
