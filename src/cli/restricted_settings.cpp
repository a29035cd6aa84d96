/*
 * Turns a parsed copy invocation into the settings from which a command-restricted receiver's
 * grant is built. restricted_copy_settings copies most options field by field and derives a few:
 * as_new, root_existence, the hash block size, the worker count through explicit_worker_count, and
 * sources_in.
 */
#include "cli/restricted_settings.h"

namespace vez {

std::optional<uint64_t> explicit_worker_count(const NativeInvocation& inv) {
  // --workers wins over the tuning entry. With neither given, the result is empty rather than a
  // default count.
  if (inv.workers) return inv.workers;
  if (inv.tuning && inv.tuning->workers) return inv.tuning->workers;
  return std::nullopt;
}

restricted::RestrictedCopySettings restricted_copy_settings(const NativeInvocation& inv) {
  restricted::RestrictedCopySettings s;
  s.in_place = inv.inplace;
  s.only_new = inv.ignore_existing;
  s.only_existing = inv.existing;
  s.placement_as = inv.placement == PlacementFamily::kAs;
  // as_new is true only for --as placement in the kNew mode; --into-new leaves it false, although
  // root_existence still becomes kNew.
  s.as_new = s.placement_as && inv.placement_mode == PlacementMode::kNew;
  // The receiver holds the copy to what the placement says of the
  // destination itself.
  switch (inv.placement_mode) {
    case PlacementMode::kPlain:
      s.root_existence = attest::RootExistence::kAny;
      break;
    case PlacementMode::kNew:
      s.root_existence = attest::RootExistence::kNew;
      break;
    case PlacementMode::kExisting:
      s.root_existence = attest::RootExistence::kExisting;
      break;
  }
  s.delete_requested = inv.delete_extraneous;
  s.dry_run = inv.dry_run;
  s.max_delete = inv.max_delete;
  s.receiver_max_entries = inv.receiver_max_entries;
  s.receiver_max_bytes = inv.receiver_max_bytes;
  s.max_size = inv.max_size;
  s.file_list = inv.files_from.has_value();
  s.min_size = inv.min_size.has_value();
  s.workers = explicit_worker_count(inv);
  s.tcp_ports = inv.tcp_ports;
  s.tcp_congestion = inv.tcp_congestion;
  s.receipt_hashes = inv.receiver_receipt == ReceiptDetail::kHashes;
  s.recursive = inv.recursive;
  s.preserve_symlinks = inv.links;
  s.preserve_permissions = inv.perms;
  s.preserve_times = inv.times;
  s.preserve_owner = inv.owner;
  s.preserve_group = inv.group;
  s.preserve_devices = inv.devices;
  s.compare_by_content = inv.checksum;
  s.compress = inv.compression == Compression::kCompressed;
  s.ignore = inv.ignore_patterns;
  s.delete_excluded = inv.delete_excluded;
  // Every piece is checked on arrival (see the copy request).
  s.hash_policy = HashPolicy{inv.compare_hash, true, inv.transfer_hash};
  // The block size the copy compares existing files by.
  s.hash_block_bytes = inv.block_size == 0 ? kDefaultBlockSize : inv.block_size;
  // The last selector is excluded from this check. With kinds [kContents, kNonDirectory],
  // sources_in is true; with [kNonDirectory, kContents], it stays false.
  for (size_t i = 0; i + 1 < inv.selectors.size(); ++i) {
    s.sources_in = s.sources_in || inv.selectors[i].kind == SelectorKind::kContents;
  }
  return s;
}

}  // namespace vez
