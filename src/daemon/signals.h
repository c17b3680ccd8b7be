// Signal handlers of the daemon and the watchdog interval timer.
//
// terminate_signal and watchdog_alarm run asynchronously on the main thread.
// They touch only run_state, alive, exit_reason_set and the status record;
// the lines a non-fatal termination reports are kept pending and printed by
// the main thread (signal_report_pending), so no stdio or syslog call runs
// inside the handler. Two paths cannot wait for the main thread: the
// watchdog, whose whole point is that no pass is running (its fixed line is
// written straight to descriptor 1), and SIGFPE/SIGSEGV, which end the process
// at once with status 11 after writing the status file.
#pragma once

// SIGALRM handler: re-arms itself; clears `alive`, or reports a stalled loop.
void watchdog_alarm(int sig);

// Handler of SIGINT, SIGTERM, SIGILL, SIGFPE, SIGSEGV, SIGXCPU and SIGXFSZ.
void terminate_signal(int sig);

// Installs terminate_signal for its signals, leaving ignored signals ignored.
void signals_install_terminate();

// Installs watchdog_alarm and starts the 15-second interval timer. 0, or the
// exit status 1 after perror when either step fails.
int signals_install_watchdog();

// Prints (main thread) what a non-fatal termination signal left to report.
void signal_report_pending();

// Seconds between two watchdog alarms.
constexpr int kWatchdogSeconds = 15;
