// Token buckets and the per-source table. See lab_limits.h.
#include "udp/lab_limits.h"

#include <algorithm>
#include <iterator>

bool LabBucket::take(const LabRate& rate, uint32_t now) {
  // The clock only moves on; a step back (a test setting it) refills nothing.
  const uint32_t elapsed = now - at;
  if (elapsed < 0x80000000u) {
    tokens = std::min(rate.burst, tokens + static_cast<double>(elapsed) * rate.per_second);
    at = now;
  }
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

bool LabBucket::full_at(const LabRate& rate, uint32_t now) const {
  const uint32_t elapsed = now - at;
  if (elapsed >= 0x80000000u) return tokens >= rate.burst;
  return tokens + static_cast<double>(elapsed) * rate.per_second >= rate.burst;
}

bool LabSourceLimits::take(uint32_t ip, uint32_t now) {
  auto found = buckets_.find(ip);
  if (found != buckets_.end()) return found->second.take(rate_, now);
  if (buckets_.size() >= sources_max_ && now != purged_at_) {
    // At most one sweep a second, so a flood of new sources costs one scan
    // a second, not one per datagram.
    purged_at_ = now;
    std::erase_if(buckets_, [&](const auto& entry) { return entry.second.full_at(rate_, now); });
  }
  if (buckets_.size() >= sources_max_) {
    if (overflow_.tokens < 0) overflow_ = LabBucket::full(rate_, now);
    return overflow_.take(rate_, now);
  }
  LabBucket bucket = LabBucket::full(rate_, now);
  const bool taken = bucket.take(rate_, now);
  buckets_.emplace(ip, bucket);
  return taken;
}
