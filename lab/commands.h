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
