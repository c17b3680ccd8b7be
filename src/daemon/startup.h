// The daemon's start-up: defaults, banner, command line, daemonising,
// signals, configuration, identity and attach. main() runs it, then the loop
// (daemon/main_loop.h) and the shutdown (daemon/shutdown.h) when it says so.
#pragma once

#include "base/daemon_state.h"

// The ServiceConfig of the run (owned by the daemon).
ServiceConfig& service_config();

// What the start-up decided: run the loop (and the shutdown after it), or
// stop at once with an exit status (a help text, a bad argument, the parent
// of a daemon, a configuration that disables the device, ...).
struct StartResult {
  bool run_loop;
  int exit_status;
  static StartResult run() { return {true, 0}; }
  static StartResult stop(int status) { return {false, status}; }
};

// Starts the program with its arguments.
StartResult daemon_start(int argc, char** argv);

// The verify-mode synchronisation: waits for the next second to begin and
// restarts the clock of the run there.
void verify_sync(DaemonState& st);

// The -life -1 line: "DeviceType=" and the five device numbers, high byte
// first, followed by two zero bytes.
void report_device_type(const ServiceConfig& config);
