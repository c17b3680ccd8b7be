// What the service's own files share and nobody else calls: the peer
// indexes and lookups (lab_peers.cpp), the login steps (lab_login.cpp) and
// the small senders and readers of the receive path (lab_service.cpp). The
// service's callers use lab_service.h only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "udp/lab_service.h"

namespace lab_internal {

// --- Peers (lab_peers.cpp). Indexes point into service.sessions: take a
// session out (unindex_session) before its address or key changes and put
// it back after (index_session); rebuild them after removing records.
uint64_t address_key(const LabAddress& address);
uint32_t spi_key(std::span<const uint8_t> four);
uint32_t block_spi(const LabHash& block);
void unindex_session(LabService& service, size_t i);
void index_session(LabService& service, size_t i);
void rebuild_indexes(LabService& service);
// Sessions added to the vector by anyone but the service (tests do) are
// indexed at the next lookup.
void sync_indexes(LabService& service);
LabSession* session_by_uid(LabService& service, const LabUid& uid);
const LabSession* session_by_uid(const LabService& service, const LabUid& uid);
LabSession* online_session(LabService& service, const LabUid& uid);
// Whether the datagram's SPI and key check belong to a logged-in peer.
bool session_spi_known(LabService& service, std::span<const uint8_t> datagram);
// The cheap keep-alive cadence (lab_service.h), at now_ms: expect `left`
// more cheap keep-alives, the next at due (none: left 0).
void expect_keepalives(LabService& service, LabSession& session, uint32_t due, uint8_t left);
// A cheap keep-alive from the peer's own address came at now_ms.
void keepalive_heard(LabService& service, LabSession& session, uint32_t now_ms);
// The online peers a cheap keep-alive from an address none of them holds
// may have come from at now_ms, closest to due first, at most
// kLabHeartbeatRequestsPerKeepalive (their indexes in service.sessions).
std::vector<size_t> keepalive_candidates(LabService& service, uint32_t now_ms);

// --- The receive path's helpers (lab_service.cpp).
void send_plain(LabBytes message, const LabReached& via, const LabAddress& to,
                std::vector<LabOutgoing>& out);
void send_enciphered(LabService& service, LabBytes message, const LabHash& block,
                     const LabAddress& to, const LabReached& via, std::vector<LabOutgoing>& out);
// The local address a peer reports (identify, changed-address heartbeat).
// A zero address is no address: its peers are then sent its public one.
bool read_local_address(std::span<const uint8_t> body, LabAddress& local);
LabBytes status_message(uint16_t code, uint16_t detail);
// Pays for an answer to something unproven from `from`; false (and
// counted) when its allowance is spent.
bool may_answer_unproven(LabService& service, const LabAddress& from);
// The transaction number a message carries (ITEM_TRANSACTION, exactly 4
// bytes), if any.
bool read_transaction(std::span<const uint8_t> body, uint32_t& transaction);
// Whether a proven datagram is newer than the last one taken from the peer
// (see lab_service.cpp), and taking it as the last.
bool newer_than_last(const LabSession& session, uint32_t sequence, bool has_transaction,
                     uint32_t transaction);
void take_as_last(LabSession& session, uint32_t sequence, bool has_transaction,
                  uint32_t transaction);

// --- Logins (lab_login.cpp).
// Which key proved an identify message.
enum class Candidate : uint8_t { secret, pending, uid_hash, account };
// Forgets expired challenges; a whole pass at most once a second.
void drop_expired_logins(LabService& service, uint32_t now);
// The outstanding challenge sent to `from` (nullptr: none, or expired).
LabPendingLogin* pending_by_address(LabService& service, const LabAddress& from);
void forget_pending(LabService& service, const LabAddress& from);
void handle_auth_request(LabService& service, const LabReached& at, const LabAddress& from,
                         std::span<const uint8_t> body, std::vector<LabOutgoing>& out);
// A proven identify: the peer is accepted (and enrolled where it must be).
void handle_identify(LabService& service, const LabPendingLogin& login, const LabHash& block,
                     Candidate kind, uint32_t sequence, std::span<const uint8_t> body,
                     std::vector<LabOutgoing>& out);
// An enciphered datagram from an address that was sent a challenge; false,
// touching nothing, when it is a logged-in peer's message instead.
bool try_identify(LabService& service, const LabPendingLogin& login, const LabReached& at,
                  const LabAddress& from, std::span<const uint8_t> datagram,
                  std::vector<LabOutgoing>& out);
// MSG_STATUS from a peer (code 9: the device took or refused its new secret).
void handle_status(LabService& service, LabSession& session, std::span<const uint8_t> body);

}  // namespace lab_internal
