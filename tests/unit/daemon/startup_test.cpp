// Start-up steps run in-process: the -a value, the UID rules, the secret,
// the device's own UID and the -life -1 device type; the write-back check
// before the login and the status of an unread configuration; the signal
// handlers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "base/strings.h"
#include "daemon/attach.h"
#include "daemon/dispatch.h"
#include "daemon/signals.h"
#include "daemon/startup.h"
#include "daemon_fixture.h"
#include "proxy/proxy.h"
#include "tunnel/tunnel.h"
#include "web/uid_api.h"

namespace {

using Startup = DaemonTest;

const char kHex40[] = "00112233445566778899AABBCCDDEEFF01234567";

struct AuthCase {
  const char* name;
  std::string arg;
  const char* out;
  const char* secret;  // secret_text afterwards
  int32_t run_state;
};

const AuthCase kAuthCases[] = {
    {"thirty_nine_ignored", std::string(kHex40, 39), "", "", kRunRun},
    {"forty_taken", kHex40, "config data = 0011...\n", kHex40, kRunRun},
    {"forty_one_without_bar", std::string(kHex40) + "8",
     "config data = 0011...\nnon valid config data\n", "", kRunRun},
    {"bar_a_takes_forty", std::string("|A|") + kHex40, "config data = |A|0...\n", kHex40, kRunRun},
    {"bar_a_takes_only_forty", std::string("|A|") + kHex40 + "FF", "config data = |A|0...\n",
     kHex40, kRunRun},
    {"bar_d_disables", "|D|" + std::string(40, 'x'), "config data = |D|x...\n", "", kRunStop},
    {"bar_other_does_nothing", "|Q|" + std::string(40, 'x'), "config data = |Q|x...\n", "",
     kRunRun},
};

class AuthArg : public DaemonTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(AuthArg, RulesAndMaskedEcho) {
  const AuthCase& c = GetParam();
  text_copy(st.auth_arg.data(), st.auth_arg.size(), c.arg.c_str());
  LogCapture cap;
  auth_arg_evaluate(st);
  EXPECT_EQ(cap.out, c.out);
  EXPECT_STREQ(st.secret_text.data(), c.secret);
  EXPECT_EQ(st.run_state.load(), c.run_state);
  if (c.run_state == kRunStop) {
    EXPECT_STREQ(st.status.status_text.data(), "Disabled By User");
    EXPECT_EQ(st.status.status_code, kStatusDisabledByUser);
    EXPECT_EQ(st.status.dirty, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Startup, AuthArg, ::testing::ValuesIn(kAuthCases),
                         [](const auto& p) { return std::string(p.param.name); });

int fake_mac(const char*, uint8_t* uid) {
  const uint8_t mac_uid[8] = {0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(uid, mac_uid, 8);
  return 0;
}

std::string uid_text(const Uid& uid) {
  char text[kUidTextSize];
  uid_format(text, uid.data());
  return text;
}

struct UidCase {
  const char* name;
  bool uid_given;
  uint16_t provisioned;
  uint16_t id_index;
  const char* uid;
  const char* out;
};

const UidCase kUidCases[] = {
    {"mac_with_id_index", false, 0, 0x0102, "00:02:00:11:22:33:44:55",
     "Computer id-index MAC for eth0 = 00:02:00:11:22:33:44:55\n"
     "Computer MAC for eth0 = 00:02:00:11:22:33:44:55\n"},
    {"mac_without_id_index", false, 0, 0, "00:00:00:11:22:33:44:55",
     "Computer MAC for eth0 = 00:00:00:11:22:33:44:55\n"},
    {"given_uid_with_id_index", true, 0, 0x0377, "aa:77:cc:dd:ee:ff:00:11",
     "Computer id-index MAC for eth0 = aa:77:cc:dd:ee:ff:00:11\n"},
    {"given_uid_provisioned_keeps_it", true, 1, 0x0377, "aa:bb:cc:dd:ee:ff:00:11", ""},
};

class UidRules : public DaemonTest, public ::testing::WithParamInterface<UidCase> {};

TEST_P(UidRules, IdIndexReplacesByteOne) {
  const UidCase& c = GetParam();
  uid_set_mac_reader(fake_mac);
  st.daemon_mode = false;
  st.uid_given = c.uid_given;
  if (c.uid_given) UID_Extract(st.uid.data(), "aa:bb:cc:dd:ee:ff:00:11");
  config.provisioned = c.provisioned;
  config.id_index = c.id_index;
  LogCapture cap;
  uid_determine(st, config);
  EXPECT_EQ(uid_text(st.uid), c.uid);
  EXPECT_EQ(cap.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(Startup, UidRules, ::testing::ValuesIn(kUidCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Startup, MacUidInDaemonModeGoesToTheSystemLog) {
  uid_set_mac_reader(fake_mac);
  st.daemon_mode = true;
  LogCapture cap;
  uid_determine(st, config);
  EXPECT_EQ(cap.out, "");
  EXPECT_EQ(cap.syslog, "<6>Using MAC address for eth0 as UID\n");
}

// The web side of these tests is a loopback port that refuses connections,
// never the built-in hosts.
class RefusingWebSide {
 public:
  RefusingWebSide() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    uid_api_set_port(ntohs(sa.sin_port));
    setenv("TAVRIN_API_HOST", "127.0.0.1", 1);
    setenv("TAVRIN_UID_HOST", "127.0.0.1", 1);
  }
  ~RefusingWebSide() {
    uid_api_set_port(0);
    unsetenv("TAVRIN_API_HOST");
    unsetenv("TAVRIN_UID_HOST");
    close(fd_);
  }

 private:
  int fd_ = -1;
};

TEST_F(Startup, ProvisionedRetrievalTriesFourTimesAndGoesOn) {
  RefusingWebSide web;
  config.provisioned = 1;
  LogCapture cap;
  uid_determine(st, config);
  // Each attempt: two refused exchanges, a 2-second pause inside, then 5.
  EXPECT_EQ(clock_fake_sleep_calls(), 8u);
  EXPECT_EQ(clock_fake_slept_micros(), 28'000'000u);
  std::string four;
  for (int i = 0; i < 4; ++i) four += "Failed to get UID, try again\nFailed to get UID, Is network down?\n";
  EXPECT_EQ(cap.out, four);
  EXPECT_STREQ(st.status.error_text.data(), "Failed to get UID from Tavrin Service, API Calle Failed");
  EXPECT_EQ(st.run_state.load(), kRunRun);
  EXPECT_TRUE(uid_is_zero(st.uid.data()));
}

TEST_F(Startup, UidInitWithoutAnswerStopsTheRun) {
  RefusingWebSide web;
  st.uid_init = 1;
  LogCapture cap;
  uid_determine(st, config);
  // Four fetches of three refused requests each, then the verdict.
  std::string refused;
  for (int i = 0; i < 12; ++i) {
    refused += "WEBIOConnect:NetConnect:Can not connect 127.0.0.1 in 3000 millsecond.\n"
               "fail MCTESTa fpr server 127.0.0.1\r\n";
  }
  EXPECT_EQ(cap.out, refused + "ERROR: cannot get UID from service, exiting.\n");
  EXPECT_EQ(st.run_state.load(), kRunStop);
  EXPECT_LT(st.start_result, 0);
}

TEST_F(Startup, OwnUidBeginsWithF2AndHasNoZeroByte) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    random_seed_exact(seed);
    Uid uid{};
    generate_own_uid(uid.data());
    ASSERT_EQ(uid[0], 0xF2);
    for (int i = 1; i < kUidSize; ++i) ASSERT_NE(uid[i], 0) << "seed " << seed;
  }
}

TEST_F(Startup, SeedMixesPidPortUidAndAddress) {
  const uint8_t uid[8] = {0, 0, 0, 0, 0, 0, 0x12, 0x34};
  const uint8_t ip_bytes[4] = {192, 168, 1, 2};
  uint32_t ip;
  std::memcpy(&ip, ip_bytes, 4);
  EXPECT_EQ(attach_seed(1000, 5959, uid, ip), (1000u + 5959u) ^ 0x12121234u ^ 0x0201A8C0u);
}

TEST_F(Startup, SecretStepDecodesFortyHexCharacters) {
  text_copy(st.secret_text.data(), st.secret_text.size(), kHex40);
  LogCapture cap;
  attach_secret(st, config);
  // The two bytes name the key by its SHA-1; no key byte is shown.
  EXPECT_EQ(cap.out, "Secret Provided (hash 94:df)\n");
  EXPECT_STREQ(st.status.status_text.data(), "Secret Provided (hash 94:df))");
  EXPECT_EQ(config.secret, st.secret_key.data());
  EXPECT_EQ(st.secret_key[19], 0x67);
  EXPECT_EQ(st.status.status_code, kStatusSecretProvided);
  EXPECT_EQ(st.status.initialized, 1);
  EXPECT_TRUE(main_loop_local_check());
}

TEST_F(Startup, SecretStepWithoutSecretAndWithUserName) {
  text_copy(st.secret_text.data(), st.secret_text.size(), "ABC");
  LogCapture cap;
  attach_secret(st, config);
  EXPECT_EQ(cap.out, "");
  EXPECT_STREQ(st.status.status_text.data(), "No Secret Provided");
  EXPECT_EQ(config.secret, nullptr);
  EXPECT_EQ(st.status.dirty, 1);
  EXPECT_TRUE(main_loop_local_check());

  TearDown();
  SetUp();
  text_copy(st.user_name.data(), st.user_name.size(), "alice");
  attach_secret(st, config);
  EXPECT_FALSE(main_loop_local_check());
  EXPECT_EQ(st.status.dirty, 0);
}

struct TargetCase {
  const char* name;
  bool client_mode;
  uint8_t client_state;
  bool serves;
};
class AttachTarget : public Startup, public ::testing::WithParamInterface<TargetCase> {};

// Only a device serves its target to peers. A client (-c, -p, -g) or a
// device login test (-j) registers no service, so every tunnel its peer
// opens is refused and the peer cannot reach this machine's own ports.
TEST_P(AttachTarget, OnlyADeviceRegistersTheProxyService) {
  const TargetCase& c = GetParam();
  st.client_mode = c.client_mode;
  st.client_state = c.client_state;
  st.proxy_dest_port = 80;
  text_copy(st.server_name.data(), st.server_name.size(), "127.0.0.1");
  st.uid = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  config.uid = st.uid.data();
  ASSERT_EQ(pool_create(), 0);
  {
    LogCapture cap;
    attach(st, config);
    // What the login tells the service about the target is unchanged.
    EXPECT_NE(cap.out.find("initialize proxy client target 127.0.0.1 port 80\n"), std::string::npos);
  }
  EXPECT_EQ(config.proxy_dest_port, 80);
  auto accept = [](uint16_t, uint16_t, int, int, TunnelEventCb*) { return 0; };
  EXPECT_EQ(tunnel_register_service(PROXY_SERVICE, accept), c.serves ? -3 : 0);
  svc_stop(0);
  proxy_reset_for_tests();
  dispatch_reset_for_tests();
  tunnel_unregister_service(PROXY_SERVICE);
}

INSTANTIATE_TEST_SUITE_P(Modes, AttachTarget,
                         ::testing::Values(TargetCase{"device", false, 0, true},
                                           TargetCase{"client", true, 0, false},
                                           TargetCase{"login_test", true, 2, false},
                                           TargetCase{"device_login_test", false, 2, false}),
                         [](const ::testing::TestParamInfo<TargetCase>& p) { return std::string(p.param.name); });

// The write-back check before the login: which runs are warned, with the
// exact line, against a file in a missing directory (an unprivileged user's
// read-only file is shown by the process test).
struct WriteBackCheckCase {
  const char* name;
  void (*set)(DaemonState& st, ServiceConfig& config);
  bool uid_warned;
  bool secret_warned;
};

void no_setup(DaemonState&, ServiceConfig&) {}

const WriteBackCheckCase kWriteBackChecks[] = {
    {"device_without_secret", no_setup, false, true},
    {"device_with_secret",
     [](DaemonState& st, ServiceConfig&) {
       text_copy(st.secret_text.data(), st.secret_text.size(), kHex40);
     },
     false, false},
    {"secret_command_set",
     [](DaemonState&, ServiceConfig& c) { c.secret_write_cmd = const_cast<char*>("keep"); }, false,
     false},
    {"write_program_set", [](DaemonState&, ServiceConfig& c) { c.dovri_pass_write_shell = 1; },
     false, false},
    {"client", [](DaemonState& st, ServiceConfig&) { st.client_mode = true; }, false, false},
    {"user_name",
     [](DaemonState& st, ServiceConfig&) {
       text_copy(st.user_name.data(), st.user_name.size(), "alice");
     },
     false, false},
    {"uid_to_fetch", [](DaemonState& st, ServiceConfig&) { st.uid_init = 1; }, true, true},
    {"provisioned_uid_to_fetch", [](DaemonState&, ServiceConfig& c) { c.provisioned = 1; }, true,
     true},
    {"uid_given",
     [](DaemonState& st, ServiceConfig&) {
       st.uid_init = 1;
       st.uid_given = true;
     },
     false, true},
    {"uid_command_set",
     [](DaemonState& st, ServiceConfig& c) {
       st.uid_init = 1;
       c.uid_write_cmd = const_cast<char*>("keep");
     },
     false, true},
};

class WriteBackCheck : public DaemonTest,
                       public ::testing::WithParamInterface<WriteBackCheckCase> {
 protected:
  void TearDown() override {
    config.secret_write_cmd = nullptr;  // not pool copies
    config.uid_write_cmd = nullptr;
    DaemonTest::TearDown();
  }
};

TEST_P(WriteBackCheck, WarnsOnlyWhereACredentialWouldBeLost) {
  const WriteBackCheckCase& c = GetParam();
  c.set(st, config);
  const std::string conf = temp_path("no-such-dir") + "/device.conf";
  text_copy(st.config_path.data(), st.config_path.size(), conf.c_str());
  const std::string head = "warning: " + conf + " cannot be appended to (No such file or directory): ";
  const std::string tail = " that the service hands out cannot be kept; make the file writable "
                           "for this user or set ";
  {
    LogCapture cap;
    EXPECT_EQ(write_back_check_uid(st, config), c.uid_warned);
    EXPECT_EQ(cap.out, c.uid_warned ? head + "a UID" + tail + "uid_write_cmd\n" : "");
  }
  {
    st.daemon_mode = true;
    LogCapture cap;
    EXPECT_EQ(write_back_check_secret(st, config), c.secret_warned);
    const std::string line = head + "a new secret" + tail + "secret_write_cmd";
    EXPECT_EQ(cap.out, c.secret_warned ? line + "\n" : "");
    EXPECT_EQ(cap.syslog, c.secret_warned ? "<3>" + line : "");
    st.daemon_mode = false;
  }
  // A file that can be appended to is never warned about.
  const std::string writable = temp_path("device.conf");
  { std::ofstream(writable) << "iface eth0\n"; }
  text_copy(st.config_path.data(), st.config_path.size(), writable.c_str());
  LogCapture cap;
  EXPECT_FALSE(write_back_check_uid(st, config));
  EXPECT_FALSE(write_back_check_secret(st, config));
  EXPECT_EQ(cap.out, "");
  EXPECT_EQ(read_file(writable), "iface eth0\n") << "the check writes nothing";
  std::remove(writable.c_str());
}

INSTANTIATE_TEST_SUITE_P(Startup, WriteBackCheck, ::testing::ValuesIn(kWriteBackChecks),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Startup, UnreadConfigurationEndsWithOneOnlyWhenTheFileExists) {
  const std::pair<int, int> cases[] = {{0, 0},      {ENOENT, 0}, {ENOTDIR, 0},
                                       {EACCES, 1}, {EISDIR, 1}, {ELOOP, 1}};
  for (const auto& [err, status] : cases) EXPECT_EQ(config_unread_status(err), status) << err;
}

TEST_F(Startup, DeviceTypeLine) {
  config.application_type = 7;
  config.manufacture_id = 0x1234;
  config.application_version = 3;
  config.application_subversion = 0xABCD;
  config.platform_version = 0x0100;
  LogCapture cap;
  report_device_type(config);
  EXPECT_EQ(cap.out, "DeviceType=00:07:12:34:00:03:AB:CD:01:00:00:00\n");
}

// Signals.
TEST_F(Startup, TerminationSignalStopsAndReportsFromTheMainThread) {
  st.client_mode = true;
  LogCapture cap;
  terminate_signal(SIGTERM);
  EXPECT_EQ(cap.out, "");  // nothing printed inside the handler
  EXPECT_EQ(st.run_state.load(), kRunStop);
  EXPECT_TRUE(st.exit_reason_set.load());
  EXPECT_STREQ(st.status.status_text.data(), "Terminated because of signal.");
  EXPECT_EQ(st.status.status_code, kStatusTerminatedBySignal);
  EXPECT_EQ(st.status.dirty, 1);
  st.daemon_mode = true;
  signal_report_pending();
  signal_report_pending();  // reported once
  EXPECT_EQ(cap.out, "!!exit - termination from signal 15\n");
  EXPECT_EQ(cap.syslog, "<3>Terminating because of signal 15 go=0\n");
}

TEST_F(Startup, FatalSignalWritesTheStatusFileAndEndsWithEleven) {
  const std::string path = temp_path("fatal.js");
  std::remove(path.c_str());
  text_copy(st.info_file.data(), st.info_file.size(), path.c_str());
  st.status.server_state = 5;
  st.status.initialized = 1;
  EXPECT_EXIT(terminate_signal(SIGSEGV), ::testing::ExitedWithCode(11), "");
  EXPECT_EQ(read_file(path),
            "tavrin_server_status = 1;tavrin_peer_status = \"\";\n"
            "tavrin_state = 5;\n"
            "tavrin_initialized = 1;\n"
            "tavrin_last_error=\n"
            "tavrin_current_state=\"Registered and Connected to Tavrin Service.\"\n");
  std::remove(path.c_str());
}

// An illegal instruction raised by the processor cannot be resumed: the
// handler must end the process instead of returning into it again.
TEST(Signals, IllegalInstructionFromTheProcessorEndsTheProcess) {
  daemon_state_clear();
  EXPECT_EXIT(
      {
        signals_install_terminate();
        __builtin_trap();
      },
      ::testing::ExitedWithCode(11), "");
  // Sent by another process, it only stops the loop.
  EXPECT_EXIT(
      {
        signals_install_terminate();
        raise(SIGILL);
        std::_Exit(daemon_state().run_state.load() == kRunStop ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

// Runs the watchdog with descriptor 1 on a pipe; what it wrote there.
std::string watchdog_output() {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  watchdog_alarm(SIGALRM);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fds[1]);
  std::string text;
  char buf[128];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  std::signal(SIGALRM, SIG_DFL);
  return text;
}

TEST_F(Startup, WatchdogClearsTheMarkThenReportsAStall) {
  st.alive = 1;
  EXPECT_EQ(watchdog_output(), "");
  EXPECT_EQ(st.alive.load(), 0);
  EXPECT_EQ(watchdog_output(), "OstraD in Wait State.\n");
  EXPECT_EQ(watchdog_output(), "OstraD in Wait State.\n");
}

}  // namespace
