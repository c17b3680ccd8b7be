// The registry and the peers in PostgreSQL. See lab_store_pg.h for the
// guarantees and the notices.
//
// Every call takes the store's own mutex first (serve's main loop and its
// HTTP threads may call at once; one libpq connection must not be used by
// two threads) and holds nothing else, so it is always the innermost lock.
// Each change is BEGIN ... pg_notify ... COMMIT on the one connection,
// which also LISTENs: libpq queues the notices that arrive with any
// answer, and changes() takes them without waiting for the network.
// Values travel as text parameters of PQexecParams; parameter strings that
// held a secret are wiped when the statement is done.
#include "store/lab_store_pg.h"

#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>

#include "crypto/hmac.h"
#include "crypto/wipe.h"

namespace {

constexpr char kChannel[] = "tavrin_lab";
constexpr long kHistoryRowsMax = 100000;         // session history rows kept, newest first
constexpr int64_t kMigrationLock = 0x746176726e6c6162;  // advisory lock key of the schema steps

// Step N brings version N-1 to N; the same steps and versions as the SQLite
// back-end's, in PostgreSQL's words. Each table keeps its rows' order of
// arrival in seq, as SQLite's rowid does, so listings come in the same order.
const char* const kMigrations[] = {
    nullptr,
    // 1: the records of the text registry.
    "CREATE TABLE devices(uid text PRIMARY KEY, secret text,"
    "  seq bigint GENERATED ALWAYS AS IDENTITY);"
    "CREATE TABLE pending_secrets(uid text PRIMARY KEY"
    "  REFERENCES devices(uid) ON DELETE CASCADE, secret text NOT NULL);"
    "CREATE TABLE accounts(name text PRIMARY KEY, salt text NOT NULL,"
    "  ready_hash text NOT NULL, seq bigint GENERATED ALWAYS AS IDENTITY);"
    "CREATE TABLE projects(id text PRIMARY KEY, secret text NOT NULL,"
    "  uids_left bigint NOT NULL, seq bigint GENERATED ALWAYS AS IDENTITY);",
    // 2: where a device record came from and when, and the session history.
    "ALTER TABLE devices ADD COLUMN provisional boolean NOT NULL DEFAULT false,"
    "  ADD COLUMN created bigint NOT NULL DEFAULT 0;"
    "CREATE TABLE runs(id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    "  started bigint NOT NULL);"
    "CREATE TABLE session_history(run bigint NOT NULL REFERENCES runs(id),"
    "  pair bigint NOT NULL, device text NOT NULL, requester text NOT NULL,"
    "  requester_name text NOT NULL, cipher integer NOT NULL, state text NOT NULL,"
    "  granted_at bigint NOT NULL, changed_at bigint NOT NULL,"
    "  relayed_bytes bigint NOT NULL, seq bigint GENERATED ALWAYS AS IDENTITY UNIQUE,"
    "  PRIMARY KEY(run, pair));",
    // 3: who may reach which device, and which records the lab made by
    // itself (enrolled ones included, which count against a cap).
    "CREATE TABLE permissions(kind text NOT NULL CHECK(kind IN ('account', 'device')),"
    "  requester text NOT NULL, device text NOT NULL,"
    "  seq bigint GENERATED ALWAYS AS IDENTITY, PRIMARY KEY(kind, requester, device));"
    "ALTER TABLE devices ADD COLUMN self_made boolean NOT NULL DEFAULT false;"
    "UPDATE devices SET self_made = provisional;",
    // 4: the logged-in peers, so that any node answers them with no new
    // login. Addresses are integers in host order; a local address and a
    // transaction mark are NULL when none.
    "CREATE TABLE peers(account boolean NOT NULL, uid text NOT NULL,"
    "  account_name text NOT NULL, block text NOT NULL, enroll_only boolean NOT NULL,"
    "  address_ip bigint NOT NULL, address_port integer NOT NULL,"
    "  node integer NOT NULL CHECK(node IN (0, 1)), reached_ip bigint NOT NULL,"
    "  local_ip bigint, local_port integer, nat text NOT NULL, online boolean NOT NULL,"
    "  last_seen bigint NOT NULL, last_sequence bigint NOT NULL, last_transaction bigint,"
    "  PRIMARY KEY(account, uid, account_name));"
    // The nodes' key for their hand-offs (one row, made by the first node
    // that opens the database): any role that may connect may also send a
    // notice, but only one that may read this table can sign a datagram
    // that the nodes will send.
    "CREATE TABLE handoff_key(id integer PRIMARY KEY CHECK(id = 1), key text NOT NULL);",
};
static_assert(std::size(kMigrations) == kLabPgSchemaVersion + 1);

// What the NAT check may have seen (LabSession::nat points at a text that
// lives as long as the program): the stored text back to such a pointer,
// "-" (nothing seen) for any other.
const char* nat_text(std::string_view stored) {
  for (const char* known : {"same mapping", "new mapping per destination"}) {
    if (stored == known) return known;
  }
  return "-";
}

// The parameters of one statement, as text (or SQL NULL), wiped when done.
class Params {
 public:
  ~Params() {
    for (std::string& value : values_) crypto_wipe(value.data(), value.size());
  }
  Params& text(std::string value) {
    // libpq reads parameters as C strings: a NUL would cut the value.
    if (value.find('\0') != std::string::npos) bad_ = true;
    values_.push_back(std::move(value));
    nulls_.push_back(false);
    return *this;
  }
  Params& number(int64_t value) { return text(std::to_string(value)); }
  Params& flag(bool value) { return text(value ? "t" : "f"); }
  Params& null() {
    values_.emplace_back();
    nulls_.push_back(true);
    return *this;
  }
  bool bad() const { return bad_; }
  int size() const { return static_cast<int>(values_.size()); }
  std::vector<const char*> pointers() const {
    std::vector<const char*> out;
    for (size_t i = 0; i < values_.size(); ++i) out.push_back(nulls_[i] ? nullptr : values_[i].c_str());
    return out;
  }

 private:
  std::vector<std::string> values_;
  std::vector<bool> nulls_;
  bool bad_ = false;
};

// One answer, cleared on every path.
class Result {
 public:
  explicit Result(PGresult* result = nullptr) : result_(result) {}
  ~Result() { PQclear(result_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  Result& operator=(Result&& other) noexcept {
    std::swap(result_, other.result_);
    return *this;
  }
  bool ok() const {
    const ExecStatusType status = PQresultStatus(result_);
    return result_ != nullptr && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
  }
  int rows() const { return PQntuples(result_); }
  long affected() const {
    const char* n = PQcmdTuples(result_);
    return n != nullptr && *n != '\0' ? strtol(n, nullptr, 10) : 0;
  }
  bool null(int row, int col) const { return PQgetisnull(result_, row, col) != 0; }
  std::string_view text(int row, int col) const {
    return std::string_view(PQgetvalue(result_, row, col),
                            static_cast<size_t>(PQgetlength(result_, row, col)));
  }
  // A whole decimal number within [low, high]; false on anything else.
  bool number(int row, int col, int64_t low, int64_t high, int64_t& out) const {
    if (null(row, col)) return false;
    const std::string_view t = text(row, col);
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || v < low || v > high) return false;
    out = v;
    return true;
  }
  bool flag(int row, int col, bool& out) const {
    if (null(row, col)) return false;
    const std::string_view t = text(row, col);
    if (t != "t" && t != "f") return false;
    out = t == "t";
    return true;
  }

 private:
  PGresult* result_;
};

std::string project_secret_hex(const std::string& secret) {
  return lab_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(secret.data()),
                                          secret.size()));
}

bool hex_to_text(std::string_view hex, std::string& out) {
  if (hex.empty() || hex.size() % 2 != 0) return false;
  out.assign(hex.size() / 2, '\0');
  return lab_hex_parse(hex, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
}

// A text[] literal of values: each quoted, with quote and backslash escaped.
std::string text_array(const std::vector<std::string>& values) {
  std::string out = "{";
  for (const std::string& value : values) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// libpq's messages end in a line feed and may run over several lines.
std::string one_line(const char* message) {
  std::string out = message != nullptr ? message : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

void put_be(LabBytes& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t get_be(std::span<const uint8_t> in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[at + static_cast<size_t>(i)];
  return v;
}

constexpr uint8_t kSendRecordVersion = 1;
constexpr size_t kSendTagSize = 20;  // HMAC-SHA1 of the record under the hand-off key
constexpr size_t kSendRecordHead = 1 + 1 + 4 + 2 + 4 + 2;  // bytes before the datagram's

// The columns a peer row is read with, in the order peer_from_row reads them.
constexpr char kPeerColumns[] =
    "p.account, p.uid, p.account_name, p.block, p.enroll_only, p.address_ip, p.address_port, "
    "p.node, p.reached_ip, p.local_ip, p.local_port, p.nat, p.online, p.last_seen, "
    "p.last_sequence, p.last_transaction";
constexpr char kDeviceColumns[] =
    "d.uid, d.secret, p.secret, d.provisional, d.created, d.self_made";
constexpr int64_t kU32 = 0xffffffffLL;

bool peer_from_row(const Result& rows, int r, LabSession& peer) {
  int64_t v = 0;
  bool ok = rows.flag(r, 0, peer.account);
  ok = ok && lab_uid_parse(rows.text(r, 1), peer.uid);
  peer.account_name = std::string(rows.text(r, 2));
  ok = ok && (peer.account ? lab_account_name_valid(peer.account_name) : peer.account_name.empty());
  ok = ok && lab_hex_parse(rows.text(r, 3), peer.block);
  ok = ok && rows.flag(r, 4, peer.enroll_only);
  ok = ok && rows.number(r, 5, 0, kU32, v);
  peer.address.ip = static_cast<uint32_t>(v);
  ok = ok && rows.number(r, 6, 0, 65535, v);
  peer.address.port = static_cast<uint16_t>(v);
  ok = ok && rows.number(r, 7, 0, 1, v);
  peer.reached.node = v == 0 ? LabSocket::first : LabSocket::second;
  ok = ok && rows.number(r, 8, 0, kU32, v);
  peer.reached.ip = static_cast<uint32_t>(v);
  peer.has_local = !rows.null(r, 9);
  if (peer.has_local) {
    ok = ok && rows.number(r, 9, 0, kU32, v);
    peer.local.ip = static_cast<uint32_t>(v);
    ok = ok && rows.number(r, 10, 0, 65535, v);
    peer.local.port = static_cast<uint16_t>(v);
  } else {
    ok = ok && rows.null(r, 10);
  }
  peer.nat = nat_text(rows.text(r, 11));
  ok = ok && rows.flag(r, 12, peer.online);
  ok = ok && rows.number(r, 13, 0, kU32, v);
  peer.last_seen = static_cast<uint32_t>(v);
  ok = ok && rows.number(r, 14, 0, kU32, v);
  peer.last_sequence = static_cast<uint32_t>(v);
  peer.has_transaction = !rows.null(r, 15);
  if (peer.has_transaction) {
    ok = ok && rows.number(r, 15, 0, kU32, v);
    peer.last_transaction = static_cast<uint32_t>(v);
  }
  if (!ok) crypto_wipe(peer.block.data(), peer.block.size());
  return ok;
}

bool device_from_row(const Result& rows, int r, LabDevice& device) {
  bool ok = lab_uid_parse(rows.text(r, 0), device.uid);
  device.has_secret = !rows.null(r, 1);
  if (device.has_secret) ok = ok && lab_hex_parse(rows.text(r, 1), device.secret);
  device.has_pending = !rows.null(r, 2);
  if (device.has_pending) ok = ok && lab_hex_parse(rows.text(r, 2), device.pending);
  ok = ok && rows.flag(r, 3, device.provisional);
  ok = ok && rows.number(r, 4, INT64_MIN, INT64_MAX, device.created);
  ok = ok && rows.flag(r, 5, device.self_made);
  return ok;
}

void wipe_device(LabDevice& device) {
  crypto_wipe(device.secret.data(), device.secret.size());
  crypto_wipe(device.pending.data(), device.pending.size());
}

class LabPgStore final : public LabStore {
 public:
  explicit LabPgStore(std::string url) : url_(std::move(url)) {}
  ~LabPgStore() override {
    if (conn_ != nullptr) PQfinish(conn_);
    crypto_wipe(url_.data(), url_.size());
    crypto_wipe(handoff_key_.data(), handoff_key_.size());
  }

  bool open(int up_to, std::string& error);

  bool put_device(const LabDevice& device) override;
  bool remove_device(const LabUid& uid) override {
    return remove_devices(std::span<const LabUid>(&uid, 1));
  }
  bool remove_devices(std::span<const LabUid> uids) override;
  bool put_account(const LabAccount& account) override;
  bool put_project(const LabProject& project) override;
  bool put_permission(const LabPermission& permission) override;
  bool remove_permission(const LabPermission& permission) override;
  bool put_uid_grant(const LabDevice& device, const LabProject& project) override;
  bool put_pairing(const LabPairing& pairing) override;
  bool put_peer(const LabSession& peer) override;
  // The batch of marks: one transaction (and its notices) for all of them.
  bool put_peers(std::span<const LabSession* const> peers) override;
  bool remove_peer(const LabSession& peer) override;
  bool load_peers(std::vector<LabSession>& peers, std::string& error) override;
  LabEditResult add_device(const LabDevice& device, bool replace, bool unenroll) override;
  LabEditResult add_account(const LabAccount& account, bool replace) override;
  LabEditResult add_project(const LabProject& project, bool replace, bool keep_secret) override;
  LabEditResult delete_device(const LabUid& uid) override;
  LabEditResult delete_account(const std::string& name) override;
  LabEditResult delete_project(const std::string& id) override;
  bool load(LabRegistry& registry, std::string& error) override;
  bool import(const LabRegistry& registry, bool replace, std::vector<std::string>& clashes,
              std::string& error) override;
  bool changes(LabStoreChanges& changes, std::string& error) override;
  int change_fd() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK ? PQsocket(conn_) : -1;
  }
  bool hand_off(const LabOutgoing& message) override;

 private:
  bool connect(std::string& error);
  // Connected, or connected again (at most one attempt a second); false
  // with a reason otherwise.
  bool ready(std::string& error);
  bool ready_or_say();
  Result exec(const char* sql, const Params& params);
  Result exec(const char* sql) { return exec(sql, Params()); }
  bool run(const char* sql, const Params& params) { return exec(sql, params).ok(); }
  bool begin();
  bool commit();
  void rollback();
  bool fail(const char* what);
  std::string last_error() const { return one_line(conn_ != nullptr ? PQerrorMessage(conn_) : nullptr); }
  bool notify(const std::string& payload) {
    return run("SELECT pg_notify($1, $2)", Params().text(kChannel).text(payload));
  }
  bool notify_device(const LabUid& uid) { return notify("device " + lab_uid_text(uid)); }
  bool notify_registry() { return notify("registry"); }
  bool write_device(const LabDevice& device);
  bool write_account(const LabAccount& account);
  bool write_project(const LabProject& project);
  bool write_permission(const LabPermission& permission);
  bool write_peer(const LabSession& peer);  // and its notice
  bool write_records(const LabRegistry& registry);
  bool read_device(const LabUid& uid, LabDevice& device, bool& found);
  bool has_row(const char* sql, const std::string& key, bool& found);
  bool read_project_secret(const std::string& id, std::string& secret, bool& found);
  bool migrate(int up_to, std::string& error);
  bool read_peers(const char* where, const Params& params, std::vector<LabSession>& peers,
                  std::string& error);
  bool read_changed(LabStoreChanges& changes, const std::set<std::string>& devices,
                    const std::set<std::string>& peers, std::string& error);

  std::string url_;
  PGconn* conn_ = nullptr;
  int backend_ = 0;  // this connection's server process: its own notices are skipped
  bool missed_ = false;  // notices may have been lost: report everything once
  std::chrono::steady_clock::time_point last_attempt_{};
  int version_ = 0;
  long run_ = 0;
  LabHash handoff_key_{};  // signs and checks "send" notices
  bool has_handoff_key_ = false;
  mutable std::mutex mutex_;

  LabHash send_tag(std::span<const uint8_t> record) const {
    HmacSha1Context ctx;
    hmac_sha1_start(ctx, handoff_key_.data(), handoff_key_.size());
    hmac_sha1_data(ctx, record.data(), record.size());
    LabHash tag;
    hmac_sha1_end(tag.data(), ctx);
    return tag;
  }
};

bool LabPgStore::connect(std::string& error) {
  if (conn_ != nullptr) PQfinish(conn_);
  last_attempt_ = std::chrono::steady_clock::now();
  const std::string timeout = std::to_string(kLabPgConnectSeconds);
  // Entries after dbname would override the URL's; these come before it,
  // so the URL's own settings win.
  const char* keys[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "tavrin-lab", url_.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
    error = "registry: cannot connect to PostgreSQL: " + last_error();
    return false;
  }
  Result listen = exec("LISTEN tavrin_lab");
  if (!listen.ok()) {
    error = "registry: cannot listen for other nodes' changes: " + last_error();
    PQfinish(conn_);
    conn_ = nullptr;
    return false;
  }
  backend_ = PQbackendPID(conn_);
  return true;
}

bool LabPgStore::ready(std::string& error) {
  if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return true;
  if (std::chrono::steady_clock::now() - last_attempt_ <
      std::chrono::milliseconds(kLabPgReconnectMillis)) {
    error = "registry: the connection to PostgreSQL is lost (trying again)";
    return false;
  }
  if (!connect(error)) return false;
  missed_ = true;  // whatever other nodes wrote meanwhile came with no notice
  fprintf(stderr, "tavrin-lab: registry: connected to PostgreSQL again\n");
  return true;
}

bool LabPgStore::ready_or_say() {
  std::string error;
  if (ready(error)) return true;
  fprintf(stderr, "tavrin-lab: %s\n", error.c_str());
  return false;
}

Result LabPgStore::exec(const char* sql, const Params& params) {
  if (params.bad()) return Result();
  const std::vector<const char*> values = params.pointers();
  return Result(PQexecParams(conn_, sql, params.size(), nullptr,
                             values.empty() ? nullptr : values.data(), nullptr, nullptr, 0));
}

bool LabPgStore::begin() {
  if (!ready_or_say()) return false;
  if (exec("BEGIN").ok()) return true;
  fprintf(stderr, "tavrin-lab: registry: cannot start a transaction: %s\n", last_error().c_str());
  return false;
}

bool LabPgStore::commit() {
  if (exec("COMMIT").ok()) return true;
  fprintf(stderr, "tavrin-lab: registry: cannot commit: %s\n", last_error().c_str());
  rollback();
  return false;
}

void LabPgStore::rollback() {
  if (conn_ != nullptr && PQtransactionStatus(conn_) != PQTRANS_IDLE) exec("ROLLBACK");
}

bool LabPgStore::fail(const char* what) {
  fprintf(stderr, "tavrin-lab: registry: %s: %s\n", what, last_error().c_str());
  rollback();
  return false;
}

bool LabPgStore::write_device(const LabDevice& device) {
  Params params;
  params.text(lab_uid_text(device.uid));
  if (device.has_secret) {
    params.text(lab_hex(device.secret));
  } else {
    params.null();
  }
  params.flag(device.provisional).number(device.created).flag(device.self_made);
  if (!run("INSERT INTO devices(uid, secret, provisional, created, self_made) "
           "VALUES($1, $2, $3, $4, $5) ON CONFLICT(uid) DO UPDATE SET secret = excluded.secret, "
           "provisional = excluded.provisional, created = excluded.created, "
           "self_made = excluded.self_made",
           params)) {
    return false;
  }
  if (device.has_pending) {
    return run("INSERT INTO pending_secrets(uid, secret) VALUES($1, $2) "
               "ON CONFLICT(uid) DO UPDATE SET secret = excluded.secret",
               Params().text(lab_uid_text(device.uid)).text(lab_hex(device.pending)));
  }
  return run("DELETE FROM pending_secrets WHERE uid = $1", Params().text(lab_uid_text(device.uid)));
}

bool LabPgStore::write_account(const LabAccount& account) {
  return run("INSERT INTO accounts(name, salt, ready_hash) VALUES($1, $2, $3) "
             "ON CONFLICT(name) DO UPDATE SET salt = excluded.salt, ready_hash = excluded.ready_hash",
             Params().text(account.name).text(lab_hex(account.salt)).text(lab_hex(account.ready_hash)));
}

bool LabPgStore::write_project(const LabProject& project) {
  return run("INSERT INTO projects(id, secret, uids_left) VALUES($1, $2, $3) "
             "ON CONFLICT(id) DO UPDATE SET secret = excluded.secret, uids_left = excluded.uids_left",
             Params().text(project.id).text(project_secret_hex(project.secret)).number(project.uids_left));
}

Params permission_params(const LabPermission& permission) {
  Params params;
  params.text(permission.account ? "account" : "device")
      .text(permission.account ? permission.account_name : lab_uid_text(permission.requester))
      .text(lab_uid_text(permission.device));
  return params;
}

bool LabPgStore::write_permission(const LabPermission& permission) {
  return run("INSERT INTO permissions(kind, requester, device) VALUES($1, $2, $3) "
             "ON CONFLICT DO NOTHING",
             permission_params(permission));
}

bool LabPgStore::put_device(const LabDevice& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!begin()) return false;
  if (!write_device(device) || !notify_device(device.uid)) return fail("cannot store a device");
  return commit();
}

bool LabPgStore::remove_devices(std::span<const LabUid> uids) {
  if (uids.empty()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!begin()) return false;
  std::vector<std::string> texts;
  for (const LabUid& uid : uids) texts.push_back(lab_uid_text(uid));
  if (!run("DELETE FROM devices WHERE uid = ANY($1::text[])", Params().text(text_array(texts)))) {
    return fail("cannot remove a device");
  }
  for (const LabUid& uid : uids) {
    if (!notify_device(uid)) return fail("cannot remove a device");
  }
  return commit();
}

bool LabPgStore::put_account(const LabAccount& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!begin()) return false;
  if (!write_account(account) || !notify_registry()) return fail("cannot store an account");
  return commit();
}

bool LabPgStore::put_project(const LabProject& project) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!begin()) return false;
  if (!write_project(project) || !notify_registry()) return fail("cannot store a project");
  return commit();
}

bool LabPgStore::put_permission(const LabPermission& permission) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!begin()) return false;
  if (!write_permission(permission) || !notify_registry()) return fail("cannot store a permission");
  return commit();
}

bool LabPgStore::remove_permission(const LabPermission& permission) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!begin()) return false;
  if (!run("DELETE FROM permissions WHERE kind = $1 AND requester = $2 AND device = $3",
           permission_params(permission)) ||
      !notify_registry()) {
    return fail("cannot remove a permission");
  }
  return commit();
}

// Several nodes may hand out UIDs of one project at once, each from its own
// copy of the count: the stored count is the one that holds, taken down by
// one here, and a project with none left refuses the grant.
bool LabPgStore::put_uid_grant(const LabDevice& device, const LabProject& project) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!begin()) return false;
  Result taken = exec("UPDATE projects SET uids_left = uids_left - 1 WHERE id = $1 AND uids_left > 0",
                      Params().text(project.id));
  if (!taken.ok()) return fail("cannot store a UID grant");
  if (taken.affected() != 1) {
    rollback();
    fprintf(stderr, "tavrin-lab: registry: project %s has no UIDs left in the store\n",
            project.id.c_str());
    return false;
  }
  if (!write_device(device) || !notify_device(device.uid)) return fail("cannot store a UID grant");
  return commit();
}

bool LabPgStore::put_pairing(const LabPairing& pairing) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (run_ == 0) return true;  // a schema without history (only in tests)
  if (!begin()) return false;
  Params params;
  params.number(run_)
      .number(pairing.id)
      .text(lab_uid_text(pairing.device))
      .text(lab_uid_text(pairing.requester))
      .text(pairing.requester_name)
      .number(pairing.cipher)
      .text(lab_side_state_name(lab_pairing_state(pairing)))
      .number(pairing.granted_at)
      .number(pairing.changed_at)
      .number(static_cast<int64_t>(pairing.relayed_bytes));
  if (!run("INSERT INTO session_history(run, pair, device, requester, requester_name, cipher, "
           "state, granted_at, changed_at, relayed_bytes) "
           "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT(run, pair) DO UPDATE SET "
           "device = excluded.device, requester = excluded.requester, "
           "requester_name = excluded.requester_name, cipher = excluded.cipher, "
           "state = excluded.state, granted_at = excluded.granted_at, "
           "changed_at = excluded.changed_at, relayed_bytes = excluded.relayed_bytes",
           params)) {
    return fail("cannot store a session");
  }
  if (!run("DELETE FROM session_history WHERE seq <= (SELECT max(seq) FROM session_history) - $1",
           Params().number(kHistoryRowsMax))) {
    return fail("cannot trim the session history");
  }
  return commit();
}

bool LabPgStore::put_peer(const LabSession& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!begin()) return false;
  if (!write_peer(peer)) return fail("cannot store a peer");
  return commit();
}

bool LabPgStore::put_peers(std::span<const LabSession* const> peers) {
  if (peers.empty()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!begin()) return false;
  for (const LabSession* peer : peers) {
    if (!write_peer(*peer)) return fail("cannot store a peer");
  }
  return commit();
}

bool LabPgStore::write_peer(const LabSession& peer) {
  Params params;
  params.flag(peer.account)
      .text(lab_uid_text(peer.uid))
      .text(peer.account ? peer.account_name : std::string())
      .text(lab_hex(peer.block))
      .flag(peer.enroll_only)
      .number(peer.address.ip)
      .number(peer.address.port)
      .number(peer.reached.node == LabSocket::second ? 1 : 0)
      .number(peer.reached.ip);
  if (peer.has_local) {
    params.number(peer.local.ip).number(peer.local.port);
  } else {
    params.null().null();
  }
  params.text(nat_text(peer.nat != nullptr ? peer.nat : "-"))
      .flag(peer.online)
      .number(peer.last_seen)
      .number(peer.last_sequence);
  if (peer.has_transaction) {
    params.number(peer.last_transaction);
  } else {
    params.null();
  }
  if (!run("INSERT INTO peers(account, uid, account_name, block, enroll_only, address_ip, "
           "address_port, node, reached_ip, local_ip, local_port, nat, online, last_seen, "
           "last_sequence, last_transaction) "
           "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16) "
           "ON CONFLICT(account, uid, account_name) DO UPDATE SET "
           "block = excluded.block, enroll_only = excluded.enroll_only, "
           "address_ip = excluded.address_ip, address_port = excluded.address_port, "
           "node = excluded.node, reached_ip = excluded.reached_ip, "
           "local_ip = excluded.local_ip, local_port = excluded.local_port, nat = excluded.nat, "
           "online = excluded.online, last_seen = excluded.last_seen, "
           "last_sequence = excluded.last_sequence, last_transaction = excluded.last_transaction",
           params)) {
    return false;
  }
  return notify("peer " + lab_pg_peer_key(peer));
}

bool LabPgStore::remove_peer(const LabSession& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!begin()) return false;
  if (!run("DELETE FROM peers WHERE account = $1 AND uid = $2 AND account_name = $3",
           Params().flag(peer.account).text(lab_uid_text(peer.uid))
               .text(peer.account ? peer.account_name : std::string())) ||
      !notify("peer " + lab_pg_peer_key(peer))) {
    return fail("cannot remove a peer");
  }
  return commit();
}

bool LabPgStore::read_peers(const char* where, const Params& params,
                            std::vector<LabSession>& peers, std::string& error) {
  const std::string sql = std::string("SELECT ") + kPeerColumns + " FROM peers p " + where;
  Result rows = exec(sql.c_str(), params);
  if (!rows.ok()) {
    error = "registry: cannot read peers: " + last_error();
    return false;
  }
  std::vector<LabSession> read;
  read.reserve(static_cast<size_t>(rows.rows()));
  // The key is (account, uid, account_name); a UID text spelt in the other
  // case by a hand edit must not bring one peer back twice.
  std::set<std::tuple<bool, LabUid, std::string>> keys;
  const auto failed = [&](const std::string& why) {
    for (LabSession& peer : read) crypto_wipe(peer.block.data(), peer.block.size());
    error = why;
    return false;
  };
  for (int r = 0; r < rows.rows(); ++r) {
    LabSession peer;
    if (!peer_from_row(rows, r, peer)) {
      return failed("registry: bad peer record " + std::string(rows.text(r, 1).substr(0, 64)));
    }
    if (!keys.emplace(peer.account, peer.uid, peer.account_name).second) {
      crypto_wipe(peer.block.data(), peer.block.size());
      return failed("registry: peer listed twice " + lab_uid_text(peer.uid));
    }
    read.push_back(peer);
    crypto_wipe(peer.block.data(), peer.block.size());
  }
  for (LabSession& peer : peers) crypto_wipe(peer.block.data(), peer.block.size());
  peers = std::move(read);
  return true;
}

bool LabPgStore::load_peers(std::vector<LabSession>& peers, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready(error)) return false;
  return read_peers("", Params(), peers, error);
}

bool LabPgStore::read_device(const LabUid& uid, LabDevice& device, bool& found) {
  Result row = exec("SELECT d.secret, p.secret FROM devices d "
                    "LEFT JOIN pending_secrets p ON p.uid = d.uid WHERE d.uid = $1 FOR UPDATE OF d",
                    Params().text(lab_uid_text(uid)));
  if (!row.ok()) return false;
  found = row.rows() > 0;
  if (!found) return true;
  device.uid = uid;
  device.has_secret = !row.null(0, 0);
  device.has_pending = !row.null(0, 1);
  bool ok = true;
  if (device.has_secret) ok = lab_hex_parse(row.text(0, 0), device.secret);
  if (device.has_pending) ok = ok && lab_hex_parse(row.text(0, 1), device.pending);
  return ok;
}

bool LabPgStore::has_row(const char* sql, const std::string& key, bool& found) {
  Result row = exec(sql, Params().text(key));
  found = row.ok() && row.rows() > 0;
  return row.ok();
}

bool LabPgStore::read_project_secret(const std::string& id, std::string& secret, bool& found) {
  Result row = exec("SELECT secret FROM projects WHERE id = $1 FOR UPDATE", Params().text(id));
  if (!row.ok()) return false;
  found = row.rows() > 0;
  if (!found) return true;
  return hex_to_text(row.text(0, 0), secret) && lab_project_secret_valid(secret);
}

LabEditResult LabPgStore::add_device(const LabDevice& device, bool replace, bool unenroll) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!begin()) return LabEditResult::failed;
  LabDevice written = device;
  LabDevice stored;
  bool found = false;
  bool ok = read_device(device.uid, stored, found);
  if (ok && found && replace && !device.has_secret && !unenroll) {
    written.has_secret = stored.has_secret;
    written.secret = stored.secret;
    written.has_pending = stored.has_pending;
    written.pending = stored.pending;
  }
  LabEditResult result = found ? LabEditResult::replaced : LabEditResult::added;
  if (ok && found && !replace) {
    result = LabEditResult::exists;
  } else if (ok) {
    ok = write_device(written) && notify_device(device.uid);
  }
  wipe_device(stored);
  wipe_device(written);
  if (!ok) {
    fail("cannot store a device");
    return LabEditResult::failed;
  }
  if (result == LabEditResult::exists) {
    rollback();
    return result;
  }
  return commit() ? result : LabEditResult::failed;
}

LabEditResult LabPgStore::add_account(const LabAccount& account, bool replace) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!begin()) return LabEditResult::failed;
  bool found = false;
  if (!has_row("SELECT 1 FROM accounts WHERE name = $1 FOR UPDATE", account.name, found)) {
    fail("cannot read an account");
    return LabEditResult::failed;
  }
  if (found && !replace) {
    rollback();
    return LabEditResult::exists;
  }
  if (!write_account(account) || !notify_registry()) {
    fail("cannot store an account");
    return LabEditResult::failed;
  }
  if (!commit()) return LabEditResult::failed;
  return found ? LabEditResult::replaced : LabEditResult::added;
}

LabEditResult LabPgStore::add_project(const LabProject& project, bool replace, bool keep_secret) {
  std::lock_guard<std::mutex> lock(mutex_);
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
  if (result == LabEditResult::exists || result == LabEditResult::absent) {
    rollback();
  } else if (!write_project(written) || !notify_registry()) {
    fail("cannot store a project");
    result = LabEditResult::failed;
  } else if (!commit()) {
    result = LabEditResult::failed;
  }
  crypto_wipe(written.secret.data(), written.secret.size());
  return result;
}

LabEditResult LabPgStore::delete_device(const LabUid& uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!begin()) return LabEditResult::failed;
  const std::string text = lab_uid_text(uid);
  // Its pending secret goes with it (ON DELETE CASCADE), its permissions
  // either way round (as the device reached and as the one that asks) and
  // its peer record.
  Result gone = exec("DELETE FROM devices WHERE uid = $1", Params().text(text));
  if (!gone.ok() ||
      !run("DELETE FROM permissions WHERE device = $1 OR (kind = 'device' AND requester = $1)",
           Params().text(text)) ||
      !run("DELETE FROM peers WHERE NOT account AND uid = $1", Params().text(text))) {
    fail("cannot remove a device");
    return LabEditResult::failed;
  }
  if (gone.affected() == 0) {
    rollback();
    return LabEditResult::absent;
  }
  if (!notify_registry()) {
    fail("cannot remove a device");
    return LabEditResult::failed;
  }
  return commit() ? LabEditResult::replaced : LabEditResult::failed;
}

LabEditResult LabPgStore::delete_account(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!begin()) return LabEditResult::failed;
  Result gone = exec("DELETE FROM accounts WHERE name = $1", Params().text(name));
  if (!gone.ok() ||
      !run("DELETE FROM permissions WHERE kind = 'account' AND requester = $1",
           Params().text(name)) ||
      !run("DELETE FROM peers WHERE account AND account_name = $1", Params().text(name))) {
    fail("cannot remove an account");
    return LabEditResult::failed;
  }
  if (gone.affected() == 0) {
    rollback();
    return LabEditResult::absent;
  }
  if (!notify_registry()) {
    fail("cannot remove an account");
    return LabEditResult::failed;
  }
  return commit() ? LabEditResult::replaced : LabEditResult::failed;
}

LabEditResult LabPgStore::delete_project(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!begin()) return LabEditResult::failed;
  Result gone = exec("DELETE FROM projects WHERE id = $1", Params().text(id));
  if (!gone.ok()) {
    fail("cannot remove a project");
    return LabEditResult::failed;
  }
  if (gone.affected() == 0) {
    rollback();
    return LabEditResult::absent;
  }
  if (!notify_registry()) {
    fail("cannot remove a project");
    return LabEditResult::failed;
  }
  return commit() ? LabEditResult::replaced : LabEditResult::failed;
}

bool LabPgStore::load(LabRegistry& registry, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready(error)) return false;
  // One snapshot of every table: a change committed meanwhile is in all
  // of them or in none.
  if (!exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY").ok()) {
    error = "registry: " + last_error();
    return false;
  }
  LabRegistry loaded;
  const auto failed = [&](const std::string& why) {
    error = why;
    rollback();
    for (LabDevice& device : loaded.devices) wipe_device(device);
    for (LabProject& project : loaded.projects) crypto_wipe(project.secret.data(), project.secret.size());
    return false;
  };
  {
    Result rows = exec((std::string("SELECT ") + kDeviceColumns +
                        " FROM devices d LEFT JOIN pending_secrets p ON p.uid = d.uid ORDER BY d.seq")
                           .c_str());
    if (!rows.ok()) return failed("registry: " + last_error());
    loaded.devices.reserve(static_cast<size_t>(rows.rows()));
    for (int r = 0; r < rows.rows(); ++r) {
      LabDevice device;
      if (!device_from_row(rows, r, device)) {
        return failed("registry: bad device record " + std::string(rows.text(r, 0).substr(0, 64)));
      }
      // The key is the UID text, which either case spells: one device must
      // not come back as two records.
      if (lab_registry_device(loaded, device.uid) != nullptr) {
        return failed("registry: device listed twice " + lab_uid_text(device.uid));
      }
      loaded.devices.push_back(device);
      wipe_device(device);
    }
  }
  {
    Result rows = exec("SELECT name, salt, ready_hash FROM accounts ORDER BY seq");
    if (!rows.ok()) return failed("registry: " + last_error());
    for (int r = 0; r < rows.rows(); ++r) {
      LabAccount account;
      account.name = std::string(rows.text(r, 0));
      if (!lab_account_name_valid(account.name) || !lab_hex_parse(rows.text(r, 1), account.salt) ||
          !lab_hex_parse(rows.text(r, 2), account.ready_hash)) {
        return failed("registry: bad account record");
      }
      if (lab_registry_account(loaded, account.name) != nullptr) {
        return failed("registry: account listed twice " + account.name);
      }
      loaded.accounts.push_back(account);
    }
  }
  {
    Result rows = exec("SELECT id, secret, uids_left FROM projects ORDER BY seq");
    if (!rows.ok()) return failed("registry: " + last_error());
    for (int r = 0; r < rows.rows(); ++r) {
      LabProject project;
      project.id = std::string(rows.text(r, 0));
      int64_t left = 0;
      if (!lab_project_id_valid(project.id) || !hex_to_text(rows.text(r, 1), project.secret) ||
          !lab_project_secret_valid(project.secret) ||
          !rows.number(r, 2, 0, kLabProjectUidsMax, left)) {
        crypto_wipe(project.secret.data(), project.secret.size());
        return failed("registry: bad project record");
      }
      if (lab_registry_project(loaded, project.id) != nullptr) {
        crypto_wipe(project.secret.data(), project.secret.size());
        return failed("registry: project listed twice " + project.id);
      }
      project.uids_left = static_cast<uint32_t>(left);
      loaded.projects.push_back(project);
      crypto_wipe(project.secret.data(), project.secret.size());
    }
  }
  {
    Result rows = exec("SELECT kind, requester, device FROM permissions ORDER BY seq");
    if (!rows.ok()) return failed("registry: " + last_error());
    for (int r = 0; r < rows.rows(); ++r) {
      LabPermission permission;
      const std::string_view kind = rows.text(r, 0);
      const std::string requester(rows.text(r, 1));
      permission.account = kind == "account";
      bool ok = lab_uid_parse(rows.text(r, 2), permission.device);
      if (permission.account) {
        permission.account_name = requester;
        ok = ok && lab_account_name_valid(requester);
      } else {
        ok = ok && kind == "device" && lab_uid_parse(requester, permission.requester);
      }
      if (!ok) return failed("registry: bad permission record");
      // Either case of a UID names the same device: one permission, not two.
      if (!loaded.permissions.insert(permission).second) {
        return failed("registry: permission listed twice " +
                      lab_permission_requester_text(permission) + " " +
                      lab_uid_text(permission.device));
      }
    }
  }
  rollback();  // read only: nothing to commit
  registry = std::move(loaded);
  return true;
}

bool LabPgStore::write_records(const LabRegistry& registry) {
  bool ok = true;
  for (const LabDevice& device : registry.devices) ok = ok && write_device(device);
  for (const LabAccount& account : registry.accounts) ok = ok && write_account(account);
  for (const LabProject& project : registry.projects) ok = ok && write_project(project);
  for (const LabPermission& permission : registry.permissions) ok = ok && write_permission(permission);
  return ok;
}

bool LabPgStore::import(const LabRegistry& registry, bool replace, std::vector<std::string>& clashes,
                        std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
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
    wipe_device(stored);
  }
  for (const LabAccount& account : written.accounts) {
    bool found = false;
    ok = ok && has_row("SELECT 1 FROM accounts WHERE name = $1 FOR UPDATE", account.name, found);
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
    for (LabDevice& device : written.devices) wipe_device(device);
    for (LabProject& project : written.projects) crypto_wipe(project.secret.data(), project.secret.size());
  };
  if (!ok) {
    error = "registry: " + last_error();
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
  ok = write_records(written) && notify_registry();
  wipe();
  if (!ok) {
    error = "registry: " + last_error();
    rollback();
    return false;
  }
  if (!commit()) {
    error = "registry: cannot commit the import";
    return false;
  }
  return true;
}

bool LabPgStore::read_changed(LabStoreChanges& changes, const std::set<std::string>& devices,
                              const std::set<std::string>& peers, std::string& error) {
  if (!changes.registry && !devices.empty()) {
    std::vector<std::string> texts(devices.begin(), devices.end());
    Result rows = exec((std::string("SELECT ") + kDeviceColumns +
                        " FROM devices d LEFT JOIN pending_secrets p ON p.uid = d.uid "
                        "WHERE d.uid = ANY($1::text[])")
                           .c_str(),
                       Params().text(text_array(texts)));
    if (!rows.ok()) {
      error = "registry: cannot read changed devices: " + last_error();
      return false;
    }
    std::set<std::string> seen;
    for (int r = 0; r < rows.rows(); ++r) {
      LabDevice device;
      if (!device_from_row(rows, r, device)) {
        // A record no load would take: all of it is read again, and that
        // load says what is wrong.
        changes.registry = true;
        break;
      }
      seen.insert(std::string(rows.text(r, 0)));
      changes.devices.push_back(device);
      wipe_device(device);
    }
    for (const std::string& text : devices) {
      LabUid uid{};
      if (!seen.contains(text) && lab_uid_parse(text, uid)) changes.devices_gone.push_back(uid);
    }
    if (changes.registry) {
      for (LabDevice& device : changes.devices) wipe_device(device);
      changes.devices.clear();
      changes.devices_gone.clear();
    }
  }
  if (!peers.empty()) {
    std::vector<std::string> kinds;
    std::vector<std::string> uids;
    std::vector<std::string> names;
    std::vector<LabSession> keys;
    for (const std::string& text : peers) {
      LabSession key;
      if (!lab_pg_peer_key_parse(text, key)) continue;
      keys.push_back(key);
      kinds.push_back(key.account ? "t" : "f");
      uids.push_back(lab_uid_text(key.uid));
      names.push_back(key.account_name);
    }
    std::vector<LabSession> found;
    if (!read_peers("JOIN unnest($1::boolean[], $2::text[], $3::text[]) AS k(account, uid, name) "
                    "ON p.account = k.account AND p.uid = k.uid AND p.account_name = k.name",
                    Params().text(text_array(kinds)).text(text_array(uids)).text(text_array(names)),
                    found, error)) {
      return false;
    }
    for (const LabSession& key : keys) {
      bool there = false;
      for (const LabSession& peer : found) {
        there = there || (peer.account == key.account && peer.uid == key.uid &&
                          peer.account_name == key.account_name);
      }
      if (!there) changes.peers_gone.push_back(key);
    }
    changes.peers.insert(changes.peers.end(), found.begin(), found.end());
  }
  return true;
}

bool LabPgStore::changes(LabStoreChanges& changes, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  changes = LabStoreChanges{};
  if (!ready(error)) return false;
  if (PQconsumeInput(conn_) == 0) {
    error = "registry: cannot read from PostgreSQL: " + last_error();
    return false;
  }
  std::set<std::string> devices;
  std::set<std::string> peers;
  while (PGnotify* notice = PQnotifies(conn_)) {
    const std::string_view payload = notice->extra != nullptr ? notice->extra : "";
    if (notice->be_pid != backend_) {
      if (payload == "registry") {
        changes.registry = true;
      } else if (payload.starts_with("device ")) {
        // Keys are looked up by the text the writer stores, so a notice is
        // taken in that form only: another spelling of the same UID must
        // neither miss its row (and report a stored device gone) nor name
        // it twice. What does not parse names nothing.
        LabUid uid{};
        if (lab_uid_parse(payload.substr(7), uid)) devices.insert(lab_uid_text(uid));
      } else if (payload.starts_with("peer ")) {
        LabSession key;
        if (lab_pg_peer_key_parse(payload.substr(5), key)) peers.insert(lab_pg_peer_key(key));
      } else if (payload.starts_with("send ")) {
        // Only a record signed under the nodes' key is sent: anyone who
        // may connect may send a notice.
        const std::string_view hex = payload.substr(5);
        LabBytes record(hex.size() / 2);
        LabOutgoing message;
        if (hex.size() % 2 == 0 && lab_hex_parse(hex, record) && record.size() > kSendTagSize) {
          const std::span<const uint8_t> body(record.data(), record.size() - kSendTagSize);
          if (lab_hash_equal(send_tag(body), std::span(record).last(kSendTagSize)) &&
              lab_pg_send_parse(body, message)) {
            changes.sends.push_back(std::move(message));
          }
        }
      }
      // Anything else is from a newer program: not this one's to read.
    }
    PQfreemem(notice);
  }
  if (missed_) {
    changes.registry = true;
    peers.clear();
    if (!read_peers("", Params(), changes.peers, error)) {
      changes = LabStoreChanges{};
      return false;
    }
    missed_ = false;
  }
  if (!read_changed(changes, devices, peers, error)) {
    // The notices are taken: what they named must not be lost.
    changes = LabStoreChanges{};
    missed_ = true;
    return false;
  }
  return true;
}

bool LabPgStore::hand_off(const LabOutgoing& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (message.bytes.size() > kLabPgSendBytesMax || !has_handoff_key_) return false;
  LabBytes signed_record = lab_pg_send_record(message);
  const LabHash tag = send_tag(signed_record);
  signed_record.insert(signed_record.end(), tag.begin(), tag.end());
  const std::string payload = "send " + lab_hex(signed_record);
  static_assert(5 + 2 * (kSendRecordHead + kLabPgSendBytesMax + kSendTagSize) <= kLabPgNoticeMax);
  if (!ready_or_say()) return false;
  if (notify(payload)) return true;
  fprintf(stderr, "tavrin-lab: registry: cannot hand a datagram off: %s\n", last_error().c_str());
  return false;
}

bool LabPgStore::migrate(int up_to, std::string& error) {
  for (;;) {
    if (!exec("BEGIN").ok() ||
        !exec("SELECT pg_advisory_xact_lock($1)", Params().number(kMigrationLock)).ok()) {
      error = "registry: cannot lock the schema: " + last_error();
      rollback();
      return false;
    }
    Result table = exec("SELECT to_regclass('tavrin_schema') IS NOT NULL");
    if (!table.ok() || table.rows() != 1) {
      error = "registry: cannot read the schema version: " + last_error();
      rollback();
      return false;
    }
    if (table.text(0, 0) != "t" &&
        (!exec("CREATE TABLE tavrin_schema(version integer NOT NULL)").ok() ||
         !exec("INSERT INTO tavrin_schema(version) VALUES(0)").ok())) {
      error = "registry: cannot make the schema version table: " + last_error();
      rollback();
      return false;
    }
    Result version = exec("SELECT version FROM tavrin_schema");
    int64_t found = 0;
    if (!version.ok() || version.rows() != 1 || !version.number(0, 0, 0, INT32_MAX, found)) {
      error = "registry: the schema version table does not hold one version";
      rollback();
      return false;
    }
    version_ = static_cast<int>(found);
    if (version_ > kLabPgSchemaVersion) {
      error = "registry has schema version " + std::to_string(version_) +
              ", newer than this program's " + std::to_string(kLabPgSchemaVersion);
      rollback();
      return false;
    }
    if (version_ >= up_to) {
      rollback();
      return true;
    }
    const int next = version_ + 1;
    // A script of several statements goes through PQexec (no parameters).
    Result step(PQexec(conn_, kMigrations[next]));
    if (!step.ok() || !exec("UPDATE tavrin_schema SET version = $1", Params().number(next)).ok()) {
      error = "registry: migration to version " + std::to_string(next) + " failed: " + last_error();
      rollback();
      return false;
    }
    if (!exec("COMMIT").ok()) {
      error = "registry: migration to version " + std::to_string(next) + " failed: " + last_error();
      rollback();
      return false;
    }
  }
}

bool LabPgStore::open(int up_to, std::string& error) {
  if (!connect(error) || !migrate(up_to, error)) return false;
  if (version_ >= 2) {
    Result run = exec("INSERT INTO runs(started) VALUES($1) RETURNING id",
                      Params().number(static_cast<int64_t>(time(nullptr))));
    int64_t id = 0;
    if (!run.ok() || run.rows() != 1 || !run.number(0, 0, 1, INT64_MAX, id)) {
      error = "registry: " + last_error();
      return false;
    }
    run_ = static_cast<long>(id);
  }
  if (version_ >= 4) {
    // The first node makes the key; every later one reads it.
    LabHash fresh;
    lab_random_bytes(fresh);
    Result made = exec("INSERT INTO handoff_key(id, key) VALUES(1, $1) ON CONFLICT DO NOTHING",
                       Params().text(lab_hex(fresh)));
    crypto_wipe(fresh.data(), fresh.size());
    Result key = exec("SELECT key FROM handoff_key WHERE id = 1");
    if (!made.ok() || !key.ok() || key.rows() != 1 ||
        !lab_hex_parse(key.text(0, 0), handoff_key_)) {
      error = "registry: cannot read the nodes' hand-off key: " + last_error();
      return false;
    }
    has_handoff_key_ = true;
  }
  return true;
}

}  // namespace

LabBytes lab_pg_send_record(const LabOutgoing& message) {
  LabBytes out;
  out.reserve(kSendRecordHead + message.bytes.size());
  out.push_back(kSendRecordVersion);
  out.push_back(message.socket == LabSocket::second ? 1 : 0);
  put_be(out, message.to.ip, 4);
  put_be(out, message.to.port, 2);
  put_be(out, message.from_ip, 4);
  put_be(out, message.bytes.size(), 2);
  out.insert(out.end(), message.bytes.begin(), message.bytes.end());
  return out;
}

bool lab_pg_send_parse(std::span<const uint8_t> record, LabOutgoing& message) {
  if (record.size() < kSendRecordHead || record[0] != kSendRecordVersion || record[1] > 1) {
    return false;
  }
  const size_t length = get_be(record, 12, 2);
  if (length > kLabPgSendBytesMax || record.size() != kSendRecordHead + length) return false;
  message.socket = record[1] == 0 ? LabSocket::first : LabSocket::second;
  message.to.ip = static_cast<uint32_t>(get_be(record, 2, 4));
  message.to.port = static_cast<uint16_t>(get_be(record, 6, 2));
  message.from_ip = static_cast<uint32_t>(get_be(record, 8, 4));
  message.bytes.assign(record.begin() + kSendRecordHead, record.end());
  return true;
}

std::string lab_pg_peer_key(const LabSession& peer) {
  return peer.account ? "account " + lab_uid_text(peer.uid) + " " + peer.account_name
                      : "device " + lab_uid_text(peer.uid);
}

bool lab_pg_peer_key_parse(std::string_view text, LabSession& peer) {
  LabSession key;
  if (text.starts_with("device ")) {
    if (!lab_uid_parse(text.substr(7), key.uid)) return false;
  } else if (text.starts_with("account ")) {
    const std::string_view rest = text.substr(8);
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos || !lab_uid_parse(rest.substr(0, space), key.uid)) return false;
    key.account = true;
    key.account_name = std::string(rest.substr(space + 1));
    if (!lab_account_name_valid(key.account_name)) return false;
  } else {
    return false;
  }
  peer = key;
  return true;
}

bool lab_pg_url_has_password(const std::string& url) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
  PQfreemem(message);
  if (options == nullptr) return true;
  bool found = false;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (strcmp(o->keyword, "password") == 0 && o->val != nullptr && o->val[0] != '\0') found = true;
  }
  PQconninfoFree(options);
  return found;
}

std::unique_ptr<LabStore> lab_pg_store_open(const std::string& url, std::string& error, int up_to) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
  PQfreemem(message);  // it may quote a part of the URL, the password's included
  if (options == nullptr) {
    error = "registry: the PostgreSQL URL does not parse";
    return nullptr;
  }
  PQconninfoFree(options);
  if (lab_pg_url_has_password(url)) {
    error = "registry: the PostgreSQL URL holds a password, which the process list would show: "
            "give it in PGPASSFILE, ~/.pgpass or PGPASSWORD instead";
    return nullptr;
  }
  auto store = std::make_unique<LabPgStore>(url);
  if (!store->open(up_to, error)) return nullptr;
  return store;
}
