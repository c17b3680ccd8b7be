// Who may drive the lab's admin interface: the request check as a table of
// Host, Origin, Sec-Fetch-Site and Authorization values, and the token file
// (made private when missing, refused when others may read it, when another
// user owns it or when it holds no usable token).
#include "http/lab_admin_auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

constexpr uint16_t kPort = 8181;
const std::string kToken = "0123456789abcdef0123456789abcdef";

TEST(LabAdminCheck, WhereARequestComesFromAndItsToken) {
  struct Case {
    const char* name;
    LabAdminRequest request;
    bool need_token;
    int status;
  };
  const std::string bearer = "Bearer " + kToken;
  // The views in the table point into these.
  const std::string other = "Bearer " + std::string(kToken).replace(5, 1, "x");
  const std::string cut = bearer.substr(0, bearer.size() - 1);
  const std::string basic = "Basic " + kToken;
  const Case cases[] = {
      {"script with token", {"127.0.0.1:8181", "", "", bearer}, true, 0},
      {"localhost name", {"localhost:8181", "", "", bearer}, true, 0},
      {"same-origin page", {"127.0.0.1:8181", "http://127.0.0.1:8181", "same-origin", bearer}, true, 0},
      {"page itself without token", {"127.0.0.1:8181", "", "none", ""}, false, 0},
      {"no token", {"127.0.0.1:8181", "", "", ""}, true, 401},
      {"wrong token", {"127.0.0.1:8181", "", "", other}, true, 401},
      {"token cut short", {"127.0.0.1:8181", "", "", cut}, true, 401},
      {"token not bearer", {"127.0.0.1:8181", "", "", basic}, true, 401},
      {"rebound name", {"evil.example:8181", "", "", bearer}, true, 403},
      {"other port", {"127.0.0.1:8182", "", "", bearer}, true, 403},
      {"no host", {"", "", "", bearer}, true, 403},
      {"cross-site origin", {"127.0.0.1:8181", "http://evil.example", "", bearer}, true, 403},
      {"cross-site origin, page", {"127.0.0.1:8181", "http://evil.example", "", ""}, false, 403},
      {"https origin", {"127.0.0.1:8181", "https://127.0.0.1:8181", "", bearer}, true, 403},
      {"null origin", {"127.0.0.1:8181", "null", "", bearer}, true, 403},
      {"fetch marked cross-site", {"127.0.0.1:8181", "", "cross-site", bearer}, true, 403},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lab_admin_check(c.request, kPort, kToken, c.need_token), c.status) << c.name;
  }
}

class LabAdminTokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lab_admin_tokenXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/token";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& text, mode_t mode) {
    std::ofstream(path_) << text;
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
  }
  std::string dir_;
  std::string path_;
};

TEST_F(LabAdminTokenFile, AMissingFileGetsAFreshPrivateTokenThatIsReadBack) {
  std::string token, again, error;
  ASSERT_TRUE(lab_admin_token_load(path_, token, error)) << error;
  EXPECT_EQ(token.size(), 64u);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(lab_admin_token_load(path_, again, error)) << error;
  EXPECT_EQ(again, token);
  std::string third;
  std::filesystem::remove(path_);
  ASSERT_TRUE(lab_admin_token_load(path_, third, error)) << error;
  EXPECT_NE(third, token);
}

TEST_F(LabAdminTokenFile, GivenTokensAndRefusedFiles) {
  constexpr uid_t kSelf = static_cast<uid_t>(-1);
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    uid_t owner;  // kSelf: the file stays the test's own
    bool ok;
    const char* reason;  // a part of the error
  };
  const Case cases[] = {
      {"given token", kToken + "\n", 0600, kSelf, true, ""},
      {"no newline", kToken, 0400, kSelf, true, ""},
      {"readable by the group", kToken + "\n", 0640, kSelf, false, "mode 0600"},
      {"readable by all", kToken + "\n", 0644, kSelf, false, "mode 0600"},
      {"too short", "short\n", 0600, kSelf, false, "32 to 256"},
      {"blank inside", "0123456789abcdef 0123456789abcdef\n", 0600, kSelf, false, "32 to 256"},
      {"empty", "", 0600, kSelf, false, "32 to 256"},
      // Private, well formed, but another user's: that user chose it.
      {"another user's", kToken + "\n", 0600, kNobody, false, "must belong to the lab's user"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path_);
    write(c.text, c.mode);
    if (c.owner != kSelf) {
      if (geteuid() != 0) {
        ADD_FAILURE() << c.name << ": needs root to give the file away";
        continue;
      }
      ASSERT_EQ(chown(path_.c_str(), c.owner, c.owner), 0);
    }
    std::string token, error;
    EXPECT_EQ(lab_admin_token_load(path_, token, error), c.ok) << c.name << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    if (c.ok) {
      EXPECT_EQ(token, kToken) << c.name;
    }
  }
}

}  // namespace
