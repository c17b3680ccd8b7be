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
