// Signal handling: the termination handler, the watchdog alarm and its timer.
//
// Handlers keep to plain stores into the atomics and the status record,
// text_copy (bounded memory copies), write(2) and status_file_write, which
// is safe in a handler. The one exception is the system-log line of the
// watchdog in daemon mode, sent only when the loop has stalled for a whole
// period. The fatal path flushes standard output itself because it ends
// with _exit: no exit handlers run on a process that has just faulted.
#include "daemon/signals.h"

#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/daemon_state.h"
#include "base/log.h"
#include "base/strings.h"

namespace {

constexpr int kTerminateSignals[] = {SIGINT, SIGTERM, SIGILL, SIGFPE, SIGSEGV, SIGXCPU, SIGXFSZ};
constexpr int kFatalExitStatus = 11;
constexpr char kWaitStateLine[] = "OstraD in Wait State.\n";

// Signal whose report is still owed by the main thread (0 = none), and the
// run_state the handler left behind.
std::atomic<int> g_pending_signal{0};
std::atomic<int32_t> g_pending_go{0};
static_assert(std::atomic<int>::is_always_lock_free, "handlers need lock-free atomics");

void write_all(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

}  // namespace

void watchdog_alarm(int /*sig*/) {
  std::signal(SIGALRM, watchdog_alarm);
  DaemonState& st = daemon_state();
  if (st.alive.load() != 0) {
    st.alive.store(0);
    return;
  }
  if (st.daemon_mode) log_syslog(LOG_ERR, "Ostrad in Wait State.\n");
  write_all(STDOUT_FILENO, kWaitStateLine, sizeof kWaitStateLine - 1);
}

void signal_report_pending() {
  const int sig = g_pending_signal.exchange(0);
  if (sig == 0) return;
  const DaemonState& st = daemon_state();
  if (st.client_mode) log_printf("!!exit - termination from signal %d\n", sig);
  if (st.daemon_mode) {
    log_syslog(LOG_ERR, "Terminating because of signal %d go=%d\n", sig,
               static_cast<int>(g_pending_go.load()));
  }
}

namespace {

// The body of terminate_signal; fatal handlers report, write the status
// file and end the process.
void terminate(int sig, bool fatal) {
  DaemonState& st = daemon_state();
  st.run_state.store(kRunStop);
  if (st.client_mode) st.exit_reason_set.store(true);
  g_pending_go.store(st.run_state.load());
  g_pending_signal.store(sig);
  text_copy(st.status.status_text.data(), st.status.status_text.size(),
            "Terminated because of signal.");
  st.status.status_code = kStatusTerminatedBySignal;
  st.status.dirty = 1;
  if (!fatal) return;

  // The faulting code cannot be resumed: report here and end.
  signal_report_pending();
  log_printf("Tavrin Ostrad Terminated from Signal %d\n", sig);
  log_syslog(LOG_ERR, "Taevrin Ostrad Terminated from Signal %d\n", sig);
  log_flush();
  status_file_write(st.info_file.data(), st.status, st.peer_path);
  _exit(kFatalExitStatus);
}

// An illegal instruction that the processor raised would run again as soon
// as the handler returned, over and over: that one ends the process like a
// fault. A SIGILL sent by another process (kill) stops the loop normally.
void terminate_signal_info(int sig, siginfo_t* info, void*) {
  const bool raised_by_cpu = sig == SIGILL && info != nullptr && info->si_code > 0;
  terminate(sig, sig == SIGFPE || sig == SIGSEGV || raised_by_cpu);
}

}  // namespace

void terminate_signal(int sig) { terminate(sig, sig == SIGFPE || sig == SIGSEGV); }

void signals_install_terminate() {
  for (int sig : kTerminateSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_sigaction = terminate_signal_info;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

int signals_install_watchdog() {
  if (std::signal(SIGALRM, watchdog_alarm) == SIG_ERR) {
    std::perror("Unable to catch SIGALRM");
    return 1;
  }
  log_printf("Alarm Created\n");
  itimerval timer{};
  timer.it_value.tv_sec = kWatchdogSeconds;
  timer.it_interval.tv_sec = kWatchdogSeconds;
  if (setitimer(ITIMER_REAL, &timer, nullptr) != 0) {
    std::perror("error calling setitimer()");
    return 1;
  }
  log_printf("SetTimer Set, sec=%d\n", kWatchdogSeconds);
  return 0;
}
