// tavrin-lab: a self-contained stand-in for the Tavrin Service and the
// maker's tools, for development and for the system tests.
//
// main only dispatches: the first argument names the subcommand, the rest
// goes to that subcommand's function (commands.h). "help" or no argument
// prints the usage on standard output; an unknown subcommand prints it on
// standard error and exits with 2.
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace {

struct LabCommand {
  const char* name;
  int (*run)(int argc, char** argv);
  const char* usage;
};

constexpr LabCommand kCommands[] = {
    {"provision", lab_provision_main, kLabProvisionUsage},
#ifdef TAVRIN_LAB_SERVE
    {"serve", lab_serve_main, kLabServeUsage},
    {"device-add", lab_device_add_main, ""},
    {"account-add", lab_account_add_main, ""},
    {"account-hash", lab_account_hash_main, ""},
    {"project-add", lab_project_add_main, ""},
    {"registry-import", lab_registry_import_main, ""},
    {"registry-export", lab_registry_export_main, ""},
    {"permission-add", lab_permission_add_main, kLabPermissionUsage},
    {"permission-remove", lab_permission_remove_main, ""},
    {"permission-list", lab_permission_list_main, ""},
    {"relay", lab_relay_main, kLabRelayUsage},
#endif
};

void print_usage(FILE* to) {
  fprintf(to, "usage: tavrin-lab <command> [options]\n\ncommands:\n");
  for (const LabCommand& command : kCommands) fprintf(to, "%s", command.usage);
  fprintf(to, "  help\n      print this listing\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || strcmp(argv[1], "help") == 0 || strcmp(argv[1], "--help") == 0 ||
      strcmp(argv[1], "-h") == 0) {
    print_usage(stdout);
    return 0;
  }
  for (const LabCommand& command : kCommands) {
    if (strcmp(argv[1], command.name) == 0) return command.run(argc - 1, argv + 1);
  }
  fprintf(stderr, "tavrin-lab: unknown command \"%s\"\n", argv[1]);
  print_usage(stderr);
  return 2;
}
