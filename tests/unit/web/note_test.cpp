// -note and -notecl against a scripted notification service on 127.0.0.1:
// the two requests on the wire, the values and the transaction hash checked
// with an HMAC, an RC4 and a URL decoder written here, the bounded repeats
// of the request-code step on the fake clock, every answer of the send step,
// and the refusals that send nothing.
#include "note/note.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/daemon_state.h"
#include "base/log.h"
#include "config/provision_maker.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "pool/pool.h"
#include "web/encoding.h"
#include "web/scripted_server.h"

namespace {

constexpr char kUid[] = "00:11:22:33:44:55:66:77";
constexpr char kSecret[] = "00112233445566778899AABBCCDDEEFF00112233";
constexpr char kCode[] = "c0ffee12deadbeef";
constexpr uint64_t kEpochMicros = 1700000000ull * 1000000ull;
constexpr char kSendPath[] = "/v2/send_notification_auth.php?";

std::string http(int status, const std::string& body) {
  return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string code_reply(const std::string& code = kCode) {
  return http(200, "<response><status>ok</status><code>" + code + "</code></response>");
}
const std::string kSentOk = http(200, "<response><status>ok</status></response>");

// The path of a request line "GET <path> HTTP/1.0".
std::string path_of(const std::string& request) {
  const size_t start = request.find(' ');
  const size_t end = request.find(" HTTP/1.0\r\n");
  if (start == std::string::npos || end == std::string::npos) return "<no request line>";
  return request.substr(start + 1, end - start - 1);
}

// HMAC (RFC 2104) over the digest primitives, apart from src/crypto/hmac.
template <typename Ctx, size_t kOut>
std::string hmac(const std::string& key, const std::string& data, void (*init)(Ctx&),
                 void (*update)(Ctx&, const uint8_t*, size_t), std::string (*final)(Ctx&)) {
  std::string k = key;
  if (k.size() > 64) {
    Ctx c;
    init(c);
    update(c, reinterpret_cast<const uint8_t*>(k.data()), k.size());
    k = final(c);
  }
  k.resize(64, '\0');
  std::string ipad(64, '\0'), opad(64, '\0');
  for (size_t i = 0; i < 64; ++i) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  Ctx inner;
  init(inner);
  update(inner, reinterpret_cast<const uint8_t*>(ipad.data()), 64);
  update(inner, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  const std::string inner_tag = final(inner);
  Ctx outer;
  init(outer);
  update(outer, reinterpret_cast<const uint8_t*>(opad.data()), 64);
  update(outer, reinterpret_cast<const uint8_t*>(inner_tag.data()), inner_tag.size());
  std::string tag = final(outer);
  EXPECT_EQ(tag.size(), kOut);
  return tag;
}
std::string sha1_final_text(Sha1Context& c) {
  uint8_t out[20];
  sha1_final(out, c);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}
std::string md5_final_text(Md5Context& c) {
  uint8_t out[16];
  md5_final(c, out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}
std::string hmac_sha1_ref(const std::string& key, const std::string& data) {
  return hmac<Sha1Context, 20>(key, data, sha1_init, sha1_update, sha1_final_text);
}
std::string hmac_md5_ref(const std::string& key, const std::string& data) {
  return hmac<Md5Context, 16>(key, data, md5_init, md5_update, md5_final_text);
}

// Standard RC4, written out here.
std::string rc4_ref(const std::string& key, const std::string& data) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + s[i] + static_cast<uint8_t>(key[static_cast<size_t>(i) % key.size()]));
    std::swap(s[i], s[j]);
  }
  std::string out = data;
  uint8_t i = 0;
  j = 0;
  for (char& c : out) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    c = static_cast<char>(c ^ s[static_cast<uint8_t>(s[i] + s[j])]);
  }
  return out;
}

std::string url_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string b64(const std::string& bytes) { return config_test::base64(bytes); }
std::string b64_decoded(const std::string& text) { return config_test::decoded(text); }

std::string fake_timestamp() {
  time_t t = static_cast<time_t>(kEpochMicros / 1000000);
  tm local{};
  localtime_r(&t, &local);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
  return text;
}

std::string hash_of(const std::string& code, const std::string& message, const std::string& status) {
  return b64(hmac_sha1_ref(kSecret, code + kUid + "00:00:00:00:00:00:00:00:00" + "status" +
                                        fake_timestamp() + message + status));
}

std::string plain_send_path(const std::string& message, const std::string& status) {
  return std::string(kSendPath) + "transaction_code=" + kCode + "&uid=" + kUid +
         "&device_type=00:00:00:00:00:00:00:00:00&event_type=status&timestamp=" +
         fake_timestamp() + "&message=" + message + "&status=" + status +
         "&transaction_hash=" + hash_of(kCode, message, status);
}

class NoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_fake_start(kEpochMicros);
    pool_reset();
    // A default host on loopback where nothing listens: a request that
    // ignores note_server fails instead of leaving the machine.
    setenv("TAVRIN_NOTE_HOST", "127.0.0.2", 1);
    daemon_state_clear();
    daemon_state_defaults();
    service_config_defaults(config);
    char pattern[] = "/tmp/tavrin_note_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    note_port_override(0);
    unsetenv("TAVRIN_NOTE_HOST");
    pool_reset();
    clock_fake_stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Plain configuration; the notification host comes from the environment.
  std::string plain_conf(const std::string& text) {
    setenv("TAVRIN_NOTE_HOST", "127.0.0.1", 1);
    return write_file("device.conf", text);
  }
  std::string default_conf() {
    return plain_conf(std::string("UID ") + kUid + "\npassword " + kSecret + "\n");
  }
  // Provisioning file whose body sets the notification keys.
  std::string provisioned_conf(const std::string& body) {
    config_test::ProvisionParts parts;
    parts.body = "note_server 127.0.0.1\n" + body;
    parts.trailing = std::string("UID ") + kUid + "\npassword " + kSecret + "\n";
    return write_file("provisioned.conf", config_test::provision_file(parts));
  }
  std::string write_file(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // Runs "prog -note <values...>"; the output without the pool's own lines.
  int run(const std::string& conf, std::vector<std::string> values, uint16_t port) {
    note_port_override(port);
    std::vector<std::string> args = {"tavrinOstrad", "-note"};
    args.insert(args.end(), values.begin(), values.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    LogCapture cap;
    const int status = note_command(conf.c_str(), config, static_cast<int>(argv.size()),
                                    argv.data(), 1);
    out = cap.out;
    const std::string head = "alloc pool\n";
    const std::string tail = "Static Pool Free \n";
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_GE(out.size(), head.size() + tail.size());
    if (out.size() >= head.size() + tail.size()) {
      EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
      out = out.substr(head.size(), out.size() - head.size() - tail.size());
    }
    // The configuration reader's own lines come first.
    for (const char* prefix : {"config file ", "File is ", "cannot open "}) {
      if (out.rfind(prefix, 0) == 0) out = out.substr(out.find('\n') + 1);
    }
    EXPECT_EQ(pool_region_get(), nullptr);
    return status;
  }

  ServiceConfig config;
  std::string dir;
  std::string out;
};

TEST_F(NoteTest, PlainFormSendsBase64ValuesAndTheHash) {
  struct Case {
    std::vector<std::string> values;
    std::string message;
    std::string status;
  };
  const Case cases[] = {
      {{"0", "Hi", "OK"}, "SGk=", "T0s="},
      {{"0", "Hi"}, "SGk=", ""},
      {{"0", "", "a b&c"}, "", "YSBiJmM="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values[1] + "/" + c.status);
    ScriptedServer server({code_reply(), kSentOk});
    EXPECT_EQ(run(default_conf(), c.values, server.port()), 0);
    EXPECT_EQ(out, "OK\n");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].substr(0, requests[0].find("User-Agent")),
              std::string("GET /v2/request_code.php?uid=") + kUid +
                  " HTTP/1.0\r\nHost: 127.0.0.1\r\n");
    EXPECT_EQ(path_of(requests[1]), plain_send_path(c.message, c.status));
    // The hash is base64 of 20 bytes.
    EXPECT_EQ(hash_of(kCode, c.message, c.status).size(), 28u);
  }
}

TEST_F(NoteTest, Rc4FormHasTheFixedPathAndIgnoresTheSendTemplate) {
  const std::string conf = provisioned_conf("note_send_template /custom?m=<message>\n");
  ScriptedServer server({code_reply(), kSentOk});
  EXPECT_EQ(run(conf, {"1", "Hi", "OK"}, server.port()), 0);
  EXPECT_EQ(out, "key is = (not shown)\nOK\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string path = path_of(requests[1]);
  const std::string head = std::string(kSendPath) + "transaction_code=" + kCode + "&uid=" + kUid +
                           "&rc4=";
  ASSERT_EQ(path.substr(0, head.size()), head);
  const std::string sealed = b64_decoded(url_decode(path.substr(head.size())));
  const std::string key = hmac_md5_ref(kSecret, kCode);
  EXPECT_EQ(rc4_ref(key, sealed),
            std::string("uid~") + kUid + "&device_type~00:00:00:00:00:00:00:00:00" +
                "&event_type~status&timestamp~" + fake_timestamp() +
                "&message~SGk=&status~T0s=&transaction_hash~" + hash_of(kCode, "SGk=", "T0s="));
}

TEST_F(NoteTest, TemplatesFromTheProvisioningFile) {
  struct Case {
    std::string body;
    std::string code_path;
    std::string send_path;
  };
  const std::string uid = kUid;
  const Case cases[] = {
      // A template without placeholders goes out unchanged.
      {"note_send_template /notify/fixed.php\n", "/v2/request_code.php?uid=" + uid,
       "/notify/fixed.php"},
      // Every occurrence is replaced, the values unencoded.
      {"note_req_template /code?a=<uid>&b=<uid>\nnote_send_template /s?<uid>/<message>/<uid>\n",
       "/code?a=" + uid + "&b=" + uid, "/s?" + uid + "/SGk=/" + uid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string conf = provisioned_conf(c.body);
    ScriptedServer server({code_reply(), kSentOk});
    EXPECT_EQ(run(conf, {"0", "Hi", "OK"}, server.port()), 0);
    EXPECT_EQ(out, "OK\n");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(path_of(requests[0]), c.code_path);
    EXPECT_EQ(path_of(requests[1]), c.send_path);
  }
}

TEST_F(NoteTest, RequestCodeRepeatsTwoSecondsApartWithinItsBound) {
  const std::string no_code = http(200, "<response><status>ok</status></response>");
  struct Case {
    const char* name;
    std::vector<std::string> scripts;
    int code_requests;  // request-code requests made
    const char* output;
  };
  const Case cases[] = {
      {"no code, then a code", {no_code, no_code, code_reply(), kSentOk}, 3, "OK\n"},
      {"other status, then a code", {http(503, "busy"), code_reply(), kSentOk}, 2, "OK\n"},
      {"code too long", {code_reply(std::string(127, 'a')), code_reply(), kSentOk}, 2, "OK\n"},
      {"code of 126", {code_reply(std::string(126, 'a')), kSentOk}, 1, "OK\n"},
      {"code with a blank", {code_reply("a b"), code_reply(), kSentOk}, 2, "OK\n"},
      {"never a code", {no_code, no_code, no_code, no_code, no_code, kSentOk}, 5, "FAIL \n"},
      {"status not ok", {http(200, "<status>later</status><code>x</code>"), kSentOk}, 1,
       "FAIL \n"},
      {"no body", {"HTTP/1.0 200 OK\r\n\r\n", kSentOk}, 1, "FAIL \n"},
      {"no reply", {"", kSentOk}, 1, "FAIL \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.scripts);
    const uint64_t slept = clock_fake_slept_micros();
    const int status = run(default_conf(), {"0", "Hi", "OK"}, server.port());
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(status, std::string(c.output) == "OK\n" ? 0 : 1);
    const auto requests = server.requests();
    int code_requests = 0;
    for (const std::string& r : requests) {
      if (path_of(r).rfind("/v2/request_code.php?", 0) == 0) ++code_requests;
    }
    EXPECT_EQ(code_requests, c.code_requests);
    EXPECT_EQ(requests.size(), static_cast<size_t>(c.code_requests) + (status == 0 ? 1 : 0));
    // Two seconds (fake) between attempts, none before the first.
    const uint64_t waited = clock_fake_slept_micros() - slept;
    EXPECT_GE(waited, (c.code_requests - 1) * 2000000ull);
    EXPECT_LT(waited, (c.code_requests - 1) * 2000000ull + 1000000ull);
  }
}

TEST_F(NoteTest, EveryAnswerOfTheSendStep) {
  struct Case {
    std::string reply;
    const char* output;
    int status;
  };
  const Case cases[] = {
      {kSentOk, "OK\n", 0},
      {http(200, "<response><result>fine</result></response>"), "OK\n", 0},
      {"HTTP/1.0 200 OK\r\n\r\n", "FAIL : Empty reply from server\n", 1},
      {http(200, "<response><status>bad hash</status></response>"), "FAIL : bad hash\n", 1},
      {http(404, "<status>ok</status>"), "FAIL : Return Code From Server 404\n\n", 1},
      {"", "FAIL : No reply from server\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    ScriptedServer server({code_reply(), c.reply});
    EXPECT_EQ(run(default_conf(), {"0", "Hi", "OK"}, server.port()), c.status);
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

TEST_F(NoteTest, RefusalsSendNothing) {
  const std::string uid_line = std::string("UID ") + kUid + "\n";
  const std::string password_line = std::string("password ") + kSecret + "\n";
  struct Case {
    const char* name;
    std::string conf_text;  // empty: no file at all
    std::vector<std::string> values;
    const char* output;
    int status;
  };
  const Case cases[] = {
      {"no password", uid_line, {"0", "Hi", "OK"}, "FAIL \n", 1},
      {"one value", uid_line + password_line, {"0"}, "", kNoteUsage},
      {"four values", uid_line + password_line, {"0", "a", "b", "c"}, "", kNoteUsage},
      {"message too long", uid_line + password_line, {"0", std::string(190, 'm')},
       "FAIL : Message too long\n", 1},
      {"status too long", uid_line + password_line, {"0", "Hi", std::string(190, 's')},
       "FAIL : Status too long\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({code_reply(), kSentOk});
    EXPECT_EQ(run(plain_conf(c.conf_text), c.values, server.port()), c.status);
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(server.accepted(), 0);
  }
  // The configuration is read before the values are counted.
  const std::string missing = dir + "/missing.conf";
  EXPECT_EQ(run(missing, {"0"}, 1), 1);
  EXPECT_EQ(out, "FAIL : Failed to read provisioning file " + missing + "\n");
}

TEST_F(NoteTest, LongestValuesAndPaths) {
  // 189 bytes give 252 base64 characters, which still fit.
  {
    ScriptedServer server({code_reply(), kSentOk});
    EXPECT_EQ(run(default_conf(), {"0", std::string(189, 'm'), std::string(189, 's')},
                  server.port()),
              0);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(path_of(requests[1]),
              plain_send_path(b64(std::string(189, 'm')), b64(std::string(189, 's'))));
  }
  // A send path past 1,023 characters is not sent.
  {
    const std::string conf =
        provisioned_conf("note_send_template /s?<message><message><message><message><message>\n");
    ScriptedServer server({code_reply(), kSentOk});
    EXPECT_EQ(run(conf, {"0", std::string(189, 'm')}, server.port()), 1);
    EXPECT_EQ(out, "FAIL : Request too long\n");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(NoteTest, NoteclCollectsAndSendsNothing) {
  ScriptedServer server({code_reply(), kSentOk});
  note_port_override(server.port());
  setenv("TAVRIN_NOTE_HOST", "127.0.0.1", 1);
  const std::vector<std::vector<std::string>> lists = {
      {kUid, kSecret, "0", "Hi", "OK"}, {kUid, kSecret, "0", "Hi"}, {kUid}, {}};
  for (const auto& values : lists) {
    std::vector<std::string> args = {"tavrinOstrad", "-notecl"};
    args.insert(args.end(), values.begin(), values.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    LogCapture cap;
    EXPECT_EQ(notecl_command(static_cast<int>(argv.size()), argv.data(), 1), 1);
    EXPECT_EQ(cap.out, "");
  }
  EXPECT_EQ(server.accepted(), 0);
}

}  // namespace
