// UID requests without the web API: every fetch fails, the verify check
// never reports the device active.
#include "web/uid_api.h"

#include "core/uid.h"

int uid_fetch_provisioned(ServiceConfig*, uint8_t*) { return -1; }
int uid_fetch_plain(uint8_t* uid) { return uid_is_zero(uid) ? -1 : 0; }
int uid_verify(const uint8_t*) { return 0; }
