// The lab's web side on 127.0.0.1, asked with cpp-httplib's client and with
// the daemon's own UID requests: tokens, the signature (checked against an
// HMAC-SHA1 built here from SHA-1 and checked on RFC 2202), single use,
// refusals, the plain UID service and its limit on new records, the
// registry database after each UID, the project records of the registry,
// the request rate of each source address, bodies refused unread, and slow
// clients cut off by the deadline.
#include "http/lab_web.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "crypto/sha1.h"
#include "store/lab_store_sqlite.h"
#include "lab/lab_test_store.h"
#include "web/uid_api.h"

namespace {

// HMAC-SHA1 as RFC 2104 builds it, over SHA-1 alone (keys up to 64 bytes).
std::string hmac_sha1_hex(const std::string& key, const std::string& data) {
  uint8_t pad_in[64] = {};
  uint8_t pad_out[64] = {};
  for (size_t i = 0; i < 64; ++i) {
    const uint8_t k = i < key.size() ? static_cast<uint8_t>(key[i]) : 0;
    pad_in[i] = k ^ 0x36;
    pad_out[i] = k ^ 0x5C;
  }
  Sha1Context ctx;
  uint8_t inner[20];
  sha1_init(ctx);
  sha1_update(ctx, pad_in, 64);
  sha1_update(ctx, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  sha1_final(inner, ctx);
  uint8_t tag[20];
  sha1_init(ctx);
  sha1_update(ctx, pad_out, 64);
  sha1_update(ctx, inner, 20);
  sha1_final(tag, ctx);
  return lab_hex(tag);
}

TEST(LabWebHmac, MatchesRfc2202) {
  EXPECT_EQ(hmac_sha1_hex("Jefe", "what do ya want for nothing?"),
            "EFFCDF6AE5EB2FA2D27416D5F184DF9C259A7C79");
}

std::string file_text(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

class LabWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("lab_web_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    registry_path = (dir / "registry.db").string();
    std::string opened;
    store = lab_store_open(registry_path, opened);
    ASSERT_TRUE(store) << opened;
    LabServiceGuard(server)->config.store = store.get();
    add_project("P", "Jefe", 2);
    add_project("empty", "s3cr3t", 0);
    restart({});
  }
  // Serves the web side anew within limits.
  void restart(const LabHttpLimits& limits) {
    web.reset();
    std::string error;
    uint16_t bound = 0;
    web = lab_web_start(server, 0x7F000001u, bound, error, limits);
    ASSERT_TRUE(web) << error;
    port = bound;
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_connection_timeout(3);
    client->set_read_timeout(3);
  }
  // The database as a second reader sees it, in the text form.
  std::string stored_text() {
    std::string error;
    auto reader = lab_store_open(registry_path, error);
    LabRegistry loaded;
    if (!reader || !reader->load(loaded, error)) return "error: " + error;
    return lab_registry_text(loaded);
  }
  // Every byte the database keeps on disk, its log included.
  std::string disk_bytes() { return file_text(registry_path) + file_text(registry_path + "-wal"); }
  void TearDown() override {
    web.reset();
    uid_api_set_port(0);
    std::filesystem::remove_all(dir);
  }
  void add_project(const char* id, const char* secret, uint32_t uids) {
    LabProject project;
    project.id = id;
    project.secret = secret;
    project.uids_left = uids;
    LabServiceGuard(server)->registry.projects.push_back(project);
  }
  std::string token_for(const std::string& path_prefix, const std::string& project) {
    auto reply = client->Get(path_prefix + "/api/device/address/get/request/token/" + project + "/get");
    if (!reply || reply->status != 200) return "";
    std::smatch m;
    static const std::regex kToken(R"re(^\{"token":"([0-9A-F]{32})"\}$)re");
    return std::regex_match(reply->body, m, kToken) ? m[1].str() : "";
  }
  httplib::Result auth(const std::string& token, const std::string& signature,
                       const std::string& prefix = "") {
    return client->Get(prefix + "/api/device/address/getbyauth/" + token + "/" + signature);
  }
  size_t devices() {
    LabServiceGuard guard(server);
    return guard->registry.devices.size();
  }

  std::filesystem::path dir;
  std::string registry_path;
  std::unique_ptr<LabSqliteStore> store;
  LabServer server;
  std::unique_ptr<LabWeb, void (*)(LabWeb*)> web{nullptr, lab_web_stop};
  uint16_t port = 0;
  std::unique_ptr<httplib::Client> client;
};

// A TCP connection to 127.0.0.1:port from source (an address of
// 127.0.0.0/8); -1 when it cannot be had.
int connect_from(const char* source, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends request as it is from source and returns the whole answer (up to
// the server's end of the connection, at most 5 s for each piece).
std::string raw_exchange(const char* source, uint16_t port, const std::string& request) {
  const int fd = connect_from(source, port);
  if (fd < 0) return "<no connection>";
  (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

TEST_F(LabWebTest, TokenThenSignedRequestHandsOutARegisteredUid) {
  for (const std::string prefix : {"", "/beta"}) {
    SCOPED_TRACE(prefix);
    LogCapture cap;
    const std::string token = token_for(prefix, "P");
    ASSERT_EQ(token.size(), 32u);
    auto reply = auth(token, hmac_sha1_hex("Jefe", token), prefix);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    std::smatch m;
    const std::string body = reply->body;
    ASSERT_TRUE(std::regex_match(body, m, std::regex(
        R"re(^\{"deviceaddress":"(80:00:00(:[0-9a-f]{2}){5})"\}$)re"))) << body;
    const std::string uid_text = m[1].str();
    EXPECT_EQ(cap.out, "lab web token for project P\nlab web uid " + uid_text + " for project P\n");
    LabUid uid;
    ASSERT_TRUE(lab_uid_parse(uid_text.c_str(), uid));
    LabServiceGuard guard(server);
    const LabDevice* device = lab_registry_device(guard->registry, uid);
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->has_secret);
    EXPECT_FALSE(device->provisional);
    EXPECT_NE(stored_text().find("device " + uid_text + " - -\n"), std::string::npos);
  }
  // Both UIDs came out of the project's count, and the database says so.
  LabRegistry saved;
  std::string error;
  ASSERT_TRUE(lab_registry_parse(stored_text(), saved, error)) << error;
  ASSERT_NE(lab_registry_project(saved, "P"), nullptr);
  EXPECT_EQ(lab_registry_project(saved, "P")->uids_left, 0u);
  EXPECT_EQ(lab_registry_project(saved, "P")->secret, "Jefe");
  EXPECT_EQ(saved.devices.size(), 2u);
  EXPECT_EQ(disk_bytes().find("Jefe"), std::string::npos);

  // With the count used up, a good request is told so.
  LogCapture cap;
  const std::string token = token_for("", "P");
  auto reply = auth(token, hmac_sha1_hex("Jefe", token));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, "{\"reason\":\"no UIDs left\"}");
  EXPECT_EQ(cap.out, "lab web token for project P\nlab web refused project P: no UIDs left\n");
  EXPECT_EQ(devices(), 2u);
}

// A UID is stored before it is handed out: a registry that cannot keep it
// gets no UID out of the project's count and the requester none at all.
TEST_F(LabWebTest, AUidTheStoreCannotKeepIsNotHandedOut) {
  class RefusingStore final : public LabTestStore {
   public:
    bool put_uid_grant(const LabDevice&, const LabProject&) override { return false; }
  } refusing;
  LabServiceGuard(server)->config.store = &refusing;
  LogCapture cap;
  const std::string token = token_for("", "P");
  auto reply = auth(token, hmac_sha1_hex("Jefe", token));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "{\"error\":\"not stored\"}");
  EXPECT_EQ(cap.out,
            "lab web token for project P\nlab web refused project P: the UID could not be stored\n");
  EXPECT_EQ(devices(), 0u);
  LabServiceGuard guard(server);
  EXPECT_EQ(lab_registry_project(guard->registry, "P")->uids_left, 2u);
  guard->config.store = store.get();
}

TEST_F(LabWebTest, RefusalsAndSingleUse) {
  LogCapture cap;
  auto unknown = client->Get("/api/device/address/get/request/token/nope/get");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "{\"reason\":\"unknown project\"}");

  const std::string token = token_for("", "P");
  const std::string good = hmac_sha1_hex("Jefe", token);
  std::string lower = good;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  struct Case {
    const char* name;
    std::string token;
    std::string signature;
    const char* body;
    const char* line;
  } cases[] = {
      // A wrong signature uses the token up: the good one then finds none.
      {"lower-case signature", token, lower, "{\"error\":\"bad signature\"}",
       "lab web refused project P: bad signature\n"},
      {"token used", token, good, "{\"error\":\"unknown token\"}",
       "lab web refused project -: unknown token\n"},
      {"made-up token", std::string(32, 'A'), good, "{\"error\":\"unknown token\"}",
       "lab web refused project -: unknown token\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cap.out.clear();
    auto reply = auth(c.token, c.signature);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(cap.out, c.line);
  }
  // Signatures of the wrong length, and one under another project's secret.
  for (const std::string& signature : {good.substr(0, 39), good + "0", hmac_sha1_hex("s3cr3t", "x")}) {
    const std::string fresh = token_for("", "P");
    auto reply = auth(fresh, signature == hmac_sha1_hex("s3cr3t", "x") ? hmac_sha1_hex("s3cr3t", fresh)
                                                                        : signature);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
    EXPECT_EQ(reply->body.find("deviceaddress"), std::string::npos);
    EXPECT_EQ(reply->body.find("reason"), std::string::npos);
  }
  EXPECT_EQ(devices(), 0u);
  LabServiceGuard guard(server);
  EXPECT_EQ(lab_registry_project(guard->registry, "P")->uids_left, 2u);
}

// The devices' side keeps its errors as the devices know them: a device
// takes the plain service's whole body for its UID, so an error there has
// none, and a path that no route has is the library's empty 404.
TEST_F(LabWebTest, ErrorsOfTheDevicesSideHaveNoBody) {
  for (const char* path : {"/dws/MyDovriHandler.ashx?func=other", "/elsewhere"}) {
    const std::string answer =
        raw_exchange("127.0.0.1", port, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_of(answer), 404) << path;
    EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << path << answer;
  }
}

TEST_F(LabWebTest, PlainUidService) {
  LogCapture cap;
  auto reply = client->Get("/dws/MyDovriHandler.ashx?func=getuid");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  ASSERT_TRUE(std::regex_match(reply->body, std::regex(R"(^80:00:00(:[0-9a-f]{2}){5}$)")))
      << reply->body;
  EXPECT_EQ(cap.out, "lab web plain uid " + reply->body + "\n");
  EXPECT_NE(stored_text().find("device " + reply->body + " - -\n"), std::string::npos);
  auto other = client->Get("/dws/MyDovriHandler.ashx?func=other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(devices(), 1u);
  {
    LabServiceGuard guard(server);
    EXPECT_TRUE(guard->registry.devices[0].provisional);
  }
}

// Under --enroll known or none the plain service makes no records: anyone
// could ask it for a UID that the lab would then count as known.
TEST_F(LabWebTest, PlainUidServiceMakesNoRecordUnlessTheLabEnrollsAny) {
  for (LabEnrollPolicy policy : {LabEnrollPolicy::known, LabEnrollPolicy::none}) {
    {
      LabServiceGuard guard(server);
      guard->config.enroll = policy;
    }
    LogCapture cap;
    auto reply = client->Get("/dws/MyDovriHandler.ashx?func=getuid");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
    EXPECT_EQ(reply->body, "");
    EXPECT_EQ(cap.out, "lab web plain uid refused: the lab enrolls only known devices\n");
    EXPECT_EQ(devices(), 0u);
  }
}

// Anyone may ask the plain service for UIDs, so the records it makes are
// rate-limited: past the burst, requests get 503 and nothing is stored.
// That limit holds for all sources together; the one per source is set out
// of its way here.
TEST_F(LabWebTest, PlainUidRequestsPastTheBurstAreRefused) {
  LabHttpLimits limits;
  limits.source_rate = LabRate{1000, 1000};
  restart(limits);
  LogCapture cap;
  size_t served = 0;
  int last = 0;
  for (uint32_t i = 0; i < kLabNewDevicesBurst + 20 && last != 503; ++i) {
    auto reply = client->Get("/dws/MyDovriHandler.ashx?func=getuid");
    ASSERT_TRUE(reply);
    last = reply->status;
    if (last == 200) ++served;
  }
  EXPECT_EQ(last, 503);
  // One address makes its own burst of records (the lab's limit over all
  // addresses is larger); the allowance refills by at most a few seconds'
  // worth while the loop runs.
  EXPECT_GE(served, static_cast<size_t>(kLabNewDevicesPerSource.burst));
  EXPECT_LE(served, static_cast<size_t>(kLabNewDevicesPerSource.burst) + 1);
  EXPECT_EQ(devices(), served);
  LabRegistry saved;
  std::string error;
  ASSERT_TRUE(lab_registry_parse(stored_text(), saved, error)) << error;
  EXPECT_EQ(saved.devices.size(), served);
}

// Each source address spends its own allowance of requests: past it the
// answer is 429 with the wait, while another address is served, and the
// allowance comes back with time.
TEST_F(LabWebTest, EachSourceHasARequestRateOfItsOwn) {
  LabHttpLimits limits;
  limits.source_rate = LabRate{1.0 / 60, 3};
  restart(limits);
  clock_fake_start(1900000000ull * 1000000ull);
  struct RealClockAfter {
    ~RealClockAfter() { clock_fake_stop(); }
  } real_clock_after;
  const std::string ask = "GET /dws/MyDovriHandler.ashx?func=other HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status_of(raw_exchange("127.0.0.1", port, ask)), 404) << i;
  const std::string refused = raw_exchange("127.0.0.1", port, ask);
  EXPECT_EQ(status_of(refused), 429);
  EXPECT_NE(refused.find("\r\nRetry-After: 60\r\n"), std::string::npos) << refused;
  EXPECT_EQ(status_of(raw_exchange("127.0.0.2", port, ask)), 404);
  clock_fake_advance(60ull * 1000000ull);
  EXPECT_EQ(status_of(raw_exchange("127.0.0.1", port, ask)), 404);
  EXPECT_EQ(status_of(raw_exchange("127.0.0.1", port, ask)), 429);
}

// No web route takes a body: one is refused before it is read, and no
// handler runs (no UID is made).
TEST_F(LabWebTest, RequestsWithABodyAreRefusedUnread) {
  LogCapture cap;
  const std::string target = "/dws/MyDovriHandler.ashx?func=getuid";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET with a body", "GET " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 413},
      {"chunked GET",
       "GET " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       413},
      {"POST with a body", "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 413},
      {"POST without length", "POST " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", 411},
      {"PUT chunked to no route",
       "PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 413},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_of(raw_exchange("127.0.0.1", port, c.request)), c.status) << c.name;
  }
  EXPECT_EQ(devices(), 0u);
  EXPECT_EQ(cap.out, "");
  // The same request without its body is served.
  EXPECT_EQ(status_of(raw_exchange("127.0.0.1", port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n")),
            200);
  EXPECT_EQ(devices(), 1u);
}

TEST_F(LabWebTest, TheDaemonsRequestsGetTheirUids) {
  LogCapture cap;
  // The plain request reads its reply with one receive: it must come whole.
  uint8_t uid[8] = {};
  uint32_t local = 0;
  EXPECT_EQ(uid_plain_request("127.0.0.1", port, 3000, uid, &local), 0);
  EXPECT_EQ(uid[0], 0x80);
  EXPECT_NE(cap.out.find("lab web plain uid " + lab_uid_text(std::to_array(uid)) + "\n"),
            std::string::npos);

  char server_name[] = "127.0.0.1";
  char project[] = "P";
  char secret[] = "Jefe";
  char version[] = "v1";
  ServiceConfig config;
  config.api_server = server_name;
  config.project_id = project;
  config.project_secret = secret;
  config.api_version = version;
  uid_api_set_port(port);
  uint8_t provisioned[8] = {};
  EXPECT_EQ(uid_api_request(&config, provisioned), 200);
  EXPECT_NE(cap.out.find("lab web uid " + lab_uid_text(std::to_array(provisioned)) +
                         " for project P\n"),
            std::string::npos);
  char other[] = "empty";
  config.project_id = other;
  char other_secret[] = "s3cr3t";
  config.project_secret = other_secret;
  EXPECT_EQ(uid_api_request(&config, provisioned), -2);
}

TEST(LabRegistryProjects, RoundTripOldFilesAndBadRecords) {
  LabRegistry registry;
  LabProject project;
  project.id = "3f2a9c1e-5b7d-4e8f-a0c2-6d1b9e4f7a30";
  project.secret = "ps-!x~";
  project.uids_left = kLabProjectUidsMax;
  registry.projects.push_back(project);
  LabRegistry back;
  std::string error;
  ASSERT_TRUE(lab_registry_parse(lab_registry_text(registry), back, error)) << error;
  ASSERT_EQ(back.projects.size(), 1u);
  EXPECT_EQ(back.projects[0].id, project.id);
  EXPECT_EQ(back.projects[0].secret, project.secret);
  EXPECT_EQ(back.projects[0].uids_left, project.uids_left);
  EXPECT_EQ(lab_registry_text(registry).find(project.secret), std::string::npos);

  // A file written before projects existed.
  ASSERT_TRUE(lab_registry_parse("# tavrin-lab registry\ndevice 00:00:00:00:00:00:00:01 - -\n",
                                 back, error)) << error;
  EXPECT_TRUE(back.projects.empty());
  EXPECT_EQ(back.devices.size(), 1u);

  for (const char* line : {"project P 4A 1 x", "project P 4 1", "project P 4G 1", "project P 4A -1",
                           "project P 4A 1000000001", "project P/x 4A 1", "project P 20 1",
                           "project P 4A 1\nproject P 4B 2"}) {
    SCOPED_TRACE(line);
    LabRegistry kept = back;
    EXPECT_FALSE(lab_registry_parse(line, kept, error));
    EXPECT_EQ(kept.devices.size(), 1u);
  }
}

// Slow clients that send a header line now and then, each within the read
// time-out, hold every worker (and more wait behind them); the guard's
// deadline cuts them off and an ordinary request that came later is served.
TEST(LabWebLimits, SlowClientsCannotHoldTheWebSide) {
  LabServer server;
  LabHttpLimits limits;
  limits.workers = 2;
  limits.io_seconds = 3;
  limits.deadline_seconds = 2;
  std::string error;
  uint16_t port = 0;
  auto web = lab_web_start(server, 0x7F000001u, port, error, limits);
  ASSERT_TRUE(web) << error;

  constexpr int kSlow = 4;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    const std::string start = "GET /dws/MyDovriHandler.ashx?func=getuid HTTP/1.1\r\n";
    for (int fd : slow) (void)send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    for (int round = 0; round < 60 && !stop; ++round) {
      for (int fd : slow) (void)send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(20);
  client.set_read_timeout(20);
  auto reply = client.Get("/dws/MyDovriHandler.ashx?func=getuid");
  stop = true;
  drip.join();
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->status, 200);
  // The slow ones were cut off (closed, or answered 408 first) without a UID.
  size_t cut = 0;
  for (int fd : slow) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) == 1) {
      char buffer[512];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0 || std::string(buffer, static_cast<size_t>(n)).find("80:00:00") == std::string::npos) {
        ++cut;
      }
    }
    close(fd);
  }
  EXPECT_EQ(cut, static_cast<size_t>(kSlow));
  LabServiceGuard guard(server);
  EXPECT_EQ(guard->registry.devices.size(), 1u);
}

}  // namespace
