// UID services of the web API: fetching a UID for a plain or provisioned
// device and the verify check. Until the web-services work lands,
// uid_api_stub.cpp answers every call as a failed request.
#pragma once

#include <cstdint>

#include "core/daemon_state.h"

// 0 or more on success, -2 when the project has no UIDs left, -1 failure.
int uid_fetch_provisioned(ServiceConfig* config, uint8_t* uid);
// 0 when uid is already non-zero, 1 when one was obtained, -1 failure.
int uid_fetch_plain(uint8_t* uid);
// 1 when the service reports the device active.
int uid_verify(const uint8_t* uid);

// The two-step web API exchange without messages: 200, -2 or -1.
int uid_api_request(ServiceConfig* config, uint8_t* uid);
// One plain UID request to host:port (connect-only without a UID buffer):
// 0 success, 1 reply without a blank line, -3 no reply, -1 no memory, or the
// negative connect result. *local receives the connection's own IPv4
// address (network order), 0 when unknown.
int uid_plain_request(const char* host, uint16_t port, int ms, uint8_t* uid, uint32_t* local);
