// The registry in SQLite. See lab_store_sqlite.h for the guarantees.
//
// Migration steps are plain SQL, one per version; step N turns a database
// of version N-1 into version N and sets user_version in the same
// transaction, so a crash leaves either the old or the new version. Each
// change the service makes is one BEGIN IMMEDIATE ... COMMIT. Statements
// are prepared per call: the lab's changes are few and far between
// compared with the cost of the commit itself.
#include "store/lab_store_sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "crypto/wipe.h"

namespace {

constexpr int kBusyMillis = 5000;          // waits for another writer (an edit command)
constexpr long kHistoryRowsMax = 100000;   // session history rows kept, newest first
constexpr char kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                             'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// Step N brings version N-1 to N.
const char* const kMigrations[] = {
    nullptr,
    // 1: the records of the text registry.
    "CREATE TABLE devices(uid TEXT PRIMARY KEY NOT NULL, secret TEXT);"
    "CREATE TABLE pending_secrets(uid TEXT PRIMARY KEY NOT NULL"
    "  REFERENCES devices(uid) ON DELETE CASCADE, secret TEXT NOT NULL);"
    "CREATE TABLE accounts(name TEXT PRIMARY KEY NOT NULL, salt TEXT NOT NULL,"
    "  ready_hash TEXT NOT NULL);"
    "CREATE TABLE projects(id TEXT PRIMARY KEY NOT NULL, secret TEXT NOT NULL,"
    "  uids_left INTEGER NOT NULL);",
    // 2: where a device record came from and when, and the session history.
    "ALTER TABLE devices ADD COLUMN provisional INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE devices ADD COLUMN created INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE runs(id INTEGER PRIMARY KEY, started INTEGER NOT NULL);"
    "CREATE TABLE session_history(run INTEGER NOT NULL REFERENCES runs(id),"
    "  pair INTEGER NOT NULL, device TEXT NOT NULL, requester TEXT NOT NULL,"
    "  requester_name TEXT NOT NULL, cipher INTEGER NOT NULL, state TEXT NOT NULL,"
    "  granted_at INTEGER NOT NULL, changed_at INTEGER NOT NULL,"
    "  relayed_bytes INTEGER NOT NULL, PRIMARY KEY(run, pair));",
    // 3: who may reach which device, and which records the lab made by
    // itself (enrolled ones included, which count against a cap).
    "CREATE TABLE permissions(kind TEXT NOT NULL CHECK(kind IN ('account', 'device')),"
    "  requester TEXT NOT NULL, device TEXT NOT NULL, PRIMARY KEY(kind, requester, device));"
    "ALTER TABLE devices ADD COLUMN self_made INTEGER NOT NULL DEFAULT 0;"
    "UPDATE devices SET self_made = provisional;",
    // 4: the logged-in peers, so that another process on the same store
    // answers them with no new login. Addresses are integers in host
    // order; a local address and a transaction mark are NULL when none.
    "CREATE TABLE peers(account INTEGER NOT NULL CHECK(account IN (0, 1)),"
    "  uid TEXT NOT NULL, account_name TEXT NOT NULL, block TEXT NOT NULL,"
    "  enroll_only INTEGER NOT NULL, address_ip INTEGER NOT NULL,"
    "  address_port INTEGER NOT NULL, node INTEGER NOT NULL CHECK(node IN (0, 1)),"
    "  reached_ip INTEGER NOT NULL, local_ip INTEGER, local_port INTEGER,"
    "  nat TEXT NOT NULL, online INTEGER NOT NULL, last_seen INTEGER NOT NULL,"
    "  last_sequence INTEGER NOT NULL, last_transaction INTEGER,"
    "  PRIMARY KEY(account, uid, account_name));",
};
static_assert(std::size(kMigrations) == kLabSchemaVersion + 1);

// One prepared statement, finalized on every path.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  Statement& text(int i, const std::string& value) {
    sqlite3_bind_text(stmt_, i, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& null(int i) {
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  Statement& number(int i, int64_t value) {
    sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return stmt_ == nullptr ? SQLITE_ERROR : sqlite3_step(stmt_); }
  bool run() { return step() == SQLITE_DONE; }
  // The whole text, a NUL in it included (bytes are read after the text,
  // as SQLite asks).
  std::string column_text(int i) {
    const unsigned char* t = sqlite3_column_text(stmt_, i);
    if (t == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(t),
                       static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
  }
  bool column_null(int i) { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  bool column_integer(int i) { return sqlite3_column_type(stmt_, i) == SQLITE_INTEGER; }
  int64_t column_number(int i) { return sqlite3_column_int64(stmt_, i); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

std::string project_secret_hex(const LabProject& project) {
  return lab_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(project.secret.data()),
                                          project.secret.size()));
}

bool hex_to_text(const std::string& hex, std::string& out) {
  if (hex.empty() || hex.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    uint8_t byte = 0;
    if (!lab_hex_parse(std::string_view(hex).substr(i, 2), std::span<uint8_t>(&byte, 1))) return false;
    out += static_cast<char>(byte);
  }
  return true;
}

// Where the file SQLite is about to open was found, so that a path swapped
// for another file in between is noticed.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// Creates the file private to its owner, or makes an existing one so, and
// checks that it is a regular file and a database (or empty) before SQLite
// opens it. Neither the file nor its -wal or -shm companion may be a
// symbolic link (SQLite would open those by name, following it).
bool prepare_file(const std::string& path, FileId& id, std::string& error) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    error = "cannot open registry " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    error = "registry " + path + " is not a regular file";
    return false;
  }
  id = FileId{st.st_dev, st.st_ino};
  char head[sizeof kMagic] = {};
  ssize_t n = read(fd, head, sizeof head);
  const bool private_mode = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  close(fd);
  if (n != 0 && (n != static_cast<ssize_t>(sizeof head) || memcmp(head, kMagic, sizeof head) != 0)) {
    error = "registry " + path +
            " is not a database (a text registry? tavrin-lab registry-import reads it)";
    return false;
  }
  if (!private_mode) {
    error = "cannot make registry " + path + " private: " + strerror(errno);
    return false;
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string companion = path + suffix;
    struct stat cs {};
    if (lstat(companion.c_str(), &cs) == 0 && !S_ISREG(cs.st_mode)) {
      error = "registry " + companion + " is not a regular file";
      return false;
    }
  }
  return true;
}

// The schema this program's migration steps make up to version, read
// back from a scratch database in memory: one line per object (type, name,
// table and SQL), in name order.
bool expected_schema(int version, std::string& schema, std::string& error);

// The same lines read from db.
bool schema_of(sqlite3* db, std::string& schema) {
  Statement rows(db, "SELECT type, name, tbl_name, ifnull(sql, '') FROM sqlite_schema "
                     "ORDER BY type, name");
  schema.clear();
  int rc;
  while ((rc = rows.step()) == SQLITE_ROW) {
    for (int i = 0; i < 4; ++i) {
      schema += rows.column_text(i);
      schema += i < 3 ? '\t' : '\n';
    }
  }
  return rc == SQLITE_DONE;
}

bool expected_schema(int version, std::string& schema, std::string& error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    error = "cannot open a scratch database";
    return false;
  }
  bool ok = true;
  for (int step = 1; step <= version && ok; ++step) {
    ok = sqlite3_exec(db, kMigrations[step], nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ok = ok && schema_of(db, schema);
  if (!ok) error = std::string("cannot build the expected schema: ") + sqlite3_errmsg(db);
  sqlite3_close(db);
  return ok;
}

// Settings that keep a hostile file from running anything: no triggers,
// no views, defensive mode (no writes to the schema table, no corrupting
// pragmas) and functions in the schema refused.
bool harden(sqlite3* db) {
  int on = -1;
  return sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &on) == SQLITE_OK && on == 1 &&
         sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &on) == SQLITE_OK && on == 0 &&
         sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, &on) == SQLITE_OK && on == 0 &&
         sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &on) == SQLITE_OK && on == 0;
}

}  // namespace

LabSqliteStore::~LabSqliteStore() {
  if (db_ != nullptr) sqlite3_close(db_);
}

bool LabSqliteStore::exec(const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return false;
}

bool LabSqliteStore::fail(const char* what) {
  fprintf(stderr, "tavrin-lab: registry: %s: %s\n", what, sqlite3_errmsg(db_));
  rollback();
  return false;
}

bool LabSqliteStore::begin() {
  std::string error;
  if (exec("BEGIN IMMEDIATE", error)) return true;
  fprintf(stderr, "tavrin-lab: registry: %s\n", error.c_str());
  return false;
}

bool LabSqliteStore::commit() {
  std::string error;
  if (exec("COMMIT", error)) return true;
  fprintf(stderr, "tavrin-lab: registry: %s\n", error.c_str());
  rollback();
  return false;
}

void LabSqliteStore::rollback() {
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool LabSqliteStore::write_device(const LabDevice& device) {
  const std::string uid = lab_uid_text(device.uid);
  Statement put(db_,
                version_ >= 3
                    ? "INSERT INTO devices(uid, secret, provisional, created, self_made) "
                      "VALUES(?1, ?2, ?3, ?4, ?5) "
                      "ON CONFLICT(uid) DO UPDATE SET secret = excluded.secret, "
                      "provisional = excluded.provisional, created = excluded.created, "
                      "self_made = excluded.self_made"
                    : "INSERT INTO devices(uid, secret, provisional, created) VALUES(?1, ?2, ?3, ?4) "
                      "ON CONFLICT(uid) DO UPDATE SET secret = excluded.secret, "
                      "provisional = excluded.provisional, created = excluded.created");
  put.text(1, uid).number(3, device.provisional ? 1 : 0).number(4, device.created);
  if (version_ >= 3) put.number(5, device.self_made ? 1 : 0);
  if (device.has_secret) {
    put.text(2, lab_hex(device.secret));
  } else {
    put.null(2);
  }
  if (!put.run()) return false;
  if (device.has_pending) {
    Statement pending(db_, "INSERT OR REPLACE INTO pending_secrets(uid, secret) VALUES(?1, ?2)");
    return pending.text(1, uid).text(2, lab_hex(device.pending)).run();
  }
  Statement clear(db_, "DELETE FROM pending_secrets WHERE uid = ?1");
  return clear.text(1, uid).run();
}

bool LabSqliteStore::write_project(const LabProject& project) {
  Statement put(db_, "INSERT OR REPLACE INTO projects(id, secret, uids_left) VALUES(?1, ?2, ?3)");
  return put.text(1, project.id).text(2, project_secret_hex(project)).number(3, project.uids_left).run();
}

bool LabSqliteStore::write_permission(const LabPermission& permission) {
  Statement put(db_, "INSERT OR IGNORE INTO permissions(kind, requester, device) VALUES(?1, ?2, ?3)");
  return put.text(1, permission.account ? "account" : "device")
      .text(2, permission.account ? permission.account_name : lab_uid_text(permission.requester))
      .text(3, lab_uid_text(permission.device))
      .run();
}

bool LabSqliteStore::put_permission(const LabPermission& permission) {
  if (!begin()) return false;
  if (!write_permission(permission)) return fail("cannot store a permission");
  return commit();
}

bool LabSqliteStore::remove_permission(const LabPermission& permission) {
  if (!begin()) return false;
  Statement drop(db_, "DELETE FROM permissions WHERE kind = ?1 AND requester = ?2 AND device = ?3");
  if (!drop.text(1, permission.account ? "account" : "device")
           .text(2, permission.account ? permission.account_name : lab_uid_text(permission.requester))
           .text(3, lab_uid_text(permission.device))
           .run()) {
    return fail("cannot remove a permission");
  }
  return commit();
}

bool LabSqliteStore::put_device(const LabDevice& device) {
  if (!begin()) return false;
  if (!write_device(device)) return fail("cannot store a device");
  return commit();
}

bool LabSqliteStore::remove_device(const LabUid& uid) {
  return remove_devices(std::span<const LabUid>(&uid, 1));
}

bool LabSqliteStore::remove_devices(std::span<const LabUid> uids) {
  if (uids.empty()) return true;
  if (!begin()) return false;
  for (const LabUid& uid : uids) {
    Statement drop(db_, "DELETE FROM devices WHERE uid = ?1");
    if (!drop.text(1, lab_uid_text(uid)).run()) return fail("cannot remove a device");
  }
  return commit();
}

bool LabSqliteStore::put_account(const LabAccount& account) {
  if (!begin()) return false;
  Statement put(db_, "INSERT OR REPLACE INTO accounts(name, salt, ready_hash) VALUES(?1, ?2, ?3)");
  if (!put.text(1, account.name).text(2, lab_hex(account.salt)).text(3, lab_hex(account.ready_hash)).run()) {
    return fail("cannot store an account");
  }
  return commit();
}

bool LabSqliteStore::put_project(const LabProject& project) {
  if (!begin()) return false;
  if (!write_project(project)) return fail("cannot store a project");
  return commit();
}

bool LabSqliteStore::put_uid_grant(const LabDevice& device, const LabProject& project) {
  if (!begin()) return false;
  if (!write_device(device) || !write_project(project)) return fail("cannot store a UID grant");
  return commit();
}

bool LabSqliteStore::put_pairing(const LabPairing& pairing) {
  if (version_ < 2) return true;  // a schema without history (only in tests)
  if (!begin()) return false;
  long run_id = run_;  // taken only once the transaction that writes it commits
  if (run_id == 0) {
    Statement run(db_, "INSERT INTO runs(started) VALUES(?1)");
    if (!run.number(1, started_).run()) return fail("cannot start this run's session history");
    run_id = static_cast<long>(sqlite3_last_insert_rowid(db_));
  }
  Statement put(db_,
                "INSERT OR REPLACE INTO session_history(run, pair, device, requester, "
                "requester_name, cipher, state, granted_at, changed_at, relayed_bytes) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  put.number(1, run_id)
      .number(2, pairing.id)
      .text(3, lab_uid_text(pairing.device))
      .text(4, lab_uid_text(pairing.requester))
      .text(5, pairing.requester_name)
      .number(6, pairing.cipher)
      .text(7, lab_side_state_name(lab_pairing_state(pairing)))
      .number(8, pairing.granted_at)
      .number(9, pairing.changed_at)
      .number(10, static_cast<int64_t>(pairing.relayed_bytes));
  if (!put.run()) return fail("cannot store a session");
  Statement trim(db_, "DELETE FROM session_history WHERE rowid <= "
                      "(SELECT max(rowid) FROM session_history) - ?1");
  if (!trim.number(1, kHistoryRowsMax).run()) return fail("cannot trim the session history");
  if (!commit()) return false;
  run_ = run_id;
  return true;
}

bool LabSqliteStore::schema_matches(std::string& error) {
  std::string expected;
  std::string found;
  if (!expected_schema(version_, expected, error)) return false;
  if (!schema_of(db_, found)) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  if (found != expected) {
    error = "its schema is not the one of version " + std::to_string(version_) +
            " (a table, column, index, trigger or view was added or changed)";
    return false;
  }
  return true;
}

long LabSqliteStore::history_rows() {
  if (version_ < 2) return 0;
  Statement count(db_, "SELECT count(*) FROM session_history");
  return count.step() == SQLITE_ROW ? static_cast<long>(count.column_number(0)) : -1;
}

bool LabSqliteStore::load(LabRegistry& registry, std::string& error) {
  LabRegistry loaded;
  const bool v2 = version_ >= 2;
  const bool v3 = version_ >= 3;
  Statement devices(db_, v3   ? "SELECT d.uid, d.secret, p.secret, d.provisional, d.created, "
                                "d.self_made "
                                "FROM devices d LEFT JOIN pending_secrets p ON p.uid = d.uid "
                                "ORDER BY d.rowid"
                         : v2 ? "SELECT d.uid, d.secret, p.secret, d.provisional, d.created, "
                                "d.provisional "
                                "FROM devices d LEFT JOIN pending_secrets p ON p.uid = d.uid "
                                "ORDER BY d.rowid"
                              : "SELECT d.uid, d.secret, p.secret, 0, 0, 0 "
                                "FROM devices d LEFT JOIN pending_secrets p ON p.uid = d.uid "
                                "ORDER BY d.rowid");
  int rc;
  while ((rc = devices.step()) == SQLITE_ROW) {
    LabDevice device;
    const std::string uid = devices.column_text(0);
    bool ok = lab_uid_parse(uid, device.uid);
    device.has_secret = !devices.column_null(1);
    if (device.has_secret) ok = ok && lab_hex_parse(devices.column_text(1), device.secret);
    device.has_pending = !devices.column_null(2);
    if (device.has_pending) ok = ok && lab_hex_parse(devices.column_text(2), device.pending);
    device.provisional = devices.column_number(3) != 0;
    device.created = devices.column_number(4);
    device.self_made = devices.column_number(5) != 0;
    if (!ok) {
      error = "registry: bad device record " + uid.substr(0, 64);
      return false;
    }
    // The key is the UID text, which either case spells: one device must
    // not come back as two records.
    if (lab_registry_device(loaded, device.uid) != nullptr) {
      error = "registry: device listed twice " + lab_uid_text(device.uid);
      return false;
    }
    loaded.devices.push_back(device);
  }
  if (rc != SQLITE_DONE) {
    error = std::string("registry: ") + sqlite3_errmsg(db_);
    return false;
  }
  Statement accounts(db_, "SELECT name, salt, ready_hash FROM accounts ORDER BY rowid");
  while ((rc = accounts.step()) == SQLITE_ROW) {
    LabAccount account;
    account.name = accounts.column_text(0);
    if (!lab_account_name_valid(account.name) ||
        !lab_hex_parse(accounts.column_text(1), account.salt) ||
        !lab_hex_parse(accounts.column_text(2), account.ready_hash)) {
      error = "registry: bad account record";
      return false;
    }
    if (lab_registry_account(loaded, account.name) != nullptr) {
      error = "registry: account listed twice " + account.name;
      return false;
    }
    loaded.accounts.push_back(account);
  }
  if (rc != SQLITE_DONE) {
    error = std::string("registry: ") + sqlite3_errmsg(db_);
    return false;
  }
  Statement projects(db_, "SELECT id, secret, uids_left FROM projects ORDER BY rowid");
  while ((rc = projects.step()) == SQLITE_ROW) {
    LabProject project;
    project.id = projects.column_text(0);
    const int64_t left = projects.column_number(2);
    if (!lab_project_id_valid(project.id) || !hex_to_text(projects.column_text(1), project.secret) ||
        !lab_project_secret_valid(project.secret) || !projects.column_integer(2) || left < 0 ||
        left > kLabProjectUidsMax) {
      error = "registry: bad project record";
      return false;
    }
    if (lab_registry_project(loaded, project.id) != nullptr) {
      error = "registry: project listed twice " + project.id;
      return false;
    }
    project.uids_left = static_cast<uint32_t>(left);
    loaded.projects.push_back(project);
  }
  if (rc != SQLITE_DONE) {
    error = std::string("registry: ") + sqlite3_errmsg(db_);
    return false;
  }
  if (v3) {
    Statement permissions(db_, "SELECT kind, requester, device FROM permissions ORDER BY rowid");
    while ((rc = permissions.step()) == SQLITE_ROW) {
      LabPermission permission;
      const std::string kind = permissions.column_text(0);
      const std::string requester = permissions.column_text(1);
      permission.account = kind == "account";
      bool ok = lab_uid_parse(permissions.column_text(2), permission.device);
      if (permission.account) {
        permission.account_name = requester;
        ok = ok && lab_account_name_valid(requester);
      } else {
        ok = ok && kind == "device" && lab_uid_parse(requester, permission.requester);
      }
      if (!ok) {
        error = "registry: bad permission record";
        return false;
      }
      // Either case of a UID names the same device: one permission, not two.
      if (!loaded.permissions.insert(permission).second) {
        error = "registry: permission listed twice " + lab_permission_requester_text(permission) +
                " " + lab_uid_text(permission.device);
        return false;
      }
    }
    if (rc != SQLITE_DONE) {
      error = std::string("registry: ") + sqlite3_errmsg(db_);
      return false;
    }
  }
  registry = std::move(loaded);
  return true;
}

bool LabSqliteStore::write_records(const LabRegistry& registry) {
  bool ok = true;
  for (const LabDevice& device : registry.devices) ok = ok && write_device(device);
  for (const LabAccount& account : registry.accounts) {
    Statement put(db_, "INSERT OR REPLACE INTO accounts(name, salt, ready_hash) VALUES(?1, ?2, ?3)");
    ok = ok && put.text(1, account.name).text(2, lab_hex(account.salt))
                   .text(3, lab_hex(account.ready_hash)).run();
  }
  for (const LabProject& project : registry.projects) ok = ok && write_project(project);
  if (version_ >= 3) {
    for (const LabPermission& permission : registry.permissions) {
      ok = ok && write_permission(permission);
    }
  } else if (!registry.permissions.empty()) {
    ok = false;
  }
  return ok;
}

bool LabSqliteStore::import(const LabRegistry& registry, std::string& error) {
  if (!begin()) {
    error = "registry: cannot start a transaction";
    return false;
  }
  if (!write_records(registry)) {
    error = std::string("registry: ") + sqlite3_errmsg(db_);
    rollback();
    return false;
  }
  if (!commit()) {
    error = "registry: cannot commit the import";
    return false;
  }
  return true;
}

bool LabSqliteStore::read_device(const LabUid& uid, LabDevice& device, bool& found) {
  Statement row(db_, "SELECT d.secret, p.secret FROM devices d "
                     "LEFT JOIN pending_secrets p ON p.uid = d.uid WHERE d.uid = ?1");
  row.text(1, lab_uid_text(uid));
  const int rc = row.step();
  found = rc == SQLITE_ROW;
  if (!found) return rc == SQLITE_DONE;
  device.uid = uid;
  device.has_secret = !row.column_null(0);
  device.has_pending = !row.column_null(1);
  bool ok = true;
  if (device.has_secret) ok = lab_hex_parse(row.column_text(0), device.secret);
  if (device.has_pending) ok = ok && lab_hex_parse(row.column_text(1), device.pending);
  return ok;
}

bool LabSqliteStore::has_account(const std::string& name, bool& found) {
  Statement row(db_, "SELECT 1 FROM accounts WHERE name = ?1");
  const int rc = row.text(1, name).step();
  found = rc == SQLITE_ROW;
  return found || rc == SQLITE_DONE;
}

bool LabSqliteStore::read_project_secret(const std::string& id, std::string& secret,
                                         bool& found) {
  Statement row(db_, "SELECT secret FROM projects WHERE id = ?1");
  const int rc = row.text(1, id).step();
  found = rc == SQLITE_ROW;
  if (!found) return rc == SQLITE_DONE;
  return hex_to_text(row.column_text(0), secret) && lab_project_secret_valid(secret);
}

LabEditResult LabSqliteStore::add_device(const LabDevice& device, bool replace, bool unenroll) {
  if (!begin()) return LabEditResult::failed;
  LabDevice written = device;
  bool found = false;
  LabDevice stored;
  const bool read = read_device(device.uid, stored, found);
  bool ok = read;
  if (ok && found && replace && !device.has_secret && !unenroll) {
    written.has_secret = stored.has_secret;
    written.secret = stored.secret;
    written.has_pending = stored.has_pending;
    written.pending = stored.pending;
  }
  if (ok && found && !replace) {
    rollback();
    ok = false;
  } else if (ok) {
    ok = write_device(written);
  }
  crypto_wipe(stored.secret.data(), stored.secret.size());
  crypto_wipe(stored.pending.data(), stored.pending.size());
  crypto_wipe(written.secret.data(), written.secret.size());
  crypto_wipe(written.pending.data(), written.pending.size());
  if (read && found && !replace) return LabEditResult::exists;
  if (!ok) {
    fail("cannot store a device");
    return LabEditResult::failed;
  }
  if (!commit()) return LabEditResult::failed;
  return found ? LabEditResult::replaced : LabEditResult::added;
}

LabEditResult LabSqliteStore::add_account(const LabAccount& account, bool replace) {
  if (!begin()) return LabEditResult::failed;
  bool found = false;
  if (!has_account(account.name, found)) {
    fail("cannot read an account");
    return LabEditResult::failed;
  }
  if (found && !replace) {
    rollback();
    return LabEditResult::exists;
  }
  Statement put(db_, "INSERT OR REPLACE INTO accounts(name, salt, ready_hash) VALUES(?1, ?2, ?3)");
  if (!put.text(1, account.name).text(2, lab_hex(account.salt)).text(3, lab_hex(account.ready_hash)).run()) {
    fail("cannot store an account");
    return LabEditResult::failed;
  }
  if (!commit()) return LabEditResult::failed;
  return found ? LabEditResult::replaced : LabEditResult::added;
}

LabEditResult LabSqliteStore::add_project(const LabProject& project, bool replace,
                                          bool keep_secret) {
  if (!begin()) return LabEditResult::failed;
  bool found = false;
  LabProject written = project;
  if (!read_project_secret(project.id, written.secret, found)) {
    crypto_wipe(written.secret.data(), written.secret.size());
    fail("cannot read a project");
    return LabEditResult::failed;
  }
  LabEditResult result = found ? LabEditResult::replaced : LabEditResult::added;
  if (found && !replace) result = LabEditResult::exists;
  if (!found && keep_secret) result = LabEditResult::absent;
  if (!keep_secret) written.secret = project.secret;
  bool ok = true;
  if (result == LabEditResult::exists || result == LabEditResult::absent) {
    rollback();
  } else if (!write_project(written)) {
    fail("cannot store a project");
    result = LabEditResult::failed;
  } else {
    ok = commit();
  }
  crypto_wipe(written.secret.data(), written.secret.size());
  return ok ? result : LabEditResult::failed;
}

bool LabSqliteStore::import(const LabRegistry& registry, bool replace,
                            std::vector<std::string>& clashes, std::string& error) {
  clashes.clear();
  if (!begin()) {
    error = "registry: cannot start a transaction";
    return false;
  }
  LabRegistry written = registry;
  bool ok = true;
  for (LabDevice& device : written.devices) {
    bool found = false;
    LabDevice stored;
    ok = ok && read_device(device.uid, stored, found);
    if (ok && found) {
      clashes.push_back("device " + lab_uid_text(device.uid));
      if (!device.has_secret && !device.has_pending) {
        device.has_secret = stored.has_secret;
        device.secret = stored.secret;
        device.has_pending = stored.has_pending;
        device.pending = stored.pending;
      }
    }
    crypto_wipe(stored.secret.data(), stored.secret.size());
    crypto_wipe(stored.pending.data(), stored.pending.size());
  }
  for (const LabAccount& account : written.accounts) {
    bool found = false;
    ok = ok && has_account(account.name, found);
    if (ok && found) clashes.push_back("account " + account.name);
  }
  for (const LabProject& project : written.projects) {
    bool found = false;
    std::string secret;
    ok = ok && read_project_secret(project.id, secret, found);
    crypto_wipe(secret.data(), secret.size());
    if (ok && found) clashes.push_back("project " + project.id);
  }
  const auto wipe = [&] {
    for (LabDevice& device : written.devices) {
      crypto_wipe(device.secret.data(), device.secret.size());
      crypto_wipe(device.pending.data(), device.pending.size());
    }
    for (LabProject& project : written.projects) {
      crypto_wipe(project.secret.data(), project.secret.size());
    }
  };
  if (!ok) {
    error = std::string("registry: ") + sqlite3_errmsg(db_);
    rollback();
    wipe();
    return false;
  }
  if (!clashes.empty() && !replace) {
    error = "the registry holds records of the same key already";
    rollback();
    wipe();
    return false;
  }
  ok = write_records(written);
  if (!ok) error = std::string("registry: ") + sqlite3_errmsg(db_);
  wipe();
  if (!ok) {
    rollback();
    return false;
  }
  if (!commit()) {
    error = "registry: cannot commit the import";
    return false;
  }
  return true;
}

std::unique_ptr<LabSqliteStore> lab_store_open(const std::string& path, std::string& error,
                                               int up_to) {
  FileId checked;
  if (!prepare_file(path, checked, error)) return nullptr;
  std::unique_ptr<LabSqliteStore> store(new LabSqliteStore);
  if (sqlite3_open_v2(path.c_str(), &store->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    error = "cannot open registry " + path + ": " +
            (store->db_ != nullptr ? sqlite3_errmsg(store->db_) : "out of memory");
    return nullptr;
  }
  struct stat opened {};
  if (lstat(path.c_str(), &opened) != 0 || !(FileId{opened.st_dev, opened.st_ino} == checked)) {
    error = "registry " + path + " changed while it was opened";
    return nullptr;
  }
  if (!harden(store->db_)) {
    error = "registry " + path + ": cannot turn on SQLite's defensive settings";
    return nullptr;
  }
  sqlite3_busy_timeout(store->db_, kBusyMillis);
  if (!store->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;",
                   error)) {
    error = "registry " + path + ": " + error;
    return nullptr;
  }
  {
    Statement version(store->db_, "PRAGMA user_version");
    if (version.step() != SQLITE_ROW) {
      error = "registry " + path + ": " + sqlite3_errmsg(store->db_);
      return nullptr;
    }
    store->version_ = static_cast<int>(version.column_number(0));
  }
  if (store->version_ < 0 || store->version_ > kLabSchemaVersion) {
    error = "registry " + path + " has schema version " + std::to_string(store->version_) +
            ", newer than this program's " + std::to_string(kLabSchemaVersion);
    return nullptr;
  }
  if (!store->schema_matches(error)) {
    error = "registry " + path + ": " + error;
    return nullptr;
  }
  while (store->version_ < up_to) {
    const int next = store->version_ + 1;
    const std::string step = std::string("BEGIN IMMEDIATE;") + kMigrations[next] +
                             "PRAGMA user_version=" + std::to_string(next) + ";COMMIT;";
    if (!store->exec(step.c_str(), error)) {
      store->rollback();
      error = "registry " + path + ": migration to version " + std::to_string(next) +
              " failed: " + error;
      return nullptr;
    }
    store->version_ = next;
    if (!store->schema_matches(error)) {
      error = "registry " + path + ": " + error;
      return nullptr;
    }
  }
  // This run's row in runs is written with its first grant: a command that
  // only reads (or a serve that grants nothing) commits nothing, so a
  // running serve does not take it for a change of the registry.
  store->started_ = static_cast<int64_t>(time(nullptr));
  // What changes() compares with: others' commits from here on.
  if (!store->read_data_version(store->data_version_, error)) {
    error = "registry " + path + ": " + error;
    return nullptr;
  }
  return store;
}

namespace {

// The NAT finding as the service holds it: one of its own texts (anything
// else reads as "-", nothing seen).
const char* nat_text(const std::string& stored) {
  for (const char* known : {"same mapping", "new mapping per destination"}) {
    if (stored == known) return known;
  }
  return "-";
}

}  // namespace

bool LabSqliteStore::keeps_peers() const {
  if (version_ >= 4) return true;
  fprintf(stderr, "tavrin-lab: registry: schema version %d keeps no peers\n", version_);
  return false;
}

bool LabSqliteStore::write_peer(const LabSession& peer) {
  Statement put(db_,
                "INSERT OR REPLACE INTO peers(account, uid, account_name, block, enroll_only, "
                "address_ip, address_port, node, reached_ip, local_ip, local_port, nat, online, "
                "last_seen, last_sequence, last_transaction) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
  std::string block = lab_hex(peer.block);
  put.number(1, peer.account ? 1 : 0)
      .text(2, lab_uid_text(peer.uid))
      .text(3, peer.account_name)
      .text(4, block)
      .number(5, peer.enroll_only ? 1 : 0)
      .number(6, peer.address.ip)
      .number(7, peer.address.port)
      .number(8, static_cast<int64_t>(peer.reached.node))
      .number(9, peer.reached.ip)
      .text(12, peer.nat != nullptr ? peer.nat : "-")
      .number(13, peer.online ? 1 : 0)
      .number(14, peer.last_seen)
      .number(15, peer.last_sequence);
  if (peer.has_local) {
    put.number(10, peer.local.ip).number(11, peer.local.port);
  } else {
    put.null(10).null(11);
  }
  if (peer.has_transaction) {
    put.number(16, peer.last_transaction);
  } else {
    put.null(16);
  }
  const bool written = put.run();
  crypto_wipe(block.data(), block.size());
  return written || fail("cannot store a peer");
}

bool LabSqliteStore::put_peer(const LabSession& peer) {
  if (!keeps_peers() || !begin()) return false;
  if (!write_peer(peer)) return false;
  return commit();
}

bool LabSqliteStore::put_peers(std::span<const LabSession* const> peers) {
  if (peers.empty()) return true;
  if (!keeps_peers() || !begin()) return false;
  for (const LabSession* peer : peers) {
    if (!write_peer(*peer)) return false;
  }
  return commit();
}

bool LabSqliteStore::remove_peer(const LabSession& peer) {
  if (version_ < 4) return true;  // nothing kept, nothing to remove
  if (!begin()) return false;
  Statement drop(db_, "DELETE FROM peers WHERE account = ?1 AND uid = ?2 AND account_name = ?3");
  if (!drop.number(1, peer.account ? 1 : 0)
           .text(2, lab_uid_text(peer.uid))
           .text(3, peer.account_name)
           .run()) {
    return fail("cannot remove a peer");
  }
  return commit();
}

bool LabSqliteStore::load_peers(std::vector<LabSession>& peers, std::string& error) {
  std::vector<LabSession> loaded;
  std::unordered_set<std::string> keys;  // of those loaded, one pass for repeats
  if (version_ < 4) {
    peers.clear();
    return true;
  }
  Statement rows(db_,
                 "SELECT account, uid, account_name, block, enroll_only, address_ip, "
                 "address_port, node, reached_ip, local_ip, local_port, nat, online, last_seen, "
                 "last_sequence, last_transaction FROM peers ORDER BY rowid");
  const auto in_range = [&](int column, int64_t max) {
    return rows.column_integer(column) && rows.column_number(column) >= 0 &&
           rows.column_number(column) <= max;
  };
  const auto wipe = [&] {
    for (LabSession& peer : loaded) crypto_wipe(peer.block.data(), peer.block.size());
  };
  int rc;
  while ((rc = rows.step()) == SQLITE_ROW) {
    LabSession peer;
    std::string block = rows.column_text(3);
    bool ok = in_range(0, 1) && lab_uid_parse(rows.column_text(1), peer.uid) &&
              lab_hex_parse(block, peer.block) && in_range(4, 1) && in_range(5, UINT32_MAX) &&
              in_range(6, UINT16_MAX) && in_range(7, 1) && in_range(8, UINT32_MAX) &&
              in_range(12, 1) && in_range(13, UINT32_MAX) && in_range(14, UINT32_MAX);
    crypto_wipe(block.data(), block.size());
    peer.account = rows.column_number(0) != 0;
    peer.account_name = rows.column_text(2);
    ok = ok && (peer.account ? lab_account_name_valid(peer.account_name)
                             : peer.account_name.empty());
    peer.has_local = !rows.column_null(9);
    ok = ok && (peer.has_local ? in_range(9, UINT32_MAX) && in_range(10, UINT16_MAX)
                               : rows.column_null(10));
    peer.has_transaction = !rows.column_null(15);
    ok = ok && (!peer.has_transaction || in_range(15, UINT32_MAX));
    if (!ok) {
      crypto_wipe(peer.block.data(), peer.block.size());
      wipe();
      error = "registry: bad peer record " + rows.column_text(1).substr(0, 64);
      return false;
    }
    peer.enroll_only = rows.column_number(4) != 0;
    peer.address = LabAddress{static_cast<uint32_t>(rows.column_number(5)),
                              static_cast<uint16_t>(rows.column_number(6))};
    peer.reached = LabReached{rows.column_number(7) != 0 ? LabSocket::second : LabSocket::first,
                              static_cast<uint32_t>(rows.column_number(8))};
    if (peer.has_local) {
      peer.local = LabAddress{static_cast<uint32_t>(rows.column_number(9)),
                              static_cast<uint16_t>(rows.column_number(10))};
    }
    peer.nat = nat_text(rows.column_text(11));
    peer.online = rows.column_number(12) != 0;
    peer.last_seen = static_cast<uint32_t>(rows.column_number(13));
    peer.last_sequence = static_cast<uint32_t>(rows.column_number(14));
    if (peer.has_transaction) peer.last_transaction = static_cast<uint32_t>(rows.column_number(15));
    // The key is (account, uid, account_name); the UID text may be spelt
    // in either case by a hand edit, and one peer must not come back twice.
    std::string key = lab_uid_text(peer.uid);
    key += peer.account ? " account " + peer.account_name : " device";
    if (!keys.insert(std::move(key)).second) {
      crypto_wipe(peer.block.data(), peer.block.size());
      wipe();
      error = "registry: peer listed twice " + lab_uid_text(peer.uid);
      return false;
    }
    loaded.push_back(std::move(peer));
  }
  if (rc != SQLITE_DONE) {
    wipe();
    error = std::string("registry: ") + sqlite3_errmsg(db_);
    return false;
  }
  for (LabSession& peer : peers) crypto_wipe(peer.block.data(), peer.block.size());
  peers = std::move(loaded);
  return true;
}

LabEditResult LabSqliteStore::delete_device(const LabUid& uid) {
  if (!begin()) return LabEditResult::failed;
  const std::string text = lab_uid_text(uid);
  Statement drop(db_, "DELETE FROM devices WHERE uid = ?1");
  if (!drop.text(1, text).run()) {
    fail("cannot remove a device");
    return LabEditResult::failed;
  }
  if (sqlite3_changes(db_) == 0) {
    rollback();
    return LabEditResult::absent;
  }
  // Its pending secret goes with it (ON DELETE CASCADE); its permissions
  // either way round and its peer record here.
  if (version_ >= 3) {
    Statement permissions(db_, "DELETE FROM permissions WHERE device = ?1 OR "
                               "(kind = 'device' AND requester = ?1)");
    if (!permissions.text(1, text).run()) {
      fail("cannot remove a device's permissions");
      return LabEditResult::failed;
    }
  }
  if (version_ >= 4) {
    Statement peer(db_, "DELETE FROM peers WHERE account = 0 AND uid = ?1");
    if (!peer.text(1, text).run()) {
      fail("cannot remove a device's peer record");
      return LabEditResult::failed;
    }
  }
  return commit() ? LabEditResult::replaced : LabEditResult::failed;
}

LabEditResult LabSqliteStore::delete_account(const std::string& name) {
  if (!begin()) return LabEditResult::failed;
  Statement drop(db_, "DELETE FROM accounts WHERE name = ?1");
  if (!drop.text(1, name).run()) {
    fail("cannot remove an account");
    return LabEditResult::failed;
  }
  if (sqlite3_changes(db_) == 0) {
    rollback();
    return LabEditResult::absent;
  }
  if (version_ >= 3) {
    Statement permissions(db_, "DELETE FROM permissions WHERE kind = 'account' AND requester = ?1");
    if (!permissions.text(1, name).run()) {
      fail("cannot remove an account's permissions");
      return LabEditResult::failed;
    }
  }
  if (version_ >= 4) {
    Statement peers(db_, "DELETE FROM peers WHERE account = 1 AND account_name = ?1");
    if (!peers.text(1, name).run()) {
      fail("cannot remove an account's peer records");
      return LabEditResult::failed;
    }
  }
  return commit() ? LabEditResult::replaced : LabEditResult::failed;
}

LabEditResult LabSqliteStore::delete_project(const std::string& id) {
  if (!begin()) return LabEditResult::failed;
  Statement drop(db_, "DELETE FROM projects WHERE id = ?1");
  if (!drop.text(1, id).run()) {
    fail("cannot remove a project");
    return LabEditResult::failed;
  }
  if (sqlite3_changes(db_) == 0) {
    rollback();
    return LabEditResult::absent;
  }
  return commit() ? LabEditResult::replaced : LabEditResult::failed;
}

bool LabSqliteStore::read_data_version(int64_t& version, std::string& error) {
  Statement pragma(db_, "PRAGMA data_version");
  if (pragma.step() != SQLITE_ROW) {
    error = std::string("registry: ") + sqlite3_errmsg(db_);
    return false;
  }
  version = pragma.column_number(0);
  return true;
}

bool LabSqliteStore::changes(LabStoreChanges& changes, std::string& error) {
  changes = LabStoreChanges{};
  int64_t version = 0;
  if (!read_data_version(version, error)) return false;
  // Only another connection's commit moves it; this one's never does.
  changes.registry = version != data_version_;
  data_version_ = version;
  return true;
}
