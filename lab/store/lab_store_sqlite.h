// The lab's registry in SQLite: devices, their pending secrets, accounts,
// projects, permissions and the history of brokered sessions, in one
// database file of mode 0600 in WAL mode with full synchronous commits, so
// that a change that was committed survives the process being killed at
// any point.
//
// The schema carries its version in PRAGMA user_version; opening a database
// of an older version runs the missing migration steps in order, each in a
// transaction of its own; a newer version than this program knows is
// refused. A file that is not SQLite (for instance the older text registry)
// is refused with a pointer to registry-import. Every value is bound as a
// parameter, never pasted into SQL. Texts are stored as the text registry
// writes them (UIDs as colon-joined hex, secrets as hex).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "store/lab_store.h"

inline constexpr int kLabSchemaVersion = 3;

// What an edit command's write found under its key, and did.
enum class LabEditResult : uint8_t {
  added,     // the key was new
  replaced,  // a record of the key was there and is changed as asked
  exists,    // a record of the key is there, and replacing was not asked: untouched
  absent,    // replacing was asked with a credential to keep, and there is no record
  failed,    // the transaction failed (the reason went to standard error)
};

struct sqlite3;

class LabSqliteStore final : public LabStore {
 public:
  ~LabSqliteStore() override;
  bool put_device(const LabDevice& device) override;
  bool remove_device(const LabUid& uid) override;
  bool remove_devices(std::span<const LabUid> uids) override;
  bool put_account(const LabAccount& account) override;
  bool put_project(const LabProject& project) override;
  bool put_permission(const LabPermission& permission) override;
  bool remove_permission(const LabPermission& permission) override;
  bool put_uid_grant(const LabDevice& device, const LabProject& project) override;
  bool put_pairing(const LabPairing& pairing) override;

  // The edit commands' writes. Each is one transaction that reads the
  // record of the same key and writes in the same transaction, so a serve
  // that enrolls the device meanwhile is never overwritten by an older
  // copy. A key that is there is left untouched (exists) unless replace.
  // add_device with replace keeps the stored secret and pending secret
  // unless device.has_secret (a new secret drops a pending one) or
  // unenroll, which drops both so the device is enrolled again at its next
  // login.
  LabEditResult add_device(const LabDevice& device, bool replace, bool unenroll = false);
  // An account's only credential is its salt and ready hash: replacing
  // sets the new ones.
  LabEditResult add_account(const LabAccount& account, bool replace);
  // keep_secret (with replace only): the stored secret stays and only the
  // count changes; absent when there is no such project.
  LabEditResult add_project(const LabProject& project, bool replace, bool keep_secret);
  // import without replace: when a device, account or project of registry
  // is in the database already, nothing is written and each such record
  // is named in clashes ("device <uid>", "account <name>", "project <id>");
  // false with error. With replace, such records are replaced, a device
  // without a secret and a pending secret in registry keeping the stored
  // ones. Permissions are only ever added.
  bool import(const LabRegistry& registry, bool replace, std::vector<std::string>& clashes,
              std::string& error);
  // Reads every record into registry (replacing what it held); false with
  // a reason, registry untouched, when a row is no valid record (a text
  // holding a NUL, a count that is no integer) or two rows name the same
  // device (either case of its UID), account or project.
  bool load(LabRegistry& registry, std::string& error);
  // Writes every record of registry, replacing records of the same key, in
  // one transaction: all of them or none.
  bool import(const LabRegistry& registry, std::string& error);
  int version() const { return version_; }
  // Rows of the session history (for tests and the operator).
  long history_rows();

 private:
  friend std::unique_ptr<LabSqliteStore> lab_store_open(const std::string&, std::string&,
                                                        int);
  LabSqliteStore() = default;
  bool exec(const char* sql, std::string& error);
  bool begin();
  bool commit();
  void rollback();
  bool write_device(const LabDevice& device);
  // Every record of registry, replacing those of the same key, inside the
  // caller's transaction.
  bool write_records(const LabRegistry& registry);
  // The stored device of uid (by its key's text, as write_device writes
  // it, so the lookup takes the key's index) into device; found
  // false when there is none. False when the read failed.
  bool read_device(const LabUid& uid, LabDevice& device, bool& found);
  bool has_account(const std::string& name, bool& found);
  bool read_project_secret(const std::string& id, std::string& secret, bool& found);
  bool write_project(const LabProject& project);
  bool write_permission(const LabPermission& permission);
  bool schema_matches(std::string& error);
  bool fail(const char* what);

  sqlite3* db_ = nullptr;
  int version_ = 0;
  long run_ = 0;  // this run's row in runs, which keys its session history
};

// Opens (creating when missing) the database at path and brings its schema
// to up_to (kLabSchemaVersion unless a test wants an older one). nullptr
// with a reason on any failure.
std::unique_ptr<LabSqliteStore> lab_store_open(const std::string& path, std::string& error,
                                               int up_to = kLabSchemaVersion);
