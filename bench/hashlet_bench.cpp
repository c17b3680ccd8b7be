// Throughput of hashlet's SHA-256 next to OpenSSL's, for a short message
// (64 bytes: one data block plus one padding block), 1 KiB and 1 MiB.
// Each iteration hashes the whole message from start to digest; the byte
// counts make Google Benchmark report bytes per second. OpenSSL is driven
// through a fetched digest and a reused context, its fastest ordinary path,
// and may use the CPU's SHA extensions where hashlet is plain C++.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "hashlet.h"

namespace {

std::vector<uint8_t> message(std::size_t length)
{
    std::vector<uint8_t> out(length);
    uint32_t x = 12345;
    for (auto &b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

void BM_hashlet(benchmark::State &state)
{
    const auto msg = message(static_cast<std::size_t>(state.range(0)));
    uint8_t digest[32];
    for (auto _ : state) {
        sha_256(msg.data(), static_cast<uint32_t>(msg.size()), digest);
        benchmark::DoNotOptimize(digest);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_hashlet_pieces(benchmark::State &state)
{
    // Same messages fed in 100-byte pieces, so most blocks pass through the buffer.
    const auto msg = message(static_cast<std::size_t>(state.range(0)));
    uint8_t digest[32];
    for (auto _ : state) {
        sha2_context ctx;
        sha2_starts(&ctx);
        for (std::size_t done = 0; done < msg.size(); done += 100) {
            const std::size_t piece = msg.size() - done < 100 ? msg.size() - done : 100;
            sha2_update(&ctx, msg.data() + done, static_cast<uint32_t>(piece));
        }
        sha2_finish(&ctx, digest);
        benchmark::DoNotOptimize(digest);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_openssl(benchmark::State &state)
{
    const auto msg = message(static_cast<std::size_t>(state.range(0)));
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (md == nullptr || ctx == nullptr) {
        state.SkipWithError("OpenSSL SHA-256 not available");
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
        return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, msg.data(), msg.size());
        EVP_DigestFinal_ex(ctx, digest, &digest_len);
        benchmark::DoNotOptimize(digest);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

}  // namespace

BENCHMARK(BM_hashlet)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_hashlet_pieces)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_openssl)->Arg(64)->Arg(1024)->Arg(1 << 20);

BENCHMARK_MAIN();
