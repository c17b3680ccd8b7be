// The daemon's start-up: defaults, banner, command line, daemonising,
// signals, configuration, identity, attach and the hand-over to the main
// loop. daemon_main is the whole program behind main().
#pragma once

#include "base/daemon_state.h"

// The ServiceConfig of the run (owned by the core).
ServiceConfig& service_config();

// Runs the program with its arguments; the result is the exit status.
int daemon_main(int argc, char** argv);

// The verify-mode synchronisation: waits for the next second to begin and
// restarts the clock of the run there.
void verify_sync(DaemonState& st);

// The -life -1 line: "DeviceType=" and the five device numbers, high byte
// first, followed by two zero bytes.
void report_device_type(const ServiceConfig& config);
