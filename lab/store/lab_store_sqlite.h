// The lab's registry in SQLite: devices, their pending secrets, accounts,
// projects, permissions, the history of brokered sessions and the
// logged-in peers (what a new process needs to answer them), in one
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

inline constexpr int kLabSchemaVersion = 4;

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

  bool put_peer(const LabSession& peer) override;
  bool put_peers(std::span<const LabSession* const> peers) override;
  bool remove_peer(const LabSession& peer) override;
  bool load_peers(std::vector<LabSession>& peers, std::string& error) override;
  LabEditResult add_device(const LabDevice& device, bool replace, bool unenroll = false) override;
  LabEditResult add_account(const LabAccount& account, bool replace) override;
  LabEditResult add_project(const LabProject& project, bool replace, bool keep_secret) override;
  LabEditResult delete_device(const LabUid& uid) override;
  LabEditResult delete_account(const std::string& name) override;
  LabEditResult delete_project(const std::string& id) override;
  bool import(const LabRegistry& registry, bool replace, std::vector<std::string>& clashes,
              std::string& error) override;
  // Other connections' commits, by PRAGMA data_version, which moves only
  // when another connection committed (an edit command, a registry
  // import): the registry as a whole. One machine has no other nodes, so
  // no peers and no sends.
  bool changes(LabStoreChanges& changes, std::string& error) override;
  // Reads every record into registry (replacing what it held); false with
  // a reason, registry untouched, when a row is no valid record (a text
  // holding a NUL, a count that is no integer) or two rows name the same
  // device (either case of its UID), account or project.
  bool load(LabRegistry& registry, std::string& error) override;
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
  // One peer record, inside the caller's transaction.
  bool write_peer(const LabSession& peer);
  // Whether the schema has the peers table (a test may open an older one).
  bool keeps_peers() const;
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
  bool read_data_version(int64_t& version, std::string& error);

  sqlite3* db_ = nullptr;
  int version_ = 0;
  long run_ = 0;  // this run's row in runs, which keys its session history (0: none yet)
  int64_t started_ = 0;  // when this run opened the store (its row's started)
  int64_t data_version_ = 0;  // PRAGMA data_version at the last look (changes)
};

// Opens (creating when missing) the database at path and brings its schema
// to up_to (kLabSchemaVersion unless a test wants an older one). nullptr
// with a reason on any failure.
std::unique_ptr<LabSqliteStore> lab_store_open(const std::string& path, std::string& error,
                                               int up_to = kLabSchemaVersion);
