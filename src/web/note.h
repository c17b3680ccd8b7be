// Notifications: -note sends one signed notification to the notification
// web service and ends the process; -notecl only collects its values.
#pragma once

#include "core/daemon_state.h"

// What note_command asks the command line to do instead of an exit status.
inline constexpr int kNoteUsage = -1;

// -note at argv[position] with type, message and optional status after it:
// the exit status (0 sent, 1 failed), or kNoteUsage for a wrong count of
// values (the caller prints the usage text and ends with status 0).
int note_command(const char* config_path, ServiceConfig& config, int argc, char** argv,
                 int position);
// -notecl at argv[position]: 1, always (nothing is sent).
int notecl_command(int argc, char** argv, int position);
