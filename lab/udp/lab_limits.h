// Rate limits for what strangers can make the lab do: a token bucket, and a
// table of buckets keyed by the sender's IPv4 address, so that one source
// spends its own allowance and never another's.
//
// A bucket holds up to `burst` tokens and gains `per_second` of them every
// second (whole seconds of the clock handed in: the lab's clock is
// now_seconds, which tests can set). Taking one succeeds while a whole token
// is there. A source the table has never seen starts full.
//
// The table is bounded: it holds at most `sources_max` addresses. When it is
// full, buckets that have filled up again are dropped first (a full bucket
// is the same as no entry); when none has, sources that are not in the table
// share one overflow bucket of the same rate, so a flood from many forged
// addresses slows down only the new sources, never the ones already known.
// Not locked: the owner holds its own mutex around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

inline constexpr size_t kLabSourcesMax = 65536;  // addresses one table remembers

struct LabRate {
  double per_second = 1;  // tokens gained per second
  double burst = 1;       // tokens held at most
};

struct LabBucket {
  double tokens = 0;
  uint32_t at = 0;  // the clock's seconds at the last refill
  // A bucket that starts full at now.
  static LabBucket full(const LabRate& rate, uint32_t now) { return LabBucket{rate.burst, now}; }
  // Refills to now, then takes one token if a whole one is there.
  bool take(const LabRate& rate, uint32_t now);
  // Whether it would be full at now (without changing it).
  bool full_at(const LabRate& rate, uint32_t now) const;
};

class LabSourceLimits {
 public:
  explicit LabSourceLimits(LabRate rate, size_t sources_max = kLabSourcesMax)
      : rate_(rate), sources_max_(sources_max) {}
  // Takes one from source ip's allowance at now; false when it has none.
  bool take(uint32_t ip, uint32_t now);
  size_t sources() const { return buckets_.size(); }
  const LabRate& rate() const { return rate_; }

 private:
  LabRate rate_;
  size_t sources_max_;
  std::unordered_map<uint32_t, LabBucket> buckets_;
  LabBucket overflow_{-1, 0};  // tokens < 0: not started yet
  uint32_t purged_at_ = 0;     // the clock's seconds of the last sweep of full buckets
};
