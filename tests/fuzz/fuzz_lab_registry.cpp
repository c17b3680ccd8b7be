// Fuzz target for the lab's registry readers: the text form
// (lab_registry_parse, and lab_registry_load on a file, which
// registry-import reads) and the SQLite registry's load, which reads back
// whatever rows the database file holds.
//
// For each input:
//   1. the bytes are parsed as registry text; a registry that parses must
//      come back the same from its own text form (what registry-export
//      writes, registry-import must read), and a text with a NUL in a
//      record must not parse;
//   2. the bytes are written to a file and loaded from there, which must
//      give the same verdict;
//   3. a registry that parsed is imported into the database and loaded back,
//      which must give the same records;
//   4. the lines of the input are put into the database's tables as they
//      are, without any check ("device <uid> <secret> <pending>",
//      "account <name> <salt> <hash>", "project <id> <secret> <uids left>",
//      "permission <kind> <requester> <device>", "-" for none), standing
//      for a database file edited by hand; what the load accepts must be a
//      registry that its own text form gives back.
// The file and the database (on /dev/shm when there is one, so that commits
// cost no disk flush) are made once per process, emptied for every input
// and removed at exit or before a broken expectation aborts; a second
// connection of the target's own writes the raw rows.
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "store/lab_registry.h"
#include "store/lab_store_sqlite.h"

namespace {

constexpr size_t kRawLinesMax = 64;

std::string g_text_path;
std::string g_db_path;
std::unique_ptr<LabSqliteStore> g_store;
sqlite3* g_raw = nullptr;

void remove_files() {
  g_store.reset();
  if (g_raw != nullptr) sqlite3_close(g_raw);
  for (const std::string& path : {g_text_path, g_db_path, g_db_path + "-wal", g_db_path + "-shm"}) {
    if (!path.empty()) unlink(path.c_str());
  }
}

// A broken expectation: the files go first (abort skips atexit), then the
// fuzzer is told.
[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "fuzz_lab_registry: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  remove_files();
  abort();
}

std::string temp_file(const char* pattern) {
  for (const char* dir : {"/dev/shm", "/tmp"}) {
    std::string name = std::string(dir) + "/" + pattern;
    int fd = mkstemp(name.data());
    if (fd >= 0) {
      close(fd);
      return name;
    }
  }
  abort();
}

void raw_exec(const char* sql) {
  if (sqlite3_exec(g_raw, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail("raw SQL failed", sql);
}

void empty_database() {
  raw_exec("BEGIN; DELETE FROM pending_secrets; DELETE FROM devices; DELETE FROM accounts;"
           " DELETE FROM projects; DELETE FROM permissions; COMMIT;");
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  while (at <= line.size()) {
    size_t space = line.find(' ', at);
    if (space == std::string::npos) space = line.size();
    fields.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  return fields;
}

// Binds a field as text, or NULL for "-".
void bind_field(sqlite3_stmt* statement, int index, const std::string& field) {
  if (field == "-") {
    sqlite3_bind_null(statement, index);
  } else {
    sqlite3_bind_text(statement, index, field.data(), static_cast<int>(field.size()), SQLITE_TRANSIENT);
  }
}

void raw_row(const char* sql, const std::vector<std::string>& fields, size_t count) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(g_raw, sql, -1, &statement, nullptr) != SQLITE_OK) fail("raw SQL failed", sql);
  for (size_t i = 0; i < count; ++i) bind_field(statement, static_cast<int>(i + 1), fields[i + 1]);
  (void)sqlite3_step(statement);  // a constraint may refuse the row; so be it
  sqlite3_finalize(statement);
}

// Puts the input's lines into the tables unchecked; true when any went in.
bool raw_rows(const std::string& text) {
  bool any = false;
  size_t at = 0;
  raw_exec("BEGIN");
  for (size_t lines = 0; lines < kRawLinesMax && at < text.size(); ++lines) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::vector<std::string> fields = fields_of(text.substr(at, end - at));
    at = end + 1;
    if (fields.size() != 4) continue;
    if (fields[0] == "device") {
      raw_row("INSERT OR REPLACE INTO devices(uid, secret) VALUES(?1, ?2)", fields, 2);
      if (fields[3] != "-") {
        std::vector<std::string> pending = {fields[0], fields[1], fields[3]};
        raw_row("INSERT OR REPLACE INTO pending_secrets(uid, secret) VALUES(?1, ?2)", pending, 2);
      }
    } else if (fields[0] == "account") {
      raw_row("INSERT OR REPLACE INTO accounts(name, salt, ready_hash) VALUES(?1, ?2, ?3)", fields, 3);
    } else if (fields[0] == "project") {
      raw_row("INSERT OR REPLACE INTO projects(id, secret, uids_left) VALUES(?1, ?2, ?3)", fields, 3);
    } else if (fields[0] == "permission") {
      raw_row("INSERT OR REPLACE INTO permissions(kind, requester, device) VALUES(?1, ?2, ?3)",
              fields, 3);
    } else {
      continue;
    }
    any = true;
  }
  raw_exec("COMMIT");
  return any;
}

// No field of a record may hold a NUL, so a text that has one outside its
// comments must be refused (a reader that stopped there would take the
// first part of a field for all of it).
bool nul_in_records(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text[at] != '#' && text.find('\0', at) < end) return true;
    at = end + 1;
  }
  return false;
}

// A registry must survive its own text form unchanged.
void check_round_trip(const LabRegistry& registry) {
  const std::string text = lab_registry_text(registry);
  LabRegistry again;
  std::string error;
  if (!lab_registry_parse(text, again, error)) fail("the text form of a registry does not parse", error);
  if (lab_registry_text(again) != text) fail("the text form of a registry reads back otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_text_path = temp_file("fuzz_lab_registry_XXXXXX");
  g_db_path = temp_file("fuzz_lab_registry_db_XXXXXX");
  std::atexit(remove_files);
  std::string error;
  g_store = lab_store_open(g_db_path, error);
  if (!g_store || sqlite3_open_v2(g_db_path.c_str(), &g_raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    fail("cannot open the database", g_db_path + " " + error);
  }
  sqlite3_busy_timeout(g_raw, 5000);
  raw_exec("PRAGMA synchronous=OFF; PRAGMA foreign_keys=ON;");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // 1. The text form.
  LabRegistry parsed;
  std::string error;
  const bool ok = lab_registry_parse(text, parsed, error);
  if (ok) check_round_trip(parsed);
  if (ok && nul_in_records(text)) fail("a text with a NUL in a record parses");

  // 2. The same bytes as a file.
  FILE* file = fopen(g_text_path.c_str(), "wb");
  if (file == nullptr) fail("cannot write", g_text_path);
  if (size > 0 && fwrite(data, 1, size, file) != size) fail("cannot write", g_text_path);
  fclose(file);
  LabRegistry loaded;
  if (lab_registry_load(g_text_path, loaded, error) != ok) fail("the file's verdict differs", error);
  if (ok && lab_registry_text(loaded) != lab_registry_text(parsed)) fail("the file reads otherwise");

  // 3. Imported into the database and read back.
  if (ok) {
    empty_database();
    if (!g_store->import(parsed, error)) fail("a parsed registry cannot be imported", error);
    LabRegistry back;
    if (!g_store->load(back, error)) fail("an imported registry does not load", error);
    if (lab_registry_text(back) != lab_registry_text(parsed)) fail("an imported registry loads otherwise");
  }

  // 4. The lines as rows of a database edited by hand.
  empty_database();
  if (raw_rows(text)) {
    LabRegistry rows;
    if (g_store->load(rows, error)) check_round_trip(rows);
  }
  return 0;
}
