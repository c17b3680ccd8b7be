// tavrin-lab relay. (Being written.)
#include "commands.h"

const char kLabRelayUsage[] = "";

int lab_relay_main(int, char**) { return 2; }
