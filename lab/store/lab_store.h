// Where the lab keeps its registry and its peers between runs: the service
// changes its LabRegistry in memory and hands every change, as it happens,
// to a store, which makes it durable as one transaction before the service
// acts on it (an enrollment's secret is stored before it is sent; a login's
// peer record before the acceptance). The store is an interface so that the
// service logic builds in every tree; the back-ends are SQLite
// (lab_store_sqlite.h), the default for one machine, and PostgreSQL
// (lab_store_pg.h), which several serve nodes share; both on the host only.
// lab_store_open_any (lab_store_open.h) picks one by the --registry text.
//
// A store also tells a running serve what other writers changed (the edit
// commands, the admin interface of another node, another node's peers), and
// carries datagrams from a node to the node that holds the lab address they
// must leave from (changes, hand_off).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "store/lab_registry.h"
#include "udp/lab_broker.h"
#include "udp/lab_peer.h"

// What an edit's write found under its key, and did.
enum class LabEditResult : uint8_t {
  added,     // the key was new
  replaced,  // a record of the key was there and is changed as asked
  exists,    // a record of the key is there, and replacing was not asked: untouched
  absent,    // there is no record of the key (replacing with a credential to keep, removing)
  failed,    // the transaction failed (the reason went to standard error)
};

// What other writers committed since the last call of LabStore::changes.
struct LabStoreChanges {
  // The registry may have changed in any way: load all of it again.
  bool registry = false;
  // Device records added or changed (as stored now), and removed.
  std::vector<LabDevice> devices;
  std::vector<LabUid> devices_gone;
  // Peer records another node wrote (as stored now) or removed.
  std::vector<LabSession> peers;
  std::vector<LabSession> peers_gone;  // only the key fields (uid, account, account_name) count
  // Datagrams another node handed off: each is to leave from its from_ip,
  // if that address is this node's (else it is someone else's: dropped).
  std::vector<LabOutgoing> sends;
  bool empty() const {
    return !registry && devices.empty() && devices_gone.empty() && peers.empty() &&
           peers_gone.empty() && sends.empty();
  }
};

class LabStore {
 public:
  virtual ~LabStore() = default;
  // Each call is one transaction: false when it could not be made durable
  // (the reason goes to standard error; the state in memory is kept).
  virtual bool put_device(const LabDevice& device) = 0;
  virtual bool remove_device(const LabUid& uid) = 0;
  // Removes all of them in one transaction (the sweep's way: one commit,
  // not one per record).
  virtual bool remove_devices(std::span<const LabUid> uids) = 0;
  virtual bool put_account(const LabAccount& account) = 0;
  virtual bool put_project(const LabProject& project) = 0;
  // A permission added (nothing changes when it is there already) or
  // removed (nothing changes when it is not).
  virtual bool put_permission(const LabPermission& permission) = 0;
  virtual bool remove_permission(const LabPermission& permission) = 0;
  // A UID handed out for a project: the new device and the project's count.
  virtual bool put_uid_grant(const LabDevice& device, const LabProject& project) = 0;
  // A brokered pair, new or changed, into the session history.
  virtual bool put_pairing(const LabPairing& pairing) = 0;

  // Peers: what a node needs to answer a logged-in device or account with
  // no new login (key block, SPI, address, node and lab address reached,
  // local address, NAT finding, state, the newest sequence and transaction
  // taken). Keyed by (account, uid, account_name). put_peer replaces the
  // record of the key.
  virtual bool put_peer(const LabSession& peer) = 0;
  // Several at once, in one transaction where the back-end can (the batch
  // of marks: one commit, not one per peer); all of them or none.
  virtual bool put_peers(std::span<const LabSession* const> peers) {
    for (const LabSession* peer : peers) {
      if (!put_peer(*peer)) return false;
    }
    return true;
  }
  virtual bool remove_peer(const LabSession& peer) = 0;
  // Every peer record (replacing what peers held); false with a reason.
  virtual bool load_peers(std::vector<LabSession>& peers, std::string& error) = 0;

  // The edit commands' and the admin interface's writes. Each is one
  // transaction that reads the record of the same key and writes in the
  // same transaction, so a serve that enrolls the device meanwhile is never
  // overwritten by an older copy. A key that is there is left untouched
  // (exists) unless replace. add_device with replace keeps the stored
  // secret and pending secret unless device.has_secret (a new secret drops
  // a pending one) or unenroll, which drops both so the device is enrolled
  // again at its next login.
  virtual LabEditResult add_device(const LabDevice& device, bool replace, bool unenroll = false) = 0;
  // An account's only credential is its salt and ready hash: replacing
  // sets the new ones.
  virtual LabEditResult add_account(const LabAccount& account, bool replace) = 0;
  // keep_secret (with replace only): the stored secret stays and only the
  // count changes; absent when there is no such project.
  virtual LabEditResult add_project(const LabProject& project, bool replace, bool keep_secret) = 0;
  // Removal of a device (with its permissions, either way round), an
  // account (with its permissions) or a project: absent when there is none.
  virtual LabEditResult delete_device(const LabUid& uid) = 0;
  virtual LabEditResult delete_account(const std::string& name) = 0;
  virtual LabEditResult delete_project(const std::string& id) = 0;
  // Reads every record into registry (replacing what it held); false with
  // a reason, registry untouched, when a row is no valid record or two
  // rows name the same device, account or project.
  virtual bool load(LabRegistry& registry, std::string& error) = 0;
  // import without replace: when a device, account or project of registry
  // is in the store already, nothing is written and each such record is
  // named in clashes ("device <uid>", "account <name>", "project <id>");
  // false with error. With replace, such records are replaced, a device
  // without a secret and a pending secret in registry keeping the stored
  // ones. Permissions are only ever added.
  virtual bool import(const LabRegistry& registry, bool replace, std::vector<std::string>& clashes,
                      std::string& error) = 0;

  // What other writers committed since the last call (nothing the caller
  // wrote through this store itself); cheap enough to call every 200 ms.
  // false with a reason when the store cannot be asked (changes is then
  // left empty; the caller tries again later).
  virtual bool changes(LabStoreChanges& changes, std::string& error) = 0;
  // A descriptor that becomes readable when changes may be waiting, for a
  // caller's poll; -1 when the store has none (the caller asks on a timer).
  virtual int change_fd() const { return -1; }
  // Hands a datagram to whichever node holds the lab address it must leave
  // from (message.from_ip), when that is not this node's. false when the
  // store has no other nodes (SQLite) or could not pass it on.
  virtual bool hand_off(const LabOutgoing& /*message*/) { return false; }
};
