// Fuzz target of the daemon's command-line parser: the input is split at
// NUL bytes into at most kMaxWords argument words, which follow the program
// name, and parse_command_line runs over them with fresh records.
//
// Every word is a heap copy exactly as long as the word and its terminator,
// and the vector has exactly argc entries and the closing null, so a read
// past a word or past the list is caught by ASan. After the parse every
// text field of the DaemonState must still hold its terminator, and the
// result is either kParseContinue or an exit status.
//
// The parser never exits the process: it returns the status, and the usage
// text goes to the log, which LogCapture keeps quiet. Three options do work
// outside the process and are kept out: "-n" (the network diagnostics,
// which resolve and contact the service), "-e..." (writes a pid file to the
// path given) and "-note..." other than "-notecl" (reads the configuration
// file and sends a notification). An input holding such a word anywhere,
// even where it would be taken as a value, is skipped.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/daemon_state.h"
#include "base/log.h"
#include "daemon/command_line.h"

namespace {

constexpr size_t kMaxWords = 24;
constexpr size_t kMaxInput = 8192;

ServiceConfig g_config;

bool kept_out(const std::string& word) {
  if (word == "-n") return true;
  if (word.compare(0, 2, "-e") == 0) return true;
  return word.compare(0, 5, "-note") == 0 && word.compare(0, 7, "-notecl") != 0;
}

template <size_t N>
void check_terminated(const std::array<char, N>& field) {
  if (std::memchr(field.data(), '\0', N) == nullptr) abort();
}

void check_records(const DaemonState& st, bool raw_password) {
  check_terminated(st.secret_text);
  check_terminated(st.user_name);
  if (!raw_password) check_terminated(st.account_password);
  check_terminated(st.auth_arg);
  check_terminated(st.web_auth);
  check_terminated(st.config_path);
  check_terminated(st.server_name);
  check_terminated(st.iface);
  check_terminated(st.info_file);
  check_terminated(st.logfile);
  check_terminated(st.daemon_pid_file);
  check_terminated(st.console_line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t k = 0; k <= size && words.size() < kMaxWords; ++k) {
    if (k == size || data[k] == 0) {
      words.emplace_back(reinterpret_cast<const char*>(data) + start, k - start);
      start = k + 1;
    }
  }
  for (const std::string& w : words) {
    if (kept_out(w)) return 0;
  }

  std::vector<std::unique_ptr<char[]>> storage;
  std::vector<char*> argv;
  const char kProgram[] = "tavrinOstrad";
  storage.emplace_back(new char[sizeof kProgram]);
  std::memcpy(storage.back().get(), kProgram, sizeof kProgram);
  argv.push_back(storage.back().get());
  for (const std::string& w : words) {
    storage.emplace_back(new char[w.size() + 1]);
    std::memcpy(storage.back().get(), w.c_str(), w.size() + 1);
    argv.push_back(storage.back().get());
  }
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);

  LogCapture quiet;
  daemon_state_clear();
  daemon_state_defaults();
  service_config_defaults(g_config);
  const int status = parse_command_line(argc, argv.data(), g_config);
  if (status != kParseContinue && status < 0) abort();
  // With -p the password field holds 20 raw hash bytes, not a text.
  check_records(daemon_state(), (g_config.service_flags & kServiceFlagHashedSecret) != 0);
  return 0;
}
