/*
 * Implements the grant checks: text and path shape, the TransferGrant rules, filter-policy
 * normalisation and validation, receipt-policy bounds, and the receiver's check of a grant against
 * its enrollment and clock. Each check runs its tests in a fixed order and returns the first
 * refusal. validate_filter_policy refuses unsorted or duplicate roots, so a grant being built must
 * pass through normalize_filter_policy first. check_grant_against_receiver turns one paired wall
 * and monotonic observation plus a fresh monotonic reading into floor and ceiling bounds on the
 * current time, then compares the grant's times with them under the allowed skew.
 */
#include "attest/grant_rules.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "scan/ignore_matcher.h"

namespace vez::attest {
namespace {

constexpr size_t kMaxGrantPathBytes = 4'096;
constexpr size_t kMaxScopes = 1'024;
constexpr size_t kMaxFilterRules = 4'096;
constexpr size_t kMaxFilterRuleBytes = 4'096;
constexpr size_t kMaxFilterRoots = 1'024;

bool forbidden_char(char32_t c, bool allow_slash) {
  // C0 controls are 0x00..0x1F, DEL is 0x7F and C1 controls are 0x80..0x9F.
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return c == U'/' && !allow_slash;
}

bool time_in_range(int64_t t) { return t >= 0 && t <= kMaxGrantTime; }

}  // namespace

bool is_rfc4122_uuid(const EnrollmentId& id) {
  // The version is the high nibble of byte 6: 0x4A gives 4. Byte 8 in 0x80..0xBF means its top two
  // bits are 10.
  const unsigned version = id[6] >> 4;
  return id[8] >= 0x80 && id[8] <= 0xBF && version >= 1 && version <= 8;
}

Status check_grant_identity_text(std::string_view label, std::string_view text, size_t max_bytes,
                                 bool allow_slash) {
  // The limit counts bytes, not code points.
  if (text.empty() || text.size() > max_bytes) {
    return fail(fmt::format("grant {} length is outside the supported range", label));
  }
  bool bad = false;
  // `bad` latches on the first forbidden code point; the rest are still visited but cannot clear
  // it.
  for_each_code_point(text, [&](char32_t c) { bad = bad || forbidden_char(c, allow_slash); });
  if (bad) return fail(fmt::format("grant {} contains a forbidden character", label));
  return {};
}

Status check_grant_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxGrantPathBytes || path.front() != '/') {
    return fail("grant destination must be a bounded absolute path");
  }
  if (path.find('\0') != std::string_view::npos) return fail("grant destination contains NUL");
  // The root is accepted here because the trailing-slash test below would refuse it.
  if (path == "/") return {};
  if (path.back() == '/') return fail("grant destination has a noncanonical trailing slash");
  std::string_view rest = path.substr(1);
  // Walks the components between slashes: "/a//b" fails on the empty component, "/a/./b" on ".",
  // and "/a/b" passes after its last component "b".
  while (true) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") {
      return fail("grant destination has a noncanonical path component");
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

bool path_within(std::string_view path, std::string_view base) {
  if (path == base) return true;
  // The separator test keeps a sibling with a shared prefix out: "/a/b" is within "/a", but "/ab"
  // is not.
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

Status validate_grant_rules(const TransferGrant& g) {
  if (!is_rfc4122_uuid(g.enrollment_id)) return fail("enrollment ID must be an RFC 4122 UUID");
  if (std::all_of(g.request_id.begin(), g.request_id.end(), [](uint8_t b) { return b == 0; })) {
    return fail("request ID must be random and nonzero");
  }
  VEZ_TRY(check_grant_identity_text("target login", g.target_login, 256, false));
  VEZ_TRY(check_grant_identity_text("signer", g.signer, 512, true));
  const std::pair<const char*, int64_t> times[] = {{"issued-at", g.issued_at},
                                                   {"not-before", g.not_before},
                                                   {"start-by", g.start_by},
                                                   {"finish-by", g.finish_by}};
  for (const auto& [label, t] : times) {
    if (!time_in_range(t)) return fail(fmt::format("grant {} timestamp is out of range", label));
  }
  // A chained comparison: each time must not be earlier than the one before it.
  if (!(g.not_before <= g.issued_at && g.issued_at <= g.start_by && g.start_by <= g.finish_by)) {
    return fail("grant times must satisfy not-before <= issued-at <= start-by <= finish-by");
  }
  // The window is measured from not_before, not from issued_at.
  const int64_t window = g.start_by - g.not_before;
  if (window < 1 || window > 86'400) {
    return fail("grant start-by time must be between 1 second and 24 hours after not-before");
  }
  // Both times are already in 0..=kMaxGrantTime, so this subtraction cannot overflow.
  if (g.finish_by - g.issued_at > 2'592'000) {
    return fail("grant finish-by time is more than 30 days after issue");
  }
  const CopyOperation& op = g.operation;
  VEZ_TRY(check_grant_path(op.destination));
  if (op.mutation_scopes.empty() || op.mutation_scopes.size() > kMaxScopes) {
    return fail("copy mutation-scope count is outside the supported range");
  }
  for (const MutationScope& scope : op.mutation_scopes) {
    VEZ_TRY(check_grant_path(scope.path));
    if (!op.options.recursive && scope.descendants) {
      return fail("nonrecursive copy cannot authorize descendant mutations");
    }
    if (!path_within(scope.path, op.destination)) {
      return fail("copy mutation scope is outside the requested destination");
    }
  }
  const CopyLimits& l = op.limits;
  // 1 to 10^12 entries.
  if (l.max_entries < 1 || l.max_entries > 1'000'000'000'000) {
    return fail("copy max-entries is outside the supported range");
  }
  // The total is capped at INT64_MAX, 2^63 - 1.
  if (l.max_total_bytes < 1 || l.max_total_bytes > 9'223'372'036'854'775'807ull ||
      l.max_file_bytes < 1) {
    return fail("copy byte limits are outside the supported range");
  }
  if (l.max_file_bytes > l.max_total_bytes) {
    return fail("copy max-file-bytes exceeds max-total-bytes");
  }
  // Equal flags mean both are set or both are clear, and each is refused.
  if (op.options.preserve_permissions == op.options.receiver_managed_modes) {
    return fail(
        "copy must authorize exactly one of source-mode preservation or receiver-managed modes");
  }
  // 64 KiB to 64 MiB inclusive.
  if (l.hash_block_bytes < 65'536 || l.hash_block_bytes > 67'108'864) {
    return fail("copy hash block size is outside protocol limits");
  }
  if (l.max_connections < 1 || l.max_connections > 128) {
    return fail("copy max-connections is outside the supported range");
  }
  if (op.options.tcp_port_hi < op.options.tcp_port_lo) {
    return fail("copy TCP port range is reversed");
  }
  if (op.policy.deletion == Deletion::kDeleteDestinationOnly) {
    // A deletion count can never exceed the entry limit.
    if (l.max_deletions < 1 || l.max_deletions > l.max_entries) {
      return fail("copy deletion limit is outside the supported range");
    }
  } else if (l.max_deletions != 0) {
    return fail("copy forbids deletion but has a nonzero deletion limit");
  }
  return {};
}

// Leaves the ignore rules untouched. With no rules, roots and delete_excluded are cleared, which
// validate_filter_policy requires. Otherwise the roots are sorted bytewise and duplicates are
// removed.
void normalize_filter_policy(FilterPolicy& filters) {
  if (filters.ignore.empty()) {
    filters.destination_roots.clear();
    filters.delete_excluded = false;
    return;
  }
  auto& roots = filters.destination_roots;
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
}

Status validate_filter_policy(const FilterPolicy& filters, std::span<const MutationScope> scopes) {
  if (filters.ignore.size() > kMaxFilterRules) {
    return fail("signed filter-rule count exceeds the supported range");
  }
  for (const std::string& rule : filters.ignore) {
    if (rule.size() > kMaxFilterRuleBytes || rule.find('\0') != std::string::npos) {
      return fail("signed filter rule is outside the supported range");
    }
  }
  // The matcher is built even for an empty rule list, so its errors surface with this context.
  auto matcher = build_ignore_matcher(filters.ignore);
  if (!matcher) {
    Error e = std::move(matcher.error());
    e.context("validate signed filter policy");
    return fail(std::move(e));
  }
  if (filters.ignore.empty()) {
    if (!filters.destination_roots.empty()) return fail("signed filter roots require filter rules");
    return {};
  }
  const auto& roots = filters.destination_roots;
  if (roots.empty() || roots.size() > kMaxFilterRoots) {
    return fail("signed filter-root count is outside the supported range");
  }
  for (size_t i = 0; i < roots.size(); ++i) {
    VEZ_TRY(check_grant_path(roots[i]));
    bool covered = std::any_of(scopes.begin(), scopes.end(), [&](const MutationScope& s) {
      // A root is covered when it equals a scope path, or lies beneath a scope that allows
      // descendants.
      return roots[i] == s.path || (s.descendants && path_within(roots[i], s.path));
    });
    if (!covered) return fail("signed filter root is outside the destination mutation scopes");
    // A strict byte-order comparison: a duplicate or an out-of-order pair is refused, matching the
    // order std::sort produces in normalize_filter_policy.
    if (i > 0 && !(roots[i - 1] < roots[i])) {
      return fail("signed filter roots must be sorted and unique");
    }
  }
  return {};
}

Status validate_receipt_policy(const ReceiptPolicy& policy) {
  if (!policy.required) return fail("receipt policy must require a receipt");
  if (policy.max_records < 1 || policy.max_records > kMaxReceiptRecords) {
    return fail("receipt record limit is outside the supported range");
  }
  if (policy.max_plaintext_bytes < 1 || policy.max_plaintext_bytes > kMaxReceiptPlaintextBytes) {
    return fail("receipt byte limit is outside the supported range");
  }
  // Detached delivery carries no key, so only attached delivery has this check.
  if (const auto* attached = std::get_if<AttachedEncrypted>(&policy.delivery)) {
    const auto& key = attached->recipient_public_key;
    if (std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; })) {
      return fail("receipt recipient public key must be nonzero");
    }
  }
  return {};
}

Result<int64_t> check_grant_against_receiver(const ReceiverGrantExpectations& expected,
                                             const TransferGrant& grant,
                                             const struct timespec& now) {
  const struct timespec& seen = expected.observed_instant;
  // `now` and observed_instant must come from the same monotonic clock.
  if (now.tv_sec < seen.tv_sec || (now.tv_sec == seen.tv_sec && now.tv_nsec < seen.tv_nsec)) {
    return fail("receiver monotonic clock moved backwards");
  }
  int64_t elapsed_sec = static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(seen.tv_sec);
  // Borrows a second when the nanoseconds go negative: {50 s, 200 ns} to {52 s, 100 ns} gives 1 s
  // and 999,999,900 ns.
  long elapsed_nsec = now.tv_nsec - seen.tv_nsec;
  if (elapsed_nsec < 0) {
    elapsed_sec -= 1;
    elapsed_nsec += 1'000'000'000;
  }
  if (elapsed_sec < 0) return fail("receiver observation duration is out of range");
  int64_t floor_time = 0;
  if (__builtin_add_overflow(expected.observed_wall_seconds, elapsed_sec, &floor_time)) {
    return fail("receiver time overflow");
  }
  if (!is_rfc4122_uuid(expected.enrollment_id)) {
    return fail("enrollment ID must be an RFC 4122 UUID");
  }
  VEZ_TRY(check_grant_identity_text("expected target login", expected.target_login, 256, false));
  VEZ_TRY(check_grant_identity_text("expected signer", expected.signer, 512, true));
  // The ceiling rounds a partial second up, unless the floor is already past kMaxGrantTime. With
  // an observed wall time of 1,000 and the elapsed time above, the floor is 1,001 and the ceiling
  // is 1,002.
  const int64_t ceiling_time =
      floor_time < kMaxGrantTime + 1 && elapsed_nsec != 0 ? floor_time + 1 : floor_time;
  if (!time_in_range(floor_time) || !time_in_range(ceiling_time)) {
    return fail("receiver clock is outside the supported range");
  }
  if (expected.clock_skew_seconds > kMaxClockSkewSeconds) {
    return fail("receiver clock skew allowance is outside the supported range");
  }
  // skew is at most 300 and both times are at most kMaxGrantTime, so the sums and differences
  // below cannot overflow.
  const int64_t skew = static_cast<int64_t>(expected.clock_skew_seconds);
  if (grant.enrollment_id != expected.enrollment_id) {
    return fail("grant is for a different receiver enrollment");
  }
  if (grant.target_login != expected.target_login) {
    return fail("grant is for a different target login");
  }
  if (grant.signer != expected.signer) return fail("grant names an unexpected signer");
  // The floor is used for "not yet" tests and the ceiling for "already past". With skew 0 and the
  // numbers above, a not_before of 1,001 passes but a start_by of 1,001 is refused.
  if (grant.issued_at > floor_time + skew) return fail("grant was issued too far in the future");
  if (grant.not_before > floor_time + skew) return fail("grant is not yet valid");
  if (grant.start_by < ceiling_time - skew) return fail("grant start-by time has passed");
  return ceiling_time;
}

}  // namespace vez::attest
