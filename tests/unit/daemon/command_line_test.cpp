// The command line, run in-process: the parser returns the exit status
// instead of ending the process, and LogCapture holds what it printed.
#include "daemon/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "daemon/banner.h"

namespace {

struct Parsed {
  int status;
  std::string out;
};

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_state_clear();
    daemon_state_defaults();
    service_config_defaults(config);
  }

  Parsed run(std::vector<std::string> args) {
    args.insert(args.begin(), "tavrinOstrad");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    LogCapture cap;
    const int status = parse_command_line(static_cast<int>(args.size()), argv.data(), config);
    return {status, cap.out};
  }

  DaemonState& st = daemon_state();
  ServiceConfig config;
};

bool starts_with_usage(const std::string& out, const std::string& before = "") {
  return out.rfind(before + "usage: tavrinOstrad [-h] [-d][pid file] [-f config_file]\n", 0) == 0;
}

std::string ip_text(uint32_t address) {
  uint8_t b[4];
  std::memcpy(b, &address, 4);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::string uid_text(const Uid& uid) {
  char text[kUidTextSize];
  uid_format(text, uid.data());
  return text;
}

using Check = void (*)(const DaemonState&, const ServiceConfig&);

struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;               // kParseContinue or the exit status
  const char* output;       // exact output, or nullptr when not compared
  bool usage_after_output;  // the output is followed by the usage text
  Check check;
};

const Case kCases[] = {
    {"prefix_unixpid", {"-unixfoo"}, kParseContinue, nullptr, false, nullptr},
    {"prefix_s", {"-sfoo"}, kParseContinue, "", false,
     [](const DaemonState& s, const ServiceConfig&) { EXPECT_TRUE(s.status_lines); }},
    {"n_must_stand_alone", {"-nx"}, 0, "", true, nullptr},
    {"plain_word", {"hello"}, 0, "", true, nullptr},
    {"help", {"-s", "-h", "-i"}, 0, "", true,
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_TRUE(s.status_lines);
       EXPECT_FALSE(s.console_off);
     }},
    {"verify", {"-verbose"}, kParseContinue, "", false,
     [](const DaemonState& s, const ServiceConfig&) { EXPECT_TRUE(s.verify_mode); }},
    {"missing_value_f", {"-f"}, 0, "", true, nullptr},
    {"missing_value_uid", {"-s", "-uid"}, 0, "", true, nullptr},
    {"missing_value_x", {"-x"}, 0, "", true, nullptr},
    {"missing_value_e", {"-e"}, 0, "", true, nullptr},
    {"uid_full", {"-uid", "0011223344556677"}, kParseContinue, "", false,
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_TRUE(s.uid_given);
       EXPECT_EQ(uid_text(s.uid), "00:11:22:33:44:55:66:77");
     }},
    {"uid_odd_length", {"-uid", "abc"}, kParseContinue, "", false,
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_EQ(uid_text(s.uid), "0a:bc:00:00:00:00:00:00");
     }},
    {"serial_zero_means_none", {"-sn", "0"}, kParseContinue, "", false,
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_TRUE(s.serial_given);
       EXPECT_TRUE(uid_is_zero(s.serial.data()));
     }},
    {"side_port", {"-side", "70001"}, kParseContinue, "setting sidechannel port to 4465\n", false,
     [](const DaemonState&, const ServiceConfig& c) { EXPECT_EQ(c.side_channel_port, 4465); }},
    {"life_minus_one", {"-life", "-1"}, kParseContinue, "setting lifetime to -1\n", false,
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_EQ(s.lifetime, -1);
       EXPECT_NE(s.lifetime_start, 0u);
     }},
    {"ports_first_t_wins_then_options_go_on", {"-x", "T80", "T442", "-s"}, kParseContinue, "", false,
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_EQ(s.proxy_dest_port, 80);
       EXPECT_TRUE(s.x_port_given);
       EXPECT_TRUE(s.status_lines);
     }},
    {"ports_without_t_set_nothing", {"-x", "8080", "-i"}, kParseContinue, "", false,
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_EQ(s.proxy_dest_port, 80);
       EXPECT_FALSE(s.x_port_given);
       EXPECT_TRUE(s.console_off);
     }},
    {"target_partial", {"-t", "10.1"}, kParseContinue, "setting proxy target to 10.1.0.0\n", false,
     [](const DaemonState& s, const ServiceConfig&) { EXPECT_EQ(ip_text(s.proxy_target), "10.1.0.0"); }},
    {"target_empty_part_keeps_byte", {"-t", "1.2.3.4", "-t", "9..300"}, kParseContinue,
     "setting proxy target to 1.2.3.4\nsetting proxy target to 9.2.44.4\n", false, nullptr},
    {"server_with_port", {"-y", "lab.test:6000"}, kParseContinue, "", false,
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_STREQ(s.server_name.data(), "lab.test");
       EXPECT_EQ(s.server_port, 6000);
       EXPECT_TRUE(s.console_off);
     }},
    {"server_without_port", {"-y", "lab.test"}, kParseContinue, "", false,
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_STREQ(s.server_name.data(), "lab.test");
       EXPECT_EQ(s.server_port, 5959);
     }},
    {"server_name_cut_to_63",
     {"-y", std::string(70, 'h') + ":1"}, kParseContinue, "", false,
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_EQ(std::string(s.server_name.data()), std::string(63, 'h'));
       EXPECT_EQ(s.server_port, 1);
     }},
    {"config_path_quotes_removed", {"-f", "\"/etc/my conf\""}, kParseContinue,
     "config file /etc/my conf\n", false,
     [](const DaemonState& s, const ServiceConfig&) { EXPECT_STREQ(s.config_path.data(), "/etc/my conf"); }},
    {"web_auth_masked", {"-u", "dXNlcjpwYXNz"}, kParseContinue, "read http auth dXNl...\n", false,
     [](const DaemonState& s, const ServiceConfig&) { EXPECT_STREQ(s.web_auth.data(), "dXNlcjpwYXNz"); }},
    {"auth_takes_no_option", {"-a", "-s"}, kParseContinue, "", false,
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_STREQ(s.auth_arg.data(), "");
       EXPECT_TRUE(s.status_lines);
     }},
    {"auth_quotes_removed", {"-a", "\"|A|x\""}, kParseContinue, "", false,
     [](const DaemonState& s, const ServiceConfig&) { EXPECT_STREQ(s.auth_arg.data(), "|A|x"); }},
    {"auth_last", {"-a"}, kParseContinue, "", false, nullptr},
    {"web_port", {"-z", "8080"}, kParseContinue, "web port specified as 8080\n", false,
     [](const DaemonState& s, const ServiceConfig&) { EXPECT_EQ(s.web_port, 8080); }},
    {"daemon_with_pid_file", {"-d", "/run/x.pid", "-s"}, kParseContinue,
     "Starting up as daemon\nPID file specifed as /run/x.pid\n", false,
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_TRUE(s.daemon_mode);
       EXPECT_STREQ(s.daemon_pid_file.data(), "/run/x.pid");
       EXPECT_TRUE(s.status_lines);
     }},
    {"daemon_without_pid_file", {"-d", "-i"}, kParseContinue, "Starting up as daemon\n", false,
     [](const DaemonState& s, const ServiceConfig&) { EXPECT_STREQ(s.daemon_pid_file.data(), ""); }},
    {"udp_log_needs_both", {"-l", "514"}, 0, "", true, nullptr},
    {"udp_log_id_not_an_option", {"-l", "514", "-s"}, 0, "", true, nullptr},
    {"notecl_sends_nothing", {"-notecl", "u", "s", "0", "m", "1"}, 1, "", false, nullptr},
    {"notecl_any_count", {"-notecl", "u"}, 1, "", false, nullptr},
    // -note reads the configuration before it counts its values; none of
    // these reaches the network (no file, wrong count, no UID or secret).
    {"note_without_configuration", {"-f", "/nonexistent/t.conf", "-note", "0", "Hi", "OK"}, 1,
     "config file /nonexistent/t.conf\nalloc pool\nconfig file /nonexistent/t.conf\ncannot open /nonexistent/t.conf config file.\n"
     "FAIL : Failed to read provisioning file /nonexistent/t.conf\nStatic Pool Free \n",
     false, nullptr},
    {"note_wrong_count", {"-f", "/dev/null", "-note", "0"}, 0,
     "config file /dev/null\nalloc pool\nconfig file /dev/null\nFile is not encrypted\nStatic Pool Free \n", true, nullptr},
    {"note_without_secret", {"-f", "/dev/null", "-note", "0", "Hi"}, 1,
     "config file /dev/null\nalloc pool\nconfig file /dev/null\nFile is not encrypted\nFAIL \nStatic Pool Free \n", false,
     nullptr},
    {"client_seven_values",
     {"-c", "dXNlcg==", "cGFzcw==", "00:11:22:33:44:55:66:77", "T6000", "2", "127.0.0.2", "16"},
     kParseContinue, "proxy local port is TCP = 6000 \n", false,
     [](const DaemonState& s, const ServiceConfig& c) {
       EXPECT_TRUE(s.client_mode && s.console_off && s.uid_given);
       EXPECT_STREQ(s.user_name.data(), "user");
       EXPECT_STREQ(s.account_password.data(), "pass");
       EXPECT_EQ(uid_text(s.peer_uid), "00:11:22:33:44:55:66:77");
       EXPECT_EQ(s.proxy_local_port, 6000);
       EXPECT_EQ(s.encryption, 2);
       EXPECT_EQ(ip_text(s.bind_address), "127.0.0.2");
       EXPECT_EQ(c.max_depth, 16);
       EXPECT_EQ(s.lifetime, 0);
     }},
    {"client_eight_values",
     {"-c", "dXNlcg==", "cGFzcw==", "00:11:22:33:44:55:66:77", "T6000", "2", "0.0.0.0", "16", "60"}, 0,
     "", true, nullptr},
    {"client_nine_values",
     {"-c", "dXNlcg==", "cGFzcw==", "00:11:22:33:44:55:66:77", "T6000", "1", "0.0.0.0", "16", "60",
      "90"},
     kParseContinue, nullptr, false,
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_EQ(s.lifetime, 60);
       EXPECT_EQ(s.idle_limit, 60u);  // lowered to the lifetime
     }},
    {"client_udp_port",
     {"-c", "dXNlcg==", "cGFzcw==", "00:11:22:33:44:55:66:77", "U5000", "2", "0.0.0.0", "16"}, 0,
     "UDP proxy is not currently supported\n\n", true, nullptr},
    {"client_unknown_protocol",
     {"-c", "dXNlcg==", "cGFzcw==", "00:11:22:33:44:55:66:77", "X5000", "2", "0.0.0.0", "16"}, 0,
     "Unknown protocol X\n\n", true, nullptr},
    {"client_user_too_long_for_field",
     {"-c", std::string(200, 'Q'), "cGFzcw==", "1", "T1", "2", "0.0.0.0", "16"}, kParseContinue,
     nullptr, false,
     [](const DaemonState& s, const ServiceConfig&) { EXPECT_STREQ(s.user_name.data(), ""); }},
    {"hashed_client",
     {"-p", "dXNlcg==", "00112233445566778899AABBCCDDEEFF00112233", "f2:01:02:03:04:05:06:07", "T7000",
      "0", "127.0.0.1", "10.0.0.5", "12", "300", "600"},
     kParseContinue, "restrict address = 10.0.0.5 \n", false,
     [](const DaemonState& s, const ServiceConfig& c) {
       EXPECT_TRUE(s.client_mode && s.console_off && s.uid_given);
       EXPECT_EQ(c.service_flags, kServiceFlagHashedSecret);
       const uint8_t expected[20] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                                     0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11, 0x22, 0x33};
       EXPECT_EQ(std::memcmp(s.account_password.data(), expected, 20), 0);
       EXPECT_EQ(uid_text(s.peer_uid), "f2:01:02:03:04:05:06:07");
       EXPECT_EQ(s.proxy_local_port, 7000);
       EXPECT_EQ(c.local_port, 7000);
       EXPECT_EQ(s.encryption, 0);
       EXPECT_EQ(ip_text(s.restrict_ip), "10.0.0.5");
       EXPECT_EQ(c.max_depth, 12);
       EXPECT_EQ(s.lifetime, 300);
       EXPECT_EQ(s.idle_limit, 300u);
     }},
    {"hashed_client_nine_values",
     {"-p", "dXNlcg==", "00", "1", "T7000", "0", "0.0.0.0", "0.0.0.0", "12", "300"}, 0, "", true,
     nullptr},
    {"login_test",
     {"-g", "dXNlcg==", "cGFzcw==", "lab.test", "6001", "30"}, kParseContinue,
     "server port is = 6001 \n", false,
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_TRUE(s.client_mode && s.console_off && s.uid_given);
       EXPECT_EQ(s.client_state, 2);
       EXPECT_STREQ(s.server_name.data(), "lab.test");
       EXPECT_EQ(s.lifetime, 30);
     }},
    {"device_test_four", {"-j", "0102030405060708", "lab.test", "6001", "30"}, kParseContinue,
     "server port is = 6001 \n", false,
     [](const DaemonState& s, const ServiceConfig& c) {
       EXPECT_FALSE(s.client_mode);
       EXPECT_EQ(s.client_state, 2);
       EXPECT_EQ(uid_text(s.uid), "01:02:03:04:05:06:07:08");
       EXPECT_EQ(c.application_type, 0);
       EXPECT_FALSE(s.verify_mode);
     }},
    {"device_test_five_sets_verify", {"-v", "-j", "0102030405060708", "lab.test", "6001", "30", "x"},
     kParseContinue, nullptr, false,
     [](const DaemonState& s, const ServiceConfig&) { EXPECT_TRUE(s.verify_mode); }},
    {"device_test_four_clears_verify", {"-v", "-j", "0102030405060708", "lab.test", "6001", "30"},
     kParseContinue, nullptr, false,
     [](const DaemonState& s, const ServiceConfig&) { EXPECT_FALSE(s.verify_mode); }},
    {"value_list_stops_parsing", {"-j", "01", "h", "1", "2", "-s"}, kParseContinue, nullptr, false,
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_FALSE(s.status_lines);
       EXPECT_TRUE(s.verify_mode);  // "-s" is the fifth value
     }},
};

class CommandLineCases : public CommandLine, public ::testing::WithParamInterface<Case> {};

TEST_P(CommandLineCases, ParsesAsDocumented) {
  const Case& c = GetParam();
  const Parsed r = run(c.args);
  EXPECT_EQ(r.status, c.status);
  if (c.output != nullptr) {
    if (c.usage_after_output) {
      EXPECT_TRUE(starts_with_usage(r.out, c.output)) << r.out;
    } else {
      EXPECT_EQ(r.out, c.output);
    }
  } else if (c.usage_after_output) {
    EXPECT_TRUE(starts_with_usage(r.out)) << r.out;
  }
  if (c.check != nullptr) c.check(st, config);
}

INSTANTIATE_TEST_SUITE_P(Options, CommandLineCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param_info) { return std::string(param_info.param.name); });

TEST_F(CommandLine, UnixPidPrintsTheProcessId) {
  const Parsed r = run({"-unixpid", "-s"});
  EXPECT_EQ(r.out, "<unixpid>" + std::to_string(getpid()) + "</unixpid>\n");
  EXPECT_TRUE(st.status_lines);
}

TEST_F(CommandLine, UsageTextEndsWithTheNotificationLines) {
  const Parsed r = run({"-h"});
  ASSERT_TRUE(starts_with_usage(r.out));
  EXPECT_NE(r.out.find("\t\t-y server:port\t- server to connect to.\n"), std::string::npos);
  const std::string tail = "      -notecl <uid> <secret> <type =1 RC4 =0 none> <msg> <status>\n";
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

TEST_F(CommandLine, PidFileHoldsTheProcessIdWithoutLineEnd) {
  char dir[] = "/tmp/tavrin-pid-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/d.pid";
  const Parsed r = run({"-e", path, "-s"});
  EXPECT_EQ(r.status, kParseContinue);
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(r.out, "Creating pidfile " + path + " with PID " + pid + "\n");
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), pid);
  EXPECT_TRUE(st.status_lines);
  std::remove(path.c_str());
  rmdir(dir);
}

TEST_F(CommandLine, PidFileThatCannotBeCreatedEndsWithStatusZero) {
  const Parsed r = run({"-e", "/nonexistent-dir/d.pid", "-s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Failed creating pidfile /nonexistent-dir/d.pid with PID " + std::to_string(getpid()) +
                       " -errno 2\n");
  EXPECT_FALSE(st.status_lines);
}

TEST_F(CommandLine, PidFileIsNotWrittenThroughASymbolicLink) {
  char dir[] = "/tmp/tavrin-pid-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string target = std::string(dir) + "/victim";
  const std::string path = std::string(dir) + "/d.pid";
  {
    std::ofstream out(target);
    out << "precious";
  }
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  const Parsed r = run({"-e", path, "-s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Failed creating pidfile " + path + " with PID " + std::to_string(getpid()) + " -errno " +
                       std::to_string(ELOOP) + "\n");
  std::ifstream in(target);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "precious");
  std::remove(path.c_str());
  std::remove(target.c_str());
  rmdir(dir);
}

TEST_F(CommandLine, UdpLogPrintsItsLineAndTheBannerAgain) {
  const Parsed r = run({"-l", "514", "dev1", "-s"});
  EXPECT_EQ(r.status, kParseContinue);
  EXPECT_EQ(r.out.rfind("Logging to UDP port=514 id=dev1\nTavrinOstrad built ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("   Built with ALIGN BROADCAST MALLOC_POOL LINUX RESOLVE NOTE pool=131072\n"),
            std::string::npos);
  EXPECT_TRUE(st.status_lines);
}

// The last banner line names the family this test was compiled for, with
// the line's fixed wording around it; an x86-64 build never says Cortex-A9.
TEST_F(CommandLine, BannerNamesTheChipFamilyOfTheBuild) {
#if defined(__aarch64__)
  const std::string family = "AArch64";
#elif defined(__arm__) && __ARM_ARCH == 7 && __ARM_ARCH_PROFILE == 'A'
  const std::string family = "ARMv7-A";
#elif defined(__arm__)
  const std::string family = "ARM";
#elif defined(__x86_64__)
  const std::string family = "x86-64";
#elif defined(__i386__)
  const std::string family = "x86";
#else
  const std::string family = "generic";
#endif
  const Parsed r = run({"-l", "514", "dev1"});
  const std::string pool_line =
      "   Built with ALIGN BROADCAST MALLOC_POOL LINUX RESOLVE NOTE pool=131072\n";
  const size_t at = r.out.find(pool_line);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at + pool_line.size()), "   " + family + " ARM Version\n");
  EXPECT_EQ(std::string(chip_family()), family);
}

TEST_F(CommandLine, LifetimeStartsNow) {
  clock_fake_start(1'700'000'000'000'000ull);
  run({"-life", "100"});
  EXPECT_EQ(st.lifetime_start, 1'700'000'000u);
  EXPECT_EQ(st.lifetime, 100);
  clock_fake_stop();
}

}  // namespace
