// The lab's registry and peers in PostgreSQL, which several serve nodes
// share: the same records, text forms and schema versions as the SQLite
// back-end (lab_store_sqlite.h), through libpq with every value bound as a
// parameter, never pasted into SQL.
//
// The schema's version is the one row of tavrin_schema; opening a database
// of an older version runs the missing migration steps in order, each in a
// transaction of its own under an advisory lock (two nodes starting at once
// migrate once); a newer version than this program knows is refused.
//
// Every write that changes the registry or a peer also sends a notice on
// the channel tavrin_lab in the same transaction, so another node sees it
// exactly when the change is committed. Payloads:
//   "registry"           load all of it again
//   "device <uid>"       read that device's row again (gone when absent)
//   "peer <key>"         read that peer's row again (gone when absent);
//                        <key> is "device <uid>" or "account <uid> <name>"
//   "send <hex>"         a datagram handed off: lab_pg_send_record and its
//                        HMAC-SHA1 under the nodes' hand-off key (kept in
//                        the database, made by the first node), since any
//                        role that may connect may send a notice; one
//                        without the right tag is dropped
// Each store LISTENs on its own connection and skips the notices of its
// own backend. A lost connection makes the call that finds it fail; the
// next call (at most one attempt per kLabPgReconnectMillis) connects again
// and then reports everything as changed, since notices sent meanwhile
// are lost.
//
// A URL that holds a password is refused: the command line shows in ps.
// libpq's own PGPASSFILE, ~/.pgpass or PGPASSWORD carry it instead.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "store/lab_store.h"

inline constexpr int kLabPgSchemaVersion = 4;          // as the SQLite back-end's
inline constexpr int kLabPgReconnectMillis = 1000;     // between two attempts to connect again
inline constexpr int kLabPgConnectSeconds = 5;         // connect_timeout unless the URL sets one
inline constexpr size_t kLabPgNoticeMax = 7999;        // bytes in a NOTIFY payload (the server's limit)
inline constexpr size_t kLabPgSendBytesMax = 1600;     // datagram bytes in one hand-off record

// The binary record of a handed-off datagram, before it is signed and
// hex-coded into a "send" notice: version 1 (1 byte), socket (1: 0 first, 1 second), the
// destination's address (4) and port (2), the source address (4), the
// datagram's length (2) and its bytes; numbers big-endian.
LabBytes lab_pg_send_record(const LabOutgoing& message);
// Reads a record of exactly that form (version 1, a known socket, a length
// of at most kLabPgSendBytesMax that is all the rest); false on anything else.
bool lab_pg_send_parse(std::span<const uint8_t> record, LabOutgoing& message);

// A peer's key as its notice names it: "device <uid>" or
// "account <uid> <name>", and its reader (false on anything else).
std::string lab_pg_peer_key(const LabSession& peer);
bool lab_pg_peer_key_parse(std::string_view text, LabSession& peer);

// Whether the connection text (URL or key=value form) holds a password;
// also true when libpq cannot parse it (it is refused either way).
bool lab_pg_url_has_password(const std::string& url);

// Opens the database at url and brings its schema to up_to. nullptr with a
// reason (never the URL's password: such a URL is refused) on any failure.
std::unique_ptr<LabStore> lab_pg_store_open(const std::string& url, std::string& error,
                                            int up_to = kLabPgSchemaVersion);
