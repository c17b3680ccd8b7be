// The key tables of the plain configuration lines (config/keys.cpp).
#pragma once

#include "base/daemon_state.h"

// The main key set: 1 if the key is one of its keys (whether or not the
// value was taken) or the line has no key; 0 for any other key.
int config_parse_line(ServiceConfig& config, const char* line);

// The second key set, consulted only for keys the main set does not know.
int config_parse_more(ServiceConfig& config, const char* line);
