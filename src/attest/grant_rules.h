// The validity rules of a transfer grant. The same rules run when a grant is
// signed, when an envelope is decoded and when a receiver compares a grant
// with its enrollment and its clock. Every rule refuses with a fixed message
// and none changes the grant, except normalize_filter_policy, which is
// applied only to grants being built.
//
// Times are signed seconds since the epoch in 0 ..= 253,402,300,799
// (9999-12-31 23:59:59 UTC); time arithmetic refuses overflow.
#pragma once

#include <time.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "attest/grant.h"
#include "base/error.h"

namespace vez::attest {

inline constexpr int64_t kMaxGrantTime = 253'402'300'799;
inline constexpr uint64_t kMaxReceiptRecords = 4'000'000;
inline constexpr uint64_t kMaxReceiptPlaintextBytes = 536'870'912;
inline constexpr uint64_t kMaxClockSkewSeconds = 300;

// A receiver's expectations of the grants it serves, with one observation
// of its clocks: the wall clock in whole seconds and the monotonic clock
// read at the same moment.
struct ReceiverGrantExpectations {
  EnrollmentId enrollment_id{};
  std::string target_login;
  std::string signer;
  uint64_t clock_skew_seconds = 0;
  int64_t observed_wall_seconds = 0;
  struct timespec observed_instant {};
};

// 1..=max bytes, no C0 or C1 control character or DEL, no "/" unless
// allowed: "grant {label} length is outside the supported range", "grant
// {label} contains a forbidden character".
Status check_grant_identity_text(std::string_view label, std::string_view text, size_t max_bytes,
                                 bool allow_slash);
// An absolute, canonical path of 1..=4,096 bytes.
Status check_grant_path(std::string_view path);
// True when `path` equals `base` or lies beneath it.
bool path_within(std::string_view path, std::string_view base);
// True when the 16 bytes carry RFC 4122 variant bits and a version 1..=8.
bool is_rfc4122_uuid(const EnrollmentId& id);

Status validate_grant_rules(const TransferGrant& grant);
void normalize_filter_policy(FilterPolicy& filters);
Status validate_filter_policy(const FilterPolicy& filters, std::span<const MutationScope> scopes);
Status validate_receipt_policy(const ReceiptPolicy& policy);

// Holds the grant against the receiver's enrollment and clock; `now` is the
// current monotonic reading. Returns the receiver's ceiling time.
Result<int64_t> check_grant_against_receiver(const ReceiverGrantExpectations& expected,
                                             const TransferGrant& grant,
                                             const struct timespec& now);

}  // namespace vez::attest
