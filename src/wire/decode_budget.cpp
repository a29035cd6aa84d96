/*
 * Implements the shared decode-budget counter and the per-message reservations that draw from it
 * in steps of 65,536 units.
 */
#include "platform/threads.h"
#include "wire/decode_budget.h"

#include <limits>
#include <utility>

namespace vez {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
}

Error collection_budget_exhausted_error() {
  return Error(
      "decoded collection memory budget exhausted; reduce connections or pipeline depth",
      ErrorKind::kDecodeBudget);
}

DecodeBudget& DecodeBudget::process() {
  // Allocated once and never deleted, so the budget stays usable during static destruction.
  static DecodeBudget* budget = new DecodeBudget();
  return *budget;
}

bool DecodeBudget::try_reserve(uint64_t units) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    // The first test keeps used + units from wrapping. A failed compare-exchange reloads used, so
    // the limit is checked again against the current value.
    if (used > kMax - units || used + units > limit_) return false;
    if (used_.compare_exchange_weak(used, used + units, std::memory_order_acq_rel,
                                    std::memory_order_relaxed)) {
      return true;
    }
  }
}

void DecodeBudget::release(uint64_t units) {
  if (!units) return;
  used_.fetch_sub(units, std::memory_order_acq_rel);
  // Counting releases lets wait_for_release notice any give-back, even one that leaves used
  // nonzero.
  releases_.fetch_add(1, std::memory_order_acq_rel);
}

bool DecodeBudget::wait_for_release(uint64_t releases_seen,
                                    std::chrono::nanoseconds patience) const {
  constexpr auto kPoll = std::chrono::milliseconds(2);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // Polls every 2 ms and returns true as soon as a release has followed releases_seen or nothing
    // is in use.
    if (releases() != releases_seen || used() == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    platform::sleep_for(kPoll);
  }
}

Result<DecodeReservation> DecodeReservation::open(DecodeBudget& budget, uint64_t base_charge) {
  if (!budget.try_reserve(kDecodeReservationStep)) {
    return fail(collection_budget_exhausted_error());
  }
  DecodeReservation r;
  r.budget_ = &budget;
  r.reserved_ = kDecodeReservationStep;
  // When charging fails, r is destroyed on return and gives back the step it took.
  if (!r.charge(base_charge)) return fail(collection_budget_exhausted_error());
  return r;
}

DecodeReservation::DecodeReservation(DecodeReservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      accounted_(std::exchange(other.accounted_, 0)),
      reserved_(std::exchange(other.reserved_, 0)),
      exhausted_(std::exchange(other.exhausted_, false)) {}

DecodeReservation& DecodeReservation::operator=(DecodeReservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    accounted_ = std::exchange(other.accounted_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
    exhausted_ = std::exchange(other.exhausted_, false);
  }
  return *this;
}

bool DecodeReservation::charge(uint64_t units) {
  if (accounted_ > kMax - units) {
    exhausted_ = true;
    return false;
  }
  const uint64_t wanted = accounted_ + units;
  if (wanted <= reserved_) {
    accounted_ = wanted;
    return true;
  }
  // The second test keeps the round-up below from overflowing.
  if (budget_ == nullptr || wanted > kMax - kDecodeReservationStep + 1) {
    exhausted_ = true;
    return false;
  }
  // Rounds up to a whole step. With 65,536 reserved, 60,000 accounted plus a charge of 10,000
  // wants 70,000, so the target is 131,072 and 65,536 more units are taken from the budget.
  const uint64_t target =
      (wanted + kDecodeReservationStep - 1) / kDecodeReservationStep * kDecodeReservationStep;
  if (!budget_->try_reserve(target - reserved_)) {
    exhausted_ = true;
    return false;
  }
  reserved_ = target;
  accounted_ = wanted;
  return true;
}

// A second call does nothing, because budget_ is cleared; exhausted_ keeps its value.
void DecodeReservation::release() {
  if (budget_) budget_->release(reserved_);
  budget_ = nullptr;
  reserved_ = 0;
  accounted_ = 0;
}

}  // namespace vez
