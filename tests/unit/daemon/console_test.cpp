// The console read from a pipe: which line runs, what each command prints,
// the status report of an idle daemon, and the end of the input.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "base/case_label.h"
#include "crypto/sha1.h"
#include "daemon/console.h"
#include "daemon/signals.h"
#include "daemon_fixture.h"
#include "proxy/proxy.h"

namespace {

class Console : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    ASSERT_EQ(pipe(fds_), 0);
    input_ = fdopen(fds_[0], "r");
    ASSERT_NE(input_, nullptr);
    console_set_input(input_);
    console_reset_for_tests();
  }

  void TearDown() override {
    close_writer();
    DaemonTest::TearDown();
    std::fclose(input_);
  }

  void type(const std::string& text) {
    ASSERT_EQ(write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  void close_writer() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

  // Runs one waiting line and returns what it printed.
  std::string run(int expect_result = 0) {
    LogCapture cap;
    EXPECT_TRUE(console_ready());
    EXPECT_EQ(console_command(), expect_result);
    return cap.out;
  }

  int fds_[2] = {-1, -1};
  FILE* input_ = nullptr;
};

struct LineCase {
  const char* name;
  const char* typed;
  const char* printed;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << tavrin_test::case_label(c.name); }

const LineCase kLineCases[] = {
    {"status_word_is_s", "status\n", nullptr},  // checked by its first line below
    {"leading_spaces_are_unknown", "  s\n", "command in =   s\nunknown command =   s\n"},
    {"empty_line_is_unknown", "\n", "command in = \nunknown command = \n"},
    {"f_is_unknown", "fl\n", "command in = fl\nunknown command = fl\n"},
    {"e_does_nothing", "e\n", "command in = e\n"},
    {"d_device_list", "d\n", "command in = d\nDevice List:\n"},
    {"comment_lines_are_skipped", "# note\nd\n", "command in = d\nDevice List:\n"},
    {"carriage_return_cut", "dx\r\n", "command in = dx\nDevice List:\n"},
    {"y_before_a_session", "y\n", "command in = y\nmust be connected to peer first\n"},
    {"m_reports_the_pool", "m\n", "command in = m\nblocks out 0\npool valid\n"},
};

class ConsoleLines : public Console, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ConsoleLines, PrintExactly) {
  ASSERT_EQ(pool_create(), 0);
  type(GetParam().typed);
  const std::string out = run();
  if (GetParam().printed != nullptr) {
    EXPECT_EQ(out, GetParam().printed);
  } else {
    EXPECT_EQ(out.rfind("command in = status\nserver state is 0 ", 0), 0u) << out;
  }
  pool_destroy();
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleLines, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(Console, HelpTextLineByLine) {
  type("?\n");
  EXPECT_EQ(run(),
            "command in = ?\n"
            "Supported Commands:\n"
            "\tr - restart\n"
            "\te - drop next tunnel rx packet\n"
            "\tm - check status of memory allocator\n"
            "\tp - change port\n"
            "\ts - status\n"
            "\ty - startup proxy\n"
            "\tc - connect\n"
            "\tw - send wakup command (ping server and clients)\n"
            "    i - send direct message (specify uid and msg)\n"
            "\tf - files from share target (fl - directory list...)\n"
            "\td - Get device List (only works if dovriid client.)\n"
            "\n    q to quit ostrad\n"
            "\n    x to exit right now without cleanup.\n");
}

// An idle daemon: no service socket, no sessions, no proxies. The key line
// names the key by the first two bytes of its SHA-1, never by key bytes.
TEST_F(Console, StatusReportOfAnIdleDaemon) {
  ASSERT_EQ(pool_create(), 0);
  for (int i = 0; i < 20; ++i) st.secret_key[i] = static_cast<uint8_t>(0xA0 + i);
  st.serial = {0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0xFF};
  config.mapped_port = 4321;
  config.side_channel_port = 17001;
  st.last_heartbeat = now_seconds() - 42;
  uint8_t digest[kSha1DigestSize];
  Sha1Context sha;
  sha1_init(sha);
  sha1_update(sha, st.secret_key.data(), st.secret_key.size());
  sha1_final(digest, sha);
  char key_line[40];
  std::snprintf(key_line, sizeof key_line, "  key hash is %x:%x\n", digest[0], digest[1]);

  type("s\n");
  EXPECT_EQ(run(), std::string("command in = s\n"
                               "server state is 0 -- 0)Uconn 1)rstart 2)NATchk 3)ReqAuth 4)ID 5)Conn\n"
                               "  server is 0.0.0.0:0\n") +
                       key_line +
                       "  server spi is 0x0\n"
                       "Our UID is 00:00:00:00:00:00:00:00\n"
                       "Our Serial Number is 01:02:03:04:0a:0b:0c:ff\n"
                       "Our bound ip:port is 0.0.0.0:0\n"
                       "Our mapped ip:port is 0.0.0.0:0 -  UPNP/NAT-PMP mapped port is 4321\n"
                       "Last server hearbeat 42 seconds ago\n"
                       "Our NAT type is 0\n"
                       "Forward Port is 17001\n\n"
                       "blocks out 0\n"
                       "\nActive Sessions 0\n"
                       "\nSession List\n"
                       "\nProxy Status\n"
                       "Active Proxies:\n");
  EXPECT_EQ(std::string(key_line).find("a0:a1"), std::string::npos);
  pool_destroy();
}

TEST_F(Console, ConnectWithoutAServiceIsReportedAsFailed) {
  ASSERT_EQ(pool_create(), 0);
  st.peer_uid = {0x80, 0, 0, 0, 0, 0, 0, 0x01};
  type("c\n");
  const std::string out = run();
  EXPECT_EQ(out.rfind("command in = c\nsending connect request for 80:00:00:00:00:00:00:01\n", 0), 0u)
      << out;
  EXPECT_NE(out.find("Initiate session create faild\n"), std::string::npos) << out;
  pool_destroy();
}

TEST_F(Console, QuitReturnsTheQuitCode) {
  type("q\n");
  EXPECT_EQ(run(kConsoleQuit), "command in = q\n");
}

// Several lines arriving in one write are each seen as waiting: the console
// reads one line per call and leaves the rest in the pipe.
TEST_F(Console, OneLinePerCallAndTheRestStaysReady) {
  type("d\nd\nq\n");
  EXPECT_EQ(run(), "command in = d\nDevice List:\n");
  EXPECT_EQ(run(), "command in = d\nDevice List:\n");
  EXPECT_EQ(run(kConsoleQuit), "command in = q\n");
  EXPECT_FALSE(console_ready());
}

// At the end of the input the last line is kept but not run again, and the
// console stops asking: a closed input costs no further reads.
TEST_F(Console, EndOfInputSwitchesTheConsoleOff) {
  type("d\n");
  EXPECT_EQ(run(), "command in = d\nDevice List:\n");
  close_writer();
  LogCapture cap;
  ASSERT_TRUE(console_ready());
  EXPECT_EQ(console_command(), 0);
  EXPECT_TRUE(console_input_ended());
  EXPECT_EQ(cap.out, "");
  EXPECT_STREQ(st.console_line.data(), "d");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(console_ready());
}

// A line longer than the buffer arrives as two commands; the second one is
// decided by the 128th character.
TEST_F(Console, OverlongLineIsReadInPieces) {
  type("d" + std::string(200, 'e') + "\n");
  EXPECT_EQ(run(), "command in = d" + std::string(126, 'e') + "\nDevice List:\n");
  EXPECT_EQ(run(), "command in = " + std::string(74, 'e') + "\n");
}

TEST_F(Console, ExitEndsAtOnceWithStatusZero) {
  ASSERT_EQ(pool_create(), 0);
  type("x\n");
  EXPECT_EXIT(
      {
        console_ready();
        console_command();
      },
      ::testing::ExitedWithCode(0), "");
  pool_destroy();
}

// 'z' raises SIGSEGV in the daemon itself, so the daemon's own fatal-signal
// path ends it with status 11.
TEST_F(Console, ForcedSegfaultTakesTheFatalSignalPath) {
  type("z\n");
  EXPECT_EXIT(
      {
        signals_install_terminate();
        console_ready();
        console_command();
      },
      ::testing::ExitedWithCode(11), "");
}

}  // namespace
