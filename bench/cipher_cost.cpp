// The session cipher's own cost per byte, alone, through the same dispatch
// (cipher_setup, cipher_encrypt, cipher_decrypt) the daemon calls for every
// tunnel datagram: bench/tunnel.py sets it beside the daemons' costs, so the
// share of the cipher in a tunnel's CPU and instructions can be read off.
//
// Each pass runs over buffers of one data datagram as the session enciphers
// it (the tunnel header and a full segment: everything from the sequence
// number on) and the cost is given per payload byte, so that it compares
// with a transfer's bytes. The passes are separate functions so that
// callgrind can count one of them alone (--toggle-collect=*encipher_pass*).
//
// usage: cipher_cost MODE MIB [encrypt|decrypt|both]
// prints "<direction> mode M bytes N cpu_s X cpu_s_per_gb Y" per pass.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/cipher.h"
#include "pool/pool.h"

namespace {

constexpr int kSegmentPayload = 1024;            // bytes of stream per data segment
constexpr int kEnciphered = kSegmentPayload + 16;  // header from the sequence number on
constexpr int kRoundUp = 8;                      // room XXTEA may add at the end
constexpr int kMaxMib = 1 << 16;                 // 64 GiB at most per pass

double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Volatile sink so that the compiler keeps every pass's result.
volatile int g_sink = 0;

__attribute__((noinline)) void encipher_pass(CipherContext& ctx, uint8_t* buf, int64_t segments) {
  int total = 0;
  for (int64_t i = 0; i < segments; ++i) total += cipher_encrypt(ctx, buf, kEnciphered);
  g_sink = g_sink + total;
}

__attribute__((noinline)) void decipher_pass(CipherContext& ctx, uint8_t* buf, int64_t segments) {
  int total = 0;
  for (int64_t i = 0; i < segments; ++i) total += cipher_decrypt(ctx, buf, kEnciphered);
  g_sink = g_sink + total;
}

void report(const char* direction, int mode, int64_t segments, double seconds) {
  const double bytes = static_cast<double>(segments) * kSegmentPayload;
  std::printf("%s mode %d bytes %.0f cpu_s %.4f cpu_s_per_gb %.3f\n", direction, mode, bytes,
              seconds, bytes > 0 ? seconds * 1e9 / bytes : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: cipher_cost MODE MIB [encrypt|decrypt|both]\n");
    return 2;
  }
  const int mode = std::atoi(argv[1]);
  const int mib = std::atoi(argv[2]);
  const char* which = argc == 4 ? argv[3] : "both";
  const bool enc = std::strcmp(which, "encrypt") == 0 || std::strcmp(which, "both") == 0;
  const bool dec = std::strcmp(which, "decrypt") == 0 || std::strcmp(which, "both") == 0;
  if (mode < 0 || mode > 2 || mib < 1 || mib > kMaxMib || (!enc && !dec)) {
    std::fprintf(stderr, "cipher_cost: mode 0-2, 1 to %d MiB, encrypt, decrypt or both\n", kMaxMib);
    return 2;
  }
  if (pool_create() != 0) {
    std::fprintf(stderr, "cipher_cost: no pool\n");
    return 1;
  }
  CipherContext ctx{};
  for (size_t i = 0; i < ctx.key.size(); ++i) ctx.key[i] = static_cast<uint8_t>(0x31 * i + 7);
  ctx.mode = static_cast<CipherMode>(mode);
  ctx.packet_state = nullptr;
  if (cipher_setup(ctx) != 0) {
    std::fprintf(stderr, "cipher_cost: cipher setup failed\n");
    return 1;
  }
  std::vector<uint8_t> buf(kEnciphered + kRoundUp, 0x5a);
  const int64_t segments = static_cast<int64_t>(mib) * (1 << 20) / kSegmentPayload;
  if (enc) {
    const double t = cpu_now();
    encipher_pass(ctx, buf.data(), segments);
    report("encrypt", mode, segments, cpu_now() - t);
  }
  if (dec) {
    const double t = cpu_now();
    decipher_pass(ctx, buf.data(), segments);
    report("decrypt", mode, segments, cpu_now() - t);
  }
  cipher_release(ctx);
  pool_destroy();
  return 0;
}
