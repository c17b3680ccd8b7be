// Command-line helpers shared by the tavrin-lab subcommands: "--name value"
// pairs and switches read into a table of options, and the one failure form
// ("tavrin-lab: <reason>" on standard error, exit status 2).
#pragma once

#include <cstddef>
#include <string>

struct LabOption {
  const char* name;
  const char** value;    // set to the argument that follows the name
  bool* flag = nullptr;  // instead of value: a switch without a value, set true
};

// Reads argv[1..] as "--name value" pairs and switches. An unknown name, a
// missing value or a name given twice gives false and the reason. When help is not null,
// "--help" or "-h" in an option's place sets *help and ends the reading.
bool lab_read_options(int argc, char** argv, const LabOption* options, size_t count,
                      std::string& error, bool* help = nullptr);

// Prints the failure line and returns the exit status 2.
int lab_fail(const std::string& reason);
