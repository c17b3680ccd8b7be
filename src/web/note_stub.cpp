// Notifications while they are not built: -note fails, -notecl collects
// nothing.
#include "web/note.h"

#include "core/log.h"

int note_command(const char*, ServiceConfig&, int, char**, int) {
  log_printf("FAIL \n");
  return 1;
}

int notecl_command(int, char**, int) { return 1; }
