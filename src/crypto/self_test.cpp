// Crypto self-test: SHA-1, per-packet RC4 and XXTEA against fixed results.
//
// The checks run in that order and each runs whatever the earlier ones
// found. The XXTEA check reuses the SHA-1 work buffer on purpose: the two
// bytes behind the 14 text bytes are its terminator and a 0x03 left over,
// and both are enciphered as they lie.
#include "crypto/self_test.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/hex.h"
#include "base/log.h"
#include "crypto/rc4.h"
#include "crypto/sha1.h"
#include "crypto/xxtea.h"

namespace {

constexpr char kTestText[] = "this is a test";  // 14 characters and a terminator
constexpr size_t kTestTextLen = sizeof kTestText - 1;
constexpr char kTestKeyText[] = "QWERTYUIOPASDFGHJKLZXCVBNM1";
constexpr size_t kWorkSize = 1024;

const uint8_t* bytes_of(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

}  // namespace

int crypto_self_test() {
  int mask = 0;
  uint8_t work[kWorkSize];
  char hex[2 * 20 + 1];

  log_printf("Endian : ");
  if constexpr (std::endian::native == std::endian::little) {
    log_printf("Little\n");
  } else {
    log_printf("Big\n");
  }

  log_printf("SHA1 test:\n");
  std::memset(work, 0x03, sizeof work);
  Sha1Context sha;
  uint8_t digest[kSha1DigestSize];
  sha1_init(sha);
  sha1_update(sha, bytes_of(kTestText), kTestTextLen);
  sha1_update(sha, work, sizeof work);
  sha1_final(digest, sha);
  bytes_to_hex(digest, hex, static_cast<int>(sizeof digest));
  if (std::strcmp(hex, kSelfTestSha1Hex) != 0) {
    log_printf("  SHA1 Failed, build is broken.\n");
    mask |= kSelfTestSha1Failed;
  } else {
    log_printf("  passed.\n");
  }

  log_printf("RC4 test:\n");
  Rc4State rc4;
  uint8_t rc4_out[kTestTextLen];
  rc4_init(rc4, bytes_of(kTestKeyText), 16);
  rc4_packet_encrypt(rc4, bytes_of(kTestText), rc4_out, kTestTextLen);
  bytes_to_hex(rc4_out, hex, static_cast<int>(sizeof rc4_out));
  if (std::strcmp(hex, kSelfTestRc4Hex) != 0) {
    log_printf("RC4 Failed\n");
    mask |= kSelfTestRc4Failed;
  } else {
    log_printf("  passed\n");
  }

  log_printf("XXTEA test:\n");
  std::memcpy(work, kTestText, sizeof kTestText);
  const int enciphered = xxtea_encrypt(work, static_cast<int>(kTestTextLen), bytes_of(kTestKeyText));
  bytes_to_hex(work, hex, 16);
  if (enciphered != 16 || std::strcmp(hex, kSelfTestXxteaHex) != 0) {
    log_printf("XXTEA Failed, build is broken\n");
    mask |= kSelfTestXxteaFailed;
  } else {
    log_printf("  passed.\n");
  }

  return mask;
}
