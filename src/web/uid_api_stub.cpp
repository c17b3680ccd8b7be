// UID requests without the web API: every fetch fails, the verify check
// never reports the device active.
#include "web/uid_api.h"

#include "core/uid.h"

int uid_fetch_provisioned(ServiceConfig*, uint8_t*) { return -1; }
int uid_fetch_plain(uint8_t* uid) { return uid_is_zero(uid) ? -1 : 0; }
int uid_verify(const uint8_t*) { return 0; }
int uid_api_request(ServiceConfig*, uint8_t*) { return -1; }
int uid_plain_request(const char*, uint16_t, int, uint8_t*, uint32_t* local) {
  if (local != nullptr) *local = 0;
  return -3;
}
