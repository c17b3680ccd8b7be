// A store that keeps nothing and says yes to everything, for tests that
// count or fail some calls and need the rest to succeed.
#pragma once

#include "store/lab_store.h"

class LabTestStore : public LabStore {
 public:
  bool put_device(const LabDevice&) override { return true; }
  bool remove_device(const LabUid&) override { return true; }
  bool remove_devices(std::span<const LabUid>) override { return true; }
  bool put_account(const LabAccount&) override { return true; }
  bool put_project(const LabProject&) override { return true; }
  bool put_permission(const LabPermission&) override { return true; }
  bool remove_permission(const LabPermission&) override { return true; }
  bool put_uid_grant(const LabDevice&, const LabProject&) override { return true; }
  bool put_pairing(const LabPairing&) override { return true; }
  bool put_peer(const LabSession&) override { return true; }
  bool remove_peer(const LabSession&) override { return true; }
  bool load_peers(std::vector<LabSession>& peers, std::string&) override {
    peers.clear();
    return true;
  }
  LabEditResult add_device(const LabDevice&, bool, bool) override { return LabEditResult::added; }
  LabEditResult add_account(const LabAccount&, bool) override { return LabEditResult::added; }
  LabEditResult add_project(const LabProject&, bool, bool) override { return LabEditResult::added; }
  LabEditResult delete_device(const LabUid&) override { return LabEditResult::absent; }
  LabEditResult delete_account(const std::string&) override { return LabEditResult::absent; }
  LabEditResult delete_project(const std::string&) override { return LabEditResult::absent; }
  bool load(LabRegistry&, std::string&) override { return true; }
  bool import(const LabRegistry&, bool, std::vector<std::string>&, std::string&) override {
    return true;
  }
  bool changes(LabStoreChanges& changes, std::string&) override {
    changes = LabStoreChanges{};
    return true;
  }
};
