// The lab's notification routes on a server of our own on 127.0.0.1, with
// raw HTTP requests built here (so "+", "/" and "=" of base64 values reach
// the lab exactly as a device sends them): codes for known and unknown
// devices, good sends in both forms with their log lines, and every refusal.
#include "http/lab_notify.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "crypto/hmac.h"
#include "crypto/rc4.h"

namespace {

constexpr char kUid[] = "00:11:22:33:44:55:66:77";
// As the registry file shows the secret below: upper-case hex.
constexpr char kSecretText[] = "00112233445566778899AABBCCDDEEFF00112233";
constexpr char kDeviceType[] = "00:00:00:00:00:00:00:00:00";
constexpr char kTimestamp[] = "20261214093000";

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                       (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63]} + "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) |
                       (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8);
    out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63],
                       kAlphabet[(v >> 6) & 63]} + "=";
  }
  return out;
}

std::string url_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char pct[4];
      std::snprintf(pct, sizeof pct, "%%%02x", c);
      out += pct;
    }
  }
  return out;
}

std::string hash_text(const std::string& secret, const std::string& data) {
  HmacSha1Context ctx;
  hmac_sha1_start(ctx, reinterpret_cast<const uint8_t*>(secret.data()), secret.size());
  hmac_sha1_data(ctx, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  uint8_t tag[20];
  hmac_sha1_end(tag, ctx);
  return base64(std::string(reinterpret_cast<char*>(tag), sizeof tag));
}

// One request "GET target HTTP/1.0": the whole answer (status line, headers, body).
std::string raw_get(uint16_t port, const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return "<no connection>";
  }
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[1024];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  return answer;
}

std::string body_of(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "<no body>" : answer.substr(end + 4);
}

class LabNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_fake_start(1800000000ull * 1000000ull);
    LabDevice device;
    ASSERT_TRUE(lab_uid_parse(kUid, device.uid));
    device.has_secret = true;
    ASSERT_TRUE(lab_hex_parse(kSecretText, device.secret));
    LabDevice no_secret;
    lab_uid_parse("00:00:00:00:00:00:00:0b", no_secret.uid);
    LabServiceGuard(server)->registry.devices = {device, no_secret};
    lab_notify_routes(http, server);
    const int bound = http.bind_to_any_port("127.0.0.1");
    ASSERT_GT(bound, 0);
    port = static_cast<uint16_t>(bound);
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    http.stop();
    thread.join();
    clock_fake_stop();
  }

  // A code for the device; empty when none was handed out.
  std::string code_for(const std::string& uid = kUid) {
    const std::string body = body_of(raw_get(port, "/v2/request_code.php?uid=" + uid));
    const std::string head = "<response><status>ok</status><code>";
    if (body.rfind(head, 0) != 0) return "";
    return body.substr(head.size(), 16);
  }

  std::string plain_target(const std::string& code, const std::string& message,
                           const std::string& status, const std::string& secret = kSecretText) {
    const std::string hash = hash_text(
        secret, code + kUid + kDeviceType + "status" + kTimestamp + message + status);
    return std::string("/v2/send_notification_auth.php?transaction_code=") + code +
           "&uid=" + kUid + "&device_type=" + kDeviceType + "&event_type=status&timestamp=" +
           kTimestamp + "&message=" + message + "&status=" + status + "&transaction_hash=" + hash;
  }

  std::string rc4_target(const std::string& code, const std::string& message,
                         const std::string& status, bool spoil = false) {
    const std::string hash = hash_text(
        kSecretText, code + kUid + kDeviceType + "status" + kTimestamp + message + status);
    std::string text = std::string("uid~") + kUid + "&device_type~" + kDeviceType +
                       "&event_type~status&timestamp~" + kTimestamp + "&message~" + message +
                       "&status~" + status + "&transaction_hash~" + hash;
    uint8_t key[16];
    hmac_md5(reinterpret_cast<const uint8_t*>(kSecretText), std::strlen(kSecretText),
             reinterpret_cast<const uint8_t*>(code.data()), code.size(), key);
    Rc4State state;
    rc4_init(state, key, sizeof key);
    rc4_crypt(state, reinterpret_cast<const uint8_t*>(text.data()),
              reinterpret_cast<uint8_t*>(text.data()), text.size());
    if (spoil) text[text.size() - 3] ^= 0x01;
    return std::string("/v2/send_notification_auth.php?transaction_code=") + code +
           "&uid=" + kUid + "&rc4=" + url_encode(base64(text));
  }

  LabServer server;
  httplib::Server http;
  std::thread thread;
  uint16_t port = 0;
};

TEST_F(LabNotifyTest, CodesOnlyForRegisteredDevicesWithASecret) {
  LogCapture cap;
  const std::string first = code_for();
  const std::string second = code_for();
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(first, second);
  const std::string answer = raw_get(port, "/v2/request_code.php?uid=00:00:00:00:00:00:00:0a");
  EXPECT_EQ(answer.substr(8, 4), " 200");
  EXPECT_NE(answer.find("Content-Length: 52\r\n"), std::string::npos);
  EXPECT_EQ(body_of(answer), "<response><status>unknown device</status></response>");
  EXPECT_EQ(code_for("00:00:00:00:00:00:00:0b"), "");
  EXPECT_EQ(code_for("nonsense"), "");
  EXPECT_EQ(cap.out,
            std::string("lab note code ") + kUid + "\nlab note code " + kUid +
                "\nlab note code refused 00:00:00:00:00:00:00:0a: unknown device\n"
                "lab note code refused 00:00:00:00:00:00:00:0b: unknown device\n"
                "lab note code refused nonsense: unknown device\n");
}

TEST_F(LabNotifyTest, GoodSendsInBothForms) {
  struct Case {
    const char* name;
    bool rc4;
    std::string message;
    std::string status;
    const char* shown;
  };
  const Case cases[] = {
      {"plain", false, "SGk=", "T0s=", "message Hi status OK"},
      // Raw "+" and "/" and "=" stay what they are.
      {"plain, base64 signs", false, "Pj4+Pw==", "Pz8/", "message >>>? status ???"},
      {"plain, no status", false, "SGk=", "", "message Hi status "},
      {"rc4", true, "SGk=", "T0s=", "message Hi status OK"},
      {"rc4, base64 signs", true, "Pj4+Pw==", "Pz8/", "message >>>? status ???"},
      {"unprintable", false, base64("a\tb\x01"), "T0s=", "message a.b. status OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = code_for();
    ASSERT_FALSE(code.empty());
    LogCapture cap;
    const std::string target = c.rc4 ? rc4_target(code, c.message, c.status)
                                     : plain_target(code, c.message, c.status);
    EXPECT_EQ(body_of(raw_get(port, target)), "<response><status>ok</status></response>");
    EXPECT_EQ(cap.out, std::string("lab note ") + kUid + " event status " + c.shown + "\n");
  }
}

TEST_F(LabNotifyTest, Refusals) {
  const std::string uid = kUid;
  struct Case {
    const char* name;
    std::function<std::string(const std::string& code)> target;
    const char* status;
    std::string log;
  };
  const std::string other_secret = "00112233445566778899aabbccddeeff00112233";
  const Case cases[] = {
      {"wrong secret", [&](const std::string& code) {
         return plain_target(code, "SGk=", "T0s=", other_secret); }, "bad hash",
       "lab note refused " + uid + ": bad hash\n"},
      {"changed message", [&](const std::string& code) {
         std::string t = plain_target(code, "SGk=", "T0s=");
         return t.replace(t.find("message=SGk="), 12, "message=SGl="); }, "bad hash",
       "lab note refused " + uid + ": bad hash\n"},
      {"plus turned into a blank", [&](const std::string& code) {
         std::string t = plain_target(code, "Pj4+Pw==", "T0s=");
         return t.replace(t.find("Pj4+Pw=="), 8, "Pj4%20Pw=="); }, "bad hash",
       "lab note refused " + uid + ": bad hash\n"},
      {"rc4 spoiled", [&](const std::string& code) { return rc4_target(code, "SGk=", "T0s=", true); },
       "bad hash", "lab note refused " + uid + ": bad hash\n"},
      {"wrong code", [&](const std::string& code) {
         return plain_target(code == "0000000000000000" ? "1111111111111111" : "0000000000000000",
                             "SGk=", "T0s="); }, "unknown code",
       "lab note refused " + uid + ": unknown code\n"},
      {"no code", [&](const std::string&) { return plain_target("", "SGk=", "T0s="); },
       "unknown code", "lab note refused " + uid + ": unknown code\n"},
      {"unknown device", [&](const std::string& code) {
         std::string t = plain_target(code, "SGk=", "T0s=");
         return t.replace(t.find(uid), uid.size(), "00:00:00:00:00:00:00:0a"); }, "unknown device",
       "lab note refused 00:00:00:00:00:00:00:0a: unknown device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = code_for();
    ASSERT_FALSE(code.empty());
    LogCapture cap;
    EXPECT_EQ(body_of(raw_get(port, c.target(code))),
              std::string("<response><status>") + c.status + "</status></response>");
    EXPECT_EQ(cap.out, c.log);
  }
}

TEST_F(LabNotifyTest, ACodeServesOnceAndExpires) {
  // Used once, refused the second time, even after a refused first use.
  std::string code = code_for();
  const std::string target = plain_target(code, "SGk=", "T0s=");
  EXPECT_EQ(body_of(raw_get(port, target)), "<response><status>ok</status></response>");
  EXPECT_EQ(body_of(raw_get(port, target)), "<response><status>unknown code</status></response>");
  code = code_for();
  raw_get(port, plain_target(code, "SGk=", "T0s=", "00"));
  EXPECT_EQ(body_of(raw_get(port, plain_target(code, "SGk=", "T0s="))),
            "<response><status>unknown code</status></response>");
  // A newer code replaces the older one.
  const std::string old_code = code_for();
  code_for();
  EXPECT_EQ(body_of(raw_get(port, plain_target(old_code, "SGk=", "T0s="))),
            "<response><status>unknown code</status></response>");
  // Kept for kLabNoteCodeSeconds, not longer.
  code = code_for();
  clock_fake_advance(uint64_t{kLabNoteCodeSeconds} * 1000000ull);
  EXPECT_EQ(body_of(raw_get(port, plain_target(code, "SGk=", "T0s="))),
            "<response><status>ok</status></response>");
  code = code_for();
  clock_fake_advance((uint64_t{kLabNoteCodeSeconds} + 1) * 1000000ull);
  EXPECT_EQ(body_of(raw_get(port, plain_target(code, "SGk=", "T0s="))),
            "<response><status>unknown code</status></response>");
}

TEST(LabNoteQuery, ParamsAreRawAndUrlDecodingIsLenient) {
  std::string v;
  EXPECT_TRUE(lab_note_param("/p?a=1&message=Pj4+Pw==&b", "message", v));
  EXPECT_EQ(v, "Pj4+Pw==");
  EXPECT_TRUE(lab_note_param("/p?a=1&b", "b", v));
  EXPECT_EQ(v, "");
  EXPECT_FALSE(lab_note_param("/p?ab=1", "a", v));
  EXPECT_FALSE(lab_note_param("/p", "a", v));
  EXPECT_TRUE(lab_note_param("/p?a=x=y#frag", "a", v));
  EXPECT_EQ(v, "x=y");
  EXPECT_EQ(lab_note_url_decode("a+b%2f%3D%2"), "a b/=%2");
  EXPECT_EQ(lab_note_url_decode("%zz%"), "%zz%");
}

}  // namespace
