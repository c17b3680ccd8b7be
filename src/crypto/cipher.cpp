// Cipher dispatch: picks XXTEA, per-packet RC4 or nothing by the session's mode.
//
// The packet state is the only thing allocated here, once per mode 2
// session; its owner is the session, which hands it back through
// cipher_release. A mode 2 context without a packet state (setup failed or
// never ran) is treated like an unsupported mode: the result is 0 and the
// datagram dropped. Negative lengths are refused the same way.
#include "crypto/cipher.h"

#include <cstddef>
#include <new>

#include "crypto/wipe.h"
#include "crypto/xxtea.h"
#include "pool/pool.h"

int cipher_setup(CipherContext& ctx) {
  if (ctx.mode != CipherMode::CIPHER_RC4) return 0;
  void* block = pool_alloc("encryption", __LINE__, static_cast<int32_t>(sizeof(Rc4State)));
  if (block == nullptr) return -1;
  ctx.packet_state = new (block) Rc4State{};
  rc4_init(*ctx.packet_state, ctx.key.data(), ctx.key.size());
  return 0;
}

void cipher_release(CipherContext& ctx) {
  if (ctx.packet_state == nullptr) return;
  crypto_wipe(ctx.packet_state, sizeof(Rc4State));
  pool_free(ctx.packet_state);
  ctx.packet_state = nullptr;
}

int cipher_encrypt(CipherContext& ctx, uint8_t* buf, int len) {
  if (len < 0) return 0;
  switch (ctx.mode) {
    case CipherMode::CIPHER_NONE:
      return len;
    case CipherMode::CIPHER_XXTEA:
      return xxtea_encrypt(buf, len, ctx.key.data());
    case CipherMode::CIPHER_RC4:
      if (ctx.packet_state == nullptr) return 0;
      rc4_packet_encrypt(*ctx.packet_state, buf, buf, static_cast<size_t>(len));
      return len;
  }
  return 0;
}

int cipher_decrypt(CipherContext& ctx, uint8_t* buf, int len) {
  if (len < 0) return 0;
  switch (ctx.mode) {
    case CipherMode::CIPHER_NONE:
      return len;
    case CipherMode::CIPHER_XXTEA:
      return xxtea_decrypt(buf, len, ctx.key.data());
    case CipherMode::CIPHER_RC4:
      if (ctx.packet_state == nullptr) return 0;
      rc4_packet_decrypt(*ctx.packet_state, buf, buf, static_cast<size_t>(len));
      return len;
  }
  return 0;
}
