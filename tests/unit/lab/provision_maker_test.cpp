// The lab's provisioning maker, checked two ways: against a second, tiny
// implementation of HMAC, RC4 and base64 kept in this file over the test
// device's own SHA-1 (so that a fault shared with the daemon's crypto cannot
// hide), and by handing its
// files to the daemon's own reader, which must accept them and apply every
// setting, and must reject them once they are tampered with.
#include "provision_maker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/daemon_state.h"
#include "base/log.h"
#include "config/provision.h"
#include "config/signing.h"
#include "lab_test_device.h"
#include "pool/pool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Second implementation, written for clarity, not speed. ----

Bytes ref_hmac_sha1(Bytes key, const Bytes& msg) {
  if (key.size() > 64) key = labtest::sha1(key);
  key.resize(64, 0);
  Bytes inner, outer;
  for (uint8_t k : key) inner.push_back(k ^ 0x36), outer.push_back(k ^ 0x5C);
  inner.insert(inner.end(), msg.begin(), msg.end());
  Bytes inner_hash = labtest::sha1(inner);
  outer.insert(outer.end(), inner_hash.begin(), inner_hash.end());
  return labtest::sha1(outer);
}

Bytes ref_rc4(const Bytes& key, const Bytes& data) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % key.size()]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  Bytes out;
  int i = 0, j = 0;
  for (uint8_t byte : data) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out.push_back(byte ^ s[(s[i] + s[j]) & 0xFF]);
  }
  return out;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string ref_base64(const Bytes& data) {
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Strict RFC 4648 decoding of canonical text (what the maker must write).
Bytes ref_unbase64(const std::string& text) {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const char* p = strchr(kAlphabet, c);
    if (p == nullptr || c == '\0') {
      ADD_FAILURE() << "not base64: " << c;
      return {};
    }
    acc = (acc << 6) | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes ref_body_key(const std::string& id, const Bytes& salt) {
  Bytes msg = bytes_of(id);
  msg.insert(msg.end(), salt.begin(), salt.end());
  return ref_hmac_sha1(bytes_of(std::string(kProvisionSigningKey, kProvisionSigningKeySize)), msg);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

const std::string kId = "3f2a9c1e-5b7d-4e8f-a0c2-6d1b9e4f7a30";

// Comment lines of exactly size bytes in all, each as long as a body line
// may be (1,023 characters and a LF) except the last.
std::string filler(size_t size) {
  std::string out;
  while (size > 0) {
    size_t line = std::min<size_t>(size, 1024);
    out += std::string(line - 1, '#') + "\n";
    size -= line;
  }
  return out;
}

TEST(ProvisionReference, SecondHmacMatchesPublishedVector) {
  // RFC 2202, HMAC-SHA1 case 2, so the second implementation is itself sound.
  Bytes tag = ref_hmac_sha1(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"));
  EXPECT_EQ(ref_base64(tag), ref_base64({0xef, 0xfc, 0xdf, 0x6a, 0xe5, 0xeb, 0x2f, 0xa2, 0xd2, 0x74,
                                         0x16, 0xd5, 0xf1, 0x84, 0xdf, 0x9c, 0x25, 0x9a, 0x7c, 0x79}));
}

// The salt bytes are those the daemon's reader yields: a last group of two
// characters counts as two bytes, the second holding the spare low bits.
TEST(ProvisionBodyKey, FollowsTheReadersSaltBytes) {
  struct Case {
    const char* salt;
    Bytes bytes;
  } cases[] = {
      {"YWJj", {'a', 'b', 'c'}},
      {"YWI=", {'a', 'b'}},
      {"YQ==", {'a', 0x00}},
      {"YR", {'a', 0x10}},
      {"AAECAwQFBgcICQoLDA0ODw==", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.salt);
    ProvisionKey key{};
    std::string error;
    ASSERT_EQ(provision_body_key(kId, c.salt, key, error), 0) << error;
    EXPECT_EQ(Bytes(key.begin(), key.end()), ref_body_key(kId, c.bytes));
  }
}

// Takes the made text apart with the second implementation: head lines,
// wrapping, cipher, end line and tag.
TEST(ProvisionMake, LayoutAndSealMatchSecondImplementation) {
  ProvisionRequest request;
  request.project_id = kId;
  request.salt = "c2FsdHk=";  // "salty"
  request.comment = "# product line A";
  request.body = "project_key pk-1\r\napi_server api.example.test\n# a comment\n";
  request.trailer = "enabled 0\n";
  std::string text, error;
  ASSERT_EQ(provision_make(request, text, error), 0) << error;

  std::vector<std::string> lines = split_lines(text);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0], kId);
  EXPECT_EQ(lines[1], "1");
  EXPECT_EQ(lines[2], "c2FsdHk=");
  EXPECT_EQ(lines[3], "# product line A");
  EXPECT_EQ(lines[4], "-----BEGIN CONFIG-----");
  EXPECT_EQ(lines[lines.size() - 2], "-----END CONFIG-----");
  EXPECT_EQ(lines.back(), "enabled 0");
  EXPECT_EQ(text.back(), '\n');

  std::string body_text;
  for (size_t i = 5; i + 2 < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 64u);
    if (i + 3 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 64u) << "only the last line is short";
    }
    body_text += lines[i];
  }
  Bytes key = ref_body_key(kId, bytes_of("salty"));
  Bytes plain = ref_rc4(key, ref_unbase64(body_text));
  EXPECT_EQ(ref_base64(ref_unbase64(body_text)), body_text) << "canonical base64";

  std::string signed_part = request.body + "#end\n";
  std::string want = signed_part + ref_base64(ref_hmac_sha1(key, bytes_of(signed_part))) + "\n";
  EXPECT_EQ(std::string(plain.begin(), plain.end()), want);
}

TEST(ProvisionMake, RandomSaltIsSixteenFreshBytes) {
  ProvisionRequest request;
  request.project_id = kId;
  std::string a, b, error;
  ASSERT_EQ(provision_make(request, a, error), 0) << error;
  ASSERT_EQ(provision_make(request, b, error), 0) << error;
  std::string salt_a = split_lines(a)[2], salt_b = split_lines(b)[2];
  EXPECT_EQ(ref_unbase64(salt_a).size(), 16u);
  EXPECT_EQ(ref_base64(ref_unbase64(salt_a)), salt_a);
  EXPECT_NE(salt_a, salt_b);
}

TEST(ProvisionMake, RefusesWhatTheReaderWouldMisread) {
  const std::string long_line = "project_key " + std::string(1012, 'x') + "\n";  // 1024 characters
  struct Case {
    const char* what;
    std::string id;
    std::optional<std::string> salt;
    std::string body;
    std::string trailer;
    std::string comment;
  } cases[] = {
      {"35-character id", kId.substr(1), "YWJj", "", "", ""},
      {"37-character id", kId + "0", "YWJj", "", "", ""},
      {"id with a line end", kId.substr(1) + "\n", "YWJj", "", "", ""},
      {"id starting with #", "#" + kId.substr(1), "YWJj", "", "", ""},
      {"empty salt", kId, "", "", "", ""},
      {"salt of padding only", kId, "====", "", "", ""},
      {"salt with a foreign character", kId, "YW*j", "", "", ""},
      {"salt with padding inside", kId, "YQ==YWJj", "", "", ""},
      {"salt with three pads", kId, "YQ===", "", "", ""},
      {"salt of 132 characters", kId, std::string(132, 'A'), "", "", ""},
      {"body without final line end", kId, "YWJj", "project_key a", "", ""},
      {"body with an early end line", kId, "YWJj", "project_key a#end\nproject_secret b\n", "", ""},
      {"body with a bare end line", kId, "YWJj", "#end\n", "", ""},
      {"body with a NUL", kId, "YWJj", std::string("project_key a\0b\n", 16), "", ""},
      {"body with a lone CR", kId, "YWJj", "project_key a\rb\n", "", ""},
      {"body line of 1024 characters", kId, "YWJj", long_line, "", ""},
      {"body one byte too long", kId, "YWJj", filler(3036), "", ""},
      {"trailer without final line end", kId, "YWJj", "", "enabled 0", ""},
      {"trailer with a NUL", kId, "YWJj", "", std::string("enabled\0 0\n", 11), ""},
      {"comment without #", kId, "YWJj", "", "", "product line"},
      {"comment of two lines", kId, "YWJj", "", "", "# a\n# b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProvisionRequest request{c.id, 1, c.salt, c.body, c.trailer, c.comment};
    std::string text = "stale", error;
    EXPECT_EQ(provision_make(request, text, error), -1);
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
  }
}

// ---- The daemon's reader accepts what the maker writes. ----

class ProvisionRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/provision_maker_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    path_ = dir_ + "/tavrinOstrad.conf";
    daemon_state_clear();
    daemon_state_defaults();
    service_config_defaults(config_);
    LogCapture cap;
    ASSERT_EQ(pool_create(), 0);
  }
  void TearDown() override {
    pool_reset();
    daemon_state_clear();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  // Writes text to the file and hands it to the daemon's reader.
  int read_back(const std::string& text) {
    FILE* file = fopen(path_.c_str(), "wb");
    if (file == nullptr) return 99;
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
    LogCapture cap;
    return provision_read_file(path_.c_str(), config_);
  }

  static std::string make(const ProvisionRequest& request) {
    std::string text, error;
    EXPECT_EQ(provision_make(request, text, error), 0) << error;
    return text;
  }

  std::string dir_, path_;
  ServiceConfig config_;
};

ProvisionRequest full_request() {
  ProvisionRequest request;
  request.project_id = kId;
  request.salt = "q83vEjRWeJA=";
  request.comment = "# made for the round trip";
  request.body =
      "project_key pk-0042\n"
      "project_secret 0123456789abcdef\r\n"
      "api_server api.lab.test\n"
      "api_version v3\n"
      "note_server note.lab.test:8080,ignored\n"
      "# comment inside the body\n"
      "application_type 7\n"
      "application_version 12\n"
      "application_subversion 4\n"
      "platform_version 2\n"
      "manufacture_id 9\n"
      "uid 0\n";
  request.trailer = "enabled 0\n";
  return request;
}

TEST_F(ProvisionRoundTrip, ReaderAppliesBodyAndTrailer) {
  ASSERT_EQ(read_back(make(full_request())), 0);
  DaemonState& state = daemon_state();
  EXPECT_EQ(config_.provisioned, 1);
  ASSERT_NE(config_.project_id, nullptr);
  EXPECT_STREQ(config_.project_id, kId.c_str());
  ASSERT_NE(config_.project_key, nullptr);
  EXPECT_STREQ(config_.project_key, "pk-0042");
  ASSERT_NE(config_.project_secret, nullptr);
  EXPECT_STREQ(config_.project_secret, "0123456789abcdef");
  ASSERT_NE(config_.api_server, nullptr);
  EXPECT_STREQ(config_.api_server, "api.lab.test");
  ASSERT_NE(config_.api_version, nullptr);
  EXPECT_STREQ(config_.api_version, "v3");
  ASSERT_NE(config_.note_server, nullptr);
  EXPECT_STREQ(config_.note_server, "note.lab.test:8080");
  EXPECT_EQ(config_.application_type, 7);
  EXPECT_EQ(config_.application_version, 12);
  EXPECT_EQ(config_.application_subversion, 4);
  EXPECT_EQ(config_.platform_version, 2);
  EXPECT_EQ(config_.manufacture_id, 9);
  EXPECT_EQ(state.uid_init, 1);
  EXPECT_EQ(state.run_state.load(), 0) << "the trailing enabled line is applied";
}

// Every padding form of the salt, the random salt, an empty body and the
// largest body the reader's buffer takes all come back accepted.
TEST_F(ProvisionRoundTrip, ReaderAcceptsEverySaltFormAndBodySize) {
  // A key line of the longest length a body line may have, then filler up
  // to the largest body: 3,069 bytes once sealed, 4,092 base64 characters.
  const std::string longest_line = "api_server " + std::string(1012, 's') + "\n";
  const std::string longest = longest_line + filler(3035 - 1024 - 15) + "api_version v9\n";
  ASSERT_EQ(longest.size(), 3035u);
  struct Case {
    const char* what;
    std::optional<std::string> salt;
    std::string body;
    size_t server_len;  // length of the api_server value, 0: none
  } cases[] = {
      {"three-byte groups", "YWJj", "api_version v9\n", 0},
      {"one pad", "YWI=", "api_version v9\n", 0},
      {"two pads", "YQ==", "api_version v9\n", 0},
      {"unpadded short group", "YR", "api_version v9\n", 0},
      {"random salt", std::nullopt, "api_version v9\n", 0},
      {"longest body", "YWJj", longest, 1012},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProvisionRequest request;
    request.project_id = kId;
    request.salt = c.salt;
    request.body = c.body;
    EXPECT_EQ(read_back(make(request)), 0);
    EXPECT_STREQ(config_.api_version, "v9");
    if (c.server_len != 0) {
      EXPECT_EQ(config_.api_server == nullptr ? 0 : strlen(config_.api_server), c.server_len);
    }
    service_config_defaults(config_);  // its pool copies go with pool_reset
  }
  ProvisionRequest empty;
  empty.project_id = kId;
  EXPECT_EQ(read_back(make(empty)), 0);
  EXPECT_EQ(config_.provisioned, 1);
}

// The made file, spoiled by hand, is refused with the reader's codes.
TEST_F(ProvisionRoundTrip, ReaderRefusesSpoiledFiles) {
  const std::string good = make(full_request());
  const size_t body_at = good.find("-----BEGIN CONFIG-----\n") + 23;

  std::string changed_body = good;
  changed_body[body_at + 10] = changed_body[body_at + 10] == 'A' ? 'B' : 'A';
  int result = read_back(changed_body);
  EXPECT_TRUE(result == -3 || result == -5) << result;
  EXPECT_EQ(config_.provisioned, 0);
  EXPECT_EQ(config_.project_key, nullptr) << "nothing of the body is applied";

  std::string short_id = good.substr(1);  // 35 characters on line 1
  EXPECT_EQ(read_back(short_id), -1);

  std::string changed_salt = good;
  changed_salt.replace(changed_salt.find("q83vEjRWeJA="), 12, "r83vEjRWeJA=");
  result = read_back(changed_salt);
  EXPECT_TRUE(result == -3 || result == -5) << result;

  std::string no_end = good.substr(0, good.find("-----END CONFIG-----"));
  EXPECT_EQ(read_back(no_end), -2);

  ProvisionRequest version2 = full_request();
  version2.version = 2;
  EXPECT_EQ(read_back(make(version2)), -4);
  EXPECT_EQ(config_.provisioned, 0);
}

}  // namespace
