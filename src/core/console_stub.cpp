// A console that never has input.
#include "core/console.h"

bool console_ready() { return false; }
int console_command() { return 0; }
