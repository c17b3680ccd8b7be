// The side channel while it is not built: always off.
#include "service/side_channel.h"

int side_channel_start(uint16_t) { return -1; }
int side_channel_socket() { return 0; }
int side_channel_read() { return 0; }
int side_channel_relay(ServiceConfig*, uint8_t*, int) { return -1; }
