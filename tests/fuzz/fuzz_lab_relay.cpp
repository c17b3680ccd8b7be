// Fuzz target for the relay's datagram path: lab_relay_receive,
// lab_relay_release and lab_relay_sweep, which the relay's server calls
// with each datagram it reads (its sender and the relay address it
// reached) and at every step. No sockets: what the relay would send stays
// in the outbox and is checked.
//
// The input is an options byte (the caps, the idle time and the queues'
// bounds of this run: bits 0-1 the pairs, 2 a small pair cap, 3 a small
// total cap, 4 a short idle time, 5 small queues per pair, 6 small queues
// in all), then up to kRecordsMax records, each
//   selector, length (2 bytes, big-endian), bytes
// where the selector's bits 0-2 pick the sender among eight addresses (two
// of them share an IP), bit 3 whether the relay address it reached is
// known, and bits 4-7 what the bytes become:
//   0  the datagram as it is
//   1  a bind with one of the pre-minted credentials (bytes[0] picks it),
//      its cookie as bytes[1] says:
//        none (no bytes[1]) or 0: the two steps of a daemon, the bind
//          without a cookie and, if the relay asks for proof, again with
//          the cookie it sent
//        1: no cookie
//        2: the cookie for this sender, made here
//        3: the cookie the relay last sent this sender (maybe for another
//           credential)
//        4: the cookie made for another sender (bytes[2]): an echo from a
//           forged source
//        5: this sender's with one byte changed (bytes[2])
//        else: the rest of the bytes, of any length
//   2  a bind whose credential is the bytes (a forgery, unless copied)
//   3  a leave under one of the known SPIs (bytes[0])
//   4  a session datagram under a known SPI (bytes[0]) followed by the rest
//   5  the clock moves on by bytes[0..1] * 10 ms, then a release and a
//      sweep, as a server's step makes them
//   6  a sweep now
//   7  the clock moves on by bytes[0] ms, then a release
// so that the fuzzer reaches waiting and complete pairs, the caps and their
// queues, leave, idle and expiry without having to forge an HMAC. The relay's cookie
// secret is set to a fixed value after it starts, so that a run is the
// same every time and the cookies can be made here from their layout. The credentials: four
// pairs, both sides each, two of them under one SPI, lives from 20 s to
// an hour; one pair already expired; one pair minted under another key.
// A record shorter than its length takes what is left; every datagram is a
// buffer exactly as long as its bytes, so a read past it is caught by
// ASan. After every record the relay's promises must hold, else abort():
//   - an address that never sent a valid credential gets nothing at all;
//   - nothing but a request for proof goes to an address that has not
//     proved itself (echoed the cookie made for it, and been bound): that
//     request goes alone, to the sender of a valid bind, with the cookie
//     for its sender, pair and side;
//   - every other answer is a 26-byte MSG_RELAY_BOUND, to a valid bind,
//     and all the answers to one datagram are smaller than it;
//   - every bound side's address has proved itself;
//   - a forward is the one record of a session datagram, to another
//     address, and no address is sent more forwarded bytes than the others
//     sent;
//   - a session datagram that waits brings no record, none passes what
//     waits for the same side, and a release sends only what waited, byte
//     for byte, each pair's in its order, to the pair's other side;
//   - the tables are within their bounds and agree with each other; the
//     queues keep their bounds (and, at the end of the input, the gauge
//     in the metrics is what they hold), the ring of pairs to serve is the pairs with a queue, no pair
//     saves up turns, and an ended pair's queue is counted as dropped.
// With FUZZ_LAB_SHOW set, the relay's lines go to standard error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "crypto/hmac.h"
#include "relay/relay_core.h"

namespace {

constexpr size_t kRecordsMax = 64;
constexpr uint64_t kSecond = 1000000;
constexpr uint32_t kStart = 1900000000;  // seconds
constexpr uint32_t kRelayIp = 0x7F000001u;
const char kKey[] = "fuzz-relay-key-0123456789abcdef-0123";
const char kOtherKey[] = "another-relay-key-0123456789abcdef-0";
constexpr std::array<uint8_t, kLabRelayCookieSecretSize> kCookieSecret = {
    0x63, 0x6f, 0x6f, 0x6b, 0x69, 0x65, 0x2d, 0x73, 0x65, 0x63, 0x72, 0x65, 0x74, 0x2d, 0x6f, 0x66,
    0x2d, 0x74, 0x68, 0x65, 0x2d, 0x66, 0x75, 0x7a, 0x7a, 0x2d, 0x72, 0x75, 0x6e, 0x2d, 0x30, 0x31};
using Cookie = std::array<uint8_t, kRelayCookieSize>;

const LabAddress kSenders[8] = {
    {0x7F000011u, 40001}, {0x7F000012u, 40002}, {0x7F000013u, 40003}, {0x7F000014u, 40004},
    {0x7F000014u, 40005}, {0x7F000015u, 40006}, {0x7F000016u, 40007}, {0x7F000063u, 4000},
};
const std::array<uint8_t, 4> kSpis[4] = {
    {0xA1, 0xA2, 0xA3, 0xA4}, {0xB1, 0xB2, 0xB3, 0xB4}, {0xC1, 0xC2, 0xC3, 0xC4}, {0, 0, 0, 1}};

std::vector<LabRelayCredentialBytes> g_credentials;
bool g_show = false;

void build_credentials() {
  struct Grant {
    uint8_t id;
    int spi;
    uint32_t life;  // seconds from kStart; 0: expired already
    const char* key;
  };
  const Grant grants[] = {
      {1, 0, 3600, kKey}, {2, 1, 60, kKey},   {3, 0, 20, kKey},
      {4, 2, 600, kKey},  {5, 2, 0, kKey},    {6, 1, 3600, kOtherKey},
  };
  for (const Grant& g : grants) {
    for (uint8_t side = 0; side < 2; ++side) {
      LabRelayCredential c;
      c.pair = LabRelayPairId{g.id, 0x5A, g.id};
      c.side = side;
      c.spi = kSpis[g.spi];
      c.expiry = g.life == 0 ? kStart - 1 : kStart + g.life;
      g_credentials.push_back(lab_relay_credential_mint(g.key, c));
    }
  }
}

LabBytes control(uint16_t type, uint8_t tag, std::span<const uint8_t> value) {
  LabBytes d = lab_message_start(type, kRelayControlChannel);
  lab_item_append(d, tag, value);
  lab_items_end(d);
  return d;
}

LabBytes bind_with(std::span<const uint8_t> credential, std::span<const uint8_t> cookie) {
  LabBytes d = lab_message_start(MSG_RELAY_BIND, kRelayControlChannel);
  lab_item_append(d, ITEM_RELAY_CREDENTIAL, credential);
  lab_item_append(d, ITEM_RELAY_COOKIE, cookie.first(std::min<size_t>(cookie.size(), 255)));
  lab_items_end(d);
  return d;
}

// The cookie for a bind from `from` of this side of this pair, made here
// from its layout: HMAC-SHA1 under the secret of the label, the pair id,
// the side, the address and the port, cut to 16 bytes.
Cookie cookie_of(const LabRelayPairId& pair, uint8_t side, const LabAddress& from) {
  const std::string_view label = "tavrin relay cookie 1";
  std::vector<uint8_t> input(label.begin(), label.end());
  input.insert(input.end(), pair.begin(), pair.end());
  input.push_back(side);
  for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<uint8_t>(from.ip >> shift));
  input.push_back(static_cast<uint8_t>(from.port >> 8));
  input.push_back(static_cast<uint8_t>(from.port));
  HmacSha1Context ctx{};
  hmac_sha1_start(ctx, kCookieSecret.data(), kCookieSecret.size());
  hmac_sha1_data(ctx, input.data(), input.size());
  uint8_t tag[20];
  hmac_sha1_end(tag, ctx);
  Cookie cookie{};
  std::copy_n(tag, cookie.size(), cookie.begin());
  return cookie;
}

// The request for proof, byte by byte: header, SPI, status 3, the cookie.
LabBytes prove_expected(const std::array<uint8_t, 4>& spi, const Cookie& cookie) {
  LabBytes d{0, 0, 0, 0, 0, 0, 0, 0, 0, 89, 0xFF, 0xFE, 12, 4, spi[0], spi[1], spi[2], spi[3],
             9, 4, 0, 3, 0, 0, 122, 16};
  d.insert(d.end(), cookie.begin(), cookie.end());
  d.insert(d.end(), {0, 0});
  return d;
}

bool is_proof_request(const LabRelayOut& o) {
  return !o.forward && o.bytes.size() == kLabRelayProveSize && o.bytes[9] == MSG_RELAY_BOUND &&
         o.bytes[21] == kRelayProve;
}

[[noreturn]] void violated(const char* what) {
  fprintf(stderr, "fuzz_lab_relay: %s\n", what);
  abort();
}

void check(bool holds, const char* what) {
  if (!holds) violated(what);
}

using Key = std::pair<uint32_t, uint16_t>;
Key key_of(const LabAddress& a) { return {a.ip, a.port}; }

using Spi = std::array<uint8_t, 4>;
Spi spi_of(std::span<const uint8_t> d) { return {d[0], d[1], d[2], d[3]}; }

struct Run {
  LabRelay relay;
  uint64_t now = uint64_t{kStart} * kSecond;
  std::set<Key> credentialed;            // sent a valid credential
  std::set<Key> proved;                  // echoed its own cookie and was bound
  std::map<Key, Cookie> last_cookie;     // what the relay last asked each to echo
  std::map<Key, uint64_t> sent_by;       // session bytes each address sent
  std::map<Key, uint64_t> forwarded_to;  // forwarded bytes each address was sent
  // What waits, by the endpoint it goes to (the receiving side's address
  // and the pair's SPI: one bound side), oldest first.
  std::map<std::pair<Key, Spi>, std::deque<LabBytes>> waiting;
  uint64_t ended_drops = 0;              // what the ended pairs' queues held
};

// One more forwarded datagram to `to`: never more than the others sent.
void count_forwarded(Run& run, const Key& to, size_t bytes) {
  run.forwarded_to[to] += bytes;
  uint64_t others = 0;
  for (const auto& [by, n] : run.sent_by) others += by == to ? 0 : n;
  check(run.forwarded_to[to] <= others, "an address sent more than the others sent");
}

// A bind of either size whose credential holds (its other bytes may still
// be wrong): what it says in c.
bool is_valid_bind(const Run& run, std::span<const uint8_t> d, LabRelayCredential& c) {
  if ((d.size() != kLabRelayBindSize && d.size() != kLabRelayBindCookieSize) || !lab_spi_is_zero(d) ||
      d[8] != 0 || d[9] != MSG_RELAY_BIND) {
    return false;
  }
  return lab_relay_credential_check(kKey, d.subspan(14, kRelayCredentialSize),
                                    static_cast<uint32_t>(run.now / kSecond), c) ==
         LabRelayCheck::kValid;
}

// The queues as seen here against the relay's: what an ended pair held is
// gone and counted, and the rest agrees with the bounds, the gauge and the
// ring.
void check_queues(Run& run) {
  const LabRelay& r = run.relay;
  for (auto it = run.waiting.begin(); it != run.waiting.end();) {
    const LabAddress to{it->first.first.first, it->first.first.second};
    if (r.by_endpoint.count(LabRelayEndpoint{to, it->first.second}) != 0) {
      ++it;
      continue;
    }
    run.ended_drops += it->second.size();
    it = run.waiting.erase(it);
  }
  check(r.counters.dropped[static_cast<size_t>(LabRelayDrop::kEnded)] == run.ended_drops,
        "an ended pair's queue not counted as dropped");
  size_t bytes = 0;
  size_t datagrams = 0;
  for (const auto& [endpoint, queue] : run.waiting) {
    for (const LabBytes& d : queue) bytes += d.size();
    datagrams += queue.size();
  }
  check(lab_relay_queued_bytes(r) == bytes && lab_relay_queued_datagrams(r) == datagrams,
        "the queues hold other than what waited");
  check(bytes <= r.config.queue_total_bytes && datagrams <= r.config.queue_total_datagrams,
        "more queued than the relay's bound");
  size_t pair_bytes = 0;
  size_t with_queue = 0;
  for (const auto& [id, pair] : r.pairs) {
    size_t n = 0;
    for (const LabRelayWaiting& w : pair.queue) n += w.bytes.size();
    check(pair.queued_bytes == n, "a pair's queued bytes miscounted");
    check(n <= r.config.queue_pair_bytes && pair.queue.size() <= r.config.queue_pair_datagrams,
          "more queued than the pair's bound");
    check(pair.queue.empty() || pair.complete(), "a queue for a pair not complete");
    check(pair.deficit < 2 * kLabRelayTurnBytes && (!pair.queue.empty() || pair.deficit == 0),
          "a pair saving up turns");
    pair_bytes += n;
    with_queue += pair.queue.empty() ? 0 : 1;
  }
  check(pair_bytes == bytes, "the gauge is not the sum of the pairs' queues");
  size_t on_ring = 0;
  if (r.shaped != nullptr) {
    const LabRelayPair* p = r.shaped;
    do {
      check(!p->queue.empty(), "a pair without a queue on the ring");
      check(p->shaped_next->shaped_prev == p, "the ring's links disagree");
      p = p->shaped_next;
      check(++on_ring <= r.pairs.size(), "the ring does not close");
    } while (p != r.shaped);
  }
  check(on_ring == with_queue, "a pair with a queue missing from the ring");
}

void check_tables(Run& run) {
  const LabRelay& r = run.relay;
  check(r.pairs.size() <= r.config.max_pairs, "more pairs than the limit");
  check(r.ended.size() <= kLabRelayEndedFactor * r.config.max_pairs, "too many ended ids kept");
  check(r.ended.size() == r.ended_order.size(), "ended ids and their order disagree");
  size_t bound = 0;
  size_t complete = 0;
  for (const auto& [id, pair] : r.pairs) {
    check(pair.id == id, "a pair under another id");
    check(r.ended.count(id) == 0, "a pair both live and ended");
    for (uint8_t side = 0; side < 2; ++side) {
      if (!pair.sides[side].bound) continue;
      ++bound;
      check(run.proved.count(key_of(pair.sides[side].address)) == 1,
            "a side bound at an address that never proved itself");
      auto found = r.by_endpoint.find(LabRelayEndpoint{pair.sides[side].address, pair.spi});
      check(found != r.by_endpoint.end(), "a bound side missing from the endpoint table");
      check(found->second.pair == &pair && found->second.side == side,
            "an endpoint naming another pair or side");
    }
    complete += pair.complete() ? 1 : 0;
  }
  check(r.by_endpoint.size() == bound, "endpoints that no bound side holds");
  check(lab_relay_pairs_complete(r) == complete, "the count of complete pairs is wrong");
  check_queues(run);
}

// A release: only what waited, each pair's oldest first, to where it was
// going.
void release(Run& run) {
  std::vector<LabRelayOut> out;
  const size_t sent = lab_relay_release(run.relay, run.now, out);
  check(sent == out.size() && sent <= kLabRelayReleaseDatagramsMax, "a release that miscounts");
  for (const LabRelayOut& o : out) {
    const Key to = key_of(o.to);
    check(o.forward && o.bytes.size() >= kLabRelaySessionMin && o.bytes.size() <= kLabRelaySessionMax,
          "a release of no session datagram");
    check(run.proved.count(to) == 1, "a release to an address that proved nothing");
    auto found = run.waiting.find({to, spi_of(o.bytes)});
    check(found != run.waiting.end() && !found->second.empty() && found->second.front() == o.bytes,
          "a release of what did not wait there first");
    found->second.pop_front();
    count_forwarded(run, to, o.bytes.size());
  }
  check_tables(run);
}

// Delivers one datagram and checks what it brought; the cookie of the
// request for proof it brought, if any.
std::optional<Cookie> deliver(Run& run, const LabAddress& from, uint32_t to_ip, const LabBytes& bytes) {
  // A buffer exactly as long as the datagram, so that ASan sees any
  // read past its end.
  std::vector<uint8_t> exact(bytes.begin(), bytes.end());
  std::span<const uint8_t> d(exact.data(), exact.size());
  LabRelayCredential c;
  const bool valid_bind = is_valid_bind(run, d, c);
  const Cookie own = valid_bind ? cookie_of(c.pair, c.side, from) : Cookie{};
  const bool echoes_own = valid_bind && d.size() == kLabRelayBindCookieSize &&
                          d[52] == ITEM_RELAY_COOKIE && std::equal(own.begin(), own.end(), d.begin() + 54);
  std::vector<LabRelayOut> out;
  const uint64_t delayed = run.relay.counters.delayed;
  lab_relay_receive(run.relay, from, to_ip, d, run.now, out);
  const Key sender = key_of(from);
  if (run.relay.counters.delayed != delayed) {
    check(run.relay.counters.delayed == delayed + 1 && out.empty(), "a datagram that waits and is sent");
    check(!lab_spi_is_zero(d) && d.size() >= kLabRelaySessionMin, "a wait for no session datagram");
    const auto binding = run.relay.by_endpoint.find(LabRelayEndpoint{from, spi_of(d)});
    check(binding != run.relay.by_endpoint.end(), "a datagram waiting for no bound side");
    const LabAddress to = binding->second.pair->sides[binding->second.side ^ 1].address;
    run.waiting[{key_of(to), spi_of(d)}].emplace_back(d.begin(), d.end());
  }
  if (valid_bind) run.credentialed.insert(sender);
  if (echoes_own && !out.empty() && !is_proof_request(out[0])) run.proved.insert(sender);
  if (!lab_spi_is_zero(d) && d.size() >= 4) run.sent_by[sender] += d.size();
  size_t answered = 0;
  std::optional<Cookie> asked;
  for (const LabRelayOut& o : out) {
    const Key to = key_of(o.to);
    if (is_proof_request(o)) {
      check(valid_bind, "a request for proof to anything but a valid bind");
      check(out.size() == 1, "a request for proof with other records");
      check(to == sender, "a request for proof to another address");
      check(o.bytes == prove_expected(c.spi, own), "a request for proof that is not the one for its sender");
      run.last_cookie[sender] = own;
      asked = own;
      answered += o.bytes.size();
      continue;
    }
    check(run.proved.count(to) == 1, "more than a request for proof to an address not proved");
    if (o.forward) {
      check(out.size() == 1, "a forward with other records");
      check(!lab_spi_is_zero(d) && d.size() >= kLabRelaySessionMin && d.size() <= kLabRelaySessionMax,
            "a forward of no session datagram");
      check(o.bytes.empty(), "a forward that copies");
      check(to != sender, "a datagram forwarded to its sender");
      check(run.proved.count(to) == 1, "a forward to an address that proved nothing");
      const auto behind = run.waiting.find({to, spi_of(d)});
      check(behind == run.waiting.end() || behind->second.empty(), "a datagram passed what waited");
      count_forwarded(run, to, d.size());
      continue;
    }
    check(valid_bind, "an answer to anything but a valid bind");
    check(o.bytes.size() == kLabRelayBoundSize && o.bytes[9] == MSG_RELAY_BOUND,
          "an answer that is not a MSG_RELAY_BOUND");
    check(o.bytes[21] == kRelayWaiting || o.bytes[21] == kRelayPaired, "an answer of another code");
    answered += o.bytes.size();
  }
  check(answered < d.size() || answered == 0, "answers as large as what caused them");
  if (run.credentialed.count(sender) == 0) check(out.empty(), "a stranger was sent something");
  check_tables(run);
  return asked;
}

// A bind with a pre-minted credential, with or without a cookie as
// bytes[1] says (see the top of the file).
void bind_minted(Run& run, const LabAddress& from, uint32_t to_ip, std::span<const uint8_t> bytes) {
  const size_t pick = bytes.empty() ? 0 : bytes[0];
  const LabRelayCredentialBytes& credential = g_credentials[pick % g_credentials.size()];
  const LabRelayPairId pair{credential[1], credential[2], credential[3], credential[4],
                            credential[5], credential[6], credential[7], credential[8]};
  const uint8_t side = credential[9];
  const uint8_t mode = bytes.size() >= 2 ? bytes[1] : 0;
  const uint8_t arg = bytes.size() >= 3 ? bytes[2] : 0;
  const LabBytes plain = control(MSG_RELAY_BIND, ITEM_RELAY_CREDENTIAL, credential);
  switch (mode) {
    case 0:
      if (const std::optional<Cookie> cookie = deliver(run, from, to_ip, plain)) {
        deliver(run, from, to_ip, bind_with(credential, *cookie));
      }
      return;
    case 1:
      deliver(run, from, to_ip, plain);
      return;
    case 2:
      deliver(run, from, to_ip, bind_with(credential, cookie_of(pair, side, from)));
      return;
    case 3: {
      const auto found = run.last_cookie.find(key_of(from));
      deliver(run, from, to_ip,
              found == run.last_cookie.end() ? plain : bind_with(credential, found->second));
      return;
    }
    case 4:
      deliver(run, from, to_ip, bind_with(credential, cookie_of(pair, side, kSenders[arg % 8])));
      return;
    case 5: {
      Cookie cookie = cookie_of(pair, side, from);
      cookie[arg % cookie.size()] ^= static_cast<uint8_t>(1 + (arg >> 4));
      deliver(run, from, to_ip, bind_with(credential, cookie));
      return;
    }
    default:
      deliver(run, from, to_ip, bind_with(credential, bytes.subspan(2)));
      return;
  }
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_show = getenv("FUZZ_LAB_SHOW") != nullptr;
  build_credentials();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  LogCapture capture;
  Run run;
  // Options: small caps and limits, so that the fuzzer meets them.
  const uint8_t options = data[0];
  LabRelayConfig config;
  config.key = kKey;
  config.max_pairs = 1 + (options & 0x03);
  config.pair_rate = (options & 0x04) != 0 ? 4000 : kLabRelayPairRate;
  config.total_rate = (options & 0x08) != 0 ? 6000 : kLabRelayTotalRate;
  config.idle_seconds = (options & 0x10) != 0 ? 5 : kLabRelayIdleSeconds;
  if ((options & 0x20) != 0) {
    config.queue_pair_bytes = 6000;
    config.queue_pair_datagrams = 6;
  }
  if ((options & 0x40) != 0) {
    config.queue_total_bytes = 8000;
    config.queue_total_datagrams = 8;
  }
  lab_relay_init(run.relay, config, run.now);
  run.relay.cookie_secret = kCookieSecret;  // the same run every time

  size_t at = 1;
  for (size_t record = 0; record < kRecordsMax && at + 3 <= size; ++record) {
    const uint8_t selector = data[at];
    const size_t want = be16(data + at + 1);
    at += 3;
    const size_t length = std::min(want, size - at);
    std::span<const uint8_t> bytes(data + at, length);
    at += length;
    const LabAddress& from = kSenders[selector & 0x07];
    const uint32_t to_ip = (selector & 0x08) != 0 ? 0 : kRelayIp;
    const uint8_t pick = bytes.empty() ? 0 : bytes[0];
    switch (selector >> 4) {
      case 0:
        deliver(run, from, to_ip, LabBytes(bytes.begin(), bytes.end()));
        break;
      case 1:
        bind_minted(run, from, to_ip, bytes);
        break;
      case 2:
        deliver(run, from, to_ip, control(MSG_RELAY_BIND, ITEM_RELAY_CREDENTIAL,
                                          bytes.first(std::min<size_t>(bytes.size(), 255))));
        break;
      case 3:
        deliver(run, from, to_ip, control(MSG_RELAY_LEAVE, 12, kSpis[pick % 4]));
        break;
      case 4: {
        LabBytes d(kSpis[pick % 4].begin(), kSpis[pick % 4].end());
        if (!bytes.empty()) d.insert(d.end(), bytes.begin() + 1, bytes.end());
        deliver(run, from, to_ip, d);
        break;
      }
      case 5: {
        const uint64_t steps = bytes.size() >= 2 ? be16(bytes.data()) : pick;
        run.now += steps * 10000;
        release(run);
        lab_relay_sweep(run.relay, run.now);
        check_tables(run);
        break;
      }
      case 6:
        lab_relay_sweep(run.relay, run.now);
        check_tables(run);
        break;
      case 7:
        run.now += uint64_t{pick} * 1000;
        release(run);
        break;
      default:
        deliver(run, from, to_ip, LabBytes(bytes.begin(), bytes.end()));
        break;
    }
    if (g_show) fputs(capture.out.c_str(), stderr);
    capture.out.clear();
  }
  // The gauge in the metrics text is what the queues hold (once an input:
  // the text is dear to make, and the sum it shows is checked above after
  // every record).
  const std::string gauge =
      "\ntavrin_relay_queued_bytes " + std::to_string(lab_relay_queued_bytes(run.relay)) + "\n";
  check(lab_relay_metrics(run.relay).find(gauge) != std::string::npos,
        "the gauge is not what is queued");
  return 0;
}
