// The plain configuration file: one file that uses every key of both key
// sets with their special rules and the odd line forms, compared field by
// field; then the edge cases of single keys, the line reader, format
// detection and the messages of config_read_file.
#include "config/config_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/provision.h"
#include "config_fixture.h"
#include "pool/pool.h"

namespace {

using config_test::ConfigFixture;
using config_test::text_of;

std::array<uint8_t, 4> bytes_of(uint32_t address) {
  std::array<uint8_t, 4> b{};
  std::memcpy(b.data(), &address, 4);
  return b;
}

// Every field of the DaemonState that a configuration file could touch,
// and the rest as well, so that a stray write shows up.
void expect_state_eq(const DaemonState& want, const DaemonState& got) {
  EXPECT_EQ(want.run_state.load(), got.run_state.load());
  EXPECT_EQ(want.daemon_mode, got.daemon_mode);
  EXPECT_EQ(want.client_mode, got.client_mode);
  EXPECT_EQ(want.lifetime, got.lifetime);
  EXPECT_EQ(want.uid, got.uid);
  EXPECT_EQ(want.uid_given, got.uid_given);
  EXPECT_EQ(want.serial, got.serial);
  EXPECT_EQ(want.serial_given, got.serial_given);
  EXPECT_EQ(want.peer_uid, got.peer_uid);
  EXPECT_STREQ(want.secret_text.data(), got.secret_text.data());
  EXPECT_EQ(want.secret_key, got.secret_key);
  EXPECT_STREQ(want.user_name.data(), got.user_name.data());
  EXPECT_STREQ(want.account_password.data(), got.account_password.data());
  EXPECT_STREQ(want.auth_arg.data(), got.auth_arg.data());
  EXPECT_STREQ(want.web_auth.data(), got.web_auth.data());
  EXPECT_EQ(want.uid_init, got.uid_init);
  EXPECT_STREQ(want.config_path.data(), got.config_path.data());
  EXPECT_STREQ(want.server_name.data(), got.server_name.data());
  EXPECT_EQ(want.server_port, got.server_port);
  EXPECT_STREQ(want.iface.data(), got.iface.data());
  EXPECT_EQ(bytes_of(want.proxy_target), bytes_of(got.proxy_target));
  EXPECT_EQ(want.proxy_dest_port, got.proxy_dest_port);
  EXPECT_EQ(want.proxy_local_port, got.proxy_local_port);
  EXPECT_EQ(bytes_of(want.bind_address), bytes_of(got.bind_address));
  EXPECT_EQ(want.restrict_ip, got.restrict_ip);
  EXPECT_EQ(want.encryption, got.encryption);
  EXPECT_EQ(want.web_port, got.web_port);
  EXPECT_STREQ(want.info_file.data(), got.info_file.data());
  EXPECT_STREQ(want.logfile.data(), got.logfile.data());
  EXPECT_EQ(want.log_mask, got.log_mask);
  EXPECT_STREQ(want.status.status_text.data(), got.status.status_text.data());
}

// Every field of the ServiceConfig; texts by content.
void expect_config_eq(const ServiceConfig& want, const ServiceConfig& got) {
  EXPECT_EQ(want.iface, got.iface);
  EXPECT_EQ(want.uid, got.uid);
  EXPECT_EQ(want.serial, got.serial);
  EXPECT_EQ(want.user_name, got.user_name);
  EXPECT_EQ(want.secret, got.secret);
  EXPECT_EQ(text_of(want.password), text_of(got.password));
  EXPECT_EQ(text_of(want.project_id), text_of(got.project_id));
  EXPECT_EQ(text_of(want.project_key), text_of(got.project_key));
  EXPECT_EQ(text_of(want.project_secret), text_of(got.project_secret));
  EXPECT_EQ(text_of(want.api_version), text_of(got.api_version));
  EXPECT_EQ(text_of(want.api_server), text_of(got.api_server));
  EXPECT_EQ(want.fe_list_set, got.fe_list_set);
  for (int i = 0; i < kFrontEndSlots; ++i) {
    EXPECT_STREQ(want.fe_server_list[i].data(), got.fe_server_list[i].data()) << "slot " << i;
  }
  EXPECT_EQ(text_of(want.note_server), text_of(got.note_server));
  EXPECT_EQ(text_of(want.note_req_template), text_of(got.note_req_template));
  EXPECT_EQ(text_of(want.note_send_template), text_of(got.note_send_template));
  EXPECT_EQ(want.side_channel_port, got.side_channel_port);
  EXPECT_EQ(text_of(want.uid_write_cmd), text_of(got.uid_write_cmd));
  EXPECT_EQ(text_of(want.secret_write_cmd), text_of(got.secret_write_cmd));
  EXPECT_EQ(want.dovri_pass_write_shell, got.dovri_pass_write_shell);
  EXPECT_EQ(text_of(want.dovri_pass_write_key), text_of(got.dovri_pass_write_key));
  EXPECT_EQ(text_of(want.dovri_pass_write_program), text_of(got.dovri_pass_write_program));
  EXPECT_EQ(want.provisioned, got.provisioned);
  EXPECT_EQ(want.application_type, got.application_type);
  EXPECT_EQ(want.application_version, got.application_version);
  EXPECT_EQ(want.application_subversion, got.application_subversion);
  EXPECT_EQ(want.manufacture_id, got.manufacture_id);
  EXPECT_EQ(want.platform_version, got.platform_version);
  EXPECT_EQ(want.max_depth, got.max_depth);
  EXPECT_EQ(want.id_index, got.id_index);
  EXPECT_EQ(want.local_port, got.local_port);
  EXPECT_EQ(want.encryption, got.encryption);
  EXPECT_EQ(want.service_flags, got.service_flags);
  EXPECT_EQ(want.proxy_dest_port, got.proxy_dest_port);
  EXPECT_EQ(want.mapped_port, got.mapped_port);
  EXPECT_EQ(want.local_ip, got.local_ip);
  EXPECT_EQ(want.proxy_target, got.proxy_target);
}

char* lit(const char* text) { return const_cast<char*>(text); }

void set_text(std::array<char, kFrontEndNameSize>& slot, const char* text) {
  text_copy(slot.data(), slot.size(), text);
}

uint32_t address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t out;
  std::memcpy(&out, bytes, 4);
  return out;
}

// The start-up defaults of the DaemonState, built independently.
void state_defaults(DaemonState& s) {
  text_copy(s.config_path.data(), s.config_path.size(), "tavrinOstrad.conf");
  s.server_port = 5959;
  s.proxy_dest_port = 80;
  text_copy(s.iface.data(), s.iface.size(), "eth0");
  s.encryption = 1;
  s.run_state = 255;
}

class ConfigFileTest : public ConfigFixture {};

TEST_F(ConfigFileTest, EveryKeyAndEveryOddLineLandExactlyWhereTheyBelong) {
  const std::string long_value(1009, 'L');  // "info_file " + 1009 = one 1,019-character piece
  const std::string content =
      "# configuration of the test device\n"
      "\n"
      "     \n"
      "api_server api.example.test trailing words\n"
      "api_version v7\n"
      "application_type 513\n"
      "password 1111111111111111111111111111111111111111\n"
      "UID 00:11:22:33:44:55:66:77\n"
      "UID 88:99:aa:bb:cc:dd:ee:ff\n"
      "password 0123456789abcdef0123456789ABCDEF01234567XYZ\n"
      "iface wlan0\n"
      "dovri_server1_ip fe.example.test\n"
      "dovri_server1_port 70000\n"
      "proxy_dest_ip 10.1.2.3\n"
      "proxy_dest_port 8080\r\n"
      "proxy_bind_address 198.51.100.9\n"
      "enabled 0\n"
      "SERIAL_NUM 0a:0b:0c:0d:0e:0f:10:11\n"
      "SERIAL_NUM 01:02:03:04:05:06:07:08\n"
      "info_file " + long_value + "api_version v9\n"
      "remote_address 80:01:02:03:a4:b5:c6:e7\n"
      "dovri_pass_write_shell 300\n"
      "dovri_pass_write_key MY_KEY\n"
      "dovri_pass_write_program /usr/bin/store --flag\n"
      "uid_write_cmd  sh store_uid.sh\n"
      "secret_write_cmd store-secret now\r junk after the carriage return\n"
      "side_channel_port 4000\n"
      "side_channel_port 5000\n"
      "fe_server_list fe1.test fe2.test fe3.test fe4.test fe5.test\n"
      "Dovri_id user@example.test\n"
      "Dovri_pass hunter2\n"
      "proxy_local_port 6000\n"
      "application_version 4\n"
      "application_subversion 5\n"
      "platform_version 6\n"
      "manufacture_id 7\n"
      "max_depth 16\n"
      "id_index 258\n"
      "uid_init 1\n"
      "logfile /var/log/t.log\n"
      "log_mask 1f\n"
      "Enabled 5\n"
      "uid 0\n"
      "project_key only-in-the-body\n"
      "unknown_key value\n"
      "\ttab_key 1\n"
      "enabled\n"
      "   enabled   \n"
      "#enabled 9\n"
      "dovri_server1_port";  // last line without a line end and without a value

  std::string log;
  std::string p = write_file("full.conf", content);
  ASSERT_EQ(read_config(p, &log), 1);
  EXPECT_EQ(log, "config file " + p + "\nFile is not encrypted\n");

  DaemonState want;
  state_defaults(want);
  want.run_state = 0;
  want.uid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  want.uid_given = true;
  want.serial = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11};
  want.serial_given = true;
  want.peer_uid = {0x80, 0x01, 0x02, 0x03, 0xa4, 0xb5, 0xc6, 0xe7};
  text_copy(want.secret_text.data(), want.secret_text.size(),
            "0123456789abcdef0123456789ABCDEF01234567");
  text_copy(want.user_name.data(), want.user_name.size(), "user@example.test");
  text_copy(want.account_password.data(), want.account_password.size(), "hunter2");
  want.uid_init = 1;
  text_copy(want.server_name.data(), want.server_name.size(), "fe.example.test");
  want.server_port = 4464;  // 70000 keeps its low 16 bits
  text_copy(want.iface.data(), want.iface.size(), "wlan0");
  want.proxy_target = address(10, 1, 2, 3);
  want.proxy_dest_port = 8080;
  want.proxy_local_port = 6000;
  want.bind_address = address(198, 51, 100, 9);
  text_copy(want.info_file.data(), want.info_file.size(), std::string(127, 'L').c_str());
  text_copy(want.logfile.data(), want.logfile.size(), "/var/log/t.log");
  want.log_mask = 0x1f;
  expect_state_eq(want, daemon_state());

  ServiceConfig want_config;
  service_config_defaults(want_config);
  want_config.api_server = lit("api.example.test");
  want_config.api_version = lit("v9");
  want_config.application_type = 513;
  want_config.password = lit("0123456789abcdef0123456789ABCDEF01234567");
  want_config.dovri_pass_write_shell = 300 & 0xff;
  want_config.dovri_pass_write_key = lit("MY_KEY");
  want_config.dovri_pass_write_program = lit("/usr/bin/store --flag");
  want_config.uid_write_cmd = lit(" sh store_uid.sh");
  want_config.secret_write_cmd = lit("store-secret now");
  want_config.side_channel_port = 4000;
  want_config.fe_list_set = 1;
  set_text(want_config.fe_server_list[0], "fe1.test");
  set_text(want_config.fe_server_list[1], "fe2.test");
  set_text(want_config.fe_server_list[2], "fe3.test");
  set_text(want_config.fe_server_list[3], "fe4.test");
  want_config.application_version = 4;
  want_config.application_subversion = 5;
  want_config.platform_version = 6;
  want_config.manufacture_id = 7;
  want_config.max_depth = 16;
  want_config.id_index = 258;
  expect_config_eq(want_config, config);

  // One copy per text setting: the first password, the earlier api_version
  // and the daemon's write program and key strings went back to the pool.
  EXPECT_EQ(pool_blocks_out(), 7);
}

TEST_F(ConfigFileTest, FileOfCommentsAndBlankLinesChangesNothing) {
  std::string p = write_file("empty.conf", "# one\n\n   \n#two\r\n\r\n");
  ASSERT_EQ(read_config(p), 1);
  DaemonState want;
  state_defaults(want);
  expect_state_eq(want, daemon_state());
  ServiceConfig want_config;
  service_config_defaults(want_config);
  want_config.dovri_pass_write_program = lit("/bin/ffdb");
  want_config.dovri_pass_write_key = lit("DOVRI_SECRET");
  expect_config_eq(want_config, config);
}

// Cases of a few lines each, checked on the records afterwards.
struct LinesCase {
  const char* name;
  std::string content;
  std::function<void(const DaemonState&, const ServiceConfig&)> check;
};

void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

class ConfigLinesTest : public ConfigFixture, public ::testing::WithParamInterface<LinesCase> {};

const std::string kSecret = "00112233445566778899AABBCCDDEEFF00112233";

const LinesCase kLinesCases[] = {
    {"EnabledZeroIsStored", "enabled 0\n",
     [](const DaemonState& s, const ServiceConfig&) { EXPECT_EQ(s.run_state.load(), 0); }},
    {"NoEnabledLeavesUndecided", "iface eth1\n",
     [](const DaemonState& s, const ServiceConfig&) { EXPECT_EQ(s.run_state.load(), 255); }},
    {"UidThenPasswordKeepsBoth", "UID 00:11:22:33:44:55:66:77\npassword " + kSecret + "\n",
     [](const DaemonState& s, const ServiceConfig& c) {
       EXPECT_EQ(s.uid, (Uid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
       EXPECT_EQ(std::string(s.secret_text.data()), kSecret);
       EXPECT_EQ(text_of(c.password), kSecret);
     }},
    {"PasswordThenUidEmptiesTheSecret", "password " + kSecret + "\nUID 00:11:22:33:44:55:66:77\n",
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_EQ(s.uid, (Uid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
       EXPECT_TRUE(s.uid_given);
       EXPECT_STREQ(s.secret_text.data(), "");
     }},
    {"UidWithoutValueIsNoUid", "UID\nUID 01:02:03:04:05:06:07:08\n",
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_EQ(s.uid, (Uid{1, 2, 3, 4, 5, 6, 7, 8}));
     }},
    {"OverLongApiVersionIsIgnored", "api_version v1\napi_version " + std::string(128, 'x') + "\n",
     [](const DaemonState&, const ServiceConfig& c) { EXPECT_EQ(text_of(c.api_version), "v1"); }},
    {"ApiVersionOf127IsTaken", "api_version " + std::string(127, 'x') + "\n",
     [](const DaemonState&, const ServiceConfig& c) {
       EXPECT_EQ(text_of(c.api_version), std::string(127, 'x'));
     }},
    {"ShortDottedAddressChangesOnlyItsBytes",
     "proxy_dest_ip 9.9.9.9\nproxy_dest_ip 10.1\nproxy_bind_address 1..3.4.5\n",
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_EQ(bytes_of(s.proxy_target), (std::array<uint8_t, 4>{10, 1, 9, 9}));
       EXPECT_EQ(bytes_of(s.bind_address), (std::array<uint8_t, 4>{1, 0, 3, 4}));
     }},
    {"DottedPartsKeepTheirLowByte", "proxy_dest_ip 256.257.-1.7x\n",
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_EQ(bytes_of(s.proxy_target), (std::array<uint8_t, 4>{0, 1, 255, 7}));
     }},
    {"HostNameIsResolved", "proxy_dest_ip localhost\n",
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_EQ(bytes_of(s.proxy_target), (std::array<uint8_t, 4>{127, 0, 0, 1}));
     }},
    {"FrontEndListTakesFourWords", "fe_server_list a b c d e\n",
     [](const DaemonState&, const ServiceConfig& c) {
       EXPECT_STREQ(c.fe_server_list[3].data(), "d");
       EXPECT_EQ(c.fe_list_set, 1u);
     }},
    {"FrontEndListStopsAtAnOverLongWord",
     "fe_server_list old1 old2 old3\nfe_server_list abcde " + std::string(63, 'w') + " fghij\n",
     [](const DaemonState&, const ServiceConfig& c) {
       EXPECT_STREQ(c.fe_server_list[0].data(), "abcde");
       EXPECT_STREQ(c.fe_server_list[1].data(), "old2");
       EXPECT_STREQ(c.fe_server_list[2].data(), "old3");
     }},
    {"FrontEndWordOf62IsTakenAndTrimmed",
     "fe_server_list " + std::string(62, 'w') + " \tpadded\t\n",
     [](const DaemonState&, const ServiceConfig& c) {
       EXPECT_EQ(std::string(c.fe_server_list[0].data()), std::string(62, 'w'));
       EXPECT_STREQ(c.fe_server_list[1].data(), "padded");
     }},
    {"FrontEndListWithoutWordsSetsNothing", "fe_server_list\n",
     [](const DaemonState&, const ServiceConfig& c) { EXPECT_EQ(c.fe_list_set, 0u); }},
    {"RestOfLineKeepsTheSecondSpace", "uid_write_cmd  /bin/store uid\n",
     [](const DaemonState&, const ServiceConfig& c) {
       EXPECT_EQ(text_of(c.uid_write_cmd), " /bin/store uid");
     }},
    {"RestOfLineKeyWithOnlyASpaceChangesNothing", "secret_write_cmd \ndovri_pass_write_shell \n",
     [](const DaemonState&, const ServiceConfig& c) {
       EXPECT_EQ(c.secret_write_cmd, nullptr);
       EXPECT_EQ(c.dovri_pass_write_shell, 0);
     }},
    {"CommandOf128IsIgnored",
     "secret_write_cmd keep\nsecret_write_cmd " + std::string(128, 'c') + "\n",
     [](const DaemonState&, const ServiceConfig& c) {
       EXPECT_EQ(text_of(c.secret_write_cmd), "keep");
     }},
    {"WriteKeyLimits",
     "dovri_pass_write_key " + std::string(80, 'k') + "\ndovri_pass_write_program " +
         std::string(128, 'p') + "\n",
     [](const DaemonState&, const ServiceConfig& c) {
       EXPECT_EQ(text_of(c.dovri_pass_write_key), "DOVRI_SECRET");
       EXPECT_EQ(text_of(c.dovri_pass_write_program), "/bin/ffdb");
     }},
    {"WriteKeyOf79IsTaken", "dovri_pass_write_key " + std::string(79, 'k') + " more\n",
     [](const DaemonState&, const ServiceConfig& c) {
       EXPECT_EQ(text_of(c.dovri_pass_write_key), std::string(79, 'k'));
     }},
    {"SpacesOnlyAndValuelessKeyChangeNothing", "    \nenabled\nenabled \n",
     [](const DaemonState& s, const ServiceConfig&) { EXPECT_EQ(s.run_state.load(), 255); }},
    {"OtherCaseAndBodyKeysAreNotKnown", "Enabled 0\nuid 0\nUid 01:02\n",
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_EQ(s.run_state.load(), 255);
       EXPECT_EQ(s.uid_init, 0);
       EXPECT_FALSE(s.uid_given);
     }},
    {"SecondPasswordWins", "password " + std::string(40, 'A') + "\npassword " + kSecret + "\n",
     [](const DaemonState& s, const ServiceConfig& c) {
       EXPECT_EQ(std::string(s.secret_text.data()), kSecret);
       EXPECT_EQ(text_of(c.password), kSecret);
       EXPECT_EQ(pool_blocks_out(), 3);  // the password and the two core strings
     }},
    {"SideChannelPortFirstWins", "side_channel_port 0\nside_channel_port 7000\nside_channel_port 7001\n",
     [](const DaemonState&, const ServiceConfig& c) { EXPECT_EQ(c.side_channel_port, 7000); }},
    {"NumbersReadLikeTheCLibrary",
     "application_type -1\napplication_version 12abc\nmanufacture_id abc\nuid_init 257\n"
     "enabled 99999999999\nlog_mask 0xDEADbeef\n",
     [](const DaemonState& s, const ServiceConfig& c) {
       EXPECT_EQ(c.application_type, 65535);
       EXPECT_EQ(c.application_version, 12);
       EXPECT_EQ(c.manufacture_id, 0);
       EXPECT_EQ(s.uid_init, 1);
       EXPECT_EQ(s.run_state.load(), static_cast<int32_t>(99999999999LL & 0xffffffffLL));
       EXPECT_EQ(s.log_mask, 0xdeadbeefu);
     }},
    {"TextFieldsAreCut",
     "iface " + std::string(40, 'i') + "\ndovri_server1_ip " + std::string(70, 's') +
         "\nDovri_pass " + std::string(40, 'p') + "\nlogfile " + std::string(200, 'l') + "\n",
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_EQ(std::string(s.iface.data()), std::string(31, 'i'));
       EXPECT_EQ(std::string(s.server_name.data()), std::string(63, 's'));
       EXPECT_EQ(std::string(s.account_password.data()), std::string(31, 'p'));
       EXPECT_EQ(std::string(s.logfile.data()), std::string(127, 'l'));
     }},
    {"UserNameIsCutToItsField", "Dovri_id " + std::string(200, 'u') + "\n",
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_EQ(std::string(s.user_name.data()), std::string(s.user_name.size() - 1, 'u'));
     }},
    {"TabIsPartOfAWord", "iface\teth1\nenabled 3\t4\n",
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_STREQ(s.iface.data(), "eth0");
       EXPECT_EQ(s.run_state.load(), 3);
     }},
    {"SerialFirstWins", "SERIAL_NUM 0\nSERIAL_NUM 01:02\n",
     [](const DaemonState& s, const ServiceConfig&) {
       EXPECT_TRUE(s.serial_given);
       EXPECT_EQ(s.serial, Uid{});
     }},
    {"CommentMarkOnlyCountsFirst", " #iface x\niface a#b\n",
     [](const DaemonState& s, const ServiceConfig&) { EXPECT_STREQ(s.iface.data(), "a#b"); }},
};

TEST_P(ConfigLinesTest, RecordsAfterReading) {
  const LinesCase& c = GetParam();
  std::string p = write_file("case.conf", c.content);
  ASSERT_EQ(read_config(p), 1);
  c.check(daemon_state(), config);
}

INSTANTIATE_TEST_SUITE_P(Keys, ConfigLinesTest, ::testing::ValuesIn(kLinesCases),
                         [](const ::testing::TestParamInfo<LinesCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(ConfigFileTest, ParseResultsTellWhichSetKnowsTheKey) {
  struct Case {
    const char* line;
    int main_set;
    int second_set;
  };
  const Case cases[] = {
      {"", 1, 1},
      {"     ", 1, 1},
      {"api_server x", 1, 0},
      {"enabled", 1, 0},
      {"Dovri_id someone", 0, 1},
      {"log_mask", 0, 1},
      {"application_type 3", 1, 1},
      {"side_channel_port 9", 1, 1},
      {"fe_server_list a", 1, 1},
      {"Enabled 1", 0, 0},
      {"uid 0", 0, 0},
      {"project_key k", 0, 0},
      {"\tiface eth0", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(config_parse_line(config, c.line), c.main_set) << '"' << c.line << '"';
    EXPECT_EQ(config_parse_more(config, c.line), c.second_set) << '"' << c.line << '"';
  }
}

TEST_F(ConfigFileTest, ExhaustedPoolLeavesTextSettingsNullAndTheLineHandled) {
  config_release_texts(config);
  pool_reset();  // no pool: every pool_alloc fails
  EXPECT_EQ(config_parse_line(config, "api_server api.example.test"), 1);
  EXPECT_EQ(config.api_server, nullptr);
  EXPECT_EQ(config_parse_line(config, "password 0011"), 1);
  EXPECT_EQ(config.password, nullptr);
  EXPECT_STREQ(daemon_state().secret_text.data(), "0011");
  {
    LogCapture quiet;
    ASSERT_EQ(pool_create(), 0);
  }
}

TEST_F(ConfigFileTest, ReleaseGivesEveryCopyBack) {
  for (const char* line : {"api_server a", "api_version b", "password c", "uid_write_cmd d",
                           "secret_write_cmd e", "dovri_pass_write_key f",
                           "dovri_pass_write_program g"}) {
    config_parse_line(config, line);
  }
  for (const char* line : {"project_key h", "project_secret i", "note_server j",
                           "note_req_template k", "note_send_template l"}) {
    EXPECT_EQ(provision_parse_line(config, line), 1);
  }
  EXPECT_EQ(pool_blocks_out(), 12);
  config_release_texts(config);
  EXPECT_EQ(pool_blocks_out(), 0);
  EXPECT_EQ(config.api_server, nullptr);
  EXPECT_EQ(config.note_send_template, nullptr);
  EXPECT_EQ(config.dovri_pass_write_program, nullptr);
}

// ---- the line reader ----

std::vector<std::string> read_all_lines(FILE* f, int size) {
  std::vector<std::string> lines;
  std::vector<char> buffer(static_cast<size_t>(size));
  while (config_read_line(f, buffer.data(), size) == 1) lines.emplace_back(buffer.data());
  EXPECT_STREQ(buffer.data(), "") << "the buffer is empty at the end";
  return lines;
}

TEST_F(ConfigFileTest, ReadLineSkipsCommentsAndCutsAtLineEnds) {
  std::string p = write_file("lines.conf",
                             "#c1\nfirst\r\n\n#c2\r\nab\rcd\nx\ny\r z\nlast");
  FILE* f = std::fopen(p.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_all_lines(f, kConfigLineSize),
            (std::vector<std::string>{"first", "", "ab", "x", "y", "last"}));
  std::fclose(f);
}

TEST_F(ConfigFileTest, ReadLineSplitsOverLongLinesIntoPieces) {
  const std::string piece(1019, 'a');
  std::string p = write_file("long.conf", piece + piece + "#tail\nnext\n");
  FILE* f = std::fopen(p.c_str(), "r");
  ASSERT_NE(f, nullptr);
  // The third piece begins with "#" and is therefore a comment.
  EXPECT_EQ(read_all_lines(f, kConfigLineSize), (std::vector<std::string>{piece, piece, "next"}));
  std::fclose(f);
}

TEST_F(ConfigFileTest, ReadLineRefusesBuffersWithoutRoom) {
  std::string p = write_file("tiny.conf", "abc\n");
  FILE* f = std::fopen(p.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char one[1] = {'x'};
  EXPECT_EQ(config_read_line(f, one, 1), 0);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(config_read_line(nullptr, one, 1), 0);
  EXPECT_EQ(read_all_lines(f, 2), (std::vector<std::string>{"a", "b", "c", ""}));
  std::fclose(f);
}

// ---- format detection and the messages ----

TEST_F(ConfigFileTest, DetectFormatFindsTheMarkerAnywhereInALine) {
  struct Case {
    const char* content;
    int want;
  };
  const Case cases[] = {
      {"iface eth0\n", 0},
      {"-----BEGIN CONFIG-----\n", 1},
      {"x -----BEGIN CONFIG----- y\n", 1},
      {"#-----BEGIN CONFIG-----\n", 0},
      {"-----BEGIN CONFIG----\n", 0},
  };
  for (const Case& c : cases) {
    std::string p = write_file("detect.conf", c.content);
    EXPECT_EQ(config_detect_format(p.c_str()), c.want) << c.content;
  }
  LogCapture cap;
  std::string missing = path("missing.conf");
  EXPECT_EQ(config_detect_format(missing.c_str()), -1);
  EXPECT_EQ(cap.out, "cannot open " + missing + " config file.\n");
}

TEST_F(ConfigFileTest, MissingFileReadsAsFailureWithItsMessages) {
  std::string missing = path("missing.conf");
  std::string log;
  EXPECT_EQ(read_config(missing, &log), 0);
  EXPECT_EQ(log, "config file " + missing + "\ncannot open " + missing + " config file.\n");
}

// Why a file could not be read is kept for the caller: the errno of the
// open, or 0 when the file was opened (a rejected provisioning file too).
TEST_F(ConfigFileTest, OpenErrnoTellsWhyTheFileWasNotRead) {
  const std::string plain = write_file("plain.conf", "iface eth0\n");
  const std::string marked = write_file("marked.conf", "x -----BEGIN CONFIG----- y\n");
  struct Case {
    std::string path;
    int result;
    int open_errno;
  };
  const Case cases[] = {
      {path("missing.conf"), 0, ENOENT},
      {plain + "/below-a-file.conf", 0, ENOTDIR},
      {path(""), 0, EISDIR},  // a directory is no empty configuration
      {plain, 1, 0},
      {marked, 0, 0},
      {path("missing.conf"), 0, ENOENT},  // a success before does not hide a failure
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_config(c.path), c.result) << c.path;
    EXPECT_EQ(config_open_errno(), c.open_errno) << c.path;
  }
  LogCapture quiet;
  EXPECT_EQ(config_detect_format(path("missing.conf").c_str()), -1);
  EXPECT_EQ(config_open_errno(), ENOENT);
  EXPECT_EQ(config_detect_format(plain.c_str()), 0);
  EXPECT_EQ(config_open_errno(), 0);
}

TEST_F(ConfigFileTest, MarkerInsideALongerLineSendsTheFileToTheProvisioningCheck) {
  std::string p = write_file("marked.conf", "enabled 0\nx -----BEGIN CONFIG----- y\n");
  std::string log;
  EXPECT_EQ(read_config(p, &log), 0);
  EXPECT_EQ(log, "config file " + p +
                     "\nFile is encrypted new format\n"
                     "Provisioning File Signature Failure/Corrupt (0).\n");
  EXPECT_EQ(daemon_state().run_state.load(), 255) << "nothing of the file is applied";
}

}  // namespace
