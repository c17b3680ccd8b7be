// The registry in SQLite: every kind of record comes back from a second
// opening as it was stored, a change replaces the record of the same key
// (and the edit commands' writes change one only when asked to, keeping
// the secrets they were not given), a
// database of schema version 1 is migrated with its records kept, a newer
// version and a text registry are refused, the file is private, a text
// registry imports whole, the session history keeps grants, rows a
// hand edit may leave (twins, NULs, odd counts) are refused, permissions
// come and go, and a file whose schema was tampered with or that stands
// behind a link is refused. Peers come back as stored, removals take what
// hangs on a record, and changes are other connections' commits only.
#include "store/lab_store_sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

class LabStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lab_store_testXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/registry.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string reloaded_text() {
    std::string error;
    auto store = lab_store_open(path_, error);
    LabRegistry registry;
    if (!store || !store->load(registry, error)) return "error: " + error;
    return lab_registry_text(registry);
  }
  void raw_sql(const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK)
        << (message != nullptr ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }
  std::string dir_;
  std::string path_;
};

const char kText[] =
    "# tavrin-lab registry\n"
    "# device <uid> <secret|-> <pending secret|->\n"
    "# account <name> <salt> <ready hash>\n"
    "# project <id> <secret text as hex> <uids left>\n"
    "device 00:00:00:aa:bb:cc:dd:01 - -\n"
    "device 00:00:00:aa:bb:cc:dd:02 5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A "
    "C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3\n"
    "account maker@example.test 11111111111111111111111111111111 "
    "E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7\n"
    "project P 4A656665 7\n";

TEST_F(LabStoreTest, RecordsComeBackAsStoredAndChangesReplaceThem) {
  LabRegistry registry;
  std::string error;
  ASSERT_TRUE(lab_registry_parse(kText, registry, error)) << error;
  {
    auto store = lab_store_open(path_, error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->version(), kLabSchemaVersion);
    for (const LabDevice& device : registry.devices) ASSERT_TRUE(store->put_device(device));
    for (const LabAccount& account : registry.accounts) ASSERT_TRUE(store->put_account(account));
    for (const LabProject& project : registry.projects) ASSERT_TRUE(store->put_project(project));
  }
  EXPECT_EQ(reloaded_text(), kText);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An enrollment's steps, a project's count and a removal, each replacing
  // the record of its key.
  auto store = lab_store_open(path_, error);
  ASSERT_TRUE(store) << error;
  LabDevice enrolled = registry.devices[0];
  enrolled.has_pending = true;
  enrolled.pending.fill(0x42);
  ASSERT_TRUE(store->put_device(enrolled));
  enrolled.secret = enrolled.pending;
  enrolled.has_secret = true;
  enrolled.has_pending = false;
  ASSERT_TRUE(store->put_device(enrolled));
  LabProject project = registry.projects[0];
  project.uids_left = 6;
  LabDevice handed;
  lab_uid_parse("80:00:00:01:02:03:04:05", handed.uid);
  ASSERT_TRUE(store->put_uid_grant(handed, project));
  ASSERT_TRUE(store->remove_device(registry.devices[1].uid));
  EXPECT_EQ(reloaded_text(),
            "# tavrin-lab registry\n"
            "# device <uid> <secret|-> <pending secret|->\n"
            "# account <name> <salt> <ready hash>\n"
            "# project <id> <secret text as hex> <uids left>\n"
            "device 00:00:00:aa:bb:cc:dd:01 4242424242424242424242424242424242424242 -\n"
            "device 80:00:00:01:02:03:04:05 - -\n"
            "account maker@example.test 11111111111111111111111111111111 "
            "E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7\n"
            "project P 4A656665 6\n");
}

TEST_F(LabStoreTest, ProvisionalRecordsKeepWhereAndWhenTheyCameFrom) {
  std::string error;
  LabDevice device;
  lab_uid_parse("00:00:00:00:00:00:00:09", device.uid);
  device.provisional = true;
  device.created = 1700000000;
  {
    auto store = lab_store_open(path_, error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->put_device(device));
  }
  auto store = lab_store_open(path_, error);
  LabRegistry registry;
  ASSERT_TRUE(store && store->load(registry, error)) << error;
  ASSERT_EQ(registry.devices.size(), 1u);
  EXPECT_TRUE(registry.devices[0].provisional);
  EXPECT_EQ(registry.devices[0].created, 1700000000);
}

TEST_F(LabStoreTest, AVersionOneDatabaseIsMigratedWithItsRecords) {
  std::string error;
  {
    auto old = lab_store_open(path_, error, 1);
    ASSERT_TRUE(old) << error;
    EXPECT_EQ(old->version(), 1);
  }
  raw_sql("INSERT INTO devices(uid, secret) VALUES('00:00:00:aa:bb:cc:dd:02',"
          " '5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A');"
          "INSERT INTO pending_secrets(uid, secret) VALUES('00:00:00:aa:bb:cc:dd:02',"
          " 'C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3');"
          "INSERT INTO projects(id, secret, uids_left) VALUES('P', '4A656665', 7);");
  auto store = lab_store_open(path_, error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(store->version(), kLabSchemaVersion);
  LabRegistry registry;
  ASSERT_TRUE(store->load(registry, error)) << error;
  ASSERT_EQ(registry.devices.size(), 1u);
  EXPECT_TRUE(registry.devices[0].has_secret && registry.devices[0].has_pending);
  EXPECT_FALSE(registry.devices[0].provisional);
  ASSERT_EQ(registry.projects.size(), 1u);
  EXPECT_EQ(registry.projects[0].secret, "Jefe");
  // The history the new version brought works at once.
  LabPairing pairing;
  pairing.id = 1;
  ASSERT_TRUE(store->put_pairing(pairing));
  pairing.relayed_bytes = 99;
  ASSERT_TRUE(store->put_pairing(pairing));
  EXPECT_EQ(store->history_rows(), 1);
}

// A peer record for the tests below: every field set to something of its own.
LabSession test_peer(uint8_t last, bool account) {
  LabSession peer;
  peer.uid = LabUid{static_cast<uint8_t>(account ? 0x01 : 0x00), 0, 0, 0xaa, 0xbb, 0xcc, 0xdd, last};
  peer.account = account;
  if (account) peer.account_name = "maker";
  for (size_t i = 0; i < peer.block.size(); ++i) peer.block[i] = static_cast<uint8_t>(0x40 + i + last);
  peer.enroll_only = false;
  peer.address = LabAddress{0xC6120063u, 40001};  // 198.18.0.99
  peer.reached = LabReached{LabSocket::second, 0xC6120001u};
  peer.online = true;
  peer.last_seen = 1700000123;
  peer.last_sequence = 0xFFFFFFF0u;  // high, as sequences wrap
  return peer;
}

bool same_peer(const LabSession& a, const LabSession& b) {
  return a.uid == b.uid && a.account == b.account && a.account_name == b.account_name &&
         a.block == b.block && a.enroll_only == b.enroll_only && a.address == b.address &&
         a.reached == b.reached && a.has_local == b.has_local &&
         (!a.has_local || a.local == b.local) && std::string(a.nat) == b.nat &&
         a.online == b.online && a.last_seen == b.last_seen &&
         a.last_sequence == b.last_sequence && a.has_transaction == b.has_transaction &&
         (!a.has_transaction || a.last_transaction == b.last_transaction);
}

// What a new process needs to answer a peer comes back from a second
// opening as it was stored, for every kind of peer; a write replaces the
// record of its key, and a removal takes it away.
TEST_F(LabStoreTest, PeersComeBackAsStoredKeyedByTheirKind) {
  struct Case {
    const char* name;
    LabSession peer;
  };
  std::vector<Case> cases;
  cases.push_back({"device, nothing more", test_peer(1, false)});
  LabSession local = test_peer(2, false);
  local.has_local = true;
  local.local = LabAddress{0x0A000002u, 40001};
  local.reached = LabReached{LabSocket::first, 0};  // the lab's address not known
  cases.push_back({"device with its local address", local});
  LabSession nat = test_peer(3, false);
  nat.nat = "new mapping per destination";
  nat.has_transaction = true;
  nat.last_transaction = 77;
  nat.online = false;  // said goodbye
  cases.push_back({"device with a NAT finding and a transaction", nat});
  LabSession enroll = test_peer(4, false);
  enroll.enroll_only = true;
  enroll.nat = "same mapping";
  cases.push_back({"device to be enrolled", enroll});
  cases.push_back({"account", test_peer(1, true)});  // the same UID text as a device's: its own key
  std::string error;
  {
    auto store = lab_store_open(path_, error);
    ASSERT_TRUE(store) << error;
    for (const Case& c : cases) ASSERT_TRUE(store->put_peer(c.peer)) << c.name;
  }
  auto store = lab_store_open(path_, error);
  ASSERT_TRUE(store) << error;
  std::vector<LabSession> peers;
  ASSERT_TRUE(store->load_peers(peers, error)) << error;
  ASSERT_EQ(peers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(same_peer(peers[i], cases[i].peer)) << cases[i].name;
  }
  // Moved, then forgotten.
  LabSession moved = cases[0].peer;
  moved.address = LabAddress{0xC6120064u, 50000};
  moved.last_sequence = 5;
  ASSERT_TRUE(store->put_peer(moved));
  ASSERT_TRUE(store->remove_peer(cases[4].peer));
  ASSERT_TRUE(store->load_peers(peers, error)) << error;
  ASSERT_EQ(peers.size(), cases.size() - 1);
  for (const LabSession& peer : peers) {
    EXPECT_FALSE(peer.account);
    if (peer.uid == moved.uid) {
      EXPECT_TRUE(same_peer(peer, moved));
    }
  }
}

// Rows a hand edit may leave are no peers: serve is told, not misled.
TEST_F(LabStoreTest, PeerRowsThatAreNoRecordOrTwinsAreRefused) {
  const char* const cases[] = {
      "INSERT INTO peers VALUES(0, 'not a uid', '', '%B', 0, 1, 2, 0, 0, NULL, NULL, '-', 1, 1, 1, NULL)",
      "INSERT INTO peers VALUES(0, '00:00:00:aa:bb:cc:dd:01', '', 'short', 0, 1, 2, 0, 0, NULL, "
      "NULL, '-', 1, 1, 1, NULL)",
      "INSERT INTO peers VALUES(0, '00:00:00:aa:bb:cc:dd:01', '', '%B', 0, 4294967296, 2, 0, 0, "
      "NULL, NULL, '-', 1, 1, 1, NULL)",
      "INSERT INTO peers VALUES(0, '00:00:00:aa:bb:cc:dd:01', '', '%B', 0, 1, 2, 0, 0, 5, NULL, "
      "'-', 1, 1, 1, NULL)",
      "INSERT INTO peers VALUES(1, '01:00:00:aa:bb:cc:dd:01', 'a name', '%B', 0, 1, 2, 0, 0, NULL, "
      "NULL, '-', 1, 1, 1, NULL)",
      "INSERT INTO peers VALUES(0, '00:00:00:aa:bb:cc:dd:01', '', '%B', 0, 1, 2, 0, 0, NULL, NULL, "
      "'-', 1, 1, 1, NULL);"
      "INSERT INTO peers VALUES(0, '00:00:00:AA:BB:CC:DD:01', '', '%B', 0, 1, 2, 0, 0, NULL, NULL, "
      "'-', 1, 1, 1, NULL)",
  };
  const std::string block(40, 'A');
  for (const char* sql : cases) {
    std::filesystem::remove(path_);
    std::string error;
    ASSERT_TRUE(lab_store_open(path_, error)) << error;
    std::string text = sql;
    for (size_t at; (at = text.find("%B")) != std::string::npos;) text.replace(at, 2, block);
    raw_sql(text.c_str());
    auto store = lab_store_open(path_, error);
    ASSERT_TRUE(store) << error;
    std::vector<LabSession> peers(1);
    EXPECT_FALSE(store->load_peers(peers, error)) << sql;
    EXPECT_EQ(error.rfind("registry: ", 0), 0u) << error;
    EXPECT_EQ(peers.size(), 1u) << sql;  // untouched
  }
}

TEST_F(LabStoreTest, AVersionThreeDatabaseGainsPeersAndKeepsItsRecords) {
  std::string error;
  {
    auto old = lab_store_open(path_, error, 3);
    ASSERT_TRUE(old) << error;
    LabRegistry registry;
    ASSERT_TRUE(lab_registry_parse(kText, registry, error)) << error;
    ASSERT_TRUE(old->import(registry, error)) << error;
    EXPECT_FALSE(old->put_peer(test_peer(1, false)));  // no table for them yet
  }
  const std::string before = reloaded_text();
  auto store = lab_store_open(path_, error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(store->version(), 4);
  LabRegistry registry;
  ASSERT_TRUE(store->load(registry, error)) << error;
  EXPECT_EQ(lab_registry_text(registry), before);
  std::vector<LabSession> peers(1);
  ASSERT_TRUE(store->load_peers(peers, error)) << error;
  EXPECT_TRUE(peers.empty());
  ASSERT_TRUE(store->put_peer(test_peer(1, false)));
  ASSERT_TRUE(store->load_peers(peers, error)) << error;
  EXPECT_EQ(peers.size(), 1u);
}

// Changes another connection committed (an edit command while serve runs)
// are seen once; this connection's own never are.
TEST_F(LabStoreTest, ChangesAreOtherConnectionsCommits) {
  std::string error;
  auto serve = lab_store_open(path_, error);
  ASSERT_TRUE(serve) << error;
  LabStoreChanges changes;
  ASSERT_TRUE(serve->changes(changes, error)) << error;
  EXPECT_TRUE(changes.empty());
  LabDevice device;
  device.uid = LabUid{0, 0, 0, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
  ASSERT_TRUE(serve->put_device(device));
  ASSERT_TRUE(serve->put_peer(test_peer(1, false)));
  ASSERT_TRUE(serve->changes(changes, error)) << error;
  EXPECT_TRUE(changes.empty());
  {
    // A command that only reads (registry-export) commits nothing.
    auto reader = lab_store_open(path_, error);
    ASSERT_TRUE(reader) << error;
    LabRegistry registry;
    ASSERT_TRUE(reader->load(registry, error)) << error;
  }
  ASSERT_TRUE(serve->changes(changes, error)) << error;
  EXPECT_TRUE(changes.empty());
  {
    auto command = lab_store_open(path_, error);
    ASSERT_TRUE(command) << error;
    device.uid[7] = 0x02;
    EXPECT_EQ(command->add_device(device, false), LabEditResult::added);
  }
  ASSERT_TRUE(serve->changes(changes, error)) << error;
  EXPECT_TRUE(changes.registry);
  EXPECT_TRUE(changes.sends.empty() && changes.peers.empty());
  ASSERT_TRUE(serve->changes(changes, error)) << error;
  EXPECT_TRUE(changes.empty());
  LabRegistry registry;
  ASSERT_TRUE(serve->load(registry, error)) << error;
  EXPECT_EQ(registry.devices.size(), 2u);
}

TEST_F(LabStoreTest, FilesItCannotTakeAreRefusedUntouched) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"text registry", kText},
      {"short file", "SQLite"},
  };
  for (const Case& c : cases) {
    std::ofstream(path_, std::ios::trunc) << c.content;
    std::string error;
    EXPECT_FALSE(lab_store_open(path_, error)) << c.name;
    EXPECT_NE(error.find("registry-import"), std::string::npos) << c.name << ": " << error;
    std::ifstream in(path_);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content) << c.name;
  }
  std::filesystem::remove(path_);
  {
    std::string error;
    ASSERT_TRUE(lab_store_open(path_, error)) << error;
  }
  raw_sql("PRAGMA user_version=99");
  std::string error;
  EXPECT_FALSE(lab_store_open(path_, error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

// Rows the lab never writes, as a database edited by hand may hold them:
// each must refuse the load (registry untouched) rather than come back as
// a record other than the row, or as one record twice, which the text form
// written from it (registry-export) would then refuse.
TEST_F(LabStoreTest, RowsThatAreNoRecordOrTwinsAreRefused) {
  struct Case {
    const char* name;
    const char* sql;
    const char* reason;
  };
  const Case cases[] = {
      {"UID twins by case",
       "INSERT INTO devices(uid) VALUES('00:00:00:aa:bb:cc:dd:01');"
       "INSERT INTO devices(uid) VALUES('00:00:00:AA:BB:CC:DD:01');",
       "device listed twice 00:00:00:aa:bb:cc:dd:01"},
      {"UID with a NUL and more",
       "INSERT INTO devices(uid) VALUES('00:00:00:aa:bb:cc:dd:01' || char(0) || 'x');",
       "bad device record"},
      {"secret with a NUL and more",
       "INSERT INTO devices(uid, secret) VALUES('00:00:00:aa:bb:cc:dd:01',"
       " '5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A' || char(0) || '00');",
       "bad device record"},
      {"account names alike up to a NUL",
       "INSERT INTO accounts VALUES('maker', '11111111111111111111111111111111',"
       " 'E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7');"
       "INSERT INTO accounts VALUES('maker' || char(0) || 'b', '11111111111111111111111111111111',"
       " 'E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7');",
       "bad account record"},
      {"project ids alike up to a NUL",
       "INSERT INTO projects VALUES('P' || char(0) || 'a', '4A656665', 1);"
       "INSERT INTO projects VALUES('P' || char(0) || 'b', '4A656665', 1);",
       "bad project record"},
      {"count that is no integer",
       "INSERT INTO projects VALUES('P', '4A656665', 'many');", "bad project record"},
      {"count with a fraction",
       "INSERT INTO projects VALUES('P', '4A656665', 2.5);", "bad project record"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path_);
    std::string error;
    ASSERT_TRUE(lab_store_open(path_, error)) << error;
    raw_sql(c.sql);
    auto store = lab_store_open(path_, error);
    ASSERT_TRUE(store) << error;
    LabRegistry registry;
    ASSERT_TRUE(lab_registry_parse(kText, registry, error)) << error;
    EXPECT_FALSE(store->load(registry, error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(lab_registry_text(registry), kText) << c.name;
  }
}

TEST_F(LabStoreTest, ATextRegistryImportsWholeOverExistingRecords) {
  std::string error;
  auto store = lab_store_open(path_, error);
  ASSERT_TRUE(store) << error;
  LabDevice old;
  lab_uid_parse("00:00:00:aa:bb:cc:dd:02", old.uid);  // replaced by the import
  ASSERT_TRUE(store->put_device(old));
  LabRegistry text;
  ASSERT_TRUE(lab_registry_parse(kText, text, error)) << error;
  ASSERT_TRUE(store->import(text, error)) << error;
  store.reset();
  const std::string reloaded = reloaded_text();
  LabRegistry back;
  ASSERT_TRUE(lab_registry_parse(reloaded, back, error)) << error;
  EXPECT_EQ(back.devices.size(), 2u);
  const LabDevice* replaced = lab_registry_device(back, old.uid);
  ASSERT_NE(replaced, nullptr);
  EXPECT_TRUE(replaced->has_secret && replaced->has_pending);
  EXPECT_EQ(replaced->secret, lab_registry_device(text, old.uid)->secret);
  EXPECT_EQ(back.accounts.size(), 1u);
  EXPECT_EQ(back.projects.size(), 1u);
}

TEST_F(LabStoreTest, PermissionsComeAndGoAndReadBackInTheTextForm) {
  std::string error;
  LabPermission alice;
  alice.account = true;
  alice.account_name = "alice";
  lab_uid_parse("00:00:00:aa:bb:cc:dd:01", alice.device);
  LabPermission peer;
  lab_uid_parse("00:00:00:aa:bb:cc:dd:02", peer.requester);
  peer.device = alice.device;
  {
    auto store = lab_store_open(path_, error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->put_permission(alice));
    ASSERT_TRUE(store->put_permission(alice));  // already there: no twin
    ASSERT_TRUE(store->put_permission(peer));
  }
  const std::string text = reloaded_text();
  EXPECT_NE(text.find("permission account alice 00:00:00:aa:bb:cc:dd:01\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("permission device 00:00:00:aa:bb:cc:dd:02 00:00:00:aa:bb:cc:dd:01\n"),
            std::string::npos)
      << text;
  LabRegistry parsed;
  ASSERT_TRUE(lab_registry_parse(text, parsed, error)) << error;
  EXPECT_EQ(parsed.permissions.size(), 2u);
  EXPECT_TRUE(lab_registry_permits(parsed, true, "alice", LabUid{}, alice.device));
  EXPECT_FALSE(lab_registry_permits(parsed, true, "alic", LabUid{}, alice.device));
  EXPECT_TRUE(lab_registry_permits(parsed, false, "", peer.requester, alice.device));
  EXPECT_FALSE(lab_registry_permits(parsed, false, "", alice.device, peer.requester));
  {
    auto store = lab_store_open(path_, error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->remove_permission(alice));
  }
  EXPECT_EQ(reloaded_text().find("permission account alice"), std::string::npos);
  // A permission twice by the case of its UID is one permission twice.
  raw_sql("INSERT INTO permissions VALUES('device', '00:00:00:AA:BB:CC:DD:02',"
          " '00:00:00:aa:bb:cc:dd:01');");
  EXPECT_NE(reloaded_text().find("permission listed twice"), std::string::npos);
}

TEST_F(LabStoreTest, TheSweepRemovesManyDevicesInOneTransaction) {
  std::string error;
  auto store = lab_store_open(path_, error);
  ASSERT_TRUE(store) << error;
  std::vector<LabUid> uids(3);
  for (size_t i = 0; i < uids.size(); ++i) {
    uids[i] = LabUid{0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i + 1)};
    LabDevice device;
    device.uid = uids[i];
    device.self_made = true;
    ASSERT_TRUE(store->put_device(device));
  }
  LabRegistry registry;
  ASSERT_TRUE(store->load(registry, error)) << error;
  ASSERT_EQ(registry.devices.size(), 3u);
  EXPECT_TRUE(registry.devices[0].self_made);
  ASSERT_TRUE(store->remove_devices(std::span<const LabUid>(uids.data(), 2)));
  ASSERT_TRUE(store->load(registry, error)) << error;
  ASSERT_EQ(registry.devices.size(), 1u);
  EXPECT_EQ(registry.devices[0].uid, uids[2]);
}

// A database whose schema is not what this program makes (a hand edit, or
// a file planted to run SQL when the lab writes) is refused before any
// record is read, at every version it may have.
TEST_F(LabStoreTest, AForeignSchemaIsRefused) {
  struct Case {
    const char* name;
    int version;
    const char* sql;
  };
  const Case cases[] = {
      {"trigger", kLabSchemaVersion,
       "CREATE TRIGGER t AFTER INSERT ON devices BEGIN DELETE FROM accounts; END;"},
      {"view", kLabSchemaVersion, "CREATE VIEW v AS SELECT * FROM devices;"},
      {"extra table", kLabSchemaVersion, "CREATE TABLE extra(x);"},
      {"index", kLabSchemaVersion, "CREATE INDEX i ON devices(secret);"},
      {"trigger before a migration", 1,
       "CREATE TRIGGER t AFTER UPDATE ON devices BEGIN DELETE FROM accounts; END;"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path_);
    std::string error;
    ASSERT_TRUE(lab_store_open(path_, error, c.version)) << error;
    raw_sql(c.sql);
    EXPECT_FALSE(lab_store_open(path_, error)) << c.name;
    EXPECT_NE(error.find("schema"), std::string::npos) << c.name << ": " << error;
  }
}

TEST_F(LabStoreTest, LinksInPlaceOfTheFileOrItsCompanionsAreRefused) {
  const std::string target = dir_ + "/elsewhere";
  std::ofstream(target) << "";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + "-wal");
    std::filesystem::remove(path_ + "-shm");
    if (*suffix != '\0') {
      std::string error;
      ASSERT_TRUE(lab_store_open(path_, error)) << error;
    }
    std::filesystem::create_symlink(target, path_ + suffix);
    std::string error;
    EXPECT_FALSE(lab_store_open(path_, error)) << suffix;
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << suffix;
  }
}


// The edit commands' writes: a key the registry holds is left untouched
// unless replacing is asked, and replacing keeps a device's enrolled and
// pending secrets and a project's secret unless new ones are given. Each
// row starts from a registry holding kStored and reads the record back.
const char kStored[] =
    "device 00:00:00:aa:bb:cc:dd:01 - -\n"
    "device 00:00:00:aa:bb:cc:dd:02 5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A -\n"
    "device 00:00:00:aa:bb:cc:dd:03 5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A "
    "C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3\n"
    "device 00:00:00:aa:bb:cc:dd:04 - C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3\n"
    "account maker 11111111111111111111111111111111 E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7\n"
    "project P 4A656665 7\n";

class LabStoreEditTest : public LabStoreTest {
 protected:
  void SetUp() override {
    LabStoreTest::SetUp();
    std::string error;
    LabRegistry registry;
    ASSERT_TRUE(lab_registry_parse(kStored, registry, error)) << error;
    store_ = lab_store_open(path_, error);
    ASSERT_TRUE(store_) << error;
    ASSERT_TRUE(store_->import(registry, error)) << error;
  }
  // The line of the record whose text starts with prefix, as the registry
  // now holds it; "" when there is none.
  std::string line_of(const std::string& prefix) {
    const std::string text = reloaded_text();
    const size_t at = text.find("\n" + prefix);
    if (at == std::string::npos) return "";
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  }
  void TearDown() override {
    store_.reset();
    LabStoreTest::TearDown();
  }
  std::unique_ptr<LabSqliteStore> store_;
};

constexpr char kNew[] = "9999999999999999999999999999999999999999";

TEST_F(LabStoreEditTest, DevicesKeepTheirSecretsUnlessReplacedWithANewOne) {
  struct Case {
    const char* name;
    const char* uid;
    const char* secret;  // nullptr: none given
    bool replace;
    LabEditResult result;
    const char* after;  // the device's line afterwards
  };
  const Case cases[] = {
      {"new key", "00:00:00:aa:bb:cc:dd:09", nullptr, false, LabEditResult::added,
       "device 00:00:00:aa:bb:cc:dd:09 - -"},
      {"new key with a secret", "00:00:00:aa:bb:cc:dd:09", kNew, false, LabEditResult::added,
       "device 00:00:00:aa:bb:cc:dd:09 9999999999999999999999999999999999999999 -"},
      {"new key, replace asked", "00:00:00:aa:bb:cc:dd:09", nullptr, true, LabEditResult::added,
       "device 00:00:00:aa:bb:cc:dd:09 - -"},
      {"known without a secret, no replace", "00:00:00:aa:bb:cc:dd:01", kNew, false,
       LabEditResult::exists, "device 00:00:00:aa:bb:cc:dd:01 - -"},
      {"enrolled, no replace", "00:00:00:aa:bb:cc:dd:02", nullptr, false, LabEditResult::exists,
       "device 00:00:00:aa:bb:cc:dd:02 5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A -"},
      {"enrolled, no replace, a new secret", "00:00:00:aa:bb:cc:dd:02", kNew, false,
       LabEditResult::exists,
       "device 00:00:00:aa:bb:cc:dd:02 5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A -"},
      {"enrolled, replace", "00:00:00:aa:bb:cc:dd:02", nullptr, true, LabEditResult::replaced,
       "device 00:00:00:aa:bb:cc:dd:02 5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A -"},
      {"enrolled, replace with a new secret", "00:00:00:aa:bb:cc:dd:02", kNew, true,
       LabEditResult::replaced,
       "device 00:00:00:aa:bb:cc:dd:02 9999999999999999999999999999999999999999 -"},
      {"enrolling, replace", "00:00:00:aa:bb:cc:dd:03", nullptr, true, LabEditResult::replaced,
       "device 00:00:00:aa:bb:cc:dd:03 5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A "
       "C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3"},
      {"enrolling, replace with a new secret", "00:00:00:aa:bb:cc:dd:03", kNew, true,
       LabEditResult::replaced,
       "device 00:00:00:aa:bb:cc:dd:03 9999999999999999999999999999999999999999 -"},
      {"first secret pending, replace", "00:00:00:aa:bb:cc:dd:04", nullptr, true,
       LabEditResult::replaced,
       "device 00:00:00:aa:bb:cc:dd:04 - C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3"},
      {"upper-case UID text, no replace", "00:00:00:AA:BB:CC:DD:02", nullptr, false,
       LabEditResult::exists,
       "device 00:00:00:aa:bb:cc:dd:02 5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A -"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    LabDevice device;
    ASSERT_TRUE(lab_uid_parse(c.uid, device.uid)) << c.name;
    if (c.secret != nullptr) {
      ASSERT_TRUE(lab_hex_parse(c.secret, device.secret)) << c.name;
      device.has_secret = true;
    }
    EXPECT_EQ(store_->add_device(device, c.replace), c.result) << c.name;
    EXPECT_EQ(line_of(std::string(c.after).substr(0, 31)), c.after) << c.name;
    // Every other record is as it was.
    std::string others = reloaded_text();
    EXPECT_NE(others.find("account maker 1111"), std::string::npos) << c.name;
  }
}

// Removals take what hangs on the record with it: a device its pending
// secret, its permissions either way round and its peer record; an account
// its permissions and peers; the rest stays as it was.
TEST_F(LabStoreEditTest, RemovalsTakeWhatHangsOnTheRecord) {
  std::string error;
  LabRegistry more;
  ASSERT_TRUE(lab_registry_parse("permission account maker 00:00:00:aa:bb:cc:dd:03\n"
                                 "permission account maker 00:00:00:aa:bb:cc:dd:01\n"
                                 "permission device 00:00:00:aa:bb:cc:dd:03 00:00:00:aa:bb:cc:dd:01\n"
                                 "permission device 00:00:00:aa:bb:cc:dd:01 00:00:00:aa:bb:cc:dd:02\n",
                                 more, error))
      << error;
  ASSERT_TRUE(store_->import(more, error)) << error;
  LabSession device_peer = test_peer(3, false);
  LabSession account_peer = test_peer(9, true);
  LabSession other_peer = test_peer(1, false);
  for (const LabSession* peer : {&device_peer, &account_peer, &other_peer}) {
    ASSERT_TRUE(store_->put_peer(*peer));
  }
  struct Case {
    const char* name;
    LabEditResult result;
    LabEditResult (*remove)(LabSqliteStore&);
  };
  const Case cases[] = {
      {"device", LabEditResult::replaced,
       [](LabSqliteStore& s) { return s.delete_device(LabUid{0, 0, 0, 0xaa, 0xbb, 0xcc, 0xdd, 3}); }},
      {"device again", LabEditResult::absent,
       [](LabSqliteStore& s) { return s.delete_device(LabUid{0, 0, 0, 0xaa, 0xbb, 0xcc, 0xdd, 3}); }},
      {"account", LabEditResult::replaced, [](LabSqliteStore& s) { return s.delete_account("maker"); }},
      {"no such account", LabEditResult::absent,
       [](LabSqliteStore& s) { return s.delete_account("nobody"); }},
      {"project", LabEditResult::replaced, [](LabSqliteStore& s) { return s.delete_project("P"); }},
      {"no such project", LabEditResult::absent,
       [](LabSqliteStore& s) { return s.delete_project("Q"); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.remove(*store_), c.result) << c.name;
  const std::string text = reloaded_text();
  EXPECT_EQ(text.find("00:00:00:aa:bb:cc:dd:03"), std::string::npos) << text;
  EXPECT_EQ(text.find("account maker"), std::string::npos) << text;
  EXPECT_EQ(text.find("project P"), std::string::npos) << text;
  EXPECT_NE(text.find("device 00:00:00:aa:bb:cc:dd:04 - C3C3"), std::string::npos) << text;
  EXPECT_NE(text.find("permission device 00:00:00:aa:bb:cc:dd:01 00:00:00:aa:bb:cc:dd:02\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\npermission account maker"), std::string::npos) << text;
  std::vector<LabSession> peers;
  ASSERT_TRUE(store_->load_peers(peers, error)) << error;
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(same_peer(peers[0], other_peer));
}

TEST_F(LabStoreEditTest, AccountsAndProjectsChangeOnlyWhenReplaced) {
  const std::string kept_account =
      "account maker 11111111111111111111111111111111 E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7";
  LabAccount account;
  account.name = "maker";
  account.salt.fill(0x22);
  account.ready_hash.fill(0x33);
  EXPECT_EQ(store_->add_account(account, false), LabEditResult::exists);
  EXPECT_EQ(line_of("account maker"), kept_account);
  EXPECT_EQ(store_->add_account(account, true), LabEditResult::replaced);
  EXPECT_EQ(line_of("account maker"),
            "account maker 22222222222222222222222222222222 "
            "3333333333333333333333333333333333333333");
  account.name = "other";
  EXPECT_EQ(store_->add_account(account, false), LabEditResult::added);
  EXPECT_NE(line_of("account other 2222"), "");

  struct Case {
    const char* name;
    const char* id;
    const char* secret;  // nullptr: none given (kept)
    bool replace;
    LabEditResult result;
    const char* after;
  };
  const Case cases[] = {
      {"known, no replace", "P", "new", false, LabEditResult::exists, "project P 4A656665 7"},
      {"known, replace keeping the secret", "P", nullptr, true, LabEditResult::replaced,
       "project P 4A656665 3"},
      {"known, replace with a new secret", "P", "new", true, LabEditResult::replaced,
       "project P 6E6577 3"},
      {"new, keeping a secret it has not", "Q", nullptr, true, LabEditResult::absent, ""},
      {"new", "Q", "new", false, LabEditResult::added, "project Q 6E6577 3"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    LabProject project;
    project.id = c.id;
    if (c.secret != nullptr) project.secret = c.secret;
    project.uids_left = 3;
    EXPECT_EQ(store_->add_project(project, c.replace, c.secret == nullptr), c.result) << c.name;
    EXPECT_EQ(line_of(std::string("project ") + c.id + " "), c.after) << c.name;
  }
}

TEST_F(LabStoreEditTest, AnImportThatMeetsRecordsNamesThemAndWritesNothingUnlessReplacing) {
  const char kIncoming[] =
      "device 00:00:00:aa:bb:cc:dd:02 - -\n"
      "device 00:00:00:aa:bb:cc:dd:03 9999999999999999999999999999999999999999 -\n"
      "device 00:00:00:aa:bb:cc:dd:09 - -\n"
      "account maker 22222222222222222222222222222222 3333333333333333333333333333333333333333\n"
      "project P 6E6577 1\n";
  LabRegistry incoming;
  std::string error;
  ASSERT_TRUE(lab_registry_parse(kIncoming, incoming, error)) << error;
  const std::string before = reloaded_text();
  std::vector<std::string> clashes;
  EXPECT_FALSE(store_->import(incoming, false, clashes, error));
  EXPECT_EQ(clashes, (std::vector<std::string>{"device 00:00:00:aa:bb:cc:dd:02",
                                               "device 00:00:00:aa:bb:cc:dd:03",
                                               "account maker", "project P"}));
  EXPECT_EQ(reloaded_text(), before);

  ASSERT_TRUE(store_->import(incoming, true, clashes, error)) << error;
  // Given without secrets: the enrolled one stays. Given one: it replaces.
  EXPECT_EQ(line_of("device 00:00:00:aa:bb:cc:dd:02"),
            "device 00:00:00:aa:bb:cc:dd:02 5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A -");
  EXPECT_EQ(line_of("device 00:00:00:aa:bb:cc:dd:03"),
            "device 00:00:00:aa:bb:cc:dd:03 9999999999999999999999999999999999999999 -");
  EXPECT_EQ(line_of("device 00:00:00:aa:bb:cc:dd:09"), "device 00:00:00:aa:bb:cc:dd:09 - -");
  EXPECT_EQ(line_of("device 00:00:00:aa:bb:cc:dd:01"), "device 00:00:00:aa:bb:cc:dd:01 - -");
  EXPECT_EQ(line_of("account maker"),
            "account maker 22222222222222222222222222222222 "
            "3333333333333333333333333333333333333333");
  EXPECT_EQ(line_of("project P"), "project P 6E6577 1");

  // Nothing of the same key: imported without replacing.
  LabRegistry fresh;
  ASSERT_TRUE(lab_registry_parse("device 00:00:00:aa:bb:cc:dd:0a - -\n", fresh, error));
  EXPECT_TRUE(store_->import(fresh, false, clashes, error)) << error;
  EXPECT_TRUE(clashes.empty());
}

}  // namespace
