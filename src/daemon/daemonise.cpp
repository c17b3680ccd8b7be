// Daemonising: two forks around setsid, the root directory, /dev/null on the
// standard descriptors and the pid file.
//
// Standard output is flushed before each fork so that text still buffered
// is printed once, by the parent, and not again by the child. The first
// parent ends with _exit (no exit handlers), the second with exit. From here
// on a relative path (the configuration file, the pid file) is taken from
// "/".
#include "daemon/daemonise.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/fd_io.h"
#include "base/log.h"
#include "daemon/banner.h"

namespace {

constexpr int kFailStatus = 1;
constexpr int kDescriptorFailStatus = 255;
constexpr mode_t kDaemonUmask = 022;

struct Reopen {
  int flags;
  const char* name;
};
constexpr Reopen kStandardDescriptors[] = {
    {O_RDONLY, "stdin"}, {O_WRONLY, "stdout"}, {O_RDWR, "stderr"}};

}  // namespace

int daemonise(const DaemonState& st) {
  log_syslog_open();
  log_syslog(LOG_INFO, "Ostrad Target built %s at %s", build_date_text(), build_time_text());
  log_syslog(LOG_INFO, "   Version 3.0 - %s", maker_notice());
  log_syslog(LOG_INFO, "Starting up as daemon\n");

  log_flush();
  pid_t pid = fork();
  if (pid < 0) {
    log_syslog(LOG_ERR, "Failed to startup, could not fork.\n");
    return kFailStatus;
  }
  if (pid > 0) {
    log_syslog(LOG_INFO, "Parent Exited Normally.");
    _exit(0);
  }
  if (setsid() < 0) {
    log_syslog(LOG_ERR, "Failed to startup, SID failed\n");
    return kFailStatus;
  }
  log_syslog(LOG_INFO, "Begin Startup.");
  log_flush();
  pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "error: failed second fork\n");
    return kFailStatus;
  }
  if (pid > 0) std::exit(0);

  // Files the daemon creates (status file, pid file, a configuration file
  // written back) are readable by all but writable only by their owner.
  umask(kDaemonUmask);
  if (chdir("/") != 0) {
    log_printf("Failed to chdir on daemon startup\n");
    return kDescriptorFailStatus;
  }
  log_flush();
  for (int fd = 0; fd <= 2; ++fd) close(fd);
  for (const Reopen& r : kStandardDescriptors) {
    if (open("/dev/null", r.flags) < 0) {
      log_printf("failed to reopen %s while daemonising (errno=%d)", r.name, errno);
      return kDescriptorFailStatus;
    }
  }

  if (st.daemon_pid_file[0] != '\0') {
    const char* path = st.daemon_pid_file.data();
    const int pid_now = static_cast<int>(getpid());
    if (!write_pid_file(path, pid_now)) {
      log_syslog(LOG_ERR, "Failed creating pidfile %s with PID %d -errno %d\n", path, pid_now,
                 errno);
      return 0;
    }
    log_syslog(LOG_INFO, "Creating pidfile %s with PID %d\n", path, pid_now);
  }
  return kDaemoniseContinue;
}
