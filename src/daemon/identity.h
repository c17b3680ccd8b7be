// Who the device is and where it lives: the UID determination of start-up,
// the local address and the wait for one.
#pragma once

#include <cstdint>

#include "base/daemon_state.h"

// Settles the UID: given (-uid, client options, the UID key) or a user name,
// fetched for a provisioned device or with uid_init, else the interface's
// MAC address; id_index replaces byte 1 where the rule says so.
void uid_determine(DaemonState& st, ServiceConfig& config);

// Queries the local address; while it is 0, up to 5 more queries 2 seconds
// apart, each announced by "waiting for IP...". The last answer.
uint32_t wait_for_ip();

// The local-address step: stores the address in config.local_ip, waiting for
// one when the first answer is 0.0.0.0 or a 127 address.
void local_address_determine(ServiceConfig& config);

// How the MAC-based UID is read: mac_to_uid unless a test installs its own
// reader (null puts mac_to_uid back).
using MacReader = int (*)(const char* iface, uint8_t* uid);
void uid_set_mac_reader(MacReader reader);
