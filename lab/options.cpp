// The subcommands' option reader and failure line.
#include "options.h"

#include <cstdio>
#include <cstring>

bool lab_read_options(int argc, char** argv, const LabOption* options, size_t count,
                      std::string& error, bool* help) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (help != nullptr && (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0)) {
      *help = true;
      return true;
    }
    const LabOption* match = nullptr;
    for (size_t k = 0; k < count; ++k) {
      if (strcmp(arg, options[k].name) == 0) match = &options[k];
    }
    if (match == nullptr) {
      error = std::string("unknown option ") + arg;
      return false;
    }
    if (match->flag != nullptr) {
      if (*match->flag) {
        error = std::string(arg) + " given twice";
        return false;
      }
      *match->flag = true;
      continue;
    }
    if (i + 1 >= argc) {
      error = std::string(arg) + " needs a value";
      return false;
    }
    if (match->values != nullptr) {
      match->values->push_back(argv[++i]);
      continue;
    }
    if (*match->value != nullptr) {
      error = std::string(arg) + " given twice";
      return false;
    }
    *match->value = argv[++i];
  }
  return true;
}

int lab_fail(const std::string& reason) {
  fprintf(stderr, "tavrin-lab: %s\n", reason.c_str());
  return 2;
}
