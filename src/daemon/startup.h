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

// The start-up check of the write-back, before the device logs in: when the
// service may hand this device a UID (one is to be fetched) or a secret (it
// has none yet), no command is set to keep it, and the configuration file
// cannot be appended to, a warning names the file, the reason and what to
// do. Client runs and runs with a user name are never checked. true when
// the warning was printed.
bool write_back_check_uid(const DaemonState& st, const ServiceConfig& config);
bool write_back_check_secret(const DaemonState& st, const ServiceConfig& config);

// The exit status of a run whose configuration file could not be read, from
// the errno of its open (config_open_errno): 0 for a file that does not
// exist (or a provisioning file that was rejected, errno 0), 1 for a file
// that exists but cannot be opened, so that a supervisor sees the failure.
int config_unread_status(int open_errno);

// Starts the program with its arguments.
StartResult daemon_start(int argc, char** argv);

// The verify-mode synchronisation: waits for the next second to begin and
// restarts the clock of the run there.
void verify_sync(DaemonState& st);

// The -life -1 line: "DeviceType=" and the five device numbers, high byte
// first, followed by two zero bytes.
void report_device_type(const ServiceConfig& config);
