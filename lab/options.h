// Command-line helpers shared by the tavrin-lab subcommands: "--name value"
// pairs, switches and repeatable options read into a table of options, and
// the one failure form ("tavrin-lab: <reason>" on standard error, exit
// status 2).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct LabOption {
  const char* name;
  const char** value;    // set to the argument that follows the name
  bool* flag = nullptr;  // instead of value: a switch without a value, set true
  // Instead of value: an option that may be given again, each argument
  // appended in the order given.
  std::vector<const char*>* values = nullptr;
};

// Reads argv[1..] as "--name value" pairs and switches. An unknown name, a
// missing value or a name given twice (but for a repeatable one) gives
// false and the reason. When help is not null,
// "--help" or "-h" in an option's place sets *help and ends the reading.
bool lab_read_options(int argc, char** argv, const LabOption* options, size_t count,
                      std::string& error, bool* help = nullptr);

// Prints the failure line and returns the exit status 2.
int lab_fail(const std::string& reason);
