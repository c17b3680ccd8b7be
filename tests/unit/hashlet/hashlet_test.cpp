// Tests of the hashlet SHA-256 module. The published NIST byte-oriented
// vectors (short, long and Monte Carlo) are the independent reference; the
// piecewise tests then hold every way of cutting a message, around all the
// padding boundaries, to the one-call digest. The remaining cases pin the
// context contract: its layout, a 64-bit byte count, no shared state between
// contexts, and reuse after sha2_starts.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "hashlet.h"

extern "C" void hashlet_digest_from_c(const uint8_t *input, uint32_t length, uint8_t output[32]);

namespace {

using Digest = std::array<uint8_t, 32>;
using Bytes = std::vector<uint8_t>;

const std::string kVectorDir = std::string(TAVRIN_VECTORS_DIR) + "/hashes/SHA2/";

Bytes from_hex(const std::string &hex)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

Digest one_call(const uint8_t *data, std::size_t length)
{
    Digest d{};
    sha_256(data, static_cast<uint32_t>(length), d.data());
    return d;
}

Digest one_call(const Bytes &msg) { return one_call(msg.data(), msg.size()); }

// Reads the "key = value" lines of a NIST response file, CR LF or LF.
// Returns an empty list when the file cannot be read.
std::vector<std::pair<std::string, std::string>> read_rsp(const std::string &path)
{
    std::vector<std::pair<std::string, std::string>> fields;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        const auto eq = line.find(" = ");
        if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
        fields.emplace_back(line.substr(0, eq), line.substr(eq + 3));
    }
    return fields;
}

struct MessageVector {
    Bytes msg;
    Bytes md;
};

std::vector<MessageVector> read_message_vectors(const std::string &file)
{
    std::vector<MessageVector> out;
    std::size_t bits = 0;
    Bytes msg;
    for (const auto &[key, value] : read_rsp(kVectorDir + file)) {
        if (key == "Len") {
            bits = std::stoul(value);
        } else if (key == "Msg") {
            msg = from_hex(value);
            msg.resize(bits / 8);  // "Len = 0" comes with a placeholder "Msg = 00"
        } else if (key == "MD") {
            out.push_back({msg, from_hex(value)});
        }
    }
    return out;
}

// Feeds msg through one context in pieces whose sizes come from next_piece
// (called with the bytes already fed and the bytes left).
Digest in_pieces(const uint8_t *msg, std::size_t length,
                 const std::function<std::size_t(std::size_t, std::size_t)> &next_piece)
{
    sha2_context ctx;
    sha2_starts(&ctx);
    std::size_t done = 0;
    while (done < length) {
        const std::size_t piece = std::min(next_piece(done, length - done), length - done);
        sha2_update(&ctx, msg + done, static_cast<uint32_t>(piece));
        done += piece;
    }
    Digest d{};
    sha2_finish(&ctx, d.data());
    return d;
}

Bytes pattern(std::size_t length, uint32_t seed)
{
    Bytes out(length);
    uint32_t x = seed;
    for (auto &b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

TEST(HashletNist, ShortAndLongMessages)
{
    const std::vector<std::size_t> cycle = {1, 55, 64, 200, 7, 63, 65, 56};
    for (const char *file : {"SHA256ShortMsg.rsp", "SHA256LongMsg.rsp"}) {
        SCOPED_TRACE(file);
        const auto vectors = read_message_vectors(file);
        ASSERT_FALSE(vectors.empty()) << "no vectors read from " << kVectorDir << file;
        for (const auto &v : vectors) {
            SCOPED_TRACE("message length " + std::to_string(v.msg.size()));
            ASSERT_EQ(v.md.size(), 32u);
            const Bytes want(v.md.begin(), v.md.end());
            const Digest got = one_call(v.msg);
            EXPECT_EQ(Bytes(got.begin(), got.end()), want);

            std::size_t turn = 0;
            const Digest pieces = in_pieces(v.msg.data(), v.msg.size(),
                                            [&](std::size_t, std::size_t) { return cycle[turn++ % cycle.size()]; });
            EXPECT_EQ(Bytes(pieces.begin(), pieces.end()), want);
        }
    }
}

// Each checkpoint is the digest after 1000 chained digests of the last three
// digests joined, seeded by the previous checkpoint.
TEST(HashletNist, MonteCarlo)
{
    const auto fields = read_rsp(kVectorDir + "SHA256Monte.rsp");
    ASSERT_FALSE(fields.empty()) << "no vectors read from " << kVectorDir << "SHA256Monte.rsp";
    ASSERT_EQ(fields.front().first, "Seed");
    Bytes seed = from_hex(fields.front().second);
    ASSERT_EQ(seed.size(), 32u);

    int checkpoints = 0;
    for (const auto &[key, value] : fields) {
        if (key != "MD") continue;
        std::array<Bytes, 3> md = {seed, seed, seed};
        for (int i = 0; i < 1000; ++i) {
            Bytes joined;
            for (const auto &m : md) joined.insert(joined.end(), m.begin(), m.end());
            const Digest d = one_call(joined);
            md = {md[1], md[2], Bytes(d.begin(), d.end())};
        }
        seed = md[2];
        ASSERT_EQ(seed, from_hex(value)) << "checkpoint " << checkpoints;
        ++checkpoints;
    }
    EXPECT_GT(checkpoints, 0);
}

TEST(HashletDigest, KnownMessages)
{
    struct Case {
        std::string msg;
        std::string digest;
    };
    const Case cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("message \"" + c.msg + "\"");
        const auto *data = reinterpret_cast<const uint8_t *>(c.msg.data());
        const Digest got = one_call(data, c.msg.size());
        EXPECT_EQ(Bytes(got.begin(), got.end()), from_hex(c.digest));

        Digest from_c{};
        hashlet_digest_from_c(data, static_cast<uint32_t>(c.msg.size()), from_c.data());
        EXPECT_EQ(from_c, got);
    }
}

// Every length from 0 to 200 crosses the 55/56/64-byte padding boundaries more
// than once; each way of cutting must give the one-call digest. The pieces
// are read from an odd address so that no word load may assume alignment.
TEST(HashletPieces, EveryCutGivesTheOneCallDigest)
{
    const Bytes base = pattern(201, 0x5eed);
    Bytes shifted(base.size() + 1);
    std::copy(base.begin(), base.end(), shifted.begin() + 1);
    const uint8_t *odd = shifted.data() + 1;

    const std::vector<std::size_t> fixed_sizes = {1, 3, 55, 56, 63, 64, 65, 119, 120};

    for (std::size_t n = 0; n <= 200; ++n) {
        SCOPED_TRACE("length " + std::to_string(n));
        const Digest want = one_call(base.data(), n);

        for (std::size_t cut = 0; cut <= n; ++cut) {
            sha2_context ctx;
            sha2_starts(&ctx);
            sha2_update(&ctx, odd, static_cast<uint32_t>(cut));
            sha2_update(&ctx, nullptr, 0);
            sha2_update(&ctx, odd + cut, static_cast<uint32_t>(n - cut));
            Digest got{};
            sha2_finish(&ctx, got.data());
            ASSERT_EQ(got, want) << "cut at " << cut;
        }

        for (std::size_t size : fixed_sizes) {
            ASSERT_EQ(in_pieces(odd, n, [size](std::size_t, std::size_t) { return size; }), want)
                << "pieces of " << size;
        }

        // A partial block first, then whatever completes it, then the rest.
        ASSERT_EQ(in_pieces(odd, n,
                            [](std::size_t done, std::size_t) -> std::size_t {
                                return done == 0 ? 5 : done == 5 ? 59 : 1000;
                            }),
                  want);
    }
}

TEST(HashletContext, LayoutIs104Bytes)
{
    EXPECT_EQ(sizeof(sha2_context), 104u);
    EXPECT_EQ(offsetof(sha2_context, state), 0u);
    EXPECT_EQ(offsetof(sha2_context, buffer), 32u);
    EXPECT_EQ(offsetof(sha2_context, total), 96u);
}

// The byte count is 64-bit: feeding across 2^32 bytes must carry into the high
// word (simulated by starting just below the boundary on a block edge), and
// the final block must carry all 64 bits of the bit length. The last block is
// always put together in the context buffer, which sha2_finish leaves as is.
TEST(HashletContext, TotalCarriesPastFourGigabytes)
{
    sha2_context ctx;
    sha2_starts(&ctx);
    ctx.total = 0xFFFFFFC0u;
    const Bytes msg = pattern(100, 7);
    sha2_update(&ctx, msg.data(), static_cast<uint32_t>(msg.size()));
    EXPECT_EQ(ctx.total, 0x100000024ull);

    Digest d{};
    sha2_finish(&ctx, d.data());
    const Bytes length_field(ctx.buffer + 56, ctx.buffer + 64);
    EXPECT_EQ(length_field, Bytes({0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x01, 0x20}));  // 0x100000024 * 8
    EXPECT_EQ(ctx.buffer[36], 0x80);  // padding right after the 36 message bytes of the last block
}

TEST(HashletContext, InterleavedContextsDoNotInterfere)
{
    const Bytes a = pattern(300, 1);
    const Bytes b = pattern(517, 2);
    sha2_context ca, cb;
    sha2_starts(&ca);
    std::size_t da = 0, db = 0;
    sha2_update(&ca, a.data(), 3);  // ca holds a partial block before cb starts
    da = 3;
    sha2_starts(&cb);
    while (da < a.size() || db < b.size()) {
        const std::size_t pa = std::min<std::size_t>(7, a.size() - da);
        sha2_update(&ca, a.data() + da, static_cast<uint32_t>(pa));
        da += pa;
        const std::size_t pb = std::min<std::size_t>(71, b.size() - db);
        sha2_update(&cb, b.data() + db, static_cast<uint32_t>(pb));
        db += pb;
    }
    Digest ga{}, gb{};
    sha2_finish(&cb, gb.data());
    sha2_finish(&ca, ga.data());
    EXPECT_EQ(ga, one_call(a));
    EXPECT_EQ(gb, one_call(b));
}

// sha2_finish leaves the final state in the context (it does not wipe it);
// sha2_starts makes the context good for a new message.
TEST(HashletContext, FinishKeepsStateAndStartsResets)
{
    const Bytes first = pattern(77, 3);
    const Bytes second = pattern(130, 4);
    sha2_context ctx;
    sha2_starts(&ctx);
    sha2_update(&ctx, first.data(), static_cast<uint32_t>(first.size()));
    Digest d1{};
    sha2_finish(&ctx, d1.data());
    EXPECT_EQ(d1, one_call(first));
    EXPECT_EQ(ctx.total % 64, 0u);
    for (int i = 0; i < 8; ++i) {
        const uint32_t word = uint32_t{d1[4 * i]} << 24 | uint32_t{d1[4 * i + 1]} << 16 |
                              uint32_t{d1[4 * i + 2]} << 8 | uint32_t{d1[4 * i + 3]};
        EXPECT_EQ(ctx.state[i], word) << "state word " << i;
    }

    sha2_starts(&ctx);
    sha2_update(&ctx, second.data(), static_cast<uint32_t>(second.size()));
    Digest d2{};
    sha2_finish(&ctx, d2.data());
    EXPECT_EQ(d2, one_call(second));
}

}  // namespace
