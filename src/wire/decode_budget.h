// The process-wide budget of decoded message memory.
//
// A process may hold many decoded messages at once: one session per
// connection, several connections per copy, and reader threads that decode
// ahead of the threads that execute. Bodies of up to 65 MiB can describe
// collections whose decoded form is far larger than their wire form. Every
// decoder therefore charges the message's DecodeReservation before it stores
// a value, and the reservations of all live messages together may not pass
// the process-wide limit.
//
// Units: a decoded message is charged its own record at one unit per byte of
// its in-memory size, every slot it fills (a field, a sequence element, a
// fixed-array element) at eight units per byte of the slot's type, and every
// byte of text or bulk data it holds at one unit per byte. Bulk data is
// charged by its size so that what has been decoded but not yet executed is
// bounded in bytes, however deep a reader pipelines.
//
// Reservations take units from the shared counter in steps of 65,536, so
// most messages touch the counter once to open and once to release. The
// counter changes only by compare-and-swap (reserve) and atomic subtraction
// (release); any thread may open, charge or drop reservations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/error.h"

namespace vez {

inline constexpr uint64_t kDecodeBudgetLimit = 536'870'912;
inline constexpr uint64_t kDecodeReservationStep = 65'536;

// "decoded collection memory budget exhausted; reduce connections or
// pipeline depth" (kind kDecodeBudget).
Error collection_budget_exhausted_error();

class DecodeBudget {
 public:
  explicit DecodeBudget(uint64_t limit = kDecodeBudgetLimit) : limit_(limit) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // The budget of this process, created on first use and never freed.
  static DecodeBudget& process();

  uint64_t used() const { return used_.load(std::memory_order_acquire); }
  uint64_t limit() const { return limit_; }

  // Takes `units` when used + units stays within the limit; false
  // otherwise (nothing taken).
  bool try_reserve(uint64_t units);
  // Gives back units taken by try_reserve.
  void release(uint64_t units);

  // How many times units were given back so far (never decreases).
  uint64_t releases() const { return releases_.load(std::memory_order_acquire); }
  // For a decoder that failed for lack of units: waits until units are given
  // back after `releases_seen` (a value of releases() read after the failed
  // attempt gave its own units back), or until nothing is in use. False when
  // neither happened within `patience`.
  bool wait_for_release(uint64_t releases_seen, std::chrono::nanoseconds patience) const;

 private:
  std::atomic<uint64_t> used_{0};
  std::atomic<uint64_t> releases_{0};
  const uint64_t limit_;
};

// How long a connection's reader waits for units to come back before it
// gives up on a message.
inline constexpr std::chrono::seconds kDecodeBudgetPatience{60};

// Runs `decode` (returning a Result) again each time it failed with the
// budget error while other messages held units that then came back within
// `patience`: a reader whose message does not fit now waits until decoded
// messages ahead of it were executed and dropped, instead of failing its
// connection. It fails with the budget error when the message does not fit
// into an unused budget, and when nothing was given back for `patience`
// (zero: never waits). Every attempt gives back what it reserved
// before the next one, so waiting readers never hold units while they wait.
template <class Decode>
auto decode_within_budget(const DecodeBudget& budget, std::chrono::nanoseconds patience,
                          Decode&& decode) -> decltype(decode()) {
  // Failures in a row with nothing else in use: the message does not fit
  // into an unused budget. (One is not proof: what others held may have
  // come back between the attempt and the look at the budget.)
  int alone = 0;
  for (;;) {
    auto decoded = decode();
    if (decoded || !decoded.error().is(ErrorKind::kDecodeBudget) || patience.count() <= 0) {
      return decoded;
    }
    const uint64_t seen = budget.releases();
    if (budget.used() == 0) {
      if (++alone >= 3) return decoded;
      continue;
    }
    alone = 0;
    if (!budget.wait_for_release(seen, patience)) return decoded;
  }
}

// One decoded message's share of a DecodeBudget. Move-only; dropping it
// gives back everything it reserved.
class DecodeReservation {
 public:
  // Holds nothing.
  DecodeReservation() = default;
  // Takes the first 65,536 units and accounts `base_charge`; fails with the
  // budget error when the budget cannot give them.
  static Result<DecodeReservation> open(DecodeBudget& budget, uint64_t base_charge);

  ~DecodeReservation() { release(); }
  DecodeReservation(DecodeReservation&& other) noexcept;
  DecodeReservation& operator=(DecodeReservation&& other) noexcept;
  DecodeReservation(const DecodeReservation&) = delete;
  DecodeReservation& operator=(const DecodeReservation&) = delete;

  // Accounts `units` more, growing the reservation to the next multiple of
  // 65,536 when needed. False, with exhausted() set, when the budget cannot
  // cover it (or the count would overflow); nothing changes then.
  bool charge(uint64_t units);
  // Gives everything back now; the reservation then holds nothing.
  void release();

  uint64_t accounted() const { return accounted_; }
  uint64_t reserved() const { return reserved_; }
  bool exhausted() const { return exhausted_; }

 private:
  DecodeBudget* budget_ = nullptr;
  uint64_t accounted_ = 0;
  uint64_t reserved_ = 0;
  bool exhausted_ = false;
};

}  // namespace vez
