// The subcommands of tavrin-lab.
//
// Each subcommand is one function that takes the arguments after its own
// name (argv[0] is the subcommand's name) and returns the exit status:
// 0 done, 2 bad arguments or failure. main.cpp holds the table that maps
// names to these functions; a new subcommand is a new file and one row there.
#pragma once

// tavrin-lab provision: writes a provisioning file.
int lab_provision_main(int argc, char** argv);
extern const char kLabProvisionUsage[];

// tavrin-lab serve: the stand-in service; device-add, account-add,
// account-hash and project-add edit its registry.
int lab_serve_main(int argc, char** argv);
int lab_device_add_main(int argc, char** argv);
int lab_account_add_main(int argc, char** argv);
int lab_account_hash_main(int argc, char** argv);
int lab_project_add_main(int argc, char** argv);
int lab_registry_import_main(int argc, char** argv);
int lab_registry_export_main(int argc, char** argv);
extern const char kLabServeUsage[];

// tavrin-lab permission-add, permission-remove and permission-list: who
// may reach which device.
int lab_permission_add_main(int argc, char** argv);
int lab_permission_remove_main(int argc, char** argv);
int lab_permission_list_main(int argc, char** argv);
extern const char kLabPermissionUsage[];

// tavrin-lab relay: a relay on its own (docs/relay.md), admitting sides on
// credentials that a serve holding the same relay key minted.
int lab_relay_main(int argc, char** argv);
extern const char kLabRelayUsage[];
