// The credentials of the run and the start of the service link: the -a
// value, the device secret, the proxy target and svc_start.
#pragma once

#include <cstdint>

#include "base/daemon_state.h"

// The -a value, when it has at least 40 characters: "|A|" and 40 characters
// set the secret, "|D" disables the device, exactly 40 characters are the
// secret. The value is shown only masked.
void auth_arg_evaluate(DaemonState& st);

// The secret step (device only): 40 hex characters become the 20-byte key
// the service link logs in with. Enables the local-address check.
void attach_secret(DaemonState& st, ServiceConfig& config);

// The two bytes that name the device key in texts ("hash %x:%x"): the first
// two bytes of SHA-1 of secret_key, so that no key byte is ever shown.
void secret_key_hash(const DaemonState& st, uint8_t* out);

// A UID of the device's own: f2 and seven random bytes from 1 to 255.
void generate_own_uid(uint8_t* uid);

// Seed of the third random_seed call: (pid + proxy_local_port) ^ W ^ A, W the
// word of uid bytes 6, 6, 6, 7 (most significant first), A the local address
// bytes read as a little-endian word.
uint32_t attach_seed(uint32_t pid, uint16_t proxy_local_port, const uint8_t* uid, uint32_t local_ip);

// The whole attach: secret, session and proxy callbacks, proxy target,
// server, own UID, seed, svc_start and the side channel. A failing start
// clears run_state.
void attach(DaemonState& st, ServiceConfig& config);
