// The status file: exact lines for the server states, and paths that fail.
#include "base/status_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "base/strings.h"

namespace {

class StatusFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavrin_status_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/status.js";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string read_file() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static StatusRecord record(int32_t state, int32_t initialized, const char* peer,
                             const char* error) {
    StatusRecord r{};
    r.server_state = state;
    r.initialized = initialized;
    text_copy(r.peer_text.data(), r.peer_text.size(), peer);
    text_copy(r.error_text.data(), r.error_text.size(), error);
    text_copy(r.status_text.data(), r.status_text.size(), "not written");
    return r;
  }
  std::string dir_;
  std::string path_;
};

struct LinesCase {
  int32_t state;
  int32_t initialized;
  const char* peer;
  const char* error;
  const char* want;
  const char* path = nullptr;  // the connected peer session's path
};

TEST_F(StatusFileTest, ExactLines) {
  const LinesCase cases[] = {
      {3, 1, "Last Connection request from 10.0.0.7", "",
       "tavrin_server_status = 1;tavrin_peer_status = \"Last Connection request from 10.0.0.7\";\n"
       "tavrin_state = 3;\n"
       "tavrin_initialized = 1;\n"
       "tavrin_last_error=\n"
       "ostrad_current_state=\"Not Connected to Tavrin Servcie (code 3).\"\n"},
      {5, 0, "", "Failed, no secret",
       "tavrin_server_status = 1;tavrin_peer_status = \"\";\n"
       "tavrin_state = 5;\n"
       "tavrin_initialized = 0;\n"
       "tavrin_last_error=Failed, no secret\n"
       "tavrin_current_state=\"Not Registered but Connected to Tavrin Service.\"\n"},
      {5, 1, "connection to peer closed or timed out.", "",
       "tavrin_server_status = 1;tavrin_peer_status = \"connection to peer closed or timed out.\";\n"
       "tavrin_state = 5;\n"
       "tavrin_initialized = 1;\n"
       "tavrin_last_error=\n"
       "tavrin_current_state=\"Registered and Connected to Tavrin Service.\"\n"},
      {0, 7, "", "",
       "tavrin_server_status = 1;tavrin_peer_status = \"\";\n"
       "tavrin_state = 0;\n"
       "tavrin_initialized = 7;\n"
       "tavrin_last_error=\n"
       "ostrad_current_state=\"Not Connected to Tavrin Servcie (code 0).\"\n"},
      {INT32_MIN, -12, "", "",
       "tavrin_server_status = 1;tavrin_peer_status = \"\";\n"
       "tavrin_state = -2147483648;\n"
       "tavrin_initialized = -12;\n"
       "tavrin_last_error=\n"
       "ostrad_current_state=\"Not Connected to Tavrin Servcie (code -2147483648).\"\n"},
      // A connected peer session adds its path; without one, or with an
      // empty name, the six lines stay as they are.
      {5, 1, "", "",
       "tavrin_server_status = 1;tavrin_peer_status = \"\";\n"
       "tavrin_state = 5;\n"
       "tavrin_initialized = 1;\n"
       "tavrin_last_error=\n"
       "tavrin_current_state=\"Registered and Connected to Tavrin Service.\"\n"
       "tavrin_peer_path = \"relay\";\n",
       "relay"},
      {3, 1, "", "",
       "tavrin_server_status = 1;tavrin_peer_status = \"\";\n"
       "tavrin_state = 3;\n"
       "tavrin_initialized = 1;\n"
       "tavrin_last_error=\n"
       "ostrad_current_state=\"Not Connected to Tavrin Servcie (code 3).\"\n",
       ""},
  };
  for (const auto& c : cases) {
    LogCapture cap;
    EXPECT_EQ(status_file_write(path_.c_str(), record(c.state, c.initialized, c.peer, c.error),
                                c.path),
              0);
    EXPECT_EQ(read_file(), c.want) << "state " << c.state;
    EXPECT_EQ(cap.out, "");
  }
}

TEST_F(StatusFileTest, ReplacesEarlierLongerContent) {
  {
    std::ofstream out(path_);
    out << std::string(4000, '#');
  }
  ASSERT_EQ(status_file_write(path_.c_str(), record(1, 0, "", "")), 0);
  EXPECT_EQ(read_file(),
            "tavrin_server_status = 1;tavrin_peer_status = \"\";\n"
            "tavrin_state = 1;\n"
            "tavrin_initialized = 0;\n"
            "tavrin_last_error=\n"
            "ostrad_current_state=\"Not Connected to Tavrin Servcie (code 1).\"\n");
}

TEST_F(StatusFileTest, FullTextFieldsAndMissingTerminators) {
  StatusRecord r = record(2, 1, "", "");
  r.peer_text.fill('p');  // no terminator at all: stops at the field's end
  r.error_text.fill('e');
  ASSERT_EQ(status_file_write(path_.c_str(), r), 0);
  std::string want = "tavrin_server_status = 1;tavrin_peer_status = \"" + std::string(128, 'p') +
                     "\";\ntavrin_state = 2;\ntavrin_initialized = 1;\ntavrin_last_error=" +
                     std::string(128, 'e') +
                     "\nostrad_current_state=\"Not Connected to Tavrin Servcie (code 2).\"\n";
  EXPECT_EQ(read_file(), want);
}

struct EscapeCase {
  const char* peer;
  const char* written;
};

// The peer text can carry a name from the network (the requester's account):
// inside the script string it lands in, nothing may end the string or start
// markup.
TEST_F(StatusFileTest, PeerTextIsEscapedForTheScriptString) {
  const EscapeCase cases[] = {
      {"Last Connection request from alice", "Last Connection request from alice"},
      {"x\"</script><script>alert(1)//", "x\\x22\\x3c/script\\x3e\\x3cscript\\x3ealert(1)//"},
      {"a'b&c\\d", "a\\x27b\\x26c\\x5cd"},
      {"line\nbreak\t\x7f\xc3\xa9", "line\\x0abreak\\x09\\x7f\\xc3\\xa9"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(status_file_write(path_.c_str(), record(5, 1, c.peer, "")), 0);
    const std::string want = std::string("tavrin_server_status = 1;tavrin_peer_status = \"") + c.written + "\";\n";
    EXPECT_EQ(read_file().substr(0, want.size()), want) << c.peer;
  }
  // A full field of characters that each grow fourfold still fits.
  StatusRecord r = record(2, 1, "", "");
  r.peer_text.fill('<');
  ASSERT_EQ(status_file_write(path_.c_str(), r), 0);
  std::string grown;
  for (int i = 0; i < 128; ++i) grown += "\\x3c";
  EXPECT_NE(read_file().find("\"" + grown + "\";\n"), std::string::npos);
  EXPECT_NE(read_file().find("(code 2).\"\n"), std::string::npos);
}

// A symbolic link planted at the path does not redirect the write.
TEST_F(StatusFileTest, ASymbolicLinkAtThePathIsNotFollowed) {
  const std::string target = dir_ + "/victim";
  {
    std::ofstream out(target);
    out << "precious";
  }
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(status_file_write(path_.c_str(), record(5, 1, "", "")), -1);
  std::ifstream in(target);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "precious");
  unlink(target.c_str());
}

TEST_F(StatusFileTest, PathsThatFail) {
  const StatusRecord r = record(5, 1, "", "");
  std::string missing_dir = dir_ + "/no/such/dir/status.js";
  LogCapture cap;
  errno = 1234;
  EXPECT_EQ(status_file_write(missing_dir.c_str(), r), -1);
  EXPECT_EQ(errno, 1234);
  struct stat st;
  EXPECT_NE(stat(missing_dir.c_str(), &st), 0);
  EXPECT_EQ(status_file_write("", r), -1);
  EXPECT_EQ(status_file_write(nullptr, r), -1);
  EXPECT_EQ(cap.out, "");
}

}  // namespace
