// The registry and the peers in PostgreSQL. Without a server: the hand-off
// record and the peer key read back what was written and refuse anything
// else, and a URL that holds a password is refused before any connection.
// With a server (TAVRIN_TEST_PG_URL, which tests/system/pg_world.py sets
// when it runs this program; the cases skip without it): records and peers
// come back as stored, the edits change a record only when asked and keep
// the secrets they were not given, another store sees each kind of change
// through its notices (and a store never its own, nor a hand-off that is
// not signed with the nodes' key), a project's count is
// the stored one when two nodes hand out its UIDs, a schema is migrated
// once however many nodes open it at once and a newer one is refused, and
// a lost connection is found again and reported as "everything changed".
#include "store/lab_store_pg.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// ---- Without a server ------------------------------------------------------

TEST(LabPgRecordTest, AHandOffRecordReadsBackAsWrittenAndNothingElseReads) {
  struct Case {
    const char* name;
    LabOutgoing message;
  };
  LabOutgoing first;
  first.to = LabAddress{0xC6120105u, 40001};
  first.from_ip = 0xC6120102u;
  first.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  LabOutgoing second = first;
  second.socket = LabSocket::second;
  second.bytes.assign(kLabPgSendBytesMax, 0xA5);
  LabOutgoing empty = first;
  empty.bytes.clear();
  for (const Case& c : {Case{"first node", first}, Case{"second node, longest", second},
                        Case{"no bytes", empty}}) {
    const LabBytes record = lab_pg_send_record(c.message);
    LabOutgoing read;
    ASSERT_TRUE(lab_pg_send_parse(record, read)) << c.name;
    EXPECT_EQ(read.socket, c.message.socket) << c.name;
    EXPECT_EQ(read.to, c.message.to) << c.name;
    EXPECT_EQ(read.from_ip, c.message.from_ip) << c.name;
    EXPECT_EQ(read.bytes, c.message.bytes) << c.name;
  }
  const LabBytes good = lab_pg_send_record(first);
  struct Bad {
    const char* name;
    LabBytes record;
  };
  std::vector<Bad> bad;
  bad.push_back({"empty", {}});
  bad.push_back({"head only, cut", LabBytes(good.begin(), good.begin() + 10)});
  bad.push_back({"one byte short", LabBytes(good.begin(), good.end() - 1)});
  LabBytes longer = good;
  longer.push_back(0);
  bad.push_back({"one byte over", longer});
  LabBytes version = good;
  version[0] = 2;
  bad.push_back({"another version", version});
  LabBytes node = good;
  node[1] = 2;
  bad.push_back({"no such node", node});
  LabOutgoing huge = first;
  huge.bytes.assign(kLabPgSendBytesMax + 1, 0);
  bad.push_back({"above the datagram limit", lab_pg_send_record(huge)});
  for (const Bad& b : bad) {
    LabOutgoing read;
    EXPECT_FALSE(lab_pg_send_parse(b.record, read)) << b.name;
  }
}

TEST(LabPgRecordTest, APeerKeyReadsBackAsWrittenAndNothingElseReads) {
  LabSession device;
  ASSERT_TRUE(lab_uid_parse("00:11:22:33:44:55:66:77", device.uid));
  LabSession account = device;
  account.account = true;
  account.account_name = "alice@example.test";
  for (const LabSession& peer : {device, account}) {
    const std::string key = lab_pg_peer_key(peer);
    LabSession read;
    ASSERT_TRUE(lab_pg_peer_key_parse(key, read)) << key;
    EXPECT_EQ(read.account, peer.account) << key;
    EXPECT_EQ(read.uid, peer.uid) << key;
    EXPECT_EQ(read.account_name, peer.account_name) << key;
  }
  EXPECT_EQ(lab_pg_peer_key(device), "device 00:11:22:33:44:55:66:77");
  EXPECT_EQ(lab_pg_peer_key(account), "account 00:11:22:33:44:55:66:77 alice@example.test");
  for (const char* bad : {"", "device", "device 00:11", "device 00:11:22:33:44:55:66:77 x",
                          "account 00:11:22:33:44:55:66:77", "account 00:11:22:33:44:55:66:77 ",
                          "account 00:11:22:33:44:55:66:77 two words", "peer 00:11:22:33:44:55:66:77"}) {
    LabSession read;
    EXPECT_FALSE(lab_pg_peer_key_parse(bad, read)) << bad;
  }
}

TEST(LabPgRecordTest, AUrlThatHoldsAPasswordIsRefusedWithoutShowingIt) {
  const struct {
    const char* url;
    bool password;
  } cases[] = {
      {"postgresql:///lab?host=/run/postgresql", false},
      {"postgresql://lab@db.example.test/lab", false},
      {"postgres://lab@db.example.test:5433/lab?sslmode=require", false},
      {"postgresql://lab:Sesame42@db.example.test/lab", true},
      {"postgresql://lab@db.example.test/lab?password=Sesame42", true},
      {"postgresql:///lab?host=/run/postgresql&password=Sesame42", true},
      {"postgresql://lab:@db.example.test/lab", false},  // an empty one is none
      {"postgresql://lab@db.example.test/lab?nonsense=1", true},  // does not parse: refused too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lab_pg_url_has_password(c.url), c.password) << c.url;
    if (!c.password) continue;
    std::string error;
    EXPECT_EQ(lab_pg_store_open(c.url, error), nullptr) << c.url;
    EXPECT_EQ(error.find("Sesame42"), std::string::npos) << error;
    EXPECT_FALSE(error.empty()) << c.url;
  }
}

// ---- With a server -----------------------------------------------------------

const char* test_url() { return getenv("TAVRIN_TEST_PG_URL"); }

// A connection of the test's own, for what the store must not be asked to
// do (empty the database, break a row, end a connection).
class Raw {
 public:
  Raw() {
    const char* keys[] = {"dbname", nullptr};
    const char* values[] = {test_url(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
  }
  ~Raw() { PQfinish(conn_); }
  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  std::string run(const char* sql) {
    PGresult* r = PQexec(conn_, sql);
    std::string out;
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      out = std::string("error: ") + PQerrorMessage(conn_);
    } else if (PQntuples(r) > 0) {
      out = PQgetvalue(r, 0, 0);
    }
    PQclear(r);
    return out;
  }

 private:
  PGconn* conn_ = nullptr;
};

class LabPgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test_url() == nullptr) GTEST_SKIP() << "no TAVRIN_TEST_PG_URL (tests/system/pg_world.py sets it)";
    Raw raw;
    ASSERT_TRUE(raw.ok());
    ASSERT_EQ(raw.run("SET client_min_messages = warning; DROP SCHEMA public CASCADE; "
                      "CREATE SCHEMA public"),
              "");
  }
  std::unique_ptr<LabStore> open(int up_to = kLabPgSchemaVersion) {
    std::string error;
    auto store = lab_pg_store_open(test_url(), error, up_to);
    EXPECT_TRUE(store) << error;
    return store;
  }
  static std::string text_of(LabStore& store) {
    LabRegistry registry;
    std::string error;
    if (!store.load(registry, error)) return "error: " + error;
    return lab_registry_text(registry);
  }
  // What store's notices brought, gathered until done holds or 5 s passed.
  template <typename Done>
  static LabStoreChanges gather(LabStore& store, Done done) {
    LabStoreChanges all;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done(all) && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{store.change_fd(), POLLIN, 0};
      poll(&fd, fd.fd >= 0 ? 1 : 0, 100);
      LabStoreChanges some;
      std::string error;
      if (!store.changes(some, error)) continue;
      all.registry = all.registry || some.registry;
      for (auto& d : some.devices) all.devices.push_back(d);
      for (auto& d : some.devices_gone) all.devices_gone.push_back(d);
      for (auto& p : some.peers) all.peers.push_back(p);
      for (auto& p : some.peers_gone) all.peers_gone.push_back(p);
      for (auto& s : some.sends) all.sends.push_back(s);
    }
    return all;
  }
};

constexpr char kText[] =
    "# tavrin-lab registry\n"
    "# device <uid> <secret|-> <pending secret|->\n"
    "# account <name> <salt> <ready hash>\n"
    "# project <id> <secret text as hex> <uids left>\n"
    "# permission account <name> <device uid>\n"
    "# permission device <requester uid> <device uid>\n"
    "device 00:00:00:aa:bb:cc:dd:01 - -\n"
    "device 00:00:00:aa:bb:cc:dd:02 5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A "
    "C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3\n"
    "device 00:00:00:aa:bb:cc:dd:03 - C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3\n"
    "account ma\"ker{1} 11111111111111111111111111111111 E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7\n"
    "project P 4A656665 7\n"
    "permission device 00:00:00:aa:bb:cc:dd:01 00:00:00:aa:bb:cc:dd:02\n"
    "permission account ma\"ker{1} 00:00:00:aa:bb:cc:dd:02\n";

LabRegistry parsed(const char* text) {
  LabRegistry registry;
  std::string error;
  EXPECT_TRUE(lab_registry_parse(text, registry, error)) << error;
  return registry;
}

LabSession test_peer(uint8_t n, bool account) {
  LabSession peer;
  peer.account = account;
  peer.uid = LabUid{0, 0, 0, 0xaa, 0xbb, 0xcc, 0xdd, n};
  if (account) peer.account_name = "ma\"ker{1}";
  peer.block.fill(static_cast<uint8_t>(0x30 + n));
  peer.address = LabAddress{0xC6120000u + n, static_cast<uint16_t>(40000 + n)};
  peer.reached = LabReached{LabSocket::second, 0xC6120102u};
  peer.online = true;
  peer.last_seen = 1000 + n;
  peer.last_sequence = 10u * n;
  return peer;
}

bool same_peer(const LabSession& a, const LabSession& b) {
  return a.account == b.account && a.uid == b.uid && a.account_name == b.account_name &&
         a.block == b.block && a.enroll_only == b.enroll_only && a.address == b.address &&
         a.reached == b.reached && a.has_local == b.has_local &&
         (!a.has_local || a.local == b.local) && std::string(a.nat) == b.nat &&
         a.online == b.online && a.last_seen == b.last_seen &&
         a.last_sequence == b.last_sequence && a.has_transaction == b.has_transaction &&
         (!a.has_transaction || a.last_transaction == b.last_transaction);
}

TEST_F(LabPgStoreTest, RecordsAndPeersComeBackAsStoredFromAnotherConnection) {
  auto writer = open();
  ASSERT_TRUE(writer);
  std::vector<std::string> clashes;
  std::string error;
  ASSERT_TRUE(writer->import(parsed(kText), false, clashes, error)) << error;
  std::vector<LabSession> peers = {test_peer(1, false), test_peer(1, true)};
  peers[0].has_local = true;
  peers[0].local = LabAddress{0x0A000002u, 40001};
  peers[0].nat = "new mapping per destination";
  peers[1].has_transaction = true;
  peers[1].last_transaction = 77;
  peers[1].reached = LabReached{LabSocket::first, 0};
  peers[1].online = false;
  LabSession enroll = test_peer(2, false);
  enroll.enroll_only = true;
  enroll.nat = "same mapping";
  peers.push_back(enroll);
  ASSERT_TRUE(writer->put_peer(peers[0]));
  const LabSession* batch[] = {&peers[1], &peers[2]};
  ASSERT_TRUE(writer->put_peers(batch));  // one transaction

  auto reader = open();
  ASSERT_TRUE(reader);
  EXPECT_EQ(text_of(*reader), kText);
  std::vector<LabSession> loaded;
  ASSERT_TRUE(reader->load_peers(loaded, error)) << error;
  ASSERT_EQ(loaded.size(), peers.size());
  for (const LabSession& peer : peers) {
    bool found = false;
    for (const LabSession& other : loaded) found = found || same_peer(peer, other);
    EXPECT_TRUE(found) << lab_pg_peer_key(peer);
  }
  // A move replaces the record of its key; a removal takes it away.
  LabSession moved = peers[0];
  moved.address = LabAddress{0xC6120064u, 50000};
  moved.has_local = false;
  ASSERT_TRUE(writer->put_peer(moved));
  ASSERT_TRUE(writer->remove_peer(peers[1]));
  ASSERT_TRUE(reader->load_peers(loaded, error)) << error;
  ASSERT_EQ(loaded.size(), 2u);
  for (const LabSession& peer : loaded) {
    EXPECT_FALSE(peer.account);
    if (peer.uid == moved.uid) {
      EXPECT_TRUE(same_peer(peer, moved));
    }
  }
}

TEST_F(LabPgStoreTest, RowsThatAreNoRecordOrTwinsAreRefused) {
  const char* const cases[] = {
      "INSERT INTO devices(uid) VALUES('not a uid')",
      "INSERT INTO devices(uid, secret) VALUES('00:00:00:aa:bb:cc:dd:01', 'short')",
      "INSERT INTO devices(uid) VALUES('00:00:00:aa:bb:cc:dd:01'), ('00:00:00:AA:BB:CC:DD:01')",
      "INSERT INTO accounts(name, salt, ready_hash) VALUES('two words', "
      "'11111111111111111111111111111111', 'E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7')",
      "INSERT INTO projects(id, secret, uids_left) VALUES('P', '4A656665', -1)",
      "INSERT INTO projects(id, secret, uids_left) VALUES('P', '4A6566', 1000000001)",
      "INSERT INTO permissions(kind, requester, device) VALUES('device', 'nobody', "
      "'00:00:00:aa:bb:cc:dd:01')",
  };
  const char* const peer_cases[] = {
      "INSERT INTO peers VALUES(false, 'not a uid', '', repeat('AB', 20), false, 1, 2, 0, 0, "
      "NULL, NULL, '-', true, 1, 1, NULL)",
      "INSERT INTO peers VALUES(false, '00:00:00:aa:bb:cc:dd:01', '', 'short', false, 1, 2, 0, 0, "
      "NULL, NULL, '-', true, 1, 1, NULL)",
      "INSERT INTO peers VALUES(false, '00:00:00:aa:bb:cc:dd:01', '', repeat('AB', 20), false, "
      "4294967296, 2, 0, 0, NULL, NULL, '-', true, 1, 1, NULL)",
      "INSERT INTO peers VALUES(false, '00:00:00:aa:bb:cc:dd:01', '', repeat('AB', 20), false, 1, "
      "2, 0, 0, 5, NULL, '-', true, 1, 1, NULL)",
      "INSERT INTO peers VALUES(true, '00:00:00:aa:bb:cc:dd:01', '', repeat('AB', 20), false, 1, "
      "2, 0, 0, NULL, NULL, '-', true, 1, 1, NULL)",
      "INSERT INTO peers VALUES(false, '00:00:00:aa:bb:cc:dd:01', '', repeat('AB', 20), false, 1, "
      "2, 0, 0, NULL, NULL, '-', true, 1, 1, NULL), (false, '00:00:00:AA:BB:CC:DD:01', '', "
      "repeat('AB', 20), false, 1, 2, 0, 0, NULL, NULL, '-', true, 1, 1, NULL)",
  };
  for (const char* sql : cases) {
    SetUp();
    auto store = open();
    ASSERT_TRUE(store);
    Raw raw;
    ASSERT_EQ(raw.run(sql), "") << sql;
    LabRegistry registry = parsed("device 00:00:00:aa:bb:cc:dd:09 - -\n");
    std::string error;
    EXPECT_FALSE(store->load(registry, error)) << sql;
    EXPECT_FALSE(error.empty()) << sql;
    EXPECT_EQ(registry.devices.size(), 1u) << sql;  // untouched
  }
  for (const char* sql : peer_cases) {
    SetUp();
    auto store = open();
    ASSERT_TRUE(store);
    Raw raw;
    ASSERT_EQ(raw.run(sql), "") << sql;
    std::vector<LabSession> peers;
    std::string error;
    EXPECT_FALSE(store->load_peers(peers, error)) << sql;
    EXPECT_FALSE(error.empty()) << sql;
  }
}

TEST_F(LabPgStoreTest, EditsChangeARecordOnlyWhenAskedAndKeepTheSecretsTheyWereNotGiven) {
  constexpr char kNew[] = "9999999999999999999999999999999999999999";
  struct Case {
    const char* name;
    const char* uid;
    const char* secret;  // nullptr: none given
    bool replace;
    bool unenroll;
    LabEditResult result;
    const char* after;  // the device's line afterwards
  };
  const Case cases[] = {
      {"new key", "00:00:00:aa:bb:cc:dd:09", nullptr, false, false, LabEditResult::added,
       "device 00:00:00:aa:bb:cc:dd:09 - -"},
      {"enrolled, no replace", "00:00:00:aa:bb:cc:dd:02", kNew, false, false, LabEditResult::exists,
       "device 00:00:00:aa:bb:cc:dd:02 5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A "
       "C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3"},
      {"enrolling, replace keeps both", "00:00:00:AA:BB:CC:DD:02", nullptr, true, false,
       LabEditResult::replaced,
       "device 00:00:00:aa:bb:cc:dd:02 5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A "
       "C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3"},
      {"a new secret drops the pending one", "00:00:00:aa:bb:cc:dd:02", kNew, true, false,
       LabEditResult::replaced,
       "device 00:00:00:aa:bb:cc:dd:02 9999999999999999999999999999999999999999 -"},
      {"unenroll drops both", "00:00:00:aa:bb:cc:dd:02", nullptr, true, true,
       LabEditResult::replaced, "device 00:00:00:aa:bb:cc:dd:02 - -"},
  };
  for (const Case& c : cases) {
    SetUp();
    auto store = open();
    ASSERT_TRUE(store);
    std::vector<std::string> clashes;
    std::string error;
    ASSERT_TRUE(store->import(parsed(kText), false, clashes, error)) << error;
    LabDevice device;
    ASSERT_TRUE(lab_uid_parse(c.uid, device.uid)) << c.name;
    if (c.secret != nullptr) {
      ASSERT_TRUE(lab_hex_parse(c.secret, device.secret)) << c.name;
      device.has_secret = true;
    }
    EXPECT_EQ(store->add_device(device, c.replace, c.unenroll), c.result) << c.name;
    EXPECT_NE(text_of(*store).find(std::string(c.after) + "\n"), std::string::npos) << c.name;
  }

  auto store = open();
  ASSERT_TRUE(store);
  LabAccount account;
  account.name = "ma\"ker{1}";
  account.salt.fill(0x22);
  EXPECT_EQ(store->add_account(account, false), LabEditResult::exists);
  EXPECT_EQ(store->add_account(account, true), LabEditResult::replaced);
  LabProject project{"Q", "Jefe", 3};
  EXPECT_EQ(store->add_project(project, true, true), LabEditResult::absent);  // no secret to keep
  EXPECT_EQ(store->add_project(project, false, false), LabEditResult::added);
  project.secret = "Other";
  project.uids_left = 9;
  EXPECT_EQ(store->add_project(project, true, true), LabEditResult::replaced);
  const std::string text = text_of(*store);
  EXPECT_NE(text.find("account ma\"ker{1} 22222222222222222222222222222222 "), std::string::npos);
  EXPECT_NE(text.find("project Q 4A656665 9\n"), std::string::npos) << text;

  // Removals take what hangs on the record: its permissions either way
  // round and its peer record.
  ASSERT_TRUE(store->put_peer(test_peer(1, false)));
  ASSERT_TRUE(store->put_peer(test_peer(1, true)));
  LabUid one;
  ASSERT_TRUE(lab_uid_parse("00:00:00:aa:bb:cc:dd:01", one));
  EXPECT_EQ(store->delete_device(one), LabEditResult::replaced);
  EXPECT_EQ(store->delete_device(one), LabEditResult::absent);
  EXPECT_EQ(store->delete_account("ma\"ker{1}"), LabEditResult::replaced);
  EXPECT_EQ(store->delete_account("ma\"ker{1}"), LabEditResult::absent);
  EXPECT_EQ(store->delete_project("Q"), LabEditResult::replaced);
  EXPECT_EQ(store->delete_project("Q"), LabEditResult::absent);
  const std::string left = text_of(*store);
  EXPECT_EQ(left.find("permission"), std::string::npos) << left;
  EXPECT_EQ(left.find("dd:01"), std::string::npos) << left;
  EXPECT_NE(left.find("project P "), std::string::npos) << left;
  std::vector<LabSession> peers;
  std::string error;
  ASSERT_TRUE(store->load_peers(peers, error)) << error;
  EXPECT_TRUE(peers.empty());
}

TEST_F(LabPgStoreTest, AnotherStoreSeesEachKindOfChangeAndAStoreNeverItsOwn) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  std::string error;
  LabStoreChanges none;
  ASSERT_TRUE(b->changes(none, error)) << error;

  LabDevice device = parsed("device 00:00:00:aa:bb:cc:dd:05 - -\n").devices[0];
  device.has_secret = true;
  device.secret.fill(0x77);
  ASSERT_TRUE(a->put_device(device));
  LabStoreChanges seen = gather(*b, [](const LabStoreChanges& c) { return !c.devices.empty(); });
  ASSERT_EQ(seen.devices.size(), 1u);
  EXPECT_EQ(seen.devices[0].uid, device.uid);
  EXPECT_EQ(seen.devices[0].secret, device.secret);
  EXPECT_FALSE(seen.registry);

  ASSERT_TRUE(a->remove_device(device.uid));
  seen = gather(*b, [](const LabStoreChanges& c) { return !c.devices_gone.empty(); });
  ASSERT_EQ(seen.devices_gone.size(), 1u);
  EXPECT_EQ(seen.devices_gone[0], device.uid);

  const LabSession peer = test_peer(3, true);
  ASSERT_TRUE(a->put_peer(peer));
  seen = gather(*b, [](const LabStoreChanges& c) { return !c.peers.empty(); });
  ASSERT_EQ(seen.peers.size(), 1u);
  EXPECT_TRUE(same_peer(seen.peers[0], peer));
  ASSERT_TRUE(a->remove_peer(peer));
  seen = gather(*b, [](const LabStoreChanges& c) { return !c.peers_gone.empty(); });
  ASSERT_EQ(seen.peers_gone.size(), 1u);
  EXPECT_EQ(lab_pg_peer_key(seen.peers_gone[0]), lab_pg_peer_key(peer));

  ASSERT_TRUE(a->put_account(parsed(kText).accounts[0]));
  seen = gather(*b, [](const LabStoreChanges& c) { return c.registry; });
  EXPECT_TRUE(seen.registry);

  LabOutgoing message;
  message.socket = LabSocket::second;
  message.to = LabAddress{0xC6120105u, 40001};
  message.from_ip = 0xC6120102u;
  message.bytes = {9, 8, 7};
  ASSERT_TRUE(a->hand_off(message));
  seen = gather(*b, [](const LabStoreChanges& c) { return !c.sends.empty(); });
  ASSERT_EQ(seen.sends.size(), 1u);
  EXPECT_EQ(seen.sends[0].to, message.to);
  EXPECT_EQ(seen.sends[0].from_ip, message.from_ip);
  EXPECT_EQ(seen.sends[0].bytes, message.bytes);

  // A notice this program does not know is no change: what comes before
  // the next good one is nothing.
  Raw raw;
  ASSERT_EQ(raw.run("NOTIFY tavrin_lab, 'rename everything'"), "");
  ASSERT_EQ(raw.run("NOTIFY tavrin_lab, 'send 0102'"), "");
  // A datagram that is well formed but not signed with the nodes' key is
  // not sent: any role that may connect may notify.
  LabBytes forged = lab_pg_send_record(message);
  forged.resize(forged.size() + 20, 0);
  ASSERT_EQ(raw.run(("NOTIFY tavrin_lab, 'send " + lab_hex(forged) + "'").c_str()), "");
  LabBytes unsigned_record = lab_pg_send_record(message);
  ASSERT_EQ(raw.run(("NOTIFY tavrin_lab, 'send " + lab_hex(unsigned_record) + "'").c_str()), "");
  ASSERT_EQ(raw.run("NOTIFY tavrin_lab, 'device 00:00:00:aa:bb:cc:dd:7'"), "");
  ASSERT_TRUE(a->hand_off(message));
  seen = gather(*b, [](const LabStoreChanges& c) { return !c.sends.empty(); });
  EXPECT_EQ(seen.sends.size(), 1u);
  EXPECT_TRUE(seen.devices.empty() && seen.devices_gone.empty() && !seen.registry);
  // The writer saw none of its own: the first thing it sees is b's.
  ASSERT_TRUE(b->hand_off(message));
  seen = gather(*a, [](const LabStoreChanges& c) { return !c.sends.empty(); });
  EXPECT_EQ(seen.sends.size(), 1u);
  EXPECT_TRUE(seen.peers.empty() && seen.peers_gone.empty() && seen.devices.empty() &&
              seen.devices_gone.empty() && !seen.registry);
}

// A notice may spell a key another way (anyone who may connect may send
// one): a UID in upper case names the same stored device, which must not
// look gone, and two spellings of one peer in one transaction bring it
// back once, not a failed batch.
TEST_F(LabPgStoreTest, ANoticeInAnotherSpellingNamesTheSameRecord) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  std::string error;
  LabStoreChanges none;
  ASSERT_TRUE(b->changes(none, error)) << error;
  const LabDevice device = parsed("device 00:00:00:aa:bb:cc:dd:05 - -\n").devices[0];
  ASSERT_TRUE(a->put_device(device));
  const LabSession peer = test_peer(3, false);
  ASSERT_TRUE(a->put_peer(peer));
  gather(*b, [](const LabStoreChanges& c) { return !c.devices.empty() && !c.peers.empty(); });

  const std::string lower = lab_pg_peer_key(peer);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  upper.replace(0, 7, "device ");
  Raw raw;
  ASSERT_EQ(raw.run(("BEGIN; NOTIFY tavrin_lab, 'device 00:00:00:AA:BB:CC:DD:05'; "
                     "NOTIFY tavrin_lab, 'peer " + upper + "'; NOTIFY tavrin_lab, 'peer " +
                     lower + "'; COMMIT")
                        .c_str()),
            "");
  // The three come at the commit; one look takes them all in.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pollfd fd{b->change_fd(), POLLIN, 0};
  poll(&fd, 1, 2000);
  LabStoreChanges seen;
  ASSERT_TRUE(b->changes(seen, error)) << error;
  ASSERT_EQ(seen.devices.size(), 1u);
  EXPECT_EQ(seen.devices[0].uid, device.uid);
  EXPECT_TRUE(seen.devices_gone.empty());
  ASSERT_EQ(seen.peers.size(), 1u);
  EXPECT_TRUE(same_peer(seen.peers[0], peer));
  EXPECT_TRUE(seen.peers_gone.empty());
}

TEST_F(LabPgStoreTest, TwoNodesHandingOutAProjectsUidsTakeTheStoredCount) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->add_project(LabProject{"P", "Jefe", 2}, false, false), LabEditResult::added);
  // Each node holds the project as it loaded it (2 left) and hands out one.
  LabDevice first = parsed("device 80:00:00:00:00:00:00:01 - -\n").devices[0];
  LabDevice second = parsed("device 80:00:00:00:00:00:00:02 - -\n").devices[0];
  LabDevice third = parsed("device 80:00:00:00:00:00:00:03 - -\n").devices[0];
  EXPECT_TRUE(a->put_uid_grant(first, LabProject{"P", "Jefe", 1}));
  EXPECT_TRUE(b->put_uid_grant(second, LabProject{"P", "Jefe", 1}));
  EXPECT_FALSE(a->put_uid_grant(third, LabProject{"P", "Jefe", 0}));
  const std::string text = text_of(*a);
  EXPECT_NE(text.find("project P 4A656665 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("device 80:00:00:00:00:00:00:02 - -\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("80:00:00:00:00:00:00:03"), std::string::npos) << text;
}

TEST_F(LabPgStoreTest, TheSchemaIsMigratedOnceWithItsRecordsAndANewerOneIsRefused) {
  {
    auto old = open(2);
    ASSERT_TRUE(old);
  }
  Raw raw;
  // A record as the program of version 2 wrote it.
  ASSERT_EQ(raw.run("INSERT INTO devices(uid, provisional) VALUES('00:00:00:aa:bb:cc:dd:01', true)"),
            "");
  // Nodes started at once on an older schema: each step runs once.
  std::vector<std::unique_ptr<LabStore>> stores(4);
  std::vector<std::string> errors(stores.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < stores.size(); ++i) {
    threads.emplace_back([&, i] { stores[i] = lab_pg_store_open(test_url(), errors[i]); });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < stores.size(); ++i) ASSERT_TRUE(stores[i]) << errors[i];
  EXPECT_EQ(raw.run("SELECT version FROM tavrin_schema"), std::to_string(kLabPgSchemaVersion));
  EXPECT_EQ(raw.run("SELECT count(*) FROM tavrin_schema"), "1");
  EXPECT_NE(text_of(*stores[0]).find("device 00:00:00:aa:bb:cc:dd:01 - -\n"), std::string::npos);
  // Step 3 marks what the lab made by itself.
  EXPECT_EQ(raw.run("SELECT self_made FROM devices"), "t");
  ASSERT_TRUE(stores[1]->put_peer(test_peer(1, false)));  // the newest step's table is there

  ASSERT_EQ(raw.run("UPDATE tavrin_schema SET version = 99"), "");
  std::string error;
  EXPECT_EQ(lab_pg_store_open(test_url(), error), nullptr);
  EXPECT_NE(error.find("schema version 99, newer than this program's"), std::string::npos) << error;
}

TEST_F(LabPgStoreTest, ALostConnectionIsFoundAgainAndReportedAsEverythingChanged) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->put_peer(test_peer(1, false)));
  Raw raw;
  ASSERT_EQ(raw.run("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                    "WHERE application_name = 'tavrin-lab'"),
            "1");
  // The call that finds the loss fails; one a second later connects again
  // and says what may have been missed: all of it.
  EXPECT_FALSE(store->put_device(parsed("device 00:00:00:aa:bb:cc:dd:07 - -\n").devices[0]));
  LabStoreChanges seen = gather(*store, [](const LabStoreChanges& c) { return c.registry; });
  EXPECT_TRUE(seen.registry);
  ASSERT_EQ(seen.peers.size(), 1u);
  EXPECT_TRUE(same_peer(seen.peers[0], test_peer(1, false)));
  EXPECT_TRUE(store->put_device(parsed("device 00:00:00:aa:bb:cc:dd:07 - -\n").devices[0]));
  EXPECT_GE(store->change_fd(), 0);
}

}  // namespace
