/*
 * Keeps a rolling window of up to 64 completed-range samples and a budget that each sample raises
 * by one (capped at 64), and decides whether a slow ranged read may abandon its response. claim
 * compares the waiting read only with samples of the same size class that completed after it
 * began. A granted claim spends 8 budget units and blocks further claims until the returned
 * S3SlowReadClaim is destroyed or assigned over, either of which calls release.
 */
#include "base/mutex.h"
#include "s3/read_recovery.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vez {

// Releasing the claim this object already holds before taking the other's keeps recovering_ from
// being left set with no owner.
S3SlowReadClaim& S3SlowReadClaim::operator=(S3SlowReadClaim&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

S3SlowReadClaim::~S3SlowReadClaim() {
  if (owner_) owner_->release();
}

uint64_t s3_read_size_class(uint64_t n) {
  uint64_t c = 1;
  while (c < n && c < (uint64_t{1} << 63)) c <<= 1;
  // Example: n = 5 doubles c through 1, 2 and 4 to 8. Sizes above 2^63 stop at c = 2^63 and all
  // map to the all-ones class.
  return c < n ? ~uint64_t{0} : c;
}

void S3ReadRecovery::record(uint64_t bytes, std::chrono::nanoseconds wait, S3Instant completed_at) {
  if (bytes == 0) return;
  MutexLock lock(mutex_);
  if (samples_.size() >= 64) samples_.pop_front();
  samples_.push_back({bytes, wait, completed_at});
  budget_ = std::min<uint64_t>(budget_ + 1, 64);
}

std::optional<S3SlowReadClaim> S3ReadRecovery::claim(uint64_t length, S3Instant start,
                                                     std::chrono::nanoseconds wait) {
  if (wait < std::chrono::seconds(1) || length == 0) return std::nullopt;
  double waited = std::chrono::duration<double>(wait).count();
  MutexLock lock(mutex_);
  if (recovering_ || budget_ < 8) return std::nullopt;
  uint64_t size_class = s3_read_size_class(length);
  std::vector<double> projected;
  for (const Sample& s : samples_) {
    if (s.completed_at < start || s3_read_size_class(s.bytes) != size_class) continue;
    // Scales the sample's wait to this range's length: a 2,000,000-byte sample that waited 0.4 s
    // projects 0.3 s for 1,500,000 bytes.
    projected.push_back(static_cast<double>(length) * std::chrono::duration<double>(s.wait).count() /
                        static_cast<double>(s.bytes));
  }
  if (projected.size() < 8) return std::nullopt;
  std::sort(projected.begin(), projected.end());
  // With 10 projections, rank = ceil(9) - 1 = 8, the ninth smallest value.
  size_t rank = static_cast<size_t>(std::ceil(0.9 * static_cast<double>(projected.size()))) - 1;
  double limit = std::max(2 * projected[rank], 1.0);
  if (waited <= limit) return std::nullopt;
  budget_ -= 8;
  recovering_ = true;
  return S3SlowReadClaim(this);
}

void S3ReadRecovery::release() {
  MutexLock lock(mutex_);
  recovering_ = false;
}

uint64_t S3ReadRecovery::budget() const {
  MutexLock lock(mutex_);
  return budget_;
}

bool S3ReadRecovery::recovering() const {
  MutexLock lock(mutex_);
  return recovering_;
}

}  // namespace vez
