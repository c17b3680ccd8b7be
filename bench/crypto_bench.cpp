// Cipher and digest throughput on datagram-sized buffers: every service
// datagram goes through XXTEA, every mode-2 session datagram through the
// per-packet RC4 form, and the service key and secret hashes through SHA-1.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "crypto/rc4.h"
#include "crypto/sha1.h"
#include "crypto/xxtea.h"

namespace {

constexpr std::array<uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void BM_XxteaEncrypt(benchmark::State& state) {
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    benchmark::DoNotOptimize(xxtea_encrypt(buf.data(), static_cast<int>(buf.size()), kKey.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_XxteaEncrypt)->Arg(64)->Arg(512)->Arg(1596);

void BM_XxteaDecrypt(benchmark::State& state) {
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    benchmark::DoNotOptimize(xxtea_decrypt(buf.data(), static_cast<int>(buf.size()), kKey.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_XxteaDecrypt)->Arg(64)->Arg(512)->Arg(1596);

void BM_Rc4PacketEncrypt(benchmark::State& state) {
  Rc4State rc4;
  rc4_init(rc4, kKey.data(), kKey.size());
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    rc4_packet_encrypt(rc4, buf.data(), buf.data(), buf.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Rc4PacketEncrypt)->Arg(64)->Arg(512)->Arg(1596);

void BM_Sha1(benchmark::State& state) {
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 0x5a);
  uint8_t digest[20];
  for (auto _ : state) {
    Sha1Context ctx;
    sha1_init(ctx);
    sha1_update(ctx, buf.data(), buf.size());
    sha1_final(digest, ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1)->Arg(64)->Arg(1024)->Arg(1 << 20);

}  // namespace
BENCHMARK_MAIN();
