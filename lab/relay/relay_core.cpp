// The relay's logic: binds, pairs, forwarding, caps and their queues,
// teardown and counters. See relay_core.h for the contract and
// docs/relay.md for the exchange.
//
// The cheapest checks come first and nothing changes before a datagram has
// proved itself: the length and the first four bytes sort a datagram into
// control message or session datagram; a control message must have its
// exact layout; a bind changes state only once its credential's tag and
// expiry hold and it echoes the cookie for the address it came from (a
// bind without it is answered with that cookie and nothing else happens);
// a session datagram or a leave counts only from the endpoint (address and
// SPI) of a bound side, found with one hash lookup. A
// forwarded datagram is never copied: the answer names it and the server
// sends the buffer it read. Only one that has to wait for the buckets is
// copied, into its pair's queue; the pairs with a queue are on a ring, so a
// release visits those and no other, and serves them by deficit round
// robin. Refusals are counted every one, and printed a few a second at
// most, so a flood cannot fill the journal.
#include "relay/relay_core.h"

#include <algorithm>
#include <cstring>

#include "crypto/hmac.h"
#include "crypto/wipe.h"
#include "udp/lab_broker.h"
#include "udp/lab_service.h"

namespace {

constexpr uint64_t kMicros = 1000000;
constexpr size_t kCredentialAt = kLabHeaderSize + 2;  // the bind's credential: after tag and length
constexpr size_t kLeaveSpiAt = kLabHeaderSize + 2;    // the leave's SPI likewise
constexpr size_t kCookieItemAt = kCredentialAt + kRelayCredentialSize;  // a bind's cookie item
constexpr size_t kCookieAt = kCookieItemAt + 2;

using Cookie = std::array<uint8_t, kRelayCookieSize>;

uint32_t seconds_of(uint64_t us) { return static_cast<uint32_t>(us / kMicros); }

uint16_t be16_at(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::string pair_text(const LabRelayPairId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : id) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

const char* side_name(uint8_t side) { return side == kRelaySideDevice ? "device" : "requester"; }

uint64_t mix(uint64_t x) {
  // The finaliser of splitmix64: every input bit reaches every output bit.
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

// A control message's fixed frame: the exact size, bytes 0-7 zero, the
// type and the control channel.
bool control_frame(std::span<const uint8_t> d, uint16_t type, size_t size) {
  if (d.size() != size) return false;
  for (size_t i = 0; i < 8; ++i) {
    if (d[i] != 0) return false;
  }
  return be16_at(d, 8) == type && be16_at(d, 10) == kRelayControlChannel;
}

// MSG_RELAY_BIND: one ITEM_RELAY_CREDENTIAL of 38 bytes, then the end item,
// or between them one ITEM_RELAY_COOKIE of 16 bytes.
bool bind_form(std::span<const uint8_t> d) {
  const size_t size = d.size();
  if (size != kLabRelayBindSize && size != kLabRelayBindCookieSize) return false;
  if (!control_frame(d, MSG_RELAY_BIND, size) || d[kLabHeaderSize] != ITEM_RELAY_CREDENTIAL ||
      d[kLabHeaderSize + 1] != kRelayCredentialSize || d[size - 2] != ITEM_END || d[size - 1] != 0) {
    return false;
  }
  return size == kLabRelayBindSize ||
         (d[kCookieItemAt] == ITEM_RELAY_COOKIE && d[kCookieItemAt + 1] == kRelayCookieSize);
}

// The cookie for a bind from `from` of this side of this pair: stateless,
// so a flood of binds from forged addresses leaves nothing behind.
Cookie cookie_for(const LabRelay& relay, const LabRelayPairId& pair, uint8_t side,
                  const LabAddress& from) {
  std::array<uint8_t, kRelayPairIdSize + 1 + 6> input{};
  std::copy(pair.begin(), pair.end(), input.begin());
  input[kRelayPairIdSize] = side;
  const std::array<uint8_t, 6> address = lab_address_value(from);
  std::copy(address.begin(), address.end(), input.begin() + kRelayPairIdSize + 1);
  HmacSha1Context ctx{};
  hmac_sha1_start(ctx, relay.cookie_secret.data(), relay.cookie_secret.size());
  hmac_sha1_data(ctx, reinterpret_cast<const uint8_t*>(kRelayCookieLabel.data()),
                 kRelayCookieLabel.size());
  hmac_sha1_data(ctx, input.data(), input.size());
  std::array<uint8_t, kRelayTagSize> tag{};
  hmac_sha1_end(tag.data(), ctx);
  Cookie cookie{};
  std::copy_n(tag.begin(), kRelayCookieSize, cookie.begin());
  crypto_wipe(tag.data(), tag.size());
  return cookie;
}

// Every byte looked at, so the time taken says nothing of where a guess
// first went wrong.
bool cookie_matches(const Cookie& expected, std::span<const uint8_t> echoed) {
  uint8_t diff = 0;
  for (size_t i = 0; i < kRelayCookieSize; ++i) diff |= static_cast<uint8_t>(expected[i] ^ echoed[i]);
  return diff == 0;
}

// MSG_RELAY_LEAVE: one ITEM_SESSION_TOKEN of 4 bytes, then the end item.
bool leave_form(std::span<const uint8_t> d) {
  return control_frame(d, MSG_RELAY_LEAVE, kLabRelayLeaveSize) &&
         d[kLabHeaderSize] == ITEM_SESSION_TOKEN && d[kLabHeaderSize + 1] == 4 &&
         d[kLabRelayLeaveSize - 2] == ITEM_END && d[kLabRelayLeaveSize - 1] == 0;
}

LabBytes bound_answer(const std::array<uint8_t, 4>& spi, uint16_t code) {
  LabBytes message = lab_message_start(MSG_RELAY_BOUND, kRelayControlChannel);
  message.reserve(kLabRelayBoundSize);
  lab_item_append(message, ITEM_SESSION_TOKEN, spi);
  const uint8_t status[4] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 0, 0};
  lab_item_append(message, ITEM_STATUS, status);
  lab_items_end(message);
  return message;
}

void answer(std::vector<LabRelayOut>& out, const LabRelaySide& side,
            const std::array<uint8_t, 4>& spi, uint16_t code) {
  out.push_back(LabRelayOut{side.address, side.reached_ip, false, bound_answer(spi, code)});
}

// MSG_RELAY_BOUND asking for proof: the SPI, kRelayProve and the cookie,
// 44 bytes, to where the bind came from and from where it reached us.
void ask_proof(LabRelay& relay, std::vector<LabRelayOut>& out, const LabAddress& from,
               uint32_t to_ip, const std::array<uint8_t, 4>& spi, const Cookie& cookie) {
  LabBytes message = lab_message_start(MSG_RELAY_BOUND, kRelayControlChannel);
  message.reserve(kLabRelayProveSize);
  lab_item_append(message, ITEM_SESSION_TOKEN, spi);
  const uint8_t status[4] = {static_cast<uint8_t>(kRelayProve >> 8), static_cast<uint8_t>(kRelayProve),
                             0, 0};
  lab_item_append(message, ITEM_STATUS, status);
  lab_item_append(message, ITEM_RELAY_COOKIE, cookie);
  lab_items_end(message);
  out.push_back(LabRelayOut{from, to_ip, false, std::move(message)});
  relay.counters.proofs_sent += 1;
}

void refuse(LabRelay& relay, const LabAddress& from, LabRelayRefusal why, uint64_t now_us) {
  relay.counters.refused[static_cast<size_t>(why)] += 1;
  relay.lines.refill(kLabRelayRefusalLinesPerSecond, now_us);
  if (!relay.lines.holds(1)) return;
  relay.lines.take(1);
  lab_log_line("relay refused %s: %s\n", lab_address_text(from).c_str(), lab_relay_refusal_name(why));
}

void drop(LabRelay& relay, LabRelayDrop why, uint64_t count = 1) {
  relay.counters.dropped[static_cast<size_t>(why)] += count;
}

// The ring of pairs with a queue: a pair joins at its end (just before the
// one whose turn is next) and leaves when its queue empties or it ends.
void shaped_join(LabRelay& relay, LabRelayPair& pair) {
  LabRelayPair* next = relay.shaped;
  if (next == nullptr) {
    pair.shaped_prev = pair.shaped_next = &pair;
    relay.shaped = &pair;
    relay.turn_open = false;
    return;
  }
  pair.shaped_next = next;
  pair.shaped_prev = next->shaped_prev;
  next->shaped_prev->shaped_next = &pair;
  next->shaped_prev = &pair;
}

void shaped_leave(LabRelay& relay, LabRelayPair& pair) {
  if (pair.shaped_next == nullptr) return;
  if (relay.shaped == &pair) {
    // The next pair's turn has not begun.
    relay.shaped = pair.shaped_next == &pair ? nullptr : pair.shaped_next;
    relay.turn_open = false;
  }
  pair.shaped_prev->shaped_next = pair.shaped_next;
  pair.shaped_next->shaped_prev = pair.shaped_prev;
  pair.shaped_prev = pair.shaped_next = nullptr;
  pair.deficit = 0;
}

// What a datagram passed on counts: to its side's bytes (what the other
// side may be sent at most), the pair's and the relay's totals.
void count_forward(LabRelay& relay, LabRelayPair& pair, uint8_t from_side, uint64_t n) {
  pair.sides[from_side].bytes_in += n;
  pair.datagrams += 1;
  relay.counters.datagrams += 1;
  relay.counters.bytes += n;
}

// Empties a pair's queue, counting what it held as dropped when counted.
void drop_queue(LabRelay& relay, LabRelayPair& pair, bool counted) {
  if (counted) drop(relay, LabRelayDrop::kEnded, pair.queue.size());
  relay.queued_bytes -= pair.queued_bytes;
  relay.queued_datagrams -= pair.queue.size();
  pair.queue.clear();
  pair.queued_bytes = 0;
  shaped_leave(relay, pair);
}

size_t ended_max(const LabRelay& relay) { return kLabRelayEndedFactor * relay.config.max_pairs; }

// Keeps an ended id (its binds are refused from now on) until its
// credentials expire, the oldest going first when there is no room.
void remember(LabRelay& relay, const LabRelayPairId& id, const LabRelayEnded& ended) {
  const size_t room = ended_max(relay);
  if (room == 0) return;
  while (relay.ended.size() >= room && !relay.ended_order.empty()) {
    relay.ended.erase(relay.ended_order.front());
    relay.ended_order.pop_front();
  }
  if (relay.ended.emplace(id, ended).second) relay.ended_order.push_back(id);
}

// Ends the pair (the reference is gone afterwards): its sides leave the
// endpoint table and its id is remembered.
void end_pair(LabRelay& relay, LabRelayPair& pair, LabRelayEnd why) {
  const LabRelayPairId id = pair.id;
  drop_queue(relay, pair, true);
  for (const LabRelaySide& side : pair.sides) {
    if (side.bound) relay.by_endpoint.erase(LabRelayEndpoint{side.address, pair.spi});
  }
  if (pair.complete()) relay.complete -= 1;
  const uint64_t bytes = pair.sides[0].bytes_in + pair.sides[1].bytes_in;
  remember(relay, id,
           LabRelayEnded{LabRelayPairView{LabRelayPairState::kEnded, bytes, pair.datagrams},
                         pair.forget_at});
  relay.counters.ended[static_cast<size_t>(why)] += 1;
  lab_log_line("relay pair %s ended: %s, %llu bytes\n", pair_text(id).c_str(),
               lab_relay_end_name(why), static_cast<unsigned long long>(bytes));
  relay.pairs.erase(id);
}

void bind_side(LabRelay& relay, LabRelayPair& pair, const LabRelayCredential& c,
               const LabAddress& from, uint32_t to_ip, uint64_t now_us) {
  LabRelaySide& side = pair.sides[c.side];
  side.bound = true;
  side.address = from;
  side.reached_ip = to_ip;
  side.expiry = c.expiry;
  side.last_heard_us = now_us;
  relay.by_endpoint.emplace(LabRelayEndpoint{from, pair.spi}, LabRelayBinding{&pair, c.side});
  pair.expiry = pair.expiry == 0 ? c.expiry : std::min(pair.expiry, c.expiry);
  pair.forget_at = std::max(pair.forget_at, c.expiry);
  relay.counters.binds += 1;
  lab_log_line("relay pair %s %s bound from %s\n", pair_text(pair.id).c_str(), side_name(c.side),
               lab_address_text(from).c_str());
}

void bind(LabRelay& relay, const LabAddress& from, uint32_t to_ip, std::span<const uint8_t> d,
          uint64_t now_us, std::vector<LabRelayOut>& out) {
  LabRelayCredential c;
  const LabRelayCheck check = lab_relay_credential_check(
      relay.config.key, d.subspan(kCredentialAt, kRelayCredentialSize), seconds_of(now_us), c);
  switch (check) {
    case LabRelayCheck::kValid:
      break;
    case LabRelayCheck::kMalformed:
      return refuse(relay, from, LabRelayRefusal::kMalformed, now_us);
    case LabRelayCheck::kForged:
      return refuse(relay, from, LabRelayRefusal::kForged, now_us);
    case LabRelayCheck::kExpired:
      return refuse(relay, from, LabRelayRefusal::kExpired, now_us);
  }
  if (relay.ended.count(c.pair) != 0) return refuse(relay, from, LabRelayRefusal::kEnded, now_us);
  auto found = relay.pairs.find(c.pair);
  if (found != relay.pairs.end() && c.spi != found->second.spi) {
    return refuse(relay, from, LabRelayRefusal::kSpiMismatch, now_us);
  }
  // The address has proved that it receives there when it is this side's
  // bound address already, or when it echoes the cookie made for it.
  const bool echoed = d.size() == kLabRelayBindCookieSize;
  const Cookie cookie = cookie_for(relay, c.pair, c.side, from);
  const bool matches = echoed && cookie_matches(cookie, d.subspan(kCookieAt, kRelayCookieSize));
  if (found != relay.pairs.end()) {
    LabRelaySide& side = found->second.sides[c.side];
    if (side.bound && side.address == from) {
      if (echoed && !matches) return refuse(relay, from, LabRelayRefusal::kBadCookie, now_us);
      // The same side again (its answer was lost, or it still waits): the
      // same answer, from where it reached us this time.
      LabRelayPair& pair = found->second;
      side.last_heard_us = now_us;
      if (to_ip != 0) side.reached_ip = to_ip;
      relay.counters.binds += 1;
      answer(out, side, pair.spi, pair.complete() ? kRelayPaired : kRelayWaiting);
      return;
    }
  }
  if (!matches) {
    // Nothing changes: the request for proof goes where the bind came from
    // and is smaller than the bind, so a forged source gains nothing.
    if (echoed) refuse(relay, from, LabRelayRefusal::kBadCookie, now_us);
    return ask_proof(relay, out, from, to_ip, c.spi, cookie);
  }
  const LabRelayEndpoint endpoint{from, c.spi};
  if (found == relay.pairs.end()) {
    if (relay.pairs.size() >= relay.config.max_pairs) {
      return refuse(relay, from, LabRelayRefusal::kPairLimit, now_us);
    }
    if (relay.by_endpoint.count(endpoint) != 0) {
      return refuse(relay, from, LabRelayRefusal::kAddressInUse, now_us);
    }
    LabRelayPair& pair = relay.pairs[c.pair];
    pair.id = c.pair;
    pair.spi = c.spi;
    pair.created_us = now_us;
    pair.bucket = LabRelayBucket::full(relay.config.pair_rate, now_us);
    bind_side(relay, pair, c, from, to_ip, now_us);
    answer(out, pair.sides[c.side], pair.spi, kRelayWaiting);
    return;
  }
  LabRelayPair& pair = found->second;
  LabRelaySide& side = pair.sides[c.side];
  if (side.bound) return refuse(relay, from, LabRelayRefusal::kSideTaken, now_us);
  // One endpoint for both sides could not tell their datagrams apart.
  if (relay.by_endpoint.count(endpoint) != 0) {
    return refuse(relay, from, LabRelayRefusal::kAddressInUse, now_us);
  }
  bind_side(relay, pair, c, from, to_ip, now_us);
  relay.complete += 1;
  relay.counters.pairs_made += 1;
  lab_log_line("relay pair %s paired\n", pair_text(pair.id).c_str());
  answer(out, side, pair.spi, kRelayPaired);
  answer(out, pair.sides[c.side ^ 1], pair.spi, kRelayPaired);
}

void leave(LabRelay& relay, const LabAddress& from, std::span<const uint8_t> d, uint64_t now_us) {
  LabRelayEndpoint endpoint{from, {}};
  std::copy_n(d.begin() + kLeaveSpiAt, 4, endpoint.spi.begin());
  auto found = relay.by_endpoint.find(endpoint);
  if (found == relay.by_endpoint.end()) {
    return refuse(relay, from, LabRelayRefusal::kStranger, now_us);
  }
  end_pair(relay, *found->second.pair, LabRelayEnd::kLeft);
}

// A datagram held by a cap, or behind a queue: copied to the end of the
// pair's queue if the queues have room, else dropped under the cap that
// holds the queue.
void wait(LabRelay& relay, LabRelayPair& pair, uint8_t from_side, std::span<const uint8_t> d) {
  const LabRelayConfig& c = relay.config;
  const size_t n = d.size();
  if (pair.queued_bytes + n > c.queue_pair_bytes || pair.queue.size() >= c.queue_pair_datagrams ||
      relay.queued_bytes + n > c.queue_total_bytes || relay.queued_datagrams >= c.queue_total_datagrams) {
    return drop(relay, pair.held_by);
  }
  const LabRelaySide& other = pair.sides[from_side ^ 1];
  if (pair.queue.empty()) shaped_join(relay, pair);
  pair.queue.push_back(
      LabRelayWaiting{other.address, other.reached_ip, from_side, LabBytes(d.begin(), d.end())});
  pair.queued_bytes += n;
  relay.queued_bytes += n;
  relay.queued_datagrams += 1;
  relay.counters.delayed += 1;
}

// The hot path: one lookup, the caps, and a record that names the datagram.
void forward(LabRelay& relay, const LabAddress& from, std::span<const uint8_t> d, uint64_t now_us,
             std::vector<LabRelayOut>& out) {
  if (d.size() > kLabRelaySessionMax) return refuse(relay, from, LabRelayRefusal::kMalformed, now_us);
  LabRelayEndpoint endpoint{from, {d[0], d[1], d[2], d[3]}};
  auto found = relay.by_endpoint.find(endpoint);
  if (found == relay.by_endpoint.end()) {
    return refuse(relay, from, LabRelayRefusal::kStranger, now_us);
  }
  LabRelayPair& pair = *found->second.pair;
  const uint8_t from_side = found->second.side;
  if (seconds_of(now_us) >= pair.expiry) return end_pair(relay, pair, LabRelayEnd::kExpired);
  LabRelaySide& self = pair.sides[from_side];
  self.last_heard_us = now_us;
  if (!pair.complete()) return drop(relay, LabRelayDrop::kUnpaired);
  // Behind a queue it waits, whatever the buckets hold now: the order is
  // kept, and the release gives what waited the tokens first.
  if (!pair.queue.empty()) return wait(relay, pair, from_side, d);
  const uint64_t n = d.size();
  pair.bucket.refill(relay.config.pair_rate, now_us);
  if (!pair.bucket.holds(n)) {
    pair.held_by = LabRelayDrop::kPairCap;
    return wait(relay, pair, from_side, d);
  }
  relay.total.refill(relay.config.total_rate, now_us);
  if (!relay.total.holds(n)) {
    pair.held_by = LabRelayDrop::kTotalCap;
    return wait(relay, pair, from_side, d);
  }
  pair.bucket.take(n);
  relay.total.take(n);
  const LabRelaySide& other = pair.sides[from_side ^ 1];
  out.push_back(LabRelayOut{other.address, other.reached_ip, true, {}});
  count_forward(relay, pair, from_side, n);
}

// How a pair's turn in a release ended.
enum class TurnEnd : uint8_t {
  kEmptied,   // its queue is empty: it leaves the ring
  kSpent,     // its share of this turn is spent: its next turn comes round
  kPairCap,   // its own bucket is short: done until the next release
  kTotalCap,  // the relay's bucket is short: the release ends here
  kLimit,     // the release sent all it may: it ends here
};

// Sends from the head of the pair's queue while its share, both buckets and
// the release's limit allow.
TurnEnd take_turn(LabRelay& relay, LabRelayPair& pair, std::vector<LabRelayOut>& out, size_t& sent) {
  while (!pair.queue.empty()) {
    LabRelayWaiting& head = pair.queue.front();
    const uint64_t n = head.bytes.size();
    if (n > pair.deficit) return TurnEnd::kSpent;
    if (!pair.bucket.holds(n)) return TurnEnd::kPairCap;
    if (!relay.total.holds(n)) return TurnEnd::kTotalCap;
    if (sent == kLabRelayReleaseDatagramsMax) return TurnEnd::kLimit;
    pair.bucket.take(n);
    relay.total.take(n);
    pair.deficit -= n;
    count_forward(relay, pair, head.from_side, n);
    out.push_back(LabRelayOut{head.to, head.from_ip, true, std::move(head.bytes)});
    pair.queue.pop_front();
    pair.queued_bytes -= n;
    relay.queued_bytes -= n;
    relay.queued_datagrams -= 1;
    sent += 1;
  }
  return TurnEnd::kEmptied;
}

}  // namespace

void LabRelayBucket::refill(uint64_t rate, uint64_t now_us) {
  if (now_us <= at_us) {
    at_us = now_us;  // a clock that went back starts again from here
    return;
  }
  const uint64_t elapsed = std::min(now_us - at_us, kMicros);  // a second fills any bucket
  at_us = now_us;
  millionths = std::min(millionths + rate * elapsed, rate * kMicros);
}

size_t LabRelayPairIdHash::operator()(const LabRelayPairId& id) const {
  uint64_t value = 0;
  memcpy(&value, id.data(), sizeof value);
  return static_cast<size_t>(mix(value));
}

size_t LabRelayEndpointHash::operator()(const LabRelayEndpoint& e) const {
  const uint64_t spi = static_cast<uint64_t>(e.spi[0]) << 24 | static_cast<uint64_t>(e.spi[1]) << 16 |
                       static_cast<uint64_t>(e.spi[2]) << 8 | e.spi[3];
  return static_cast<size_t>(mix((static_cast<uint64_t>(e.address.ip) << 32 | spi) ^
                                 mix(e.address.port)));
}

const char* lab_relay_refusal_name(LabRelayRefusal refusal) {
  switch (refusal) {
    case LabRelayRefusal::kMalformed:
      return "malformed";
    case LabRelayRefusal::kForged:
      return "forged";
    case LabRelayRefusal::kExpired:
      return "expired";
    case LabRelayRefusal::kEnded:
      return "ended";
    case LabRelayRefusal::kPairLimit:
      return "pair limit";
    case LabRelayRefusal::kSideTaken:
      return "side taken";
    case LabRelayRefusal::kSpiMismatch:
      return "spi mismatch";
    case LabRelayRefusal::kAddressInUse:
      return "address in use";
    case LabRelayRefusal::kStranger:
      return "stranger";
    case LabRelayRefusal::kBadCookie:
      return "bad cookie";
    case LabRelayRefusal::kCount:
      break;
  }
  return "malformed";
}

const char* lab_relay_drop_name(LabRelayDrop drop) {
  switch (drop) {
    case LabRelayDrop::kUnpaired:
      return "unpaired";
    case LabRelayDrop::kPairCap:
      return "pair cap";
    case LabRelayDrop::kTotalCap:
      return "total cap";
    case LabRelayDrop::kEnded:
      return "ended";
    case LabRelayDrop::kCount:
      break;
  }
  return "unpaired";
}

const char* lab_relay_end_name(LabRelayEnd end) {
  switch (end) {
    case LabRelayEnd::kLeft:
      return "left";
    case LabRelayEnd::kIdle:
      return "idle";
    case LabRelayEnd::kExpired:
      return "expired";
    case LabRelayEnd::kCount:
      break;
  }
  return "left";
}

void lab_relay_init(LabRelay& relay, const LabRelayConfig& config, uint64_t now_us) {
  relay.config = config;
  relay.config.pair_rate = std::min(config.pair_rate, kLabRelayRateLimit);
  relay.config.total_rate = std::min(config.total_rate, kLabRelayRateLimit);
  relay.config.queue_pair_bytes = std::min(config.queue_pair_bytes, kLabRelayQueuePairBytes);
  relay.config.queue_total_bytes = std::min(config.queue_total_bytes, kLabRelayQueueTotalBytes);
  relay.config.queue_pair_datagrams = std::min(config.queue_pair_datagrams, kLabRelayQueuePairDatagrams);
  relay.config.queue_total_datagrams =
      std::min(config.queue_total_datagrams, kLabRelayQueueTotalDatagrams);
  relay.shaped = nullptr;
  relay.turn_open = false;
  relay.queued_bytes = 0;
  relay.queued_datagrams = 0;
  relay.serving.clear();
  relay.pairs.clear();
  relay.by_endpoint.clear();
  relay.ended.clear();
  relay.ended_order.clear();
  relay.pairs.reserve(relay.config.max_pairs);
  relay.by_endpoint.reserve(2 * relay.config.max_pairs);
  relay.complete = 0;
  relay.total = LabRelayBucket::full(relay.config.total_rate, now_us);
  relay.lines = LabRelayBucket::full(kLabRelayRefusalLinesPerSecond, now_us);
  relay.swept_us = now_us;
  relay.counters = LabRelayCounters{};
  lab_random_bytes(relay.cookie_secret);
}

void lab_relay_close(LabRelay& relay) {
  std::string& key = relay.config.key;
  crypto_wipe(key.data(), key.size());
  key.clear();
  crypto_wipe(relay.cookie_secret.data(), relay.cookie_secret.size());
  for (auto& [id, pair] : relay.pairs) drop_queue(relay, pair, false);
}

void lab_relay_receive(LabRelay& relay, const LabAddress& from, uint32_t to_ip,
                       std::span<const uint8_t> datagram, uint64_t now_us,
                       std::vector<LabRelayOut>& out) {
  if (datagram.size() < kLabHeaderSize) {
    return refuse(relay, from, LabRelayRefusal::kMalformed, now_us);
  }
  if (!lab_spi_is_zero(datagram)) return forward(relay, from, datagram, now_us, out);
  if (bind_form(datagram)) return bind(relay, from, to_ip, datagram, now_us, out);
  if (leave_form(datagram)) return leave(relay, from, datagram, now_us);
  refuse(relay, from, LabRelayRefusal::kMalformed, now_us);
}

void lab_relay_sweep(LabRelay& relay, uint64_t now_us) {
  if (now_us >= relay.swept_us && now_us - relay.swept_us < kLabRelaySweepMicros) return;
  relay.swept_us = now_us;
  const uint32_t now = seconds_of(now_us);
  const uint64_t idle_us = static_cast<uint64_t>(relay.config.idle_seconds) * kMicros;
  std::vector<std::pair<LabRelayPairId, LabRelayEnd>> ending;
  for (const auto& [id, pair] : relay.pairs) {
    if (now >= pair.expiry) {
      ending.emplace_back(id, LabRelayEnd::kExpired);
      continue;
    }
    bool idle = false;
    if (pair.complete()) {
      for (const LabRelaySide& side : pair.sides) idle |= side.last_heard_us + idle_us <= now_us;
    } else {
      idle = pair.created_us + idle_us <= now_us;  // the second side never came
    }
    if (idle) ending.emplace_back(id, LabRelayEnd::kIdle);
  }
  for (const auto& [id, why] : ending) end_pair(relay, relay.pairs.at(id), why);
  if (std::erase_if(relay.ended, [now](const auto& entry) { return entry.second.forget_at <= now; }) != 0) {
    std::erase_if(relay.ended_order,
                  [&relay](const LabRelayPairId& id) { return relay.ended.count(id) == 0; });
  }
}

size_t lab_relay_release(LabRelay& relay, uint64_t now_us, std::vector<LabRelayOut>& out) {
  if (relay.shaped == nullptr) return 0;
  relay.total.refill(relay.config.total_rate, now_us);
  // The ring in turn order from the pair whose turn is next. A pair whose
  // credential has expired ends now, as a datagram of its own would end it.
  std::vector<LabRelayPair*>& serving = relay.serving;
  serving.clear();
  LabRelayPair* pair = relay.shaped;
  do {
    serving.push_back(pair);
    pair = pair->shaped_next;
  } while (pair != relay.shaped);
  LabRelayPair* open = relay.turn_open ? relay.shaped : nullptr;  // its turn goes on
  relay.turn_open = false;
  const uint32_t now = seconds_of(now_us);
  size_t live = 0;
  for (LabRelayPair* p : serving) {
    if (now >= p->expiry) {
      if (p == open) open = nullptr;
      end_pair(relay, *p, LabRelayEnd::kExpired);
      continue;
    }
    p->bucket.refill(relay.config.pair_rate, now_us);
    serving[live++] = p;
  }
  serving.resize(live);
  // Rounds: each pair still in it gets a turn, and stays for the next round
  // only while it has datagrams and its bucket has tokens. Every turn sends
  // at least one datagram unless a bucket or the limit stops it, since a
  // turn's share is a largest datagram.
  size_t sent = 0;
  while (!serving.empty()) {
    size_t next = 0;
    for (LabRelayPair* p : serving) {
      if (p != open) p->deficit += kLabRelayTurnBytes;
      open = nullptr;
      const TurnEnd end = take_turn(relay, *p, out, sent);
      switch (end) {
        case TurnEnd::kEmptied:
          shaped_leave(relay, *p);
          break;
        case TurnEnd::kSpent:
          serving[next++] = p;
          break;
        case TurnEnd::kPairCap:
          p->held_by = LabRelayDrop::kPairCap;
          p->deficit = 0;  // a pair waiting for its own bucket saves no share
          break;
        case TurnEnd::kTotalCap:
        case TurnEnd::kLimit:
          // The next release goes on with this pair's turn.
          if (end == TurnEnd::kTotalCap) p->held_by = LabRelayDrop::kTotalCap;
          relay.shaped = p;
          relay.turn_open = true;
          return sent;
      }
    }
    serving.resize(next);
  }
  // Every queue went as far as its own bucket allows.
  return sent;
}

size_t lab_relay_queued_bytes(const LabRelay& relay) { return relay.queued_bytes; }

size_t lab_relay_queued_datagrams(const LabRelay& relay) { return relay.queued_datagrams; }

LabRelayPairView lab_relay_pair_view(const LabRelay& relay, const LabRelayPairId& id) {
  auto found = relay.pairs.find(id);
  if (found != relay.pairs.end()) {
    const LabRelayPair& pair = found->second;
    return LabRelayPairView{pair.complete() ? LabRelayPairState::kPaired : LabRelayPairState::kWaiting,
                            pair.sides[0].bytes_in + pair.sides[1].bytes_in, pair.datagrams};
  }
  auto ended = relay.ended.find(id);
  if (ended != relay.ended.end()) return ended->second.view;
  return LabRelayPairView{};
}

size_t lab_relay_pairs_complete(const LabRelay& relay) { return relay.complete; }

size_t lab_relay_pairs_waiting(const LabRelay& relay) { return relay.pairs.size() - relay.complete; }

std::string lab_relay_metrics(const LabRelay& relay) {
  const LabRelayCounters& c = relay.counters;
  std::string text;
  auto head = [&text](const char* name, const char* type, const char* help) {
    text += std::string("# HELP ") + name + " " + help + "\n";
    text += std::string("# TYPE ") + name + " " + type + "\n";
  };
  auto line = [&text](const char* name, const char* label, const char* value_of_label, uint64_t value) {
    text += name;
    if (label != nullptr) text += std::string("{") + label + "=\"" + value_of_label + "\"}";
    text += " " + std::to_string(value) + "\n";
  };
  head("tavrin_relay_pairs", "gauge", "Pairs at the relay: both sides bound, or one waiting for the other.");
  line("tavrin_relay_pairs", "state", "complete", lab_relay_pairs_complete(relay));
  line("tavrin_relay_pairs", "state", "waiting", lab_relay_pairs_waiting(relay));
  head("tavrin_relay_pairs_made_total", "counter", "Pairs completed: the second side bound.");
  line("tavrin_relay_pairs_made_total", nullptr, nullptr, c.pairs_made);
  head("tavrin_relay_pairs_ended_total", "counter", "Pairs ended, by reason.");
  for (size_t i = 0; i < c.ended.size(); ++i) {
    line("tavrin_relay_pairs_ended_total", "reason", lab_relay_end_name(static_cast<LabRelayEnd>(i)),
         c.ended[i]);
  }
  head("tavrin_relay_ended_remembered", "gauge", "Ended pair ids kept until their credentials expire.");
  line("tavrin_relay_ended_remembered", nullptr, nullptr, relay.ended.size());
  head("tavrin_relay_binds_total", "counter", "Valid binds taken, again-binds included.");
  line("tavrin_relay_binds_total", nullptr, nullptr, c.binds);
  head("tavrin_relay_proofs_sent_total", "counter",
       "Binds unproven: answered with a request for proof of their address, nothing bound.");
  line("tavrin_relay_proofs_sent_total", nullptr, nullptr, c.proofs_sent);
  head("tavrin_relay_datagrams_total", "counter", "Session datagrams forwarded.");
  line("tavrin_relay_datagrams_total", nullptr, nullptr, c.datagrams);
  head("tavrin_relay_bytes_total", "counter", "Bytes of session datagrams forwarded.");
  line("tavrin_relay_bytes_total", nullptr, nullptr, c.bytes);
  head("tavrin_relay_refused_total", "counter",
       "Datagrams refused, by reason: none answered, but a bad cookie from an unbound address is "
       "asked for proof again.");
  for (size_t i = 0; i < c.refused.size(); ++i) {
    line("tavrin_relay_refused_total", "reason",
         lab_relay_refusal_name(static_cast<LabRelayRefusal>(i)), c.refused[i]);
  }
  head("tavrin_relay_delayed_total", "counter",
       "Session datagrams that waited in their pair's queue for the caps.");
  line("tavrin_relay_delayed_total", nullptr, nullptr, c.delayed);
  head("tavrin_relay_queued_bytes", "gauge", "Bytes of session datagrams waiting in the pairs' queues.");
  line("tavrin_relay_queued_bytes", nullptr, nullptr, relay.queued_bytes);
  head("tavrin_relay_dropped_total", "counter",
       "Datagrams of bound sides not forwarded, by cause: the other side not bound, held by a cap "
       "with no room in the queues, or queued when the pair ended.");
  for (size_t i = 0; i < c.dropped.size(); ++i) {
    line("tavrin_relay_dropped_total", "reason", lab_relay_drop_name(static_cast<LabRelayDrop>(i)),
         c.dropped[i]);
  }
  head("tavrin_relay_send_failed_total", "counter", "Datagrams the socket would not send.");
  line("tavrin_relay_send_failed_total", nullptr, nullptr, c.send_failed);
  return text;
}
