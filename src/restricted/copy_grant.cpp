/*
 * Turns the settings of a copy through the command-restricted receiver into a signed transfer
 * grant. check_restricted_copy_options rejects settings the receiver cannot enforce;
 * build_restricted_copy_grant then derives placement, deletion, mutation scopes, limits and time
 * windows from the settings and sources, and build_grant_constraints adds filters, hashing and the
 * manifest commitment. prepare_restricted_copy_grant finds or creates the enrollment for the
 * destination, builds the grant with its key and the current time, refuses scopes that overlap
 * protected locations, sets the receipt policy and signs the record.
 */
#include "restricted/copy_grant.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include "attest/grant_envelope.h"
#include "attest/receipt_delivery.h"
#include "base/base64.h"
#include "base/text.h"
#include "base/value_text.h"
#include "fsops/hashing.h"
#include "fsops/path_text.h"
#include "restricted/grant_authority.h"
#include "restricted/management.h"
#include "restricted/receiver_account.h"
#include "session/port_range.h"

namespace vez::restricted {
namespace {

// Seconds subtracted from issued_at for not_before, so a receiver clock slightly behind the sender
// still accepts a fresh grant.
constexpr int64_t kNotBeforeSlack = 60;
// The copy must start within 86,340 seconds of issue, 60 seconds short of a day; with issued_at
// 1,000,000, start_by is 1,086,340.
constexpr int64_t kStartWindow = 86'340;
// The copy must finish within 604,800 seconds, seven days; with issued_at 1,000,000, finish_by is
// 1,604,800.
constexpr int64_t kFinishWindow = 604'800;
constexpr uint64_t kMaxSignedConnections = 65'535;
// Receiver byte limits must stay below 2^63.
constexpr uint64_t kSizeLimit = uint64_t{1} << 63;

// A source that names a directory's contents rather than the entry itself.
bool names_contents(std::string_view source, bool sources_in) {
  return sources_in || source.ends_with("/") || source == "." || source == ".." ||
         source.ends_with("/.") || source.ends_with("/..");
}

// No --max-size gives an empty optional; a value with a suffix is parsed into bytes, and a parse
// failure is returned.
Result<std::optional<uint64_t>> max_size_bytes(const RestrictedCopySettings& s) {
  if (!s.max_size) return std::optional<uint64_t>();
  VEZ_TRY(uint64_t bytes, parse_size_with_suffix(*s.max_size));
  return std::optional<uint64_t>(bytes);
}

// The manifest's length and BLAKE3 digest: the receiver admits exactly
// these bytes before the copy touches anything.
Result<std::optional<attest::MappingCommitment>> mapping_commitment_for_grant(
    const RestrictedCopySettings& s) {
  // A manifest error recorded in the settings fails here before any hashing.
  if (s.mapping_error) return fail(*s.mapping_error);
  if (!s.mapping_bytes) return std::optional<attest::MappingCommitment>();
  DigestBuffer digest = digest_bytes(HashAlgorithm::kBlake3, *s.mapping_bytes);
  attest::MappingCommitment commitment;
  // The commitment holds the manifest length and its BLAKE3 digest copied into the fixed-size
  // digest field.
  commitment.bytes = s.mapping_bytes->size();
  std::copy(digest.begin(), digest.end(), commitment.digest.begin());
  return std::optional<attest::MappingCommitment>(commitment);
}

// What the grant holds the copy to beside the operation itself; the
// receipt policy is the caller's.
Result<attest::GrantConstraints> build_grant_constraints(const RestrictedCopySettings& s,
                                                         const std::vector<std::string>& sources,
                                                         std::string_view destination) {
  attest::GrantConstraints c;
  c.tcp_congestion = s.tcp_congestion;
  VEZ_TRY(c.mapping, mapping_commitment_for_grant(s));
  c.filters.ignore = s.ignore;
  VEZ_TRY(c.filters.destination_roots, build_filter_destination_roots(s, sources, destination));
  c.filters.delete_excluded = s.delete_excluded;
  // Only the hash policy is set; the second hashing field stays empty.
  c.hashing = attest::CopyHashing{s.hash_policy, std::nullopt};
  c.max_file_data_bytes_per_second = s.bandwidth_bytes_per_second;
  c.root_existence = s.root_existence;
  return c;
}

}  // namespace

// Wall-clock seconds from CLOCK_REALTIME; a clock before 1970 is rejected, since grant times are
// non-negative.
Result<int64_t> current_unix_seconds() {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return fail_last_os("read the system clock");
  if (now.tv_sec < 0) return fail("current time exceeds signed grant range");
  return static_cast<int64_t>(now.tv_sec);
}

Status check_restricted_copy_options(const RestrictedCopySettings& s) {
  if (s.mapping_error) return fail(*s.mapping_error);
  if (s.tcp_plain) return fail("command-restricted transfers require encrypted data connections");
  // In-place writes exclude all three no-replace or must-exist modes.
  if (s.in_place && (s.only_new || s.only_existing || s.as_new)) {
    return fail(
        "--inplace cannot be combined with --only-new, --only-existing, or --as-new on the "
        "command-restricted path: in-place writes open the final pathname directly, so the "
        "receiver can neither make them no-replace nor pin them to an observed object");
  }
  // A dry run never deletes, so it needs no --max-delete.
  const bool deletes = s.delete_requested && !s.dry_run;
  if (deletes && !s.max_delete) {
    return fail("deletion through the command-restricted receiver needs an explicit --max-delete "
                "ceiling");
  }
  // Zero and anything above kGrantMaxEntriesBound are rejected.
  if (s.receiver_max_entries &&
      (*s.receiver_max_entries == 0 || *s.receiver_max_entries > kGrantMaxEntriesBound)) {
    return fail(fmt::format("--receiver-max-entries must be between 1 and {}",
                            kGrantMaxEntriesBound));
  }
  // Rejects 0 and any value at or above 2^63.
  if (s.receiver_max_bytes && (*s.receiver_max_bytes == 0 || *s.receiver_max_bytes >= kSizeLimit)) {
    return fail("--receiver-max-bytes must be at least 1 byte");
  }
  VEZ_TRY(std::optional<uint64_t> max_size, max_size_bytes(s));
  if (max_size && *max_size == 0) {
    return fail("--max-size must be at least 1 byte on the command-restricted path");
  }
  if (s.file_list || s.min_size) {
    return fail("--files-from and --min-size are not yet independently enforceable by the "
                "command-restricted receiver");
  }
  if (s.pscope) {
    return fail("--pscope is not available with the command-restricted receiver: its host-bound "
                "authentication is verified per fresh connection");
  }
  // Checked after parsing, so a bad --max-size fails with its parse error before this one.
  if (deletes && max_size) {
    return fail("--max-size with deletion is not yet independently enforceable by the "
                "command-restricted receiver");
  }
  if (s.connections && *s.connections > kRestrictedMaxConnections) {
    return fail(fmt::format("command-restricted transfers support at most {} connections",
                            kRestrictedMaxConnections));
  }
  // The port range is only parsed here to fail early; build_restricted_copy_grant parses it again
  // to fill the options.
  if (s.tcp_ports) VEZ_TRY(parse_tcp_port_range(*s.tcp_ports));
  return {};
}

attest::ReceiptPolicy copy_receipt_policy(bool hashed, attest::ReceiptDelivery delivery) {
  attest::ReceiptPolicy policy;
  policy.required = true;
  policy.hashed = hashed;
  policy.max_records = kReceiptMaxRecords;
  policy.max_plaintext_bytes = kReceiptMaxPlaintextBytes;
  policy.delivery = std::move(delivery);
  return policy;
}

Result<std::vector<std::string>> build_filter_destination_roots(
    const RestrictedCopySettings& s, const std::vector<std::string>& sources,
    std::string_view destination) {
  // Example: sources "src/" and "lib" with destination "/d" give roots "/d" and "/d/lib"; sorting
  // and removing duplicates make the list independent of source order.
  std::vector<std::string> roots;
  for (const std::string& source : sources) {
    if (s.placement_as || names_contents(source, s.sources_in)) {
      roots.emplace_back(destination);
      continue;
    }
    std::string base = path_text_basename(source);
    if (base.empty()) return fail("named source has no destination basename for signed filters");
    roots.push_back(join_path_text(destination, base));
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

Result<attest::GrantRecord> build_restricted_copy_grant(const RestrictedCopySettings& s,
                                                        const std::vector<std::string>& sources,
                                                        const EnrollmentId& id,
                                                        std::string_view audience,
                                                        std::string_view destination,
                                                        int64_t issued_at) {
  // The checks run again, so a direct caller gets the same rejections.
  VEZ_TRY(check_restricted_copy_options(s));
  // --max-delete 0 turns a deleting copy into one that forbids deletion.
  const bool deletes = s.delete_requested && !s.dry_run && (!s.max_delete || *s.max_delete != 0);
  attest::CopyLimits limits;
  limits.max_entries = s.receiver_max_entries.value_or(kDefaultGrantMaxEntries);
  limits.max_total_bytes = s.receiver_max_bytes.value_or(kDefaultGrantMaxBytes);
  VEZ_TRY(std::optional<uint64_t> max_size, max_size_bytes(s));
  // The per-file limit never exceeds the total byte limit; without --max-size it is min(total,
  // kDefaultGrantMaxBytes).
  limits.max_file_bytes = std::min(limits.max_total_bytes, max_size.value_or(kDefaultGrantMaxBytes));
  if (deletes) {
    if (!s.max_delete) return fail("deletion through the command-restricted receiver needs --max-delete");
    // Deletions are capped by the entry limit too: --max-delete 500 with a 100-entry limit gives
    // 100.
    limits.max_deletions = std::min(limits.max_entries, *s.max_delete);
  }
  limits.hash_block_bytes = s.hash_block_bytes;
  int64_t start_by = 0;
  int64_t finish_by = 0;
  // Overflowing additions fail instead of wrapping into a past deadline.
  if (__builtin_add_overflow(issued_at, kStartWindow, &start_by)) {
    return fail("signed grant start-by overflow");
  }
  if (__builtin_add_overflow(issued_at, kFinishWindow, &finish_by)) {
    return fail("signed grant finish-by overflow");
  }

  attest::CopyPolicy policy;
  // --as names one exact path; otherwise one contents-naming source makes the whole copy directory
  // contents, and only all-named sources give directory-as-child.
  if (s.placement_as) {
    policy.placement = attest::Placement::kExactPath;
  } else if (std::any_of(sources.begin(), sources.end(), [&](const std::string& source) {
               return names_contents(source, s.sources_in);
             })) {
    policy.placement = attest::Placement::kDirectoryContents;
  } else {
    policy.placement = attest::Placement::kDirectoryAsChild;
  }
  policy.deletion = deletes ? attest::Deletion::kDeleteDestinationOnly : attest::Deletion::kForbid;
  policy.publication = s.in_place ? attest::Publication::kInPlace : attest::Publication::kAtomicStaged;
  policy.existing = s.only_new        ? attest::Existing::kSkip
                    : s.only_existing ? attest::Existing::kMustExist
                                      : attest::Existing::kReplace;

  std::vector<MutationScope> scopes;
  // As a child, the destination itself is a non-recursive scope and each source's basename under
  // it takes the copy's recursive flag; for other placements the destination alone is the scope.
  if (policy.placement == attest::Placement::kDirectoryAsChild) {
    scopes.push_back({std::string(destination), false});
    for (const std::string& source : sources) {
      std::string base = path_text_basename(source);
      if (base.empty()) return fail("named source has no destination basename for signed scope");
      scopes.push_back({join_path_text(destination, base), s.recursive});
    }
  } else {
    scopes.push_back({std::string(destination), s.recursive});
  }
  // Scopes are sorted by path and later duplicates dropped, so two sources with the same basename
  // give one scope.
  if (scopes.size() > 1) {
    std::sort(scopes.begin(), scopes.end(),
              [](const MutationScope& a, const MutationScope& b) { return a.path < b.path; });
    scopes.erase(std::unique(scopes.begin(), scopes.end(),
                             [](const MutationScope& a, const MutationScope& b) {
                               return a.path == b.path;
                             }),
                 scopes.end());
  }

  // --connections already passed the restricted maximum in the checks; the range test guards the
  // 16-bit field. Without it, a worker count below the restricted maximum is used, otherwise that
  // maximum.
  if (s.connections) {
    if (*s.connections > kMaxSignedConnections) {
      return fail("connection maximum exceeds grant representation");
    }
    limits.max_connections = static_cast<uint16_t>(*s.connections);
  } else if (s.workers && *s.workers < kRestrictedMaxConnections) {
    limits.max_connections = static_cast<uint16_t>(*s.workers);
  } else {
    limits.max_connections = kRestrictedMaxConnections;
  }

  attest::GrantRecord record;
  attest::TransferGrant& g = record.grant;
  g.enrollment_id = id;
  g.target_login = std::string(audience);
  // The signer name is built from the enrollment id, matching the id in the grant.
  g.signer = "vez-enrollment-" + enrollment_id_text(id);
  VEZ_TRY(g.request_id, attest::generate_signed_request_id(issued_at));
  g.issued_at = issued_at;
  g.not_before = issued_at - kNotBeforeSlack;
  g.start_by = start_by;
  g.finish_by = finish_by;
  attest::CopyOperation& op = g.operation;
  op.destination = std::string(destination);
  op.mutation_scopes = std::move(scopes);
  op.policy = policy;
  op.limits = limits;
  attest::CopyOptions& o = op.options;
  o.recursive = s.recursive;
  o.preserve_symlinks = s.preserve_symlinks;
  o.preserve_permissions = s.preserve_permissions;
  // Modes are left to the receiver exactly when permissions are not preserved.
  o.receiver_managed_modes = !s.preserve_permissions;
  o.preserve_times = s.preserve_times;
  o.preserve_owner = s.preserve_owner;
  o.preserve_group = s.preserve_group;
  o.preserve_devices = s.preserve_devices;
  o.compare_existing_by_content = s.compare_by_content;
  o.dry_run = s.dry_run;
  o.verify_only = false;
  o.compressed_transport = s.compress;
  if (s.tcp_ports) {
    VEZ_TRY(PortRange ports, parse_tcp_port_range(*s.tcp_ports));
    o.tcp_port_lo = ports.first;
    o.tcp_port_hi = ports.last;
  }
  VEZ_TRY(record.constraints, build_grant_constraints(s, sources, destination));
  return record;
}

Result<RestrictedCopyGrant> prepare_restricted_copy_grant(
    const RestrictedCopySettings& settings, const std::vector<std::string>& sources,
    const RestrictedDestination& destination, std::string_view target_login, bool writes,
    const std::optional<EnrollmentEndpoint>& via) {
  VEZ_TRY(check_restricted_copy_options(settings));
  if (destination.host.empty()) return fail("destination host missing");
  std::optional<EnrolledReceiver> match;
  VEZ_TRY(auto active, list_local_enrollments());
  // The first enrollment whose host, port and login match and whose scope resolves the destination
  // path wins; its resolved path becomes the grant's destination.
  for (auto& [record, directory] : active) {
    if (record.host != destination.host || record.port != destination.port ||
        record.target_login != target_login) {
      continue;
    }
    VEZ_TRY(std::optional<std::string> resolved,
            resolve_enrolled_destination(record, destination.path));
    if (resolved) {
      match = EnrolledReceiver{record, directory, *resolved};
      break;
    }
  }
  if (!match) {
    // Without a match only writing operations may enroll, and only for UTF-8 paths.
    if (!writes) {
      return fail(
          "read-only operations will not install a receiver enrollment; pre-enroll this "
          "destination with `vez receiver enroll` or explicitly use --peer-auth broker");
    }
    if (!is_valid_utf8(destination.path)) {
      return fail("automatic enrollment requires a UTF-8 destination; pre-enroll a scope with "
                  "`vez receiver enroll` to copy to this path");
    }
    VEZ_TRY(match, enroll_receiver(destination.host, destination.port, target_login,
                                   destination.path, via, false));
  }
  VEZ_TRY(crypto::OpenSshPrivateKey key, load_enrollment_key(match->directory));
  VEZ_TRY(int64_t issued_at, current_unix_seconds());
  VEZ_TRY(attest::GrantRecord record,
          build_restricted_copy_grant(settings, sources, match->enrollment.id, target_login,
                                      match->destination, issued_at));
  // Mutation scopes must not overlap protected locations derived from the remote home and the
  // receiver path, checked before signing.
  VEZ_TRY(std::vector<ProtectedLocation> locations,
          build_protected_location_list(match->enrollment.remote_home,
                                        match->enrollment.receiver_path, std::nullopt));
  std::vector<ProtectedPath> protected_paths;
  for (const ProtectedLocation& l : locations) protected_paths.push_back({l.path, l.label});
  VEZ_TRY(check_scopes_overlap(record.grant.operation.mutation_scopes, protected_paths));

  RestrictedCopyGrant out;
  // Detached delivery sends a signed plaintext receipt; otherwise a fresh X25519 pair is made, its
  // public key goes in the grant and the private key stays in receipt_secret to open the encrypted
  // receipt.
  attest::ReceiptDelivery delivery = attest::DetachedSignedPlaintext{};
  if (!settings.detach) {
    crypto::X25519KeyPair pair = attest::generate_receipt_hpke_keypair();
    delivery = attest::AttachedEncrypted{.recipient_public_key = pair.public_key};
    out.receipt_secret = pair.private_key;
  }
  // The receipt policy is set before signing, so the signature covers it.
  record.constraints.receipt_policy = copy_receipt_policy(settings.receipt_hashes, delivery);
  VEZ_TRY(out.envelope, attest::sign_restricted_grant(record, key));
  VEZ_TRY(out.digest, attest::signed_grant_digest(out.envelope));
  // The envelope is carried as Base64url text, with the digest computed over the signed envelope
  // bytes.
  out.envelope_text = encode_base64_url(out.envelope);
  out.record = std::move(record);
  out.enrollment = match->enrollment;
  out.enrollment_dir = match->directory;
  out.destination = match->destination;
  out.receipt_policy = out.record.constraints.receipt_policy;
  return out;
}

}  // namespace vez::restricted
