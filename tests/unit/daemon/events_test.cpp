// Reactions to service, session and proxy events: exact lines, syslog lines,
// status record and run flag.
#include "daemon/events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/strings.h"
#include "daemon_fixture.h"
#include "proxy/proxy.h"
#include "session/session.h"
#include "wire/protocol.h"

namespace {

using Events = DaemonTest;

struct EventCase {
  const char* name;
  bool status_lines;
  int code;
  int32_t number;
  const char* data;  // null: no data
  int count;
  int16_t result;
  const char* out;     // "{T}" stands for the ticks
  const char* syslog;  // "{T}" stands for the ticks
  int32_t run_state_after;
  bool exit_reason_after;
};

const EventCase kEventCases[] = {
    {"state_5_with_lines", true, SVC_EV_STATE, 5, nullptr, 0, 0,
     "!!status - server connection changed to state 5  - time 7  <{T}>\n"
     "!!status - Connected to server is 0.0.0.0:0\n",
     "<6>Server Connection changed to state 5 \n<6>Connected to server is 0.0.0.0:0 \n", kRunRun,
     false},
    {"state_3_quiet", false, SVC_EV_STATE, 3, nullptr, 0, 0, "",
     "<6>Server Connection changed to state 3 \n", kRunRun, false},
    {"auth_refused_with_lines", true, SVC_EV_AUTH_REFUSED, 3, nullptr, 17, 0,
     "!!exit - authentication error 17\n",
     "<6>Bad Authentication - Reset device or unregister device from Tavrin Service to fix.\n",
     kRunRun, true},
    {"auth_refused_quiet", false, SVC_EV_AUTH_REFUSED, 3, nullptr, 17, 0, "",
     "<6>Bad Authentication - Reset device or unregister device from Tavrin Service to fix.\n",
     kRunRun, false},
    {"bad_user_with_lines", true, SVC_EV_BAD_ANSWER, 3, nullptr, 4, 0,
     "!!exit - bad user specified error 4\n", "", kRunStop, true},
    {"bad_user_quiet", false, SVC_EV_BAD_ANSWER, 3, nullptr, 4, 0, "", "", kRunRun, false},
    {"first_timeout_retries", true, SVC_EV_CONNECT_FAILED, 8, nullptr, 0, 0,
     "!!status - Server Connection Retry. <{T}>\n",
     "<6>Connection To Tavrin Service has Timed Out", kRunRun, false},
    {"shutdown_with_text", true, SVC_EV_SHUTDOWN, 0, "No UID found, shutdown", 0, 0,
     "!!status - shutdown packet received (No UID found, shutdown)\n",
     "<6>Shutdown packet received (No UID found, shutdown)", kRunStop, true},
    {"shutdown_without_text", true, SVC_EV_SHUTDOWN, 0, nullptr, 0, 0,
     "!!status - shutdown packet received\n", "<6>shutdown packet received", kRunStop, true},
    {"log_line_always_printed", false, SVC_EV_LOG, 0, "Status redirect to  1.2.3.4:5", 0, 0,
     "{T}> Status redirect to  1.2.3.4:5\n", "<6>{T}> Status redirect to  1.2.3.4:5\n", kRunRun,
     false},
    {"info_line_quiet", false, SVC_EV_INFO, 0, "Unconfigured Device Startup", 0, 0, "",
     "<6>{T}> Unconfigured Device Startup\n", kRunRun, false},
    {"info_line_with_lines", true, SVC_EV_INFO, 0, "Unconfigured Device Startup", 0, 0,
     "{T}> Unconfigured Device Startup\n", "<6>{T}> Unconfigured Device Startup\n", kRunRun,
     false},
    {"bound_port", true, SVC_EV_BOUND, 40001, nullptr, 0, 0, "!!status - bound to UDP port 40001\n",
     "", kRunRun, false},
    {"unknown_event", true, 77, 0, nullptr, 0, -1, "", "", kRunRun, false},
};

class ServiceEventCases : public DaemonTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(ServiceEventCases, PrintAndLogExactly) {
  const EventCase& c = GetParam();
  st.status_lines = c.status_lines;
  st.start_time = now_seconds() - 7;
  std::vector<uint8_t> data;
  if (c.data != nullptr) data.assign(c.data, c.data + std::strlen(c.data) + 1);
  LogCapture cap;
  const int16_t r = service_event_cb(c.code, c.number, c.data ? data.data() : nullptr, c.count);
  EXPECT_EQ(r, c.result);
  EXPECT_EQ(cap.out, with_ticks(c.out));
  EXPECT_EQ(cap.syslog, with_ticks(c.syslog));
  EXPECT_EQ(st.run_state.load(), c.run_state_after);
  EXPECT_EQ(st.exit_reason_set.load(), c.exit_reason_after);
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceEventCases, ::testing::ValuesIn(kEventCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Events, StateFiveMarksLoginAndStatusRecord) {
  st.verify_mode = true;
  LogCapture cap;
  service_event_cb(SVC_EV_STATE, 5, nullptr, 0);
  EXPECT_EQ(cap.out, "state 5\n");
  EXPECT_EQ(st.timeout_count, 10);
  EXPECT_EQ(st.login_time, now_seconds());
  EXPECT_EQ(st.last_heartbeat, now_seconds());
  EXPECT_EQ(st.status.server_state, 5);
  EXPECT_EQ(st.status.dirty, 1);
  EXPECT_STREQ(st.status.status_text.data(), "Connected to server is 0.0.0.0:0");
}

TEST_F(Events, AuthRefusedFillsTheStatusRecord) {
  LogCapture cap;
  service_event_cb(SVC_EV_AUTH_REFUSED, 3, nullptr, 1);
  EXPECT_STREQ(st.status.error_text.data(),
               "Failed, Bad Authentication - Reset device or unregister device from Tavrin "
               "Service to fix.");
  EXPECT_STREQ(st.status.status_text.data(),
               "Bad Authentication - Reset device or unregister device from Tavrin Service to "
               "fix.");
  EXPECT_EQ(st.status.status_code, kStatusBadAuthentication);
}

// The count of connection failures before and after a login.
struct TimeoutCase {
  const char* name;
  uint8_t count_before;
  const char* line;  // "{T}" for the ticks
  bool stops;
};

const TimeoutCase kTimeoutCases[] = {
    {"first_before_login_retries", 0, "!!status - Server Connection Retry. <{T}>\n", false},
    {"second_before_login_stops", 1, "!!status - Server Connection Timeout. <{T}>\n", true},
    {"first_after_login_stops", 10, "!!status - Server Connection Timeout. <{T}>\n", true},
    {"count_wraps_to_zero_and_retries", 255, "!!status - Server Connection Retry. <{T}>\n", false},
};

class TimeoutCases : public DaemonTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutCases, StopOnlyFromTheSecondFailureOrAfterLogin) {
  const TimeoutCase& c = GetParam();
  st.status_lines = true;
  st.timeout_count = c.count_before;
  LogCapture cap;
  service_event_cb(SVC_EV_CONNECT_FAILED, 0, nullptr, 0);
  EXPECT_EQ(cap.out, with_ticks(c.line));
  EXPECT_EQ(st.run_state.load() == kRunStop, c.stops);
  EXPECT_EQ(st.exit_reason_set.load(), c.stops);
  EXPECT_STREQ(st.status.error_text.data(),
               c.stops ? "Failed, Connection to service has timed out" : "");
  EXPECT_STREQ(st.status.status_text.data(), "Connection To Tavrin Service Timed Out");
  EXPECT_EQ(st.status.status_code, kStatusServerTimedOut);
  EXPECT_EQ(st.status.dirty, 1);
}

INSTANTIATE_TEST_SUITE_P(Service, TimeoutCases, ::testing::ValuesIn(kTimeoutCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Events, LoginThenTwoFailuresAcrossTheRealSequence) {
  LogCapture cap;
  service_event_cb(SVC_EV_CONNECT_FAILED, 0, nullptr, 0);
  EXPECT_EQ(st.run_state.load(), kRunRun);
  service_event_cb(SVC_EV_STATE, 5, nullptr, 0);
  service_event_cb(SVC_EV_CONNECT_FAILED, 0, nullptr, 0);
  EXPECT_EQ(st.run_state.load(), kRunStop);
}

// Server commands (event 70): the buffer is terminated at its count.
std::string g_ran;
int record_command(const char* command) {
  g_ran = command;
  return 0;
}

int16_t send_command(const std::string& text) {
  std::vector<uint8_t> buffer(256, 'Z');
  std::memcpy(buffer.data(), text.data(), text.size());
  return service_event_cb(SVC_EV_COMMAND, 0, buffer.data(), static_cast<int>(text.size()));
}

TEST_F(Events, RestartCommandAsksForARestart) {
  LogCapture cap;
  EXPECT_EQ(send_command("+"), 1);
  EXPECT_EQ(st.run_state.load(), kRunRestart);
  EXPECT_EQ(cap.syslog, "<6>Server Force Restart");
}

TEST_F(Events, ShellCommandRunsTheRestOfTheText) {
  g_ran.clear();
  server_command_set_runner(record_command);
  LogCapture cap;
  EXPECT_EQ(send_command("*echo hi"), 0);
  EXPECT_EQ(g_ran, "echo hi");
  EXPECT_EQ(cap.syslog, "<6>Issue command echo hi\n");
  EXPECT_EQ(cap.out, "");
}

// A command from the service runs while earlier lines may still sit in the
// output buffer: nothing flushes them first, so on a pipe the command's own
// output comes before them (the buffer goes out at the next flush).
TEST_F(Events, ShellCommandDoesNotFlushTheOutputFirst) {
  auto run_in_child = [] {
    log_set_daemon_mode(false);
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    std::fflush(stdout);
    std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(3);
    log_printf("before\n");
    send_command("*printf 'child\\n'");
    log_flush();
    close(STDOUT_FILENO);
    close(fds[1]);
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    if (got != "child\nbefore\n") {
      std::fprintf(stderr, "order: [%s]\n", got.c_str());
      _exit(1);
    }
    _exit(0);
  };
  EXPECT_EXIT(run_in_child(), ::testing::ExitedWithCode(0), "");
}

struct ParameterCase {
  const char* name;
  const char* text;
  const char* auth;
  uint16_t web_port;
  const char* line;
};

const ParameterCase kParameterCases[] = {
    {"letter_first", "setname=cam1", "", 80,
     "Paramter Write Stub dest port=80 auth=... paramter=setname=cam1\n"},
    {"digit_first_kept_whole", "9x", "dXNlcjpwYXNz", 8080,
     "Paramter Write Stub dest port=8080 auth=dXNl... paramter=9x\n"},
    {"empty_text", "", "", 80, "Paramter Write Stub dest port=80 auth=... paramter=\n"},
};

class ParameterCases : public DaemonTest, public ::testing::WithParamInterface<ParameterCase> {};

TEST_P(ParameterCases, OtherCommandsGoToParameterWriteWhole) {
  const ParameterCase& c = GetParam();
  text_copy(st.web_auth.data(), st.web_auth.size(), c.auth);
  st.web_port = c.web_port;
  g_ran.clear();
  server_command_set_runner(record_command);
  LogCapture cap;
  EXPECT_EQ(send_command(c.text), 0);
  EXPECT_EQ(cap.out, c.line);
  EXPECT_EQ(g_ran, "");
  EXPECT_EQ(st.run_state.load(), kRunRun);
}

INSTANTIATE_TEST_SUITE_P(Service, ParameterCases, ::testing::ValuesIn(kParameterCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Events, NewSecretIsWrittenBackAndRecorded) {
  const std::string conf = temp_path("secret.conf");
  std::remove(conf.c_str());
  text_copy(st.config_path.data(), st.config_path.size(), conf.c_str());
  uint8_t secret[20];
  for (int i = 0; i < 20; ++i) secret[i] = static_cast<uint8_t>(0xA0 + i);
  LogCapture cap;
  EXPECT_EQ(service_event_cb(SVC_EV_NEW_SECRET, 0, secret, 20), 0);
  EXPECT_STREQ(st.secret_text.data(), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3");
  EXPECT_EQ(st.status.status_code, kStatusNewSecret);
  EXPECT_EQ(st.status.initialized, 1);
  EXPECT_EQ(st.status.dirty, 1);
  EXPECT_STREQ(st.status.status_text.data(), "New Secret Written");
  EXPECT_EQ(read_file(conf),
            "# password - erase this line to unregister the device \n"
            "password A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3\n");
  std::remove(conf.c_str());
}

TEST_F(Events, DeviceSecretAndHeartbeat) {
  clock_fake_advance(3'000'000);
  service_event_cb(SVC_EV_DEVICE_SECRET, 0, nullptr, 0);
  service_event_cb(SVC_EV_HEARTBEAT, 1, nullptr, 0);
  EXPECT_EQ(st.status.initialized, 1);
  EXPECT_EQ(st.last_heartbeat, now_seconds());
}

// A refusal detail the service defines adds one line that names the cause,
// before the refusal's own lines; any other detail adds nothing.
struct LoginRefusalCase {
  const char* name;
  bool account;
  int detail;
  const char* reason;  // "" for no line
};

const LoginRefusalCase kLoginRefusals[] = {
    {"wrong_device_secret", false, 1,
     "the service refused the login: the device secret does not match (detail 1)\n"},
    {"wrong_account_hash", true, 1,
     "the service refused the login: the account name or password hash does not match "
     "(detail 1)\n"},
    {"unknown_device", false, 2,
     "the service refused the login: the service does not know this device and enrolls no new "
     "ones (detail 2)\n"},
    {"secret_lost", false, 3,
     "the service refused the login: the device logged in without a secret, but the service has "
     "one enrolled for it: restore the password line of the configuration file, or re-enroll the "
     "device on the service (detail 3)\n"},
    {"no_enrollment", false, 4,
     "the service refused the login: the service enrolls no devices and this one has no secret "
     "(detail 4)\n"},
    {"service_full", true, 5,
     "the service refused the login: the service takes no new devices for now (detail 5)\n"},
    {"undefined_detail", false, 6, ""},
    {"detail_zero", true, 0, ""},
};

class LoginRefusals : public DaemonTest, public ::testing::WithParamInterface<LoginRefusalCase> {};

TEST_P(LoginRefusals, NameTheCauseBesideTheExistingLines) {
  const LoginRefusalCase& c = GetParam();
  for (bool lines : {true, false}) {
    st.status_lines = lines;
    st.exit_reason_set = false;
    text_copy(st.user_name.data(), st.user_name.size(), c.account ? "bob" : "");
    LogCapture cap;
    EXPECT_EQ(service_event_cb(SVC_EV_AUTH_REFUSED, 4, nullptr, c.detail), 0);
    std::string out = c.reason;
    if (lines) out += "!!exit - authentication error " + std::to_string(c.detail) + "\n";
    EXPECT_EQ(cap.out, out);
    std::string syslog =
        "<6>Bad Authentication - Reset device or unregister device from Tavrin Service to fix.\n";
    if (c.reason[0] != '\0') syslog += std::string("<6>") + c.reason;
    EXPECT_EQ(cap.syslog, syslog);
    EXPECT_EQ(st.run_state.load(), kRunRun);
    EXPECT_EQ(st.status.status_code, kStatusBadAuthentication);
  }
}

INSTANTIATE_TEST_SUITE_P(Service, LoginRefusals, ::testing::ValuesIn(kLoginRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

// A refused connect request names the peer and the reason.
struct SessionRefusalCase {
  const char* name;
  int32_t reason;
  const char* line;
};

const SessionRefusalCase kSessionRefusals[] = {
    {"not_permitted", 1,
     "the service refused the session to 00:11:22:33:44:55:66:77: not permitted\n"},
    {"unknown", 2, "the service refused the session to 00:11:22:33:44:55:66:77: unknown device\n"},
    {"offline", 3, "the service refused the session to 00:11:22:33:44:55:66:77: device offline\n"},
    {"session_limit", 4,
     "the service refused the session to 00:11:22:33:44:55:66:77: session limit\n"},
    {"not_logged_in", 5,
     "the service refused the session to 00:11:22:33:44:55:66:77: not logged in as it may ask\n"},
    {"self", 6,
     "the service refused the session to 00:11:22:33:44:55:66:77: a session to itself\n"},
    {"undefined", 9, "the service refused the session to 00:11:22:33:44:55:66:77 (reason 9)\n"},
};

class SessionRefusals : public DaemonTest,
                        public ::testing::WithParamInterface<SessionRefusalCase> {};

TEST_P(SessionRefusals, NameThePeerAndTheReason) {
  const SessionRefusalCase& c = GetParam();
  uint8_t peer[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  LogCapture cap;
  EXPECT_EQ(service_event_cb(SVC_EV_SESSION_REFUSED, c.reason, peer, 8), 0);
  EXPECT_EQ(cap.out, c.line);
  EXPECT_EQ(cap.syslog, std::string("<6>") + c.line);
  EXPECT_EQ(st.run_state.load(), kRunRun);
}

INSTANTIATE_TEST_SUITE_P(Service, SessionRefusals, ::testing::ValuesIn(kSessionRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

// The client ends at its next auto-connect step with the line it prints when
// its retries run out, but only for the peer it asked for.
struct ClientRefusalCase {
  const char* name;
  bool client_mode;
  uint8_t first_byte;  // of the refused UID; the client asks for 0x00...
  bool ends;
};

const ClientRefusalCase kClientRefusals[] = {
    {"client_refused_its_peer", true, 0x00, true},
    {"client_refused_another_peer", true, 0x99, false},
    {"device_refused_a_peer", false, 0x00, false},
};

class ClientRefusals : public DaemonTest, public ::testing::WithParamInterface<ClientRefusalCase> {};

TEST_P(ClientRefusals, EndOnlyForThePeerAskedFor) {
  const ClientRefusalCase& c = GetParam();
  st.client_mode = c.client_mode;
  st.status_lines = true;
  st.peer_uid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  st.client_state = 1;
  st.connect_attempts = 1;
  st.connect_tick = now_ticks();
  uint8_t refused[8] = {c.first_byte, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  service_event_cb(SVC_EV_SESSION_REFUSED, SESSION_REFUSED_OFFLINE, refused, 8);
  LogCapture cap;
  auto_connect();
  if (c.ends) {
    EXPECT_EQ(cap.out, "!!exit - auto connect failed, exiting\n");
    EXPECT_EQ(st.run_state.load(), kRunStop);
  } else {
    EXPECT_EQ(cap.out, "");
    EXPECT_EQ(st.run_state.load(), kRunRun);
    EXPECT_EQ(st.client_state, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Service, ClientRefusals, ::testing::ValuesIn(kClientRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

// Session events.
TEST_F(Events, SessionConnectedWithoutInformation) {
  st.status_lines = true;
  LogCapture cap;
  EXPECT_EQ(session_event_cb(3, nullptr, nullptr, 4), 0);
  EXPECT_EQ(st.peer_session, 4);
  EXPECT_EQ(cap.out, "!!connected ? ? ?\n");
}

struct SessionCase {
  const char* name;
  bool status_lines;
  int event;
  const char* text;
  const char* out;
  const char* syslog;
  const char* peer_text;
};

const SessionCase kSessionCases[] = {
    {"grant_from_self", true, 10, "", "!!request to connect from self <{T}>\n",
     "<6>Session Request grant OK, incoming session from self.\n", ""},
    {"grant_from_account", true, 10, "alice",
     "!!request to connect from tavrinid or device owned by alice  <{T}>\n",
     "<6>Session Request grant OK, incoming session from tavrinid alice\n",
     "Last Connection request from alice"},
    {"grant_without_text", true, 10, nullptr, "", "", ""},
    {"closed_with_text", true, 4, "bob", "", "<6>Session from bob Closed\n", ""},
    {"closed_without_text", true, 4, nullptr, "", "<6>Session Closed\n", ""},
    {"duplicate", true, 11, nullptr, "", "<6>Dup Session Fail", ""},
    {"log_text", true, 99, "hello", "", "<6>-hello\n", ""},
    {"log_no_text", true, 99, nullptr, "", "<6>session log no data\n", ""},
    {"other", true, 42, "x", "", "", ""},
};

class SessionCases : public DaemonTest, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionCases, ReactExactly) {
  const SessionCase& c = GetParam();
  st.status_lines = c.status_lines;
  LogCapture cap;
  EXPECT_EQ(session_event_cb(c.event, nullptr, c.text, 2), 0);
  EXPECT_EQ(cap.out, with_ticks(c.out));
  EXPECT_EQ(cap.syslog, c.syslog);
  EXPECT_STREQ(st.status.peer_text.data(), c.peer_text);
}

INSTANTIATE_TEST_SUITE_P(Session, SessionCases, ::testing::ValuesIn(kSessionCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A session granted with a relay offer, connected through the relay and
// then moved to its public path: the lines, the system log and the path
// the status file names.
TEST_F(Events, SessionPathIsNamedWhenRelayedAndWhenItMoves) {
  st.status_lines = true;
  ASSERT_EQ(pool_create(), 0);
  const uint8_t items[] = {
      ITEM_SESSION_TOKEN, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
      ITEM_PEER_UID, 8, 0xC0, 1, 2, 3, 4, 5, 6, 7,
      ITEM_ADDRESS, 6, 198, 18, 0, 9, 0x9C, 0x40,
      ITEM_RELAY, 7, 198, 18, 0, 1, 0x17, 0x49, 0xAB,
      ITEM_END, 0};
  ASSERT_EQ(session_on_grant(items, sizeof items), 0);
  Session* s = session_find_by_token(items + 2);
  ASSERT_NE(s, nullptr);
  s->state = SESSION_CONNECTED;
  s->path = PATH_RELAY;
  LogCapture cap;
  session_event_cb(SESSION_EV_CONNECTED, s->peer_uid, nullptr, s->index);
  EXPECT_NE(cap.out.find(" ip=198.18.0.1:5961 "), std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find("!!connected local=3 "), std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find(with_ticks("\n!!status - session 1 path relay ip=198.18.0.1:5961  <{T}>\n")),
            std::string::npos)
      << cap.out;
  EXPECT_STREQ(st.peer_path, "relay");
  EXPECT_EQ(st.status.dirty, 1);

  LogCapture moved;
  s->path = PATH_PUBLIC;
  session_event_cb(SESSION_EV_PATH, s->peer_uid, nullptr, s->index);
  EXPECT_EQ(moved.out, with_ticks("!!status - session 1 path public ip=198.18.0.9:40000  <{T}>\n"));
  EXPECT_EQ(moved.syslog, "<6>Session 1 path public\n");
  EXPECT_STREQ(st.peer_path, "public");

  session_event_cb(SESSION_EV_CLOSED, s->peer_uid, nullptr, s->index);
  EXPECT_EQ(st.peer_path, nullptr);
  session_reset_for_tests();
}

TEST_F(Events, SessionClosedForgetsThePeerAndStopsTheClient) {
  st.peer_session = 3;
  st.client_state = 3;
  LogCapture cap;
  session_event_cb(4, nullptr, nullptr, 5);
  EXPECT_EQ(st.peer_session, 3);  // another session closed
  EXPECT_EQ(st.client_state, 4);
  session_event_cb(4, nullptr, nullptr, 3);
  EXPECT_EQ(st.peer_session, 0);
}

TEST_F(Events, ProxyLogLines) {
  st.daemon_mode = true;
  LogCapture cap;
  proxy_log_cb(PROXY_LOG_STATUS, 0, "quiet", 0);
  st.status_lines = true;
  proxy_log_cb(PROXY_LOG_STATUS, 0, "tunnel up", 0);
  proxy_log_cb(PROXY_LOG_ERROR, 0, "refused", 0);
  proxy_log_cb(7, 0, "ignored", 0);
  EXPECT_EQ(cap.out, with_ticks("{T}> tunnel up\n"));
  EXPECT_EQ(cap.syslog, "<6>refused\n");
}

}  // namespace
