/*
 * Translates a parsed NativeInvocation with an S3 side into the request records that the S3 copy
 * and S3 removal commands read. Both functions dereference inv.s3_target, so the caller must have
 * set it. The copy builder first loads the --ignore-from files into the invocation, which changes
 * it, and parses the size limits, which can fail. The removal builder cannot fail and reads the
 * removal-specific cwd and root instead of the copy ones.
 */
#include "cli/s3_request.h"

#include "base/value_text.h"
#include "cli/report_options.h"
#include "cli/shared_checks.h"
#include "mapping/mapping_manifest.h"

namespace vez {
namespace {

// kDestination never reaches this function, because callers filter it out first. Any kind not
// listed becomes kNamed.
S3SourceSelector s3_selector_of(SelectorKind kind) {
  switch (kind) {
    case SelectorKind::kContents:
      return S3SourceSelector::kContents;
    case SelectorKind::kNonDirectory:
      return S3SourceSelector::kNonDirectory;
    case SelectorKind::kDirectory:
      return S3SourceSelector::kDirectory;
    case SelectorKind::kRsyncOperand:
      return S3SourceSelector::kPositional;
    default: return S3SourceSelector::kNamed;
  }
}

}  // namespace

Result<S3CopyRequest> s3_copy_request_for(NativeInvocation& inv) {
  // Must run before ignore_patterns is copied below, or the file patterns would be missing.
  VEZ_TRY(load_ignore_from_patterns(inv));
  S3CopyRequest r;
  r.s3 = *inv.s3_target;
  for (const SourceSelector& s : inv.selectors) {
    if (s.kind == SelectorKind::kDestination) {
      // A destination of "." becomes the empty string. If several destination selectors appear,
      // the last one wins.
      r.destination = s.path == "." ? std::string() : s.path;
    } else {
      r.sources.push_back({s.path, s3_selector_of(s.kind)});
    }
  }
  if (inv.mapping) {
    // A mapping replaces the selector sources with the manifest's entries. Symlinks are followed
    // with --follow or with both --follow-src and --follow-dst.
    r.sources.clear();
    // An S3 copy never hands the manifest's bytes on.
    VEZ_TRY(r.mapping, load_mapping_manifest(inv.mapping,
                                             inv.follow || (inv.follow_src && inv.follow_dst),
                                             inv.mapping_manifest, MappingBytes::kDrop));
  }
  // Every placement other than kAs becomes kInto.
  r.placement = inv.placement == PlacementFamily::kAs ? S3Placement::kAs : S3Placement::kInto;
  // kNew maps to must-not-exist, kExisting to must-exist, and any other mode to no condition.
  r.condition = inv.placement_mode == PlacementMode::kNew ? S3ExistenceCondition::kMustNotExist
                : inv.placement_mode == PlacementMode::kExisting ? S3ExistenceCondition::kMustExist
                                                                 : S3ExistenceCondition::kNone;
  r.cwd = inv.cwd;
  r.root = inv.root;
  r.follow = inv.follow;
  r.follow_src = inv.follow_src;
  r.follow_dst = inv.follow_dst;
  r.ignore_patterns = inv.ignore_patterns;
  if (inv.min_size) {
    VEZ_TRY(r.min_size, parse_size_with_suffix(*inv.min_size));
  }
  if (inv.max_size) {
    VEZ_TRY(r.max_size, parse_size_with_suffix(*inv.max_size));
  }
  r.prune = inv.delete_extraneous;
  r.max_delete = inv.max_delete;
  r.update = inv.update;
  r.existing = inv.existing;
  r.ignore_existing = inv.ignore_existing;
  r.dry_run = inv.dry_run;
  r.quiet = inv.quiet;
  r.progress = inv.progress;
  r.no_progress = inv.no_progress;
  r.progress_width = inv.progress_width;
  r.verbose = inv.verbose;
  r.results = results_options_for(inv);
  r.preserve_permissions = inv.perms;
  r.preserve_owner = inv.owner;
  r.preserve_group = inv.group;
  // The compare hash is set only under --checksum; otherwise compare keeps its default.
  if (inv.checksum) r.compare = inv.compare_hash;
  r.transfer_check = inv.transfer_hash;
  r.bandwidth = inv.bwlimit_bytes;
  // Tuning and limits are optional; each field stays at its request default when its source is
  // absent.
  if (inv.tuning) {
    r.s3_requests = inv.tuning->s3_requests;
    r.s3_objects = inv.tuning->s3_object_workers;
    r.s3_parts_per_object = inv.tuning->s3_part_workers;
  }
  if (inv.limits) {
    r.request_cap = inv.limits->s3_requests;
    r.object_cap = inv.limits->s3_objects;
    r.parts_per_object_cap = inv.limits->s3_parts_per_object;
  }
  return r;
}

S3RemovalRequest s3_removal_request_for(const NativeInvocation& inv) {
  S3RemovalRequest r;
  r.s3 = *inv.s3_target;
  for (const SourceSelector& s : inv.selectors) {
    // Contents stays contents and a directory becomes a tree. Every other selector kind is removed
    // as a non-directory.
    S3RemovalSelectorKind kind =
        s.kind == SelectorKind::kContents    ? S3RemovalSelectorKind::kContents
        : s.kind == SelectorKind::kDirectory ? S3RemovalSelectorKind::kTree
                                             : S3RemovalSelectorKind::kNonDirectory;
    r.selectors.push_back({s.path, kind});
  }
  r.cwd = inv.removal_cwd;
  r.root = inv.removal_root;
  r.all_versions = inv.s3_all_versions;
  r.version_id = inv.s3_version_id;
  r.dry_run = inv.dry_run;
  r.quiet = inv.quiet;
  r.verbose = inv.verbose;
  r.progress = inv.progress;
  r.no_progress = inv.no_progress;
  r.progress_width = inv.progress_width;
  r.results = results_options_for(inv);
  if (inv.limits) r.request_cap = inv.limits->s3_requests;
  return r;
}

}  // namespace vez
