// The end of a run: the shutdown sequence and the release of the
// configuration's pool texts.
#pragma once

#include "base/daemon_state.h"

// Reports, stops the proxy and the service link, gives back the pool, writes
// the status file and, in verify mode, the verify summary. Returns the exit
// status 0.
int shutdown_sequence();

