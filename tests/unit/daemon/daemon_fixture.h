// A clean daemon for in-process tests: fresh records, a fake clock standing
// still, the system log captured with the log output, and every test hook
// put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/clock.h"
#include "base/daemon_state.h"
#include "base/log.h"
#include "daemon/broadcast.h"
#include "daemon/console.h"
#include "daemon/dispatch.h"
#include "daemon/events.h"
#include "daemon/identity.h"
#include "daemon/main_loop.h"
#include "daemon/startup.h"
#include "pool/pool.h"
#include "service/service.h"

class DaemonTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kEpoch = 1'700'000'000'000'000ULL;  // whole second

  void SetUp() override {
    daemon_state_clear();
    daemon_state_defaults();
    service_config_defaults(service_config());
    st.run_state = kRunRun;
    dispatch_reset_for_tests();
    pool_reset();
    clock_fake_start(kEpoch);
    log_set_daemon_mode(true);
    // The console reads a pipe that stays silent, never the test's own input.
    if (pipe(quiet_console_) == 0) {
      quiet_input_ = fdopen(quiet_console_[0], "r");
      console_set_input(quiet_input_);
    }
    console_reset_for_tests();
  }

  void TearDown() override {
    console_set_input(nullptr);
    console_reset_for_tests();
    if (quiet_input_ != nullptr) std::fclose(quiet_input_);
    if (quiet_console_[1] >= 0) close(quiet_console_[1]);
    quiet_input_ = nullptr;
    quiet_console_[0] = quiet_console_[1] = -1;
    log_set_daemon_mode(false);
    traffic_set_source(nullptr);
    server_command_set_runner(nullptr);
    uid_set_mac_reader(nullptr);
    file_broadcast_reset_destination();
    main_loop_set_local_check(false);
    pool_reset();
    clock_fake_stop();
    daemon_state_clear();
  }

  // now_ticks as the "<%05d>" fields print it.
  static std::string ticks() {
    char t[8];
    std::snprintf(t, sizeof t, "%05d", now_ticks());
    return t;
  }

  // Replaces every "{T}" in a template with the current ticks.
  static std::string with_ticks(std::string text) {
    for (size_t at = text.find("{T}"); at != std::string::npos; at = text.find("{T}", at)) {
      text.replace(at, 3, ticks());
    }
    return text;
  }

  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string temp_path(const char* name) {
    return ::testing::TempDir() + "tavrin_daemon_" + std::to_string(getpid()) + "_" + name;
  }

  DaemonState& st = daemon_state();
  ServiceConfig& config = service_config();

 private:
  int quiet_console_[2] = {-1, -1};
  FILE* quiet_input_ = nullptr;
};
