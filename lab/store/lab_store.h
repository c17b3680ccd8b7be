// Where the lab keeps its registry between runs: the service changes its
// LabRegistry in memory and hands every change, as it happens, to a store,
// which makes it durable as one transaction before the service acts on it
// (an enrollment's secret is stored before it is sent). The store is an
// interface so that the service logic builds in every tree; the one in use
// is SQLite (lab_store_sqlite.h), on the host only.
#pragma once

#include <span>

#include "udp/lab_broker.h"
#include "store/lab_registry.h"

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
};
