// Shared set-up of the configuration tests: a fresh pool, the daemon
// records with their start-up defaults (including the two "dovrid" pool
// strings of the write program and key), and a private temporary directory
// for the files a test writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/daemon_state.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/config_file.h"
#include "config/write_back.h"
#include "pool/pool.h"

namespace config_test {

// A pool copy tagged as the daemon's own strings.
inline char* core_string(const char* text) {
  size_t n = std::strlen(text) + 1;
  auto* p = static_cast<char*>(pool_alloc("dovrid", __LINE__, static_cast<int32_t>(n)));
  if (p != nullptr) std::memcpy(p, text, n);
  return p;
}

// The text of a pool reference, or "<null>".
inline std::string text_of(const char* p) { return p != nullptr ? std::string(p) : "<null>"; }

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_reset();
    {
      LogCapture quiet;
      ASSERT_EQ(pool_create(), 0);
    }
    daemon_state_clear();
    daemon_state_defaults();
    service_config_defaults(config);
    config.dovri_pass_write_program = core_string("/bin/ffdb");
    config.dovri_pass_write_key = core_string("DOVRI_SECRET");
    char pattern[] = "/tmp/tavrin_config_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }

  void TearDown() override {
    config_release_texts(config);
    EXPECT_EQ(pool_blocks_out(), 0) << "a pool copy was lost";
    pool_reset();
    log_set_daemon_mode(false);
    write_back_set_runner(nullptr);
    daemon_state_clear();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::string path(const std::string& name) const { return dir + "/" + name; }

  std::string write_file(const std::string& name, const std::string& content) const {
    std::string p = path(name);
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
  }

  static std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Reads a file quietly; the log lines are returned through log when given.
  int read_config(const std::string& p, std::string* log = nullptr) {
    LogCapture cap;
    int r = config_read_file(p.c_str(), config);
    if (log != nullptr) *log = cap.out;
    return r;
  }

  void set_config_path(const std::string& p) {
    DaemonState& st = daemon_state();
    text_copy(st.config_path.data(), st.config_path.size(), p.c_str());
  }

  ServiceConfig config;
  std::string dir;
};

}  // namespace config_test
