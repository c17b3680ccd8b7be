// The main loop's timers on the fake clock: lifetime and grace, auto-connect,
// the restart command against a lifetime, and the shutdown sequence.
#include "daemon/main_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/config_file.h"
#include "daemon/shutdown.h"
#include "daemon_fixture.h"

namespace {

using MainLoop = DaemonTest;

TrafficTotals g_traffic{0, 0};
TrafficTotals fake_traffic() { return g_traffic; }

// Advances the clock one second at a time and calls lifetime_check as the
// loop would (at most once per second); the second at which it said stop,
// counted from lifetime_start, or -1.
int seconds_until_stop(int32_t lifetime, uint32_t grace, int limit,
                       std::vector<std::pair<int, uint32_t>> traffic_at = {}) {
  DaemonState& st = daemon_state();
  for (int second = 0; second <= limit; ++second) {
    for (const auto& [at, bytes] : traffic_at) {
      if (at == second) {
        g_traffic.tx += bytes;
      }
    }
    if (lifetime_check(lifetime, grace) == 0) return second;
    clock_fake_advance(1'000'000);
    (void)st;
  }
  return -1;
}

class Lifetime : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    g_traffic = {0, 0};
    traffic_set_source(fake_traffic);
    st.lifetime_start = now_seconds();
    st.status_lines = true;
  }
};

TEST_F(Lifetime, WithoutGraceStopsInTheFirstSecondAfterTheLifetime) {
  LogCapture cap;
  EXPECT_EQ(seconds_until_stop(60, 0, 200), 61);
  EXPECT_EQ(cap.out, "!!exit - process liftime max hit.\n");
}

TEST_F(Lifetime, IdleGraceWindowEndsTheRunAfterSixSeconds) {
  LogCapture cap;
  // Second 61 opens the window; it is judged once more than 5 seconds passed.
  EXPECT_EQ(seconds_until_stop(60, 30, 200), 67);
  EXPECT_EQ(cap.out, "!!exit - process liftime idled out in grace period (over lifetime).\n");
}

TEST_F(Lifetime, TrafficKeepsTheRunUntilTheHardStop) {
  std::vector<std::pair<int, uint32_t>> busy;
  for (int s = 0; s < 200; ++s) busy.push_back({s, 200});  // 1200 bytes per window
  LogCapture cap;
  EXPECT_EQ(seconds_until_stop(60, 30, 200, busy), 91);
  EXPECT_EQ(cap.out, "!!exit - process liftime+grace max hit (max max).\n");
}

TEST_F(Lifetime, ActivityThresholdIsFiveHundredBytesEitherWay) {
  // 499 bytes in the first window is idle; 500 is activity.
  struct Case {
    uint32_t bytes;
    int stop;
  };
  for (const Case& c : {Case{499, 67}, Case{500, 73}}) {
    SetUp();
    LogCapture cap;
    EXPECT_EQ(seconds_until_stop(60, 30, 200, {{63, c.bytes}}), c.stop) << c.bytes;
    TearDown();
  }
}

TEST_F(Lifetime, OneCheckPerSecondAndNegativeLifetimesNeverExpire) {
  LogCapture cap;
  clock_fake_advance(100'000'000);
  EXPECT_EQ(lifetime_check(60, 0), 0);
  EXPECT_EQ(lifetime_check(60, 0), 1);  // same second: not checked again
  clock_fake_advance(1'000'000);
  EXPECT_EQ(lifetime_check(-5, 0), 1);
  EXPECT_EQ(lifetime_check(0, 0), 1);
}

// A restart command raised during a pass that also judges a lifetime.
TrafficTotals restart_during_pass() {
  std::vector<uint8_t> buffer(256, 0);
  buffer[0] = '+';
  service_event_cb(SVC_EV_COMMAND, 0, buffer.data(), 1);
  return {0, 0};
}

TEST_F(MainLoop, RestartDuringAPassIsSupersededByTheLifetime) {
  struct Case {
    int32_t lifetime;
    int32_t after;
  };
  for (const Case& c : {Case{600, kRunRun}, Case{0, kRunRestart}}) {
    SetUp();
    st.status_lines = true;
    st.lifetime = c.lifetime;
    st.lifetime_start = now_seconds();
    traffic_set_source(restart_during_pass);
    LoopLocals locals;
    LogCapture cap;
    main_loop_pass(locals);
    EXPECT_EQ(st.run_state.load(), c.after) << c.lifetime;
    TearDown();
  }
}

TEST_F(MainLoop, FirstPassWritesTheStatusFile) {
  const std::string path = temp_path("status.js");
  std::remove(path.c_str());
  text_copy(st.info_file.data(), st.info_file.size(), path.c_str());
  text_copy(st.status.peer_text.data(), st.status.peer_text.size(), "p");
  st.status.server_state = 3;
  LoopLocals locals;
  LogCapture cap;
  main_loop_pass(locals);
  EXPECT_EQ(locals.second_120s, now_seconds());
  EXPECT_EQ(st.status.dirty, 0);
  EXPECT_EQ(st.alive.load(), 1);
  EXPECT_EQ(read_file(path),
            "tavrin_server_status = 1;tavrin_peer_status = \"p\";\n"
            "tavrin_state = 3;\n"
            "tavrin_initialized = 0;\n"
            "tavrin_last_error=\n"
            "ostrad_current_state=\"Not Connected to Tavrin Servcie (code 3).\"\n");
  std::remove(path.c_str());
}

TEST_F(MainLoop, LifetimeVerdictSetsTheStatusText) {
  st.lifetime = 10;
  st.lifetime_start = now_seconds() - 11;
  LoopLocals locals;
  LogCapture cap;
  main_loop_pass(locals);
  EXPECT_EQ(st.run_state.load(), kRunStop);
  EXPECT_TRUE(st.exit_reason_set.load());
  EXPECT_STREQ(st.status.status_text.data(), "Lifetime Timeout.");
}

// Status and throughput lines over two passes 5.5 seconds apart: the per-second
// line with its pass count, then the rates as unsigned fifths of the byte
// growth and the lifetime left (or the fixed 100000 without a lifetime).
struct ThroughputCase {
  const char* name;
  bool status_lines;
  bool verify_mode;
  int32_t lifetime;
  const char* out;
};

const ThroughputCase kThroughputCases[] = {
    {"with_lifetime", true, false, 600,
     "!!status 3 seconds since startup lc=1\n"
     "!!throughput txBps=0 rxBps=0 pl=590\n"
     "!!status 8 seconds since startup lc=1\n"
     "!!throughput txBps=200 rxBps=501 pl=585\n"},
    {"verify_without_lifetime", false, true, 0,
     "!!status 3 seconds since startup lc=1\n"
     "!!throughput txBps=0 rxBps=0 pl=100000\n"
     "!!status 8 seconds since startup lc=1\n"
     "!!throughput txBps=200 rxBps=501 pl=100000\n"},
    {"neither", false, false, 0, ""},
};

class ThroughputLines : public DaemonTest, public ::testing::WithParamInterface<ThroughputCase> {};

TEST_P(ThroughputLines, PrintExactly) {
  const ThroughputCase& c = GetParam();
  st.status_lines = c.status_lines;
  st.verify_mode = c.verify_mode;
  st.lifetime = c.lifetime;
  st.start_time = now_seconds() - 3;
  st.lifetime_start = now_seconds() - 10;
  g_traffic = {0, 0};
  traffic_set_source(fake_traffic);
  LoopLocals locals;
  LogCapture cap;
  main_loop_pass(locals);
  g_traffic = {1003, 2507};
  clock_fake_advance(5'500'000);
  main_loop_pass(locals);
  EXPECT_EQ(cap.out, c.out);
  EXPECT_EQ(st.run_state.load(), kRunRun);
}

INSTANTIATE_TEST_SUITE_P(Pass, ThroughputLines, ::testing::ValuesIn(kThroughputCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Auto-connect.
TEST_F(MainLoop, PeerClosedEndsTheClient) {
  for (bool lines : {true, false}) {
    SetUp();
    st.client_mode = true;
    st.status_lines = lines;
    LogCapture cap;
    session_event_cb(4, nullptr, nullptr, 0);
    auto_connect();
    EXPECT_EQ(cap.out, lines ? "!!exit - connection to peer closed or timed out.\n" : "");
    EXPECT_EQ(st.run_state.load(), kRunStop);
    EXPECT_TRUE(st.exit_reason_set.load());
    EXPECT_STREQ(st.status.peer_text.data(), "connection to peer closed or timed out.");
    TearDown();
  }
}

TEST_F(MainLoop, AutoConnectGivesUpAfterSixAttempts) {
  st.connect_attempts = 6;
  LogCapture cap;
  auto_connect();
  EXPECT_EQ(cap.out, "!!exit - auto connect failed, exiting\n");
  EXPECT_EQ(st.run_state.load(), kRunStop);
  EXPECT_EQ(st.client_state, 1);
  EXPECT_EQ(st.connect_attempts, 7);
}

TEST_F(MainLoop, AutoConnectRetriesAfterThreeSeconds) {
  st.client_state = 1;
  st.connect_tick = now_ticks();
  LogCapture cap;
  clock_fake_advance(3'000'000);
  auto_connect();
  EXPECT_EQ(st.client_state, 1);  // 30 ticks is not more than 30
  clock_fake_advance(100'000);
  auto_connect();
  EXPECT_EQ(st.client_state, 0);
  EXPECT_EQ(cap.out, "timeout---Retry auto connect\n");
}

TEST_F(MainLoop, ProxyThatCannotListenEndsTheProcessAtOnce) {
  // Another socket holds the port.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GT(holder, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof(any);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&any), &len), 0);
  st.client_state = 1;
  st.peer_session = 2;
  st.proxy_local_port = ntohs(any.sin_port);
  pool_create();
  EXPECT_EXIT(auto_connect(), ::testing::ExitedWithCode(0), "");
  close(holder);
}

// Shutdown.
TEST_F(MainLoop, ShutdownLinesForAClientWithoutReason) {
  const std::string path = temp_path("shutdown.js");
  std::remove(path.c_str());
  text_copy(st.info_file.data(), st.info_file.size(), path.c_str());
  st.client_mode = true;
  st.status_lines = true;
  st.status.server_state = 5;
  st.status.initialized = 1;
  pool_create();
  LogCapture cap;
  EXPECT_EQ(shutdown_sequence(), 0);
  EXPECT_EQ(cap.out,
            "tavrinOstrad terminated, freeing up resources\n"
            "!!exit - unknown reason.\n"
            "!!status session tx bytes 0\n"
            "!!status session rx bytes 0\n"
            "!!status re-transmit pkts 0\n"
            "!!status dup-in pkts 0\n"
            "!!status out of order pkts 0\n"
            "Static Pool Free \n"
            "!!exit - process closed.\n");
  EXPECT_EQ(read_file(path),
            "tavrin_server_status = 1;tavrin_peer_status = \"\";\n"
            "tavrin_state = 0;\n"
            "tavrin_initialized = 1;\n"
            "tavrin_last_error=\n"
            "ostrad_current_state=\"Not Connected to Tavrin Servcie (code 0).\"\n");
  std::remove(path.c_str());
}

TEST_F(MainLoop, ShutdownInDaemonModeGoesToTheSystemLog) {
  st.daemon_mode = true;
  st.exit_reason_set = true;
  LogCapture cap;
  shutdown_sequence();
  EXPECT_EQ(cap.out, "");
  EXPECT_EQ(cap.syslog, "<6>Tavrin Ostrad Daemon Shutting Down.");
}

struct VerifyCase {
  const char* name;
  uint32_t login_after;  // seconds after start_time; 0 = no login
  uint32_t done_after;   // seconds after login; 0 = never active
  const char* summary;
};

const VerifyCase kVerifyCases[] = {
    {"no_login", 0, 0, "*** verify info\nlt:30 st:40\n"},
    {"login_never_active", 12, 0, "*** verify info\nlt:12 st:40\n"},
    {"login_and_active", 12, 5, "*** verify info\nlt:12 st:5\n"},
};

class VerifySummary : public DaemonTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifySummary, EndsTheOutput) {
  const VerifyCase& c = GetParam();
  st.verify_mode = true;
  st.exit_reason_set = true;
  st.start_time = now_seconds();
  if (c.login_after != 0) st.login_time = st.start_time + c.login_after;
  if (c.done_after != 0) st.verify_done_time = st.login_time + c.done_after;
  LogCapture cap;
  shutdown_sequence();
  EXPECT_EQ(cap.out, std::string("tavrinOstrad terminated, freeing up resources\n") + c.summary);
}

INSTANTIATE_TEST_SUITE_P(Shutdown, VerifySummary, ::testing::ValuesIn(kVerifyCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Every text the configuration readers copy into the pool goes back in one
// call, so a normal stop reports no leaked block whatever lines the file had.
TEST_F(MainLoop, ConfigReleaseGivesBackEveryText) {
  pool_create();
  ServiceConfig& c = config;
  char** fields[] = {&c.password,       &c.project_id,        &c.project_key,
                     &c.project_secret, &c.api_version,       &c.api_server,
                     &c.note_server,    &c.note_req_template, &c.note_send_template,
                     &c.uid_write_cmd,  &c.secret_write_cmd,  &c.dovri_pass_write_key,
                     &c.dovri_pass_write_program};
  for (char** f : fields) *f = static_cast<char*>(pool_alloc("test", __LINE__, 8));
  EXPECT_EQ(pool_blocks_out(), 13);
  config_release_texts(config);
  EXPECT_EQ(pool_blocks_out(), 0);
  for (char** f : fields) EXPECT_EQ(*f, nullptr);
  config_release_texts(config);  // nothing left: a second call does nothing
  EXPECT_EQ(pool_blocks_out(), 0);
}

}  // namespace

// A device whose file had a password line (and the notification keys) stops
// with nothing of the configuration left in the pool.
TEST_F(MainLoop, AStopAfterAPasswordLineReportsNoLeakedBlock) {
  pool_create();
  pool_set_status_lines(true);
  ServiceConfig& c = service_config();
  for (char** f : {&c.password, &c.note_server, &c.note_req_template, &c.note_send_template,
                   &c.api_server}) {
    *f = static_cast<char*>(pool_alloc("test", __LINE__, 16));
    std::snprintf(*f, 16, "text");
  }
  LogCapture cap;
  shutdown_sequence();
  EXPECT_NE(cap.out.find("Leaked Memory blocks blocks out 0\n"), std::string::npos) << cap.out;
}
