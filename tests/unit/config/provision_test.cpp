// The provisioning file: acceptance and the body's key table, each
// rejection code with its message, the limits of salt, body text and body
// lines, and the in-memory line reader.
#include "config/provision.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "config_fixture.h"
#include "provision_maker.h"

namespace {

using config_test::ConfigFixture;
using config_test::provision_file;
using config_test::ProvisionParts;
using config_test::text_of;

class ProvisionTest : public ConfigFixture {
 protected:
  int provision(const ProvisionParts& parts, std::string* log = nullptr) {
    std::string p = write_file("provision.conf", provision_file(parts));
    LogCapture cap;
    int r = provision_read_file(p.c_str(), config);
    if (log != nullptr) *log = cap.out;
    return r;
  }
};

TEST_F(ProvisionTest, AcceptedFileAppliesItsBodyAndTheTableOneTrailingLines) {
  ProvisionParts parts;
  parts.head_comment = "# made for the test line\n";
  parts.head_extra = "anything here is ignored\n";
  parts.body =
      "# maker's comment\r\n"
      "project_key PK-123\r\n"
      "project_secret s3cr3t-value extra\n"
      "api_server api.example.test\n"
      "api_version v2\n"
      "proxy_local_port 7000\n"
      "proxy_dest_port 8081\n"
      "application_type 11\n"
      "application_version 12\n"
      "application_subversion 13\n"
      "platform_version 14\n"
      "manufacture_id 15\n"
      "max_depth 99 98 97\n"
      "uid 0\n"
      "note_server notes.example.test:8080,ignored\n"
      "note_req_template  /req?u=%s,rest\n"
      "note_send_template /send/first\n"
      "note_send_template /send/second\n"
      "fe_server_list fe1 fe2\n"
      "side_channel_port 4100\n"
      "ab\n"
      "unknown_key 1\n"
      "proxy_bind_address 1.2.3.4\n"
      "Dovri_id in-the-body\n";
  parts.trailing = "enabled 0\nDovri_id someone\napi_version v3\n#comment\n\n";
  std::string p = write_file("provision.conf", provision_file(parts));
  std::string log;
  ASSERT_EQ(read_config(p, &log), 1);
  EXPECT_EQ(log, "config file " + p + "\nFile is encrypted new format\n");

  const DaemonState& s = daemon_state();
  EXPECT_EQ(config.provisioned, 1);
  EXPECT_EQ(text_of(config.project_id), parts.project_id);
  EXPECT_EQ(text_of(config.project_key), "PK-123");
  EXPECT_EQ(text_of(config.project_secret), "s3cr3t-value");
  EXPECT_EQ(text_of(config.api_server), "api.example.test");
  EXPECT_EQ(text_of(config.api_version), "v3");  // the trailing line came later
  EXPECT_EQ(s.proxy_local_port, 7000);
  EXPECT_EQ(s.proxy_dest_port, 8081);
  EXPECT_EQ(config.application_type, 11);
  EXPECT_EQ(config.application_version, 12);
  EXPECT_EQ(config.application_subversion, 13);
  EXPECT_EQ(config.platform_version, 14);
  EXPECT_EQ(config.manufacture_id, 15);
  EXPECT_EQ(config.max_depth, 8) << "max_depth is accepted and ignored in the body";
  EXPECT_EQ(s.uid_init, 1);
  EXPECT_EQ(text_of(config.note_server), "notes.example.test:8080");
  EXPECT_EQ(text_of(config.note_req_template), " /req?u=%s");
  EXPECT_EQ(text_of(config.note_send_template), "/send/second");
  EXPECT_STREQ(config.fe_server_list[0].data(), "fe1");
  EXPECT_STREQ(config.fe_server_list[1].data(), "fe2");
  EXPECT_EQ(config.fe_list_set, 1u);
  EXPECT_EQ(config.side_channel_port, 4100);
  EXPECT_EQ(s.run_state.load(), 0) << "the trailing enabled line is applied";
  EXPECT_STREQ(s.user_name.data(), "") << "table 2 is not consulted in a provisioning file";
  EXPECT_EQ(s.bind_address, 0u) << "table 1 keys are not body keys";
  // project_id, project_key, project_secret, api_server, api_version, three
  // note texts, and the daemon's two write strings.
  EXPECT_EQ(pool_blocks_out(), 10);
}

TEST_F(ProvisionTest, SignatureLineFollowedByTextStillCountsAndLaterKeysApply) {
  ProvisionParts parts;
  parts.body = "project_key BEFORE\n";
  parts.after_signature = "  trailing words\r\nproject_key AFTER\napi_server late.example.test\n";
  ASSERT_EQ(provision(parts), 0);
  EXPECT_EQ(text_of(config.project_key), "AFTER");
  EXPECT_EQ(text_of(config.api_server), "late.example.test");
}

TEST_F(ProvisionTest, UidValueOtherThanZeroIsIgnored) {
  ProvisionParts parts;
  parts.body = "uid 1\nuid 00\n";
  ASSERT_EQ(provision(parts), 0);
  EXPECT_EQ(daemon_state().uid_init, 0);
}

TEST_F(ProvisionTest, RepeatedNoteTemplatesKeepOneCopyEach) {
  ProvisionParts parts;
  parts.body =
      "note_req_template /req\n"
      "note_send_template /send/1\n"
      "note_send_template /send/2,x\n"
      "project_key a\nproject_key " + std::string(80, 'k') + "\n";
  ASSERT_EQ(provision(parts), 0);
  EXPECT_EQ(text_of(config.note_req_template), "/req");
  EXPECT_EQ(text_of(config.note_send_template), "/send/2");
  EXPECT_EQ(text_of(config.project_key), "a") << "an 80-character key is ignored";
  // project_id, note_req, note_send, project_key and the two core strings.
  EXPECT_EQ(pool_blocks_out(), 6);
}

TEST_F(ProvisionTest, OverLongSaltIsUsedWhole) {
  ProvisionParts parts;
  parts.salt = std::string(400, 's');  // 536 characters of base64
  parts.body = "project_key long-salt\n";
  ASSERT_EQ(provision(parts), 0);
  EXPECT_EQ(text_of(config.project_key), "long-salt");
}

TEST_F(ProvisionTest, OverLongBodyLineComesInPiecesAndNeverStalls) {
  ProvisionParts parts;
  // 12 + 1500 characters: the first 1,023 are one line, the rest another.
  parts.body = "note_server " + std::string(1500, 'n') + "\nproject_key after-the-long-line\n";
  ASSERT_EQ(provision(parts), 0);
  EXPECT_EQ(text_of(config.note_server), std::string(1023 - 12, 'n'));
  EXPECT_EQ(text_of(config.project_key), "after-the-long-line");
}

TEST_F(ProvisionTest, BodyTextOf4095CharactersIsTheLimit) {
  ProvisionParts parts;
  parts.body = std::string(3000, 'x') + "\n";
  const size_t plain = parts.body.size() + 5 + 28;   // key lines, "#end\n", tag text
  const size_t text = 4 * ((plain + 2) / 3);          // its base64 length
  ASSERT_LT(text, 4095u);
  parts.body_pad = std::string(4095 - text, '!');  // outside the alphabet: skipped by the decoder
  EXPECT_EQ(provision(parts), 0);
  parts.body_pad += "!";
  std::string log;
  EXPECT_EQ(provision(parts, &log), -2);
  EXPECT_EQ(log, "Provisioning File Signature Failure/Corrupt (0).\n");
}

struct RejectCase {
  const char* name;
  std::function<void(ProvisionParts&)> spoil;
  int code;
  int shown;
  bool keeps_project_id;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class ProvisionRejectTest : public ProvisionTest,
                            public ::testing::WithParamInterface<RejectCase> {};

const RejectCase kRejectCases[] = {
    {"FirstLineOf35", [](ProvisionParts& p) { p.project_id.pop_back(); }, -1, 0, false},
    {"FirstLineOf37", [](ProvisionParts& p) { p.project_id += "7"; }, -1, 0, false},
    {"NoEndMarker", [](ProvisionParts& p) { p.with_end_marker = false; }, -2, 0, true},
    {"BodyTextTooLong", [](ProvisionParts& p) { p.body = std::string(3100, 'x'); }, -2, 0, true},
    {"EmptySalt",
     [](ProvisionParts& p) {
       p.salt_text_given = true;
       p.salt_text = "";
     },
     -3, 0, true},
    {"SaltOfNoBase64",
     [](ProvisionParts& p) {
       p.salt_text_given = true;
       p.salt_text = "!!!!";
     },
     -3, 0, true},
    {"VersionTwoWithCorrectSignature", [](ProvisionParts& p) { p.version = "2"; }, -4, 0, true},
    {"NoEndLineInTheBody", [](ProvisionParts& p) { p.with_end_line = false; }, -3, -3, true},
    {"WrongTag", [](ProvisionParts& p) { p.spoil_tag = true; }, -5, 0, true},
    {"OtherSigningConstant",
     [](ProvisionParts& p) { p.signing_key = "AnotherConstant-19b"; }, -3, -3, true},
    {"OtherProjectInTheHead",
     [](ProvisionParts& p) {
       p.head_project_id = p.project_id;
       p.project_id = "ffffffffffffffffffffffffffffffffffff";
     },
     -3, -3, true},
};

TEST_P(ProvisionRejectTest, RejectsWithItsCodeAndAppliesNothing) {
  const RejectCase& c = GetParam();
  ProvisionParts parts;
  parts.body = "project_key KEY\nmanufacture_id 99\n";
  parts.trailing = "enabled 0\n";
  c.spoil(parts);
  std::string p = write_file("reject.conf", provision_file(parts));
  std::string log;
  {
    LogCapture cap;
    EXPECT_EQ(provision_read_file(p.c_str(), config), c.code);
    log = cap.out;
  }
  EXPECT_EQ(log, "Provisioning File Signature Failure/Corrupt (" + std::to_string(c.shown) + ").\n");
  EXPECT_EQ(config.project_key, nullptr);
  EXPECT_EQ(config.manufacture_id, 1);
  EXPECT_EQ(config.provisioned, 0);
  EXPECT_EQ(daemon_state().run_state.load(), 255);
  EXPECT_EQ(config.project_id != nullptr, c.keeps_project_id);
  EXPECT_EQ(read_config(p), 0) << "config_read_file turns every rejection into 0";
}

INSTANTIATE_TEST_SUITE_P(Codes, ProvisionRejectTest, ::testing::ValuesIn(kRejectCases),
                         [](const ::testing::TestParamInfo<RejectCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(ProvisionTest, ChangedBodyCharacterIsCaught) {
  ProvisionParts parts;
  parts.body = "project_key KEY\napi_version v1\n";
  const std::string good = provision_file(parts);
  const size_t body_start = good.find("-----BEGIN CONFIG-----\n") + 23;
  for (size_t offset = 0; offset < 40; offset += 3) {
    std::string bad = good;
    char& c = bad[body_start + offset];
    c = c == 'A' ? 'B' : 'A';
    std::string p = write_file("changed.conf", bad);
    LogCapture cap;
    int r = provision_read_file(p.c_str(), config);
    EXPECT_TRUE(r == -3 || r == -5) << "offset " << offset << " gave " << r;
    EXPECT_EQ(config.project_key, nullptr);
  }
}

TEST_F(ProvisionTest, MissingFileIsMinusOneWithItsMessage) {
  std::string missing = path("none.conf");
  LogCapture cap;
  EXPECT_EQ(provision_read_file(missing.c_str(), config), -1);
  EXPECT_EQ(cap.out, "cannot open " + missing + " provisioning file.\n");
}

TEST_F(ProvisionTest, BodyKeyTableResults) {
  struct Case {
    const char* line;
    int want;
  };
  const Case cases[] = {
      {"", 1},          {"   ", 1},           {"project_key x", 1}, {"max_depth", 1},
      {"uid 0", 1},     {"enabled 0", 0},     {"Dovri_id x", 0},    {"password x", 0},
      {"UID 01", 0},    {"api_version v", 1}, {"fe_server_list", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(provision_parse_line(config, c.line), c.want) << c.line;
}

// ---- buffer_read_line ----

std::vector<std::string> walk(const char* text, int size) {
  std::vector<std::string> lines;
  std::vector<char> out(static_cast<size_t>(size));
  const char* p = text;
  int guard = 0;
  do {
    p = buffer_read_line(p, out.data(), size);
    lines.emplace_back(out.data());
  } while (p != nullptr && ++guard < 10000);
  EXPECT_LT(guard, 10000) << "the walk stalled";
  return lines;
}

TEST(BufferReadLineTest, StepsThroughLinesSkippingCommentsAndLineEnds) {
  struct Case {
    const char* text;
    int size;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a\nb\r\nc", 1024, {"a", "b", "c"}},
      {"a\r\n\r\n\nb\n\n", 1024, {"a", "b"}},
      {"#x\n#y\r\nkey v\n#end\nSIG", 1024, {"key v", "SIG"}},
      {"#only comments\n", 1024, {""}},
      {"", 1024, {""}},
      {"abcdefgh\nij", 4, {"abc", "def", "gh", "ij"}},
      {"key #not a comment\n", 1024, {"key #not a comment"}},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(c.text, c.size), c.want) << c.text;
}

TEST(BufferReadLineTest, NullPositionAndTinyBuffersEndTheWalk) {
  char out[4] = "xyz";
  EXPECT_EQ(buffer_read_line(nullptr, out, sizeof out), nullptr);
  EXPECT_STREQ(out, "");
  char one[1] = {'x'};
  EXPECT_EQ(buffer_read_line("abc\ndef", one, 1), nullptr);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(buffer_read_line("abc", nullptr, 8), nullptr);
}

TEST(BufferReadLineTest, ReturnsThePositionOfTheNextLine) {
  const char* text = "first\r\nsecond";
  char out[16];
  const char* next = buffer_read_line(text, out, sizeof out);
  EXPECT_STREQ(out, "first");
  EXPECT_EQ(next, text + 7);
  EXPECT_EQ(buffer_read_line(next, out, sizeof out), nullptr);
  EXPECT_STREQ(out, "second");
}

}  // namespace
