// Credential write-back: the exact appended lines, the command forms and
// their log lines (with the secret masked), the file modes, the checked and
// synced append with each way it can fail, and the round trip of a UID and
// a secret through the file and through real commands back into the
// records by config_read_file.
#include "config/write_back.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "config_fixture.h"

namespace {

using config_test::ConfigFixture;

std::vector<std::string> g_commands;

int capture_command(const char* command) {
  g_commands.emplace_back(command);
  return 0;
}

const uint8_t kSecretBytes[20] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                                  0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x23, 0x45, 0x67};
const char* kSecretHex = "00112233445566778899AABBCCDDEEFF01234567";
const uint8_t kUid[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

std::string info(const std::string& text) { return "<" + std::to_string(LOG_INFO) + ">" + text; }

class WriteBackTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    g_commands.clear();
    write_back_set_runner(capture_command);
    conf = write_file("device.conf", "iface eth0\n");
    set_config_path(conf);
  }

  std::string conf;
};

TEST_F(WriteBackTest, NewSecretWithoutSettingsAppendsExactlyTwoLines) {
  log_set_daemon_mode(true);
  LogCapture cap;
  EXPECT_EQ(secret_write_back(config, kSecretBytes, 20), 0);
  EXPECT_EQ(read_file(conf),
            "iface eth0\n"
            "# password - erase this line to unregister the device \n"
            "password 00112233445566778899AABBCCDDEEFF01234567\n");
  EXPECT_STREQ(daemon_state().secret_text.data(), kSecretHex);
  EXPECT_STREQ(daemon_state().status.status_text.data(), "New Secret Written");
  EXPECT_TRUE(g_commands.empty());
  EXPECT_EQ(cap.syslog, info("Writing Dovri Security Key"));
  EXPECT_EQ(cap.out, "");
}

TEST_F(WriteBackTest, ShellFlagRunsTheWriteProgramWithKeyAndSecret) {
  config.dovri_pass_write_shell = 1;
  log_set_daemon_mode(true);
  LogCapture cap;
  secret_write_back(config, kSecretBytes, 20);
  EXPECT_EQ(g_commands,
            std::vector<std::string>{std::string("/bin/ffdb DOVRI_SECRET ") + kSecretHex});
  EXPECT_EQ(read_file(conf), "iface eth0\n") << "the file stays unchanged";
  EXPECT_EQ(cap.syslog, info("Writing Dovri Security Key") +
                            info("Write New Security Key with shell command "
                                 "/bin/ffdb DOVRI_SECRET 0011..."));
}

TEST_F(WriteBackTest, SecretCommandGetsOnlyTheSecretWhateverTheShellFlag) {
  for (uint8_t shell : {0, 1}) {
    g_commands.clear();
    ASSERT_EQ(config_parse_line(config, "secret_write_cmd /usr/sbin/keep-secret --now"), 1);
    config.dovri_pass_write_shell = shell;
    log_set_daemon_mode(true);
    LogCapture cap;
    secret_write_back(config, kSecretBytes, 20);
    EXPECT_EQ(g_commands,
              std::vector<std::string>{std::string("/usr/sbin/keep-secret --now ") + kSecretHex});
    EXPECT_EQ(cap.syslog, info("Writing Dovri Security Key") +
                              info("Write New Security Key with shell command "
                                   "/usr/sbin/keep-secret --now 0011..."))
        << "the secret is never logged whole";
  }
  EXPECT_EQ(read_file(conf), "iface eth0\n");
}

TEST_F(WriteBackTest, NoSystemLogOutsideDaemonMode) {
  config.dovri_pass_write_shell = 1;
  LogCapture cap;
  secret_write_back(config, kSecretBytes, 20);
  EXPECT_EQ(cap.syslog, "");
  EXPECT_EQ(g_commands.size(), 1u);
}

TEST_F(WriteBackTest, SecretCountIsHeldToTheTextField) {
  uint8_t many[32];
  for (int i = 0; i < 32; ++i) many[i] = static_cast<uint8_t>(0xa0 + i);
  secret_write_back(config, many, 32);
  EXPECT_EQ(std::string(daemon_state().secret_text.data()).size(), 40u);
  EXPECT_STREQ(daemon_state().secret_text.data(), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3");
  secret_write_back(config, many, 3);
  EXPECT_STREQ(daemon_state().secret_text.data(), "A0A1A2");
  secret_write_back(config, nullptr, 20);
  EXPECT_STREQ(daemon_state().secret_text.data(), "");
}

TEST_F(WriteBackTest, UidCommandGetsSixteenDigitsAndTheFileStays) {
  ASSERT_EQ(config_parse_line(config, "uid_write_cmd /usr/sbin/keep-uid"), 1);
  log_set_daemon_mode(true);
  LogCapture cap;
  uid_write_back(config, kUid);
  EXPECT_EQ(g_commands, std::vector<std::string>{"/usr/sbin/keep-uid 0011223344556677"});
  EXPECT_EQ(cap.syslog, info("Write UID with command /usr/sbin/keep-uid 0011223344556677"));
  EXPECT_EQ(read_file(conf), "iface eth0\n");
}

TEST_F(WriteBackTest, UidWithoutCommandAppendsThreeLines) {
  uint8_t uid[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xab, 0xcd, 0xef};
  uid_write_back(config, uid);
  EXPECT_EQ(read_file(conf),
            "iface eth0\n\n# server retrieved UID \nUID 00:11:22:33:44:AB:CD:EF\n");
  EXPECT_TRUE(g_commands.empty());
}

TEST_F(WriteBackTest, NewFileIsPrivateAndAnExistingFileKeepsItsMode) {
  mode_t old_mask = umask(022);
  std::string fresh = path("fresh.conf");
  set_config_path(fresh);
  config_append_secret(kSecretHex);
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
  set_config_path(conf);
  config_append_secret(kSecretHex);
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  umask(old_mask);
}

// The sync hook: every descriptor it was handed, what the file held at that
// moment and whether it was a directory; it fails when told to.
struct SyncCall {
  bool directory;
  std::string content;  // of a regular file, read through the descriptor
};
std::vector<SyncCall> g_syncs;
int g_sync_errno = 0;

int recording_sync(int fd) {
  struct stat s {};
  SyncCall call{fstat(fd, &s) == 0 && S_ISDIR(s.st_mode), ""};
  if (!call.directory) {
    // The append's descriptor is write-only: read the same file again.
    const int rd = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    char buf[512];
    const ssize_t n = rd >= 0 ? pread(rd, buf, sizeof buf, 0) : -1;
    if (n > 0) call.content.assign(buf, static_cast<size_t>(n));
    if (rd >= 0) close(rd);
  }
  g_syncs.push_back(call);
  if (g_sync_errno != 0) {
    errno = g_sync_errno;
    return -1;
  }
  return 0;
}

class CheckedAppend : public WriteBackTest {
 protected:
  void SetUp() override {
    WriteBackTest::SetUp();
    g_syncs.clear();
    g_sync_errno = 0;
    write_back_set_sync(recording_sync);
  }
  void TearDown() override {
    write_back_set_sync(nullptr);
    WriteBackTest::TearDown();
  }
};

TEST_F(CheckedAppend, AppendIsSyncedAfterItsBytesAndANewFilesDirectoryToo) {
  EXPECT_EQ(secret_write_back(config, kSecretBytes, 20), 0);
  const std::string appended = std::string("iface eth0\n") +
                               "# password - erase this line to unregister the device \n"
                               "password " + kSecretHex + "\n";
  ASSERT_EQ(g_syncs.size(), 1u) << "an existing file: the file alone";
  EXPECT_FALSE(g_syncs[0].directory);
  EXPECT_EQ(g_syncs[0].content, appended) << "the sync comes after the whole append";

  g_syncs.clear();
  const std::string fresh = path("fresh.conf");
  set_config_path(fresh);
  EXPECT_EQ(uid_write_back(config, kUid), 0);
  ASSERT_EQ(g_syncs.size(), 2u) << "a file made here: the file, then its directory";
  EXPECT_FALSE(g_syncs[0].directory);
  EXPECT_EQ(g_syncs[0].content, "\n# server retrieved UID \nUID 00:11:22:33:44:55:66:77\n");
  EXPECT_TRUE(g_syncs[1].directory);
}

// Each way an append can fail: the result is the errno, the line names the
// credential, the step, the file and the reason (never the secret), the old
// secret stays, the status text is not claimed, and the file is as before.
struct FailureCase {
  const char* name;
  std::string (*target)(const std::string& dir);  // the configuration path
  int sync_errno;
  int want;
  const char* step;
};

const FailureCase kFailures[] = {
    {"missing_directory", [](const std::string& d) { return d + "/no/such/dir/device.conf"; }, 0,
     ENOENT, "opening"},
    {"a_directory", [](const std::string& d) { return d; }, 0, EISDIR, "opening"},
    {"full_device", [](const std::string&) { return std::string("/dev/full"); }, 0, ENOSPC,
     "writing to"},
    {"sync_fails", [](const std::string& d) { return d + "/device.conf"; }, EIO, EIO, "syncing"},
};

class AppendFailure : public CheckedAppend, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AppendFailure, IsReportedAndLosesNothing) {
  const FailureCase& c = GetParam();
  const std::string target = c.target(dir);
  set_config_path(target);
  g_sync_errno = c.sync_errno;
  const std::string before = read_file(conf);
  text_copy(daemon_state().secret_text.data(), daemon_state().secret_text.size(),
            "1111111111111111111111111111111111111111");
  text_copy(daemon_state().status.status_text.data(), daemon_state().status.status_text.size(),
            "Secret Provided");
  const std::string reason = std::strerror(c.want);
  {
    log_set_daemon_mode(true);
    LogCapture cap;
    EXPECT_EQ(secret_write_back(config, kSecretBytes, 20), c.want);
    const std::string line =
        "cannot keep the new secret: " + std::string(c.step) + " " + target + " failed: " + reason;
    EXPECT_EQ(cap.out, line + "\n");
    EXPECT_EQ(cap.syslog, info("Writing Dovri Security Key") + "<" + std::to_string(LOG_ERR) +
                              ">" + line);
    EXPECT_EQ(cap.out.find("0011"), std::string::npos) << "the secret is never shown";
    log_set_daemon_mode(false);
  }
  EXPECT_STREQ(daemon_state().secret_text.data(), "1111111111111111111111111111111111111111")
      << "the secret the service still holds";
  EXPECT_STREQ(daemon_state().status.status_text.data(), "Secret Provided");
  EXPECT_EQ(read_file(conf), before) << "a failed append is cut off again";
  {
    LogCapture cap;
    EXPECT_EQ(uid_write_back(config, kUid), c.want);
    EXPECT_EQ(cap.out,
              "cannot keep the UID: " + std::string(c.step) + " " + target + " failed: " + reason +
                  "\n");
  }
  EXPECT_EQ(read_file(conf), before);
}

INSTANTIATE_TEST_SUITE_P(WriteBack, AppendFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(CheckedAppend, FileMadeByAFailedAppendIsRemoved) {
  const std::string fresh = path("fresh.conf");
  set_config_path(fresh);
  g_sync_errno = EIO;
  LogCapture cap;
  EXPECT_EQ(config_append_secret(kSecretHex), EIO);
  struct stat s {};
  EXPECT_NE(stat(fresh.c_str(), &s), 0) << "no file left with a secret the service refused";
}

TEST_F(CheckedAppend, CommandFormsAreNotChecked) {
  config.dovri_pass_write_shell = 1;
  set_config_path(path("no/such/dir/device.conf"));
  LogCapture cap;
  EXPECT_EQ(secret_write_back(config, kSecretBytes, 20), 0);
  EXPECT_STREQ(daemon_state().status.status_text.data(), "New Secret Written");
  EXPECT_EQ(cap.out, "");
  EXPECT_TRUE(g_syncs.empty());
}

TEST_F(WriteBackTest, AppendCheckOpensNothingForWritingAndCreatesNothing) {
  struct Case {
    std::string path;
    int want;
  };
  const Case cases[] = {
      {conf, 0},
      {path("not-yet.conf"), 0},  // its directory would let the append make it
      {path("no/such/dir/device.conf"), ENOENT},
      {dir, EISDIR},
      {conf + "/below-a-file.conf", ENOTDIR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(config_append_check(c.path.c_str()), c.want) << c.path;
  }
  EXPECT_EQ(read_file(conf), "iface eth0\n");
  struct stat s {};
  EXPECT_NE(stat(path("not-yet.conf").c_str(), &s), 0);
}

TEST_F(WriteBackTest, ParameterWriteLogsWithTheAuthorisationMasked) {
  struct Case {
    const char* auth;
    const char* shown;
  };
  const Case cases[] = {{"dXNlcjpzZWNyZXQ=", "dXNl..."}, {"abcd", "abcd..."}, {"ab", "ab..."},
                        {"", "..."}, {nullptr, "..."}};
  for (const Case& c : cases) {
    LogCapture cap;
    EXPECT_EQ(parameter_write(8080, c.auth, "set volume=3"), 0);
    EXPECT_EQ(cap.out, std::string("Paramter Write Stub dest port=8080 auth=") + c.shown +
                           " paramter=set volume=3\n");
  }
}

// Restart: the records as at process start, then the file read again.
class WriteBackRoundTrip : public WriteBackTest {
 protected:
  void restart_and_read(const std::string& file) {
    config_release_texts(config);
    daemon_state_clear();
    daemon_state_defaults();
    service_config_defaults(config);
    ASSERT_EQ(read_config(file), 1);
  }
};

TEST_F(WriteBackRoundTrip, UidThenSecretThroughTheFileComeBack) {
  const uint8_t uid[8] = {0x80, 0x01, 0x02, 0x03, 0xa4, 0xb5, 0xc6, 0xe7};
  ASSERT_EQ(config_parse_line(config, "password 1111111111111111111111111111111111111111"), 1);
  uid_write_back(config, uid);
  secret_write_back(config, kSecretBytes, 20);
  restart_and_read(conf);
  const DaemonState& s = daemon_state();
  EXPECT_EQ(s.uid, (Uid{0x80, 0x01, 0x02, 0x03, 0xa4, 0xb5, 0xc6, 0xe7}));
  EXPECT_TRUE(s.uid_given);
  EXPECT_STREQ(s.secret_text.data(), kSecretHex);
  EXPECT_STREQ(config.password, kSecretHex);
}

TEST_F(WriteBackRoundTrip, UidThenSecretThroughRealCommandsComeBack) {
  write_back_set_runner(nullptr);  // the real system()
  const std::string store = path("store.sh");
  write_file("store.sh", "printf '%s %s\\n' \"$1\" \"$3\" >> \"$2\"\n");
  const std::string creds = path("creds.conf");
  const std::string uid_cmd = "uid_write_cmd sh " + store + " UID " + creds;
  const std::string secret_cmd = "secret_write_cmd sh " + store + " password " + creds;
  ASSERT_EQ(config_parse_line(config, uid_cmd.c_str()), 1);
  ASSERT_EQ(config_parse_line(config, secret_cmd.c_str()), 1);

  uid_write_back(config, kUid);
  secret_write_back(config, kSecretBytes, 20);
  EXPECT_EQ(read_file(creds), std::string("UID 0011223344556677\npassword ") + kSecretHex + "\n");
  EXPECT_EQ(read_file(conf), "iface eth0\n") << "the configuration file is left alone";

  restart_and_read(creds);
  const DaemonState& s = daemon_state();
  EXPECT_EQ(s.uid, (Uid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
  EXPECT_STREQ(s.secret_text.data(), kSecretHex);
}

}  // namespace
