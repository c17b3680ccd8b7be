// The daemon's start-up: defaults, banner, command line, configuration and
// the identity report. daemon_main is the whole program behind main().
#pragma once

#include "core/daemon_state.h"

// The ServiceConfig of the run (owned by the core).
ServiceConfig& service_config();

// Runs the program with its arguments; the result is the exit status.
int daemon_main(int argc, char** argv);
