// A peer as the service holds it once it proved its key (LabSession), where
// a datagram reached the lab (LabReached) and what the service hands its
// caller to send (LabOutgoing). Plain records: the service keeps them in
// memory and the store (store/lab_store.h) keeps what another process on
// the same store needs to answer the peer without a new login.
#pragma once

#include <cstdint>
#include <string>

#include "udp/lab_codec.h"

// The two service nodes, one socket each: first on the service port, second
// on the port above it.
enum class LabSocket : uint8_t { first = 0, second = 1 };

// Where a datagram reached the lab, and so where what goes back leaves from:
// the node, and the lab's address it was sent to (0: not known; the kernel
// then picks the source address).
struct LabReached {
  LabSocket node = LabSocket::first;
  uint32_t ip = 0;
  bool operator==(const LabReached&) const = default;
};

// A peer (device or account client) that proved its key.
struct LabSession {
  // Proven only with the key derived from the UID, which anyone can
  // compute: such a peer may take its new secret and nothing else.
  bool enroll_only = false;
  // What the peer sent last, for telling a newer datagram from a replay.
  uint32_t last_sequence = 0;
  bool has_transaction = false;
  uint32_t last_transaction = 0;
  LabUid uid{};
  bool account = false;
  LabHash block{};       // key block of its login: the service key
  LabAddress address;    // where it was last seen from: its public address
  LabReached reached;    // the node and lab address it was last heard on
  LabAddress local;      // the local address it reported, when has_local
  bool has_local = false;
  std::string account_name;  // accounts only
  bool online = false;   // false after MSG_GOODBYE
  uint32_t last_seen = 0;  // now_seconds of the last datagram
  const char* nat = "-";   // what the NAT check saw (see LabPendingLogin)
  // In memory only (the store keeps none of it): the cheap keep-alive
  // cadence, for telling which peer a keep-alive from an address nobody
  // holds may come from (lab_service.h). Times are now_millis().
  uint32_t heard_millis = 0;    // the last datagram from it
  uint32_t keepalive_due = 0;   // when its next cheap keep-alive is due
  uint8_t keepalives_left = 0;  // cheap ones before its next full heartbeat
  bool due_indexed = false;     // keepalive_due is in the service's index
  LabAddress told;              // the address its last answer (or login) told it
  bool asked = false;           // a heartbeat request went out for it,
  uint32_t asked_millis = 0;    // at this time
};

struct LabOutgoing {
  LabSocket socket = LabSocket::first;  // the node it leaves from
  LabAddress to;
  LabBytes bytes;
  uint32_t from_ip = 0;  // the source address; 0: the kernel's choice
};
