// The provisioning signing constant.
//
// A fixed 19-byte text, the same in every device and in the tool that makes
// provisioning files. It is a build setting (CMake cache variable
// TAVRIN_PROVISION_SIGNING_KEY) so that a product line can choose its own;
// it keys the first HMAC of the body-key derivation and nothing else.
#pragma once

#include <cstddef>

#ifndef TAVRIN_PROVISION_SIGNING_KEY
#error "TAVRIN_PROVISION_SIGNING_KEY must be set by the build"
#endif

inline constexpr char kProvisionSigningKey[] = TAVRIN_PROVISION_SIGNING_KEY;
inline constexpr size_t kProvisionSigningKeySize = sizeof(kProvisionSigningKey) - 1;
static_assert(kProvisionSigningKeySize == 19, "the signing constant is 19 bytes");
