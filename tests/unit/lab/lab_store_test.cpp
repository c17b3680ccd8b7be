// The registry in SQLite: every kind of record comes back from a second
// opening as it was stored, a change replaces the record of the same key, a
// database of schema version 1 is migrated with its records kept, a newer
// version and a text registry are refused, the file is private, a text
// registry imports whole, the session history keeps grants, and rows a
// hand edit may leave (twins, NULs, odd counts) are refused.
#include "serve/lab_store_sqlite.h"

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
  EXPECT_EQ(store->version(), 2);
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

}  // namespace
