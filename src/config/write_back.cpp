// Credential write-back: a new secret or a server-assigned UID appended to
// the configuration file, or handed to a configured command.
//
// The command texts come from the configuration file; the only outside
// input that reaches a command line is the credential itself, and that is
// always hexadecimal text made here, so the service cannot inject shell
// syntax. The secret is masked in every log line. Appends go through one
// open(O_APPEND) and whole-buffer writes, so the two or three lines of one
// credential land together.
#include "config/write_back.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "base/fd_io.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/wipe.h"

namespace {

constexpr const char* kDefaultWriteProgram = "/bin/ffdb";
constexpr const char* kDefaultWriteKey = "DOVRI_SECRET";
constexpr int kSecretBytesMax = 20;      // secret_text holds 40 digits

int run_with_system(const char* command) { return std::system(command); }

WriteBackRunner g_runner = run_with_system;

// Appends the pieces to the configuration file through one descriptor; a
// file made here gets mode 0600, an existing one keeps its mode.
void append_to_config(std::initializer_list<std::string_view> pieces) {
  const char* path = daemon_state().config_path.data();
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  for (std::string_view piece : pieces) {
    if (!write_all(fd, piece.data(), piece.size())) break;
  }
  close(fd);
}

const char* or_default(const char* text, const char* fallback) {
  return text != nullptr ? text : fallback;
}

}  // namespace

void write_back_set_runner(WriteBackRunner runner) {
  g_runner = runner != nullptr ? runner : run_with_system;
}

void config_append_secret(const char* text) {
  append_to_config({"# password - erase this line to unregister the device \n", "password ",
                    text != nullptr ? text : "", "\n"});
}

int secret_write_back(const ServiceConfig& config, const uint8_t* bytes, int count) {
  DaemonState& st = daemon_state();
  if (bytes == nullptr || count < 0) count = 0;
  if (count > kSecretBytesMax) count = kSecretBytesMax;
  bytes_to_hex(bytes, st.secret_text.data(), count);
  log_syslog(LOG_INFO, "Writing Dovri Security Key");
  text_copy(st.status.status_text.data(), st.status.status_text.size(), "New Secret Written");

  const char* secret = st.secret_text.data();
  if (config.dovri_pass_write_shell == 0 && config.secret_write_cmd == nullptr) {
    config_append_secret(secret);
    return 0;
  }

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

void uid_write_back(const ServiceConfig& config, const uint8_t* uid) {
  if (uid == nullptr) return;
  if (config.uid_write_cmd != nullptr) {
    char command[kWriteBackCommandSize];
    std::snprintf(command, sizeof command, "%s %.2X%.2X%.2X%.2X%.2X%.2X%.2X%.2X",
                  config.uid_write_cmd, uid[0], uid[1], uid[2], uid[3], uid[4], uid[5], uid[6],
                  uid[7]);
    log_syslog(LOG_INFO, "Write UID with command %s", command);
    g_runner(command);
    return;
  }
  char line[kWriteBackCommandSize];
  int n = std::snprintf(line, sizeof line, "UID %.2X:%.2X:%.2X:%.2X:%.2X:%.2X:%.2X:%.2X\n", uid[0],
                        uid[1], uid[2], uid[3], uid[4], uid[5], uid[6], uid[7]);
  if (n > 0) append_to_config({"\n# server retrieved UID \n", std::string_view(line, n)});
}

int parameter_write(int port, const char* auth, const char* text) {
  char shown[kMaskedCredentialSize];
  mask_credential(shown, sizeof shown, auth);
  log_printf("Paramter Write Stub dest port=%d auth=%s paramter=%s\n", port, shown,
             text != nullptr ? text : "");
  return 0;
}
