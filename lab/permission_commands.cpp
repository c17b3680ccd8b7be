// tavrin-lab permission-add, permission-remove and permission-list: who may
// ask the lab for a session with which device.
//
// The lab denies every connect request that no permission allows: an
// account (by its name) or another device (by its UID, for a device that
// connects to a device) must be given each device it may reach. Each edit
// is one transaction on the registry, like the other edit commands; a
// running serve reads the registry at start, and its admin interface
// changes permissions while it runs. A permission may name a device or an
// account that the registry does not hold yet (it waits for it): the
// command says so on standard error and succeeds. Removing a permission
// that is not there is a failure, so that a typing mistake is noticed.
#include <cstdio>
#include <iterator>
#include <string>

#include "commands.h"
#include "options.h"
#include "store/lab_store_open.h"

const char kLabPermissionUsage[] =
    "  permission-add --registry FILE --device UID (--account NAME | --requester UID)\n"
    "      let an account, or the device --requester, reach the device --device\n"
    "  permission-remove --registry FILE --device UID (--account NAME | --requester UID)\n"
    "      take such a permission back\n"
    "  permission-list --registry FILE [--device UID]\n"
    "      print the permissions, one a line: account NAME UID or device UID UID\n";

namespace {

// Reads the options of permission-add and permission-remove into a
// permission and opens the registry.
int read_permission(int argc, char** argv, LabPermission& permission,
                    std::unique_ptr<LabStore>& store, LabRegistry& registry) {
  const char* registry_path = nullptr;
  const char* device_text = nullptr;
  const char* account = nullptr;
  const char* requester_text = nullptr;
  const LabOption options[] = {{"--registry", &registry_path},
                               {"--device", &device_text},
                               {"--account", &account},
                               {"--requester", &requester_text}};
  std::string error;
  if (!lab_read_options(argc, argv, options, std::size(options), error)) return lab_fail(error);
  if (registry_path == nullptr) return lab_fail("--registry is required");
  if (device_text == nullptr || !lab_uid_parse(device_text, permission.device)) {
    return lab_fail("--device must be eight hex pairs joined by colons");
  }
  if ((account == nullptr) == (requester_text == nullptr)) {
    return lab_fail("give either --account NAME or --requester UID");
  }
  if (account != nullptr) {
    if (!lab_account_name_valid(account)) {
      return lab_fail("--account must be 1 to 125 printable characters without spaces");
    }
    permission.account = true;
    permission.account_name = account;
  } else if (!lab_uid_parse(requester_text, permission.requester)) {
    return lab_fail("--requester must be eight hex pairs joined by colons");
  }
  store = lab_store_open_any(registry_path, error);
  if (!store || !store->load(registry, error)) return lab_fail(error);
  return 0;
}

std::string permission_line(const LabPermission& permission) {
  return lab_permission_requester_text(permission) + " " + lab_uid_text(permission.device);
}

// permission-add (add) or permission-remove.
int change_permission(int argc, char** argv, bool add) {
  LabPermission permission;
  std::unique_ptr<LabStore> store;
  LabRegistry registry;
  if (int status = read_permission(argc, argv, permission, store, registry); status != 0) {
    return status;
  }
  if (!add) {
    if (registry.permissions.count(permission) == 0) {
      return lab_fail("no such permission: " + permission_line(permission));
    }
    return store->remove_permission(permission) ? 0 : lab_fail("cannot remove the permission");
  }
  if (lab_registry_device(registry, permission.device) == nullptr) {
    fprintf(stderr, "tavrin-lab: note: the registry holds no device %s yet\n",
            lab_uid_text(permission.device).c_str());
  }
  if (permission.account && lab_registry_account(registry, permission.account_name) == nullptr) {
    fprintf(stderr, "tavrin-lab: note: the registry holds no account %s yet\n",
            permission.account_name.c_str());
  }
  return store->put_permission(permission) ? 0 : lab_fail("cannot store the permission");
}

}  // namespace

int lab_permission_add_main(int argc, char** argv) { return change_permission(argc, argv, true); }

int lab_permission_remove_main(int argc, char** argv) {
  return change_permission(argc, argv, false);
}

int lab_permission_list_main(int argc, char** argv) {
  const char* registry_path = nullptr;
  const char* device_text = nullptr;
  const LabOption options[] = {{"--registry", &registry_path}, {"--device", &device_text}};
  std::string error;
  if (!lab_read_options(argc, argv, options, std::size(options), error)) return lab_fail(error);
  if (registry_path == nullptr) return lab_fail("--registry is required");
  LabUid device{};
  if (device_text != nullptr && !lab_uid_parse(device_text, device)) {
    return lab_fail("--device must be eight hex pairs joined by colons");
  }
  LabRegistry registry;
  auto store = lab_store_open_any(registry_path, error);
  if (!store || !store->load(registry, error)) return lab_fail(error);
  for (const LabPermission& permission : registry.permissions) {
    if (device_text != nullptr && permission.device != device) continue;
    printf("%s\n", permission_line(permission).c_str());
  }
  return fflush(stdout) == 0 ? 0 : 2;
}
