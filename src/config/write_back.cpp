// Credential write-back: a new secret or a server-assigned UID appended to
// the configuration file, or handed to a configured command.
//
// The command texts come from the configuration file; the only outside
// input that reaches a command line is the credential itself, and that is
// always hexadecimal text made here, so the service cannot inject shell
// syntax. The secret is masked in every log line. An append is one
// open(O_APPEND) and one whole-buffer write, so the two or three lines of
// one credential land together; then the file is synced (and its directory,
// when the append made the file). When any step fails the file is cut back
// to the size it had (or removed, when the append made it), so that it never
// holds a secret that the service did not keep, and the failure is printed
// with the file and the reason.
#include "config/write_back.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fd_io.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/wipe.h"

namespace {

constexpr const char* kDefaultWriteProgram = "/bin/ffdb";
constexpr const char* kDefaultWriteKey = "DOVRI_SECRET";
constexpr int kSecretBytesMax = 20;      // secret_text holds 40 digits
constexpr size_t kDirectoryPathSize = sizeof(DaemonState{}.config_path);

constexpr const char* kWhatSecret = "the new secret";
constexpr const char* kWhatUid = "the UID";

int run_with_system(const char* command) { return std::system(command); }
int sync_with_fsync(int fd) { return fsync(fd); }

WriteBackRunner g_runner = run_with_system;
WriteBackSync g_sync = sync_with_fsync;

int errno_or_eio() { return errno != 0 ? errno : kWriteBackNoErrno; }

// A sync that fails with EINVAL met a file that has nothing to sync (a
// device or a pipe named as the file): the bytes went where they go.
bool synced(int fd) {
  errno = 0;
  if (g_sync(fd) == 0) return true;
  return errno == EINVAL;
}

// The directory part of a path: "." for a bare name, "/" for a name in it.
void directory_of(const char* path, char* out, size_t size) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    text_copy(out, size, ".");
  } else if (slash == path) {
    text_copy(out, size, "/");
  } else {
    const size_t n = static_cast<size_t>(slash - path);
    text_copy(out, size < n + 1 ? size : n + 1, path);
  }
}

// 0, or the errno of the directory's open, sync or close.
int sync_directory(const char* path) {
  char dir[kDirectoryPathSize];
  directory_of(path, dir, sizeof dir);
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_or_eio();
  int err = synced(fd) ? 0 : errno_or_eio();
  if (close(fd) != 0 && err == 0) err = errno_or_eio();
  return err;
}

int report(const char* what, const char* step, const char* path, int err) {
  log_printf("cannot keep %s: %s %s failed: %s\n", what, step, path, std::strerror(err));
  log_syslog(LOG_ERR, "cannot keep %s: %s %s failed: %s", what, step, path, std::strerror(err));
  return err;
}

// Appends text to the configuration file and syncs it: 0, or the errno of
// the failed step, with the line naming it printed. A file made here gets
// mode 0600, an existing one keeps its mode.
int append_to_config(const char* what, const char* text, size_t size) {
  const char* path = daemon_state().config_path.data();
  bool created = false;
  int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return report(what, "opening", path, errno_or_eio());

  // The size before the append, to cut a failed append off again.
  struct stat before {};
  const bool regular = fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
  auto undo = [&](int open_fd) {
    if (created) {
      unlink(path);
    } else if (regular) {
      const int r = open_fd >= 0 ? ftruncate(open_fd, before.st_size) : truncate(path, before.st_size);
      (void)r;  // nothing more can be done; the failure is reported already
    }
  };

  const char* step = nullptr;
  int err = 0;
  errno = 0;
  if (!write_all(fd, text, size)) {
    step = "writing to";
  } else if (!synced(fd)) {
    step = "syncing";
  }
  if (step != nullptr) {
    err = errno_or_eio();
    undo(fd);
    close(fd);
    return report(what, step, path, err);
  }
  errno = 0;
  if (close(fd) != 0) {
    err = errno_or_eio();
    undo(-1);
    return report(what, "closing", path, err);
  }
  if (created) {
    err = sync_directory(path);
    if (err != 0) {
      undo(-1);
      return report(what, "syncing the directory of", path, err);
    }
  }
  return 0;
}

const char* or_default(const char* text, const char* fallback) {
  return text != nullptr ? text : fallback;
}

}  // namespace

void write_back_set_runner(WriteBackRunner runner) {
  g_runner = runner != nullptr ? runner : run_with_system;
}

void write_back_set_sync(WriteBackSync sync) {
  g_sync = sync != nullptr ? sync : sync_with_fsync;
}

int config_append_secret(const char* text) {
  char lines[kWriteBackAppendSize];
  const int n = std::snprintf(lines, sizeof lines,
                              "# password - erase this line to unregister the device \n"
                              "password %s\n",
                              text != nullptr ? text : "");
  int err = kWriteBackNoErrno;
  if (n > 0 && static_cast<size_t>(n) < sizeof lines) {
    err = append_to_config(kWhatSecret, lines, static_cast<size_t>(n));
  } else {
    report(kWhatSecret, "appending to", daemon_state().config_path.data(), err);
  }
  crypto_wipe(lines, sizeof lines);
  return err;
}

int config_append_check(const char* path) {
  if (path == nullptr || path[0] == '\0') return ENOENT;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  if (errno != ENOENT) return errno_or_eio();
  char dir[kDirectoryPathSize];
  directory_of(path, dir, sizeof dir);
  if (faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0) return errno_or_eio();
  return 0;
}

int secret_write_back(const ServiceConfig& config, const uint8_t* bytes, int count) {
  DaemonState& st = daemon_state();
  if (bytes == nullptr || count < 0) count = 0;
  if (count > kSecretBytesMax) count = kSecretBytesMax;
  std::array<char, sizeof st.secret_text> previous = st.secret_text;
  bytes_to_hex(bytes, st.secret_text.data(), count);
  log_syslog(LOG_INFO, "Writing Dovri Security Key");

  const char* secret = st.secret_text.data();
  if (config.dovri_pass_write_shell == 0 && config.secret_write_cmd == nullptr) {
    const int err = config_append_secret(secret);
    if (err != 0) {
      st.secret_text = previous;  // the service keeps the old one too
    } else {
      text_copy(st.status.status_text.data(), st.status.status_text.size(), "New Secret Written");
    }
    crypto_wipe(previous.data(), previous.size());
    return err;
  }
  crypto_wipe(previous.data(), previous.size());
  text_copy(st.status.status_text.data(), st.status.status_text.size(), "New Secret Written");

  char shown[kMaskedCredentialSize];
  mask_credential(shown, sizeof shown, secret);
  char command[kWriteBackCommandSize];
  char logged[kWriteBackCommandSize];
  if (config.secret_write_cmd != nullptr) {
    std::snprintf(command, sizeof command, "%s %s", config.secret_write_cmd, secret);
    std::snprintf(logged, sizeof logged, "%s %s", config.secret_write_cmd, shown);
  } else {
    const char* program = or_default(config.dovri_pass_write_program, kDefaultWriteProgram);
    const char* key = or_default(config.dovri_pass_write_key, kDefaultWriteKey);
    std::snprintf(command, sizeof command, "%s %s %s", program, key, secret);
    std::snprintf(logged, sizeof logged, "%s %s %s", program, key, shown);
  }
  log_syslog(LOG_INFO, "Write New Security Key with shell command %s", logged);
  g_runner(command);
  crypto_wipe(command, sizeof command);
  return 0;
}

int uid_write_back(const ServiceConfig& config, const uint8_t* uid) {
  if (uid == nullptr) return 0;
  if (config.uid_write_cmd != nullptr) {
    char command[kWriteBackCommandSize];
    std::snprintf(command, sizeof command, "%s %.2X%.2X%.2X%.2X%.2X%.2X%.2X%.2X",
                  config.uid_write_cmd, uid[0], uid[1], uid[2], uid[3], uid[4], uid[5], uid[6],
                  uid[7]);
    log_syslog(LOG_INFO, "Write UID with command %s", command);
    g_runner(command);
    return 0;
  }
  char lines[kWriteBackAppendSize];
  const int n = std::snprintf(lines, sizeof lines,
                              "\n# server retrieved UID \n"
                              "UID %.2X:%.2X:%.2X:%.2X:%.2X:%.2X:%.2X:%.2X\n",
                              uid[0], uid[1], uid[2], uid[3], uid[4], uid[5], uid[6], uid[7]);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof lines) {
    return report(kWhatUid, "appending to", daemon_state().config_path.data(), kWriteBackNoErrno);
  }
  return append_to_config(kWhatUid, lines, static_cast<size_t>(n));
}

int parameter_write(int port, const char* auth, const char* text) {
  char shown[kMaskedCredentialSize];
  mask_credential(shown, sizeof shown, auth);
  log_printf("Paramter Write Stub dest port=%d auth=%s paramter=%s\n", port, shown,
             text != nullptr ? text : "");
  return 0;
}
