// The relay's socket. See relay_server.h. (Being written.)
#include "relay/relay_server.h"
