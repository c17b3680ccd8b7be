// The relay's logic. See relay_core.h. (Being written.)
#include "relay/relay_core.h"
