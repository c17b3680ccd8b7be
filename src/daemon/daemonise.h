// Turning the foreground process into a background daemon (-d).
#pragma once

#include "base/daemon_state.h"

// Result of daemonise when start-up goes on.
constexpr int kDaemoniseContinue = -1;

// Opens the system log, forks twice around setsid, moves to "/", points
// descriptors 0-2 at /dev/null and writes the -d pid file. The parents end
// here with status 0. kDaemoniseContinue in the daemon, or the exit status of
// a failure (1, 255, or 0 for a pid file that cannot be created).
int daemonise(const DaemonState& st);
