// Fuzz target of the configuration readers: the bytes as one key line for
// the three key tables, as a text for buffer_read_line, and as a whole file
// for config_read_file (plain or provisioning form).
//
// Inputs that name proxy_dest_ip are skipped: a value starting with a
// letter is a host name and would be resolved, and the fuzzer must not
// cause name lookups. The records are reset for every input and all pool
// copies are given back, so a leak of a pool block shows up at once.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/daemon_state.h"
#include "base/log.h"
#include "config/config_file.h"
#include "config/provision.h"
#include "pool/pool.h"

namespace {

ServiceConfig g_config;
std::string g_path;

void remove_file() { unlink(g_path.c_str()); }

void fresh_records() {
  daemon_state_clear();
  daemon_state_defaults();
  service_config_defaults(g_config);
}

void release_records() {
  config_release_texts(g_config);
  if (pool_blocks_out() != 0) abort();  // a pool copy was lost
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  const std::string& path = g_path;
  if (!ready) {
    LogCapture quiet;
    pool_create();
    // In memory where there is a tmpfs: a file per input on disk would be
    // most of the cost of an execution.
    char name[] = "/dev/shm/fuzz_config_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
      std::memcpy(name, "/tmp/fuzz_config_XXXXXX", sizeof "/tmp/fuzz_config_XXXXXX");
      fd = mkstemp(name);
    }
    if (fd < 0) return 0;
    close(fd);
    g_path = name;
    std::atexit(remove_file);
    ready = true;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find("proxy_dest_ip") != std::string::npos) return 0;

  LogCapture quiet;
  const char* line = text.c_str();  // stops at the first NUL, as a C line would

  fresh_records();
  config_parse_line(g_config, line);
  config_parse_more(g_config, line);
  provision_parse_line(g_config, line);
  release_records();

  char out[kProvisionLineSize];
  const char* position = line;
  int lines = 0;
  do {
    position = buffer_read_line(position, out, sizeof out);
    if (std::strlen(out) >= sizeof out) abort();
    if (++lines > static_cast<int>(size) + 2) abort();  // the walk must move on
  } while (position != nullptr);

  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  fresh_records();
  config_read_file(path.c_str(), g_config);
  release_records();
  return 0;
}
