// The built-in DNS client: query bytes, dns_skip_name, reply checks and the
// lookup against fake servers on loopback.
#include "diag/dns_client.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diag/fake_udp.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes header(uint8_t id) { return {0x00, id, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

Bytes query_of(uint8_t id, const Bytes& name_bytes) {
  Bytes q = header(id);
  q.insert(q.end(), name_bytes.begin(), name_bytes.end());
  q.insert(q.end(), {0x00, 0x00, 0x01, 0x00, 0x01});  // end of name, type A, class IN
  return q;
}

Bytes label(const std::string& text) {
  Bytes b;
  b.push_back(static_cast<uint8_t>(text.size()));
  for (char c : text) b.push_back(static_cast<uint8_t>(c));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    for (uint8_t b : p) out.push_back(b);
  }
  return out;
}

Bytes build(uint8_t id, const char* name) {
  Bytes out(kDnsQueryMax);
  int n = dns_build_query(out.data(), out.size(), id, name);
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

struct QueryCase {
  const char* name;
  Bytes labels;  // the name's bytes before its closing zero byte
};

TEST(DnsQuery, NamesBecomeLabels) {
  const QueryCase cases[] = {
      {"fe1.tavrin.test", cat({label("fe1"), label("tavrin"), label("test")})},
      {"a-b.c", cat({label("a-b"), label("c")})},     // '-' inside a label is kept
      {"host:53", label("host")},                      // ':' ends label and name
      {"a,b", label("a")},                             // below '.' ends both
      {"a b.c", label("a")},
      {"a.-b", label("a")},                            // '-' where a label starts ends the name
      {"-x", {}},
      {"a.", label("a")},                              // a final dot adds no empty label
      {"", {}},
      {".a", cat({label(""), label("a")})},            // a leading dot gives an empty label
      {"x..y", cat({label("x"), label(""), label("y")})},
      {"caf\xc3\xa9.test", cat({label("caf\xc3\xa9"), label("test")})},  // bytes above 0x7F stay
  };
  for (const QueryCase& c : cases) {
    EXPECT_EQ(build(0x2a, c.name), query_of(0x2a, c.labels)) << c.name;
  }
}

TEST(DnsQuery, HeaderCarriesTheIdInByteOne) {
  Bytes q = build(0xfe, "x");
  ASSERT_GE(q.size(), 12u);
  EXPECT_EQ(Bytes(q.begin(), q.begin() + 12), header(0xfe));
}

TEST(DnsQuery, OverlongLabelsAndSmallBuffersAreRefused) {
  std::string label63(63, 'a');
  std::string label64(64, 'a');
  EXPECT_EQ(build(1, label63.c_str()).size(), 12u + 1 + 63 + 5);
  EXPECT_TRUE(build(1, label64.c_str()).empty());
  uint8_t exact[21];  // 12 header + 4 label + 5 (zero, type, class)
  EXPECT_EQ(dns_build_query(exact, sizeof(exact), 1, "abc"), 21);
  EXPECT_EQ(dns_build_query(exact, sizeof(exact) - 1, 1, "abc"), -1);
  EXPECT_EQ(dns_build_query(exact, sizeof(exact), 1, nullptr), -1);
}

struct SkipCase {
  const char* what;
  Bytes bytes;
  size_t pos;
  size_t expected;
};

TEST(DnsSkipName, FollowsOnlyNamesThatEndInAPointer) {
  const SkipCase cases[] = {
      {"pointer at once", {0xC0, 0x0C, 0x00, 0x01}, 0, 2},
      {"labels then pointer", cat({label("ab"), label("c"), {0xC0, 0x0C}}), 0, 7},
      {"from an offset", cat({{9, 9}, label("x"), {0xC0, 0x10}}), 2, 6},
      {"zero-terminated name", cat({label("ab"), {0x00, 0x00, 0x01}}), 0, 0},
      {"zero byte at once", {0x00, 0xC0, 0x0C}, 0, 0},
      {"label past the end", {0x05, 'a', 'b'}, 0, 0},
      {"label up to the end", {0x02, 'a', 'b'}, 0, 0},
      {"pointer cut short", {0x01, 'a', 0xC0}, 0, 0},
      {"0xC1 is a label length", {0xC1, 0x00, 0x00}, 0, 0},
      {"position past the end", {0xC0, 0x0C}, 2, 0},
      {"pointer exactly at the end", {0x01, 'a', 0xC0, 0x00}, 0, 4},
  };
  for (const SkipCase& c : cases) {
    EXPECT_EQ(dns_skip_name(c.bytes.data(), c.pos, c.bytes.size()), c.expected) << c.what;
  }
  EXPECT_EQ(dns_skip_name(nullptr, 0, 10), 0u);
}

// A reply to build(id, "fe1.tavrin.test") with the given flags and answers.
Bytes reply(uint8_t id, uint8_t flags2, uint8_t flags3, const Bytes& answers) {
  Bytes r = build(id, "fe1.tavrin.test");
  r[2] = flags2;
  r[3] = flags3;
  r.insert(r.end(), answers.begin(), answers.end());
  return r;
}

Bytes record(const Bytes& name, uint16_t type, const Bytes& data) {
  Bytes r = name;
  r.insert(r.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0x00, 0x01,
                     0x00, 0x00, 0x0e, 0x10, 0x00, static_cast<uint8_t>(data.size())});
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

const Bytes kPtr = {0xC0, 0x0C};
const Bytes kAddr = {198, 18, 0, 7};

struct ParseCase {
  const char* what;
  Bytes bytes;
  uint8_t id;
  int expected;
};

TEST(DnsParseReply, ChecksHeaderAndFindsTheFirstARecord) {
  const size_t qlen = build(9, "fe1.tavrin.test").size();
  Bytes a = reply(9, 0x81, 0x80, record(kPtr, 1, kAddr));
  Bytes cut = a;
  cut.resize(cut.size() - 1);
  // After a type that is not A the scan steps by two bytes and looks for a
  // name again: here that lands on a pointer that is followed by type A.
  Bytes stepped = reply(9, 0x81, 0x80, cat({kPtr, {0x00, 0x05}, kPtr, {0x00, 0x01, 0, 1, 0, 0, 0, 1, 0, 4},
                                            kAddr}));
  const ParseCase cases[] = {
      {"A with a pointer name", a, 9, kDnsReplyOk},
      {"stepping two bytes", stepped, 9, kDnsReplyOk},
      {"CNAME before the A", reply(9, 0x81, 0x80, cat({record(kPtr, 5, cat({label("x"), kPtr})),
                                                        record(cat({label("x"), kPtr}), 1, kAddr)})),
       9, kDnsReplyNoAddress},
      {"A with a full name", reply(9, 0x81, 0x80, record(cat({label("fe1"), {0}}), 1, kAddr)), 9,
       kDnsReplyNoAddress},
      {"no answer", reply(9, 0x81, 0x80, {}), 9, kDnsReplyNoAddress},
      {"AAAA only", reply(9, 0x81, 0x80, record(kPtr, 28, Bytes(16, 1))), 9, kDnsReplyNoAddress},
      {"A data cut short", cut, 9, kDnsReplyNoAddress},
      {"type cut short", reply(9, 0x81, 0x80, cat({kPtr, {0x00}})), 9, kDnsReplyNoAddress},
      {"wrong id", a, 10, kDnsReplyInvalid},
      {"QR unset", reply(9, 0x01, 0x80, record(kPtr, 1, kAddr)), 9, kDnsReplyInvalid},
      {"name error", reply(9, 0x81, 0x83, record(kPtr, 1, kAddr)), 9, kDnsReplyInvalid},
      {"recursion unavailable", reply(9, 0x81, 0x00, record(kPtr, 1, kAddr)), 9, kDnsReplyInvalid},
      {"three bytes", {0x00, 9, 0x81}, 9, kDnsReplyInvalid},
      {"header only", Bytes{0x00, 9, 0x81, 0x80}, 9, kDnsReplyNoAddress},
      {"empty", {}, 9, kDnsReplyInvalid},
  };
  for (const ParseCase& c : cases) {
    uint32_t address = 0xffffffff;
    EXPECT_EQ(dns_parse_reply(c.bytes.data(), c.bytes.size(), c.id, qlen, &address), c.expected)
        << c.what;
    if (c.expected == kDnsReplyOk) {
      EXPECT_EQ(address, htonl(0xC6120007)) << c.what;
    }
  }
}

// ---- The lookup against fake servers -------------------------------------

// The answer to a query: the query's bytes as a reply with one A record.
Bytes good_answer(const Bytes& query) {
  Bytes r = query;
  r[2] = 0x81;
  r[3] = 0x80;
  r[7] = 1;
  Bytes rec = record(kPtr, 1, kAddr);
  r.insert(r.end(), rec.begin(), rec.end());
  return r;
}

// What the fake servers give, one entry per query in arrival order.
enum class Give { good, wrong_id, qr_unset, from_stranger };

FakeUdp::Replies give(Give kind, const Bytes& query) {
  Bytes r = good_answer(query);
  switch (kind) {
    case Give::good:
      return {{r}, {}};
    case Give::wrong_id:
      r[1] = static_cast<uint8_t>(r[1] + 1);
      return {{r}, {}};
    case Give::qr_unset:
      r[2] = 0x01;
      return {{r}, {}};
    case Give::from_stranger:
      return {{}, {r}};
  }
  return {};
}

class DnsLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TAVRIN_DNS_SERVERS");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    setenv("TAVRIN_DNS_SERVERS", "127.0.0.1,127.0.0.2", 1);
  }
  void TearDown() override {
    if (had_) {
      setenv("TAVRIN_DNS_SERVERS", saved_.c_str(), 1);
    } else {
      unsetenv("TAVRIN_DNS_SERVERS");
    }
    dns_set_server_port(0);
  }

  // Runs one lookup against a primary on 127.0.0.1 and a secondary on
  // 127.0.0.2 that answer with the script in turn; returns which server got
  // each query (0 primary, 1 secondary).
  std::vector<int> lookup(const std::vector<Give>& script, int* result, uint32_t* address,
                          std::vector<Bytes>* queries = nullptr) {
    FakeUdp servers({"127.0.0.1", "127.0.0.2"}, 0, [&](const FakeDatagram& d, int n) {
      Give kind = static_cast<size_t>(n) < script.size() ? script[static_cast<size_t>(n)] : Give::wrong_id;
      return give(kind, d.bytes);
    });
    dns_set_server_port(servers.port());
    *result = dns_query_a(address, "fe2.tavrin.test");
    std::vector<int> order;
    for (const FakeDatagram& d : servers.received()) {
      order.push_back(d.socket_index);
      if (queries != nullptr) queries->push_back(d.bytes);
    }
    return order;
  }

  std::string saved_;
  bool had_ = false;
};

TEST_F(DnsLookup, AsksPrimarySecondaryPrimaryWithOneId) {
  uint8_t id = dns_query_counter();
  int result = 0;
  uint32_t address = 1;
  std::vector<Bytes> queries;
  auto order = lookup({Give::wrong_id, Give::qr_unset, Give::good}, &result, &address, &queries);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(address, htonl(0xC6120007));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 0}));
  ASSERT_EQ(queries.size(), 3u);
  for (const Bytes& q : queries) EXPECT_EQ(q, build(id, "fe2.tavrin.test"));
  EXPECT_EQ(dns_query_counter(), static_cast<uint8_t>(id + 1));
}

TEST_F(DnsLookup, ThreeBadRepliesFailAndStillCountTheQuery) {
  uint8_t id = dns_query_counter();
  int result = 0;
  uint32_t address = 1;
  auto order = lookup({Give::wrong_id, Give::wrong_id, Give::qr_unset}, &result, &address);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(dns_query_counter(), static_cast<uint8_t>(id + 1));
}

// A correct answer that comes from another port than the server's is not
// taken: the next attempt goes to the secondary.
TEST_F(DnsLookup, AnswersFromStrangersAreIgnored) {
  int result = 0;
  uint32_t address = 1;
  auto order = lookup({Give::from_stranger, Give::good}, &result, &address);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(address, htonl(0xC6120007));
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

TEST_F(DnsLookup, FirstAnswerEndsTheLookup) {
  int result = 0;
  uint32_t address = 1;
  auto order = lookup({Give::good}, &result, &address);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(order, (std::vector<int>{0}));
}

}  // namespace
