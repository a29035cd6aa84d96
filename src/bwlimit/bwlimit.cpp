// Rates are computed in floating point, as the text allows fractions and
// decimal units, then rounded once to a multiple of 1024 bytes per second:
// the pacing schedule works in whole KiB/s so that the same text gives the
// same rate on every machine of a transfer.
#include "bwlimit/bwlimit.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "base/mutex.h"
#include "base/saturating.h"
#include "base/text.h"
#include "base/value_text.h"
#include "platform/platform.h"

namespace vez {
namespace {

constexpr double kTwoTo64 = 18446744073709551616.0;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<double> unit_multiplier(std::string_view unit) {
  std::string lower(unit);
  for (char& c : lower) c = static_cast<char>(c | 0x20);
  constexpr double k = 1024.0;
  if (lower.empty()) return k;
  if (lower == "b") return 1.0;
  if (lower == "k" || lower == "kib") return k;
  if (lower == "m" || lower == "mib") return k * k;
  if (lower == "g" || lower == "gib") return k * k * k;
  if (lower == "t" || lower == "tib") return k * k * k * k;
  if (lower == "p" || lower == "pib") return k * k * k * k * k;
  if (lower == "kb") return 1e3;
  if (lower == "mb") return 1e6;
  if (lower == "gb") return 1e9;
  if (lower == "tb") return 1e12;
  if (lower == "pb") return 1e15;
  return std::nullopt;
}

class SystemPacingClock final : public PacingClock {
 public:
  uint64_t now_nanos() override { return platform::monotonic_nanos(); }
  void sleep_until(uint64_t deadline_nanos) override {
    platform::sleep_until_monotonic(deadline_nanos);
  }
};

}  // namespace

Result<uint64_t> parse_bandwidth_rate(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return fail("empty bandwidth rate");
  const std::string quoted = debug_quote(trimmed);

  std::string_view rest = trimmed;
  double offset = 0;
  if (rest.size() >= 2 && (rest.ends_with("+1") || rest.ends_with("-1"))) {
    offset = rest[rest.size() - 2] == '+' ? 1.0 : -1.0;
    rest.remove_suffix(2);
  }
  size_t split = 0;
  while (split < rest.size() && !is_ascii_letter(rest[split])) ++split;
  const std::string_view number = rest.substr(0, split);
  const std::string_view unit = rest.substr(split);

  if (!is_decimal_number(number, false)) return fail("bad bandwidth rate " + quoted);
  const std::string copy(number);
  const double parsed = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(parsed)) return fail("bad bandwidth rate " + quoted);
  const std::optional<double> multiplier = unit_multiplier(unit);
  if (!multiplier) return fail("bad bandwidth suffix in " + quoted);

  const double value = offset + parsed * *multiplier;
  if (!std::isfinite(value)) return fail("bad bandwidth rate " + quoted);
  if (value > kTwoTo64) return fail("bandwidth rate is too large: " + quoted);
  if (value == 0) return uint64_t{0};
  if (value < 512) return fail("bandwidth rate must be 0 or at least 512 bytes/s");
  const double rounded = std::round(value);
  const uint64_t whole = rounded >= kTwoTo64 ? UINT64_MAX : static_cast<uint64_t>(rounded);
  if (whole > UINT64_MAX - 512) return fail("bandwidth rate is too large: " + quoted);
  return (whole + 512) / 1024 * 1024;
}

PacingClock& system_pacing_clock() {
  static SystemPacingClock clock;
  return clock;
}

BandwidthLimiter::BandwidthLimiter(uint64_t bytes_per_second) : rate_(bytes_per_second) {}

uint64_t BandwidthLimiter::slot_nanos(uint64_t bytes) const {
  const double nanos = std::round(static_cast<double>(bytes) / static_cast<double>(rate_) * 1e9);
  return nanos >= kTwoTo64 ? UINT64_MAX : static_cast<uint64_t>(nanos);
}

uint64_t BandwidthLimiter::reserve(uint64_t now_nanos, uint64_t bytes) {
  const uint64_t length = slot_nanos(bytes);
  MutexLock lock(mutex_);
  const uint64_t start = next_free_ && *next_free_ > now_nanos ? *next_free_ : now_nanos;
  next_free_ = saturating_add(start, length);
  return start;
}

void BandwidthLimiter::pace_after(uint64_t bytes, PacingClock& clock) {
  if (bytes == 0) return;
  const uint64_t now = clock.now_nanos();
  const uint64_t end = saturating_add(reserve(now, bytes), slot_nanos(bytes));
  if (end > now) clock.sleep_until(end);
}

void BandwidthLimiter::pace_before(uint64_t bytes, PacingClock& clock) {
  if (bytes == 0) return;
  const uint64_t now = clock.now_nanos();
  const uint64_t start = reserve(now, bytes);
  if (start > now) clock.sleep_until(start);
}

}  // namespace vez
