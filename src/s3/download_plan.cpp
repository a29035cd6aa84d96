/*
 * Plans an S3 download or S3-to-S3 copy and applies object metadata to what a download writes.
 * resolve_s3_download_destination pins the local destination to a confined root plus a relative
 * path. plan_s3_copy_sources makes the request's sources in order: source_requests_of builds them,
 * prefetch_source_heads looks up plain S3-to-S3 sources ahead, and plan_source_request turns each
 * into candidates that admit_candidate filters and appends as entries. A SourcePlanning value
 * carries the state that all requests of one plan share, including overlap lists checked once at
 * the end. The metadata functions work out a mode, owner flags and times and set them through a
 * descriptor or a confined path.
 */
#include "s3/download_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <variant>

#include "base/text.h"
#include "fsops/metadata_apply.h"
#include "fsops/operator_path.h"
#include "fsops/path_text.h"
#include "fsops/rooted_change.h"
#include "mapping/mapping_manifest.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "report/progress.h"
#include "report/results_stream.h"
#include "s3/listing.h"
#include "s3/object_requests.h"
#include "s3/s3_keys.h"
#include "s3/server_copy.h"
#include "s3/upload_sources.h"

namespace vez {
namespace {

using namespace metadata_flag;

// Fails with a description of the bad bytes when the text is not valid UTF-8; destination
// components and leaf names pass through here before they become part of a relative path.
Status require_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return {};
  return fail(Error(describe_invalid_utf8(text)).context("S3 download placement requires UTF-8"));
}

// Takes ownership of the descriptor, stats it into a ConfinedRoot and returns it as a shared,
// read-only root.
Result<std::shared_ptr<const ConfinedRoot>> root_of(platform::UniqueFd fd) {
  VEZ_TRY(ConfinedRoot root, stat_confined_root(std::move(fd)));
  return std::make_shared<const ConfinedRoot>(std::move(root));
}

// A positional path that names the contents of a directory.
bool names_contents(std::string_view path) {
  // For example ".", "dir/", "a/." and "a/.." name contents, while "a/b" and "a.." do not.
  return path == "." || path == ".." || path.ends_with("/") || path.ends_with("/.") || path.ends_with("/..");
}

// Tree selectors are planned by listing the objects below a prefix, never by looking up one
// object.
bool is_tree_selector(S3SourceSelector s) {
  return s == S3SourceSelector::kContents || s == S3SourceSelector::kDirectory;
}

// An object found for a source before the size filter; `marker` is set only for a zero-byte key
// ending in "/".
struct Candidate {
  std::string source_key;
  std::string destination_key;
  uint64_t size = 0;
  S3ObjectKind kind = S3ObjectKind::kFile;
  bool marker = false;
};

// One mapping line against what its source key holds: the object itself,
// else the directory marker below it; the line's declared kind and expected
// hash must fit the object's kind.
Result<Candidate> resolve_mapping_line(S3CopyContext& context, const std::string& bucket,
                                       const MappingEntry& line, const std::string& source_key,
                                       const std::string& destination_key,
                                       std::optional<S3ObjectInfo> object,
                                       std::optional<S3CopySourceHead>& planning_head) {
  // The key that answered the lookup: the source key itself, or the key with "/" appended when the
  // fallback below finds a directory marker.
  std::string answered = source_key;
  // An empty key has no marker key below it to try, so a missing object there fails at once.
  if (!object && source_key.empty()) {
    return fail("S3 mapping source object or directory marker is missing");
  }
  // Fallback for a missing object: an S3-to-S3 copy heads "<key>/" in the source bucket and keeps
  // the head for planning; a download stats it instead.
  if (!object) {
    answered = source_key + "/";
    if (context.source_bucket) {
      auto head = head_s3_copy_source(context, bucket, answered);
      if (!head) return fail(s3_copy_region_error(context, std::move(head.error())));
      // An empty head means nothing exists at the marker key either, so the check below fails.
      if (*head) {
        object = (*head)->info;
        planning_head = std::move(*head);
      }
    } else {
      auto stat = s3_stat_object(*context.client, bucket, answered);
      if (!stat) return fail(std::move(stat.error()));
      object = std::move(*stat);
    }
  }
  if (!object) return fail("S3 mapping source object or directory marker is missing");
  S3ObjectKind kind = s3_object_kind(*object);
  if (line.kind != MappingKind::kUndeclared) {
    // The declared kind is parsed from its mapping name so both sides compare as S3ObjectKind.
    VEZ_TRY(S3ObjectKind declared, parse_s3_object_kind(mapping_kind_name(line.kind)));
    if (declared != kind) return fail("S3 source type does not match mapping");
  }
  if (line.expected_hash && kind != S3ObjectKind::kFile) {
    return fail("an expected hash requires a regular file");
  }
  // For example "photos/" with size 0 is a marker; the same key holding 5 bytes is not.
  bool marker = object->size == 0 && answered.ends_with("/");
  return Candidate{answered, destination_key, object->size, kind, marker};
}

// One source to plan: a --mapping line or an operand, with the key its
// objects go to.
struct SourceRequest {
  std::string source_key, destination_key;
  S3SourceSelector selector;
  // Null for an operand; admit_candidate takes metadata overrides and an expected hash only
  // through it.
  const MappingEntry* line = nullptr;  // a --mapping request's line
};

// The sources of the request in planning order: the mapping lines first,
// then the operands, each below the source base and the destination base.
Result<std::vector<SourceRequest>> source_requests_of(const S3CopyContext& context,
                                                      const std::string& destination_base) {
  const S3CopyRequest& r = *context.request;
  // Source keys are joined under the key form of cwd, else of root, else of ".".
  std::string base_text = r.cwd ? *r.cwd : (r.root ? *r.root : std::string("."));
  VEZ_TRY(std::string source_base, s3_key_from_relative_path(base_text));
  // With kAs placement every operand goes straight to the destination base.
  bool as = r.placement == S3Placement::kAs;
  std::vector<SourceRequest> requests;
  // Mapping lines come first, each keeping a pointer to its line, which must outlive the requests.
  if (r.mapping) {
    for (const MappingEntry& line : r.mapping->entries) {
      VEZ_TRY(std::string src, s3_key_from_relative_path(line.src));
      VEZ_TRY(std::string dst, s3_key_from_relative_path(line.dst));
      requests.push_back({join_s3_key(source_base, src), join_s3_key(destination_base, dst),
                          S3SourceSelector::kNamed, &line});
    }
  }
  for (const S3SourceOperand& s : r.sources) {
    VEZ_TRY(std::string key, s3_key_from_relative_path(s.path));
    // The destination goes to the base for kAs, kContents or a positional path naming contents,
    // and otherwise below the base under the path's last component; for example "logs/2020" goes
    // to "<base>/2020".
    SourceRequest q{join_s3_key(source_base, key), {}, s.selector};
    if (as || s.selector == S3SourceSelector::kContents ||
        (s.selector == S3SourceSelector::kPositional && names_contents(s.path))) {
      q.destination_key = destination_base;
    } else {
      std::string_view path = s.path;
      size_t slash = path.rfind('/');
      std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
      // A non-positional "logs/" has an empty last component and fails here, as do "." and "..".
      if (name.empty() || name == "." || name == "..") return fail("source has no basename");
      VEZ_TRY(std::string converted, s3_key_from_relative_path(name));
      q.destination_key = join_s3_key(destination_base, converted);
    }
    requests.push_back(std::move(q));
  }
  return requests;
}

// An S3-to-S3 copy never reads object contents, so it cannot check them.
Status refuse_server_copy_hashes(const std::vector<SourceRequest>& requests) {
  // Checked before any source is looked up; the first mapping line with an expected hash fails the
  // whole plan.
  for (const SourceRequest& q : requests) {
    if (q.line && q.line->expected_hash) {
      return fail(
          "S3-to-S3 copies stay server-side; mapping expected hashes require reading object "
          "contents and are not supported");
    }
  }
  return {};
}

// What the planning of one copy's sources gathers as it goes.
struct SourcePlanning {
  // Missing size limits become 0 and the largest uint64_t, so every size passes them; same_bucket
  // can be true only for an S3-to-S3 copy.
  SourcePlanning(S3CopyContext& c, S3PruneTracker& t)
      : context(c),
        request(*c.request),
        tracker(t),
        server_copy(c.source_bucket.has_value()),
        same_bucket(server_copy && *c.source_bucket == c.bucket),
        lookup_bucket(server_copy ? *c.source_bucket : c.bucket),
        min_size(request.min_size.value_or(0)),
        max_size(request.max_size.value_or(~uint64_t{0})) {}

  S3CopyContext& context;
  const S3CopyRequest& request;
  S3PruneTracker& tracker;
  const bool server_copy;
  const bool same_bucket;
  // A reference into the context's bucket strings, so a plan must not outlive its context.
  const std::string& lookup_bucket;  // where the sources are looked up
  const uint64_t min_size, max_size;
  // Filled only when same_bucket, and checked once all requests are planned.
  std::vector<S3OverlapItem> overlap_sources, overlap_destinations;
  S3PlacementSet placements;
  std::set<std::string> ignored;
  std::vector<S3CopyEntry> entries;
};

// An S3-to-S3 copy looks its plain sources up ahead, up to 32 at once;
// answers are used strictly in request order.
std::vector<std::optional<S3Result<std::optional<S3CopySourceHead>>>> prefetch_source_heads(
    SourcePlanning& plan, const std::vector<SourceRequest>& requests) {
  // One slot per request at the same index; a slot left empty tells plan_source_request to do its
  // own lookup.
  std::vector<std::optional<S3Result<std::optional<S3CopySourceHead>>>> prefetched(requests.size());
  if (!plan.server_copy) return prefetched;
  std::vector<size_t> wanted;
  for (size_t i = 0; i < requests.size(); ++i) {
    // Empty keys and tree selectors are listed later rather than headed.
    if (!requests[i].source_key.empty() && !is_tree_selector(requests[i].selector))
      wanted.push_back(i);
  }
  // Each thread takes the next index from the shared counter until none is left; every slot is
  // written by exactly one thread, so the slots need no lock.
  std::atomic<size_t> next{0};
  (void)platform::run_on_threads("vez-s3-head", std::min<size_t>(32, wanted.size()), [&] {
    for (size_t w = next++; w < wanted.size(); w = next++) {
      size_t i = wanted[w];
      prefetched[i] = head_s3_copy_source(plan.context, plan.lookup_bucket, requests[i].source_key);
    }
  });
  return prefetched;
}

// The objects below a tree source's prefix, each with the key it goes to.
Status list_tree_candidates(SourcePlanning& plan, const SourceRequest& q,
                            std::vector<Candidate>& candidates) {
  S3CopyContext& context = plan.context;
  // For example "photos" lists below "photos/"; an empty key lists the whole bucket.
  const std::string prefix = q.source_key.empty() ? std::string() : q.source_key + "/";
  auto listed = list_s3_prefix(*context.client, plan.lookup_bucket, prefix, context.ignore_rules,
                               context.listing_concurrency, plan.ignored);
  if (!listed) return fail(std::move(listed.error()));
  // A prefix with no objects is a failure, not an empty copy.
  if (!listed->found) return fail("S3 source prefix " + q.source_key + " contains no objects");
  context.run->ignored += listed->ignored_count;
  // Within one bucket the whole prefix and its destination are recorded as trees for the overlap
  // check.
  if (plan.same_bucket) {
    plan.overlap_sources.push_back({prefix, true});
    plan.overlap_destinations.push_back(
        {q.destination_key.empty() ? std::string() : q.destination_key + "/", true});
  }
  if (plan.request.prune) s3_prune_tracker_add_pair(plan.tracker, q.destination_key, q.source_key);
  for (const S3ListedObject& o : listed->objects) {
    // The substring below assumes the prefix, so a listed key outside it fails the plan.
    if (!o.key.starts_with(prefix))
      return fail("S3 listing returned a key outside the requested prefix");
    std::string relative = o.key.substr(prefix.size());
    bool marker = o.size == 0 && o.key.ends_with("/");
    // The object at the prefix itself is skipped for kContents; a marker there maps onto the
    // destination key, and is skipped for an S3-to-S3 copy into an empty destination key.
    if (o.key == prefix) {
      if (q.selector == S3SourceSelector::kContents) continue;
      if (marker) relative.clear();
      if (marker && plan.server_copy && q.destination_key.empty()) continue;
    }
    // Trailing slashes are stripped, so "photos/2020/" under "photos/" gives "2020".
    if (marker) {
      while (relative.ends_with("/")) relative.pop_back();
    }
    std::string destination = q.destination_key;
    // A relative key is joined below the request's destination key; an empty one keeps that key as
    // it is.
    if (!relative.empty()) {
      VEZ_TRY(std::string converted, s3_key_from_relative_path(relative, o.key));
      destination = join_s3_key(q.destination_key, converted);
    }
    candidates.push_back({o.key, std::move(destination), o.size,
                          marker ? S3ObjectKind::kDir : S3ObjectKind::kFile, marker});
  }
  return {};
}

// Takes one candidate into the plan unless its size leaves it out: its
// placement, its overlap and prune records, and the entry itself with the
// metadata and hash of its mapping line.
Status admit_candidate(SourcePlanning& plan, const SourceRequest& q, Candidate& c,
                       bool from_listing, std::optional<S3CopySourceHead>& planning_head) {
  const S3CopyRequest& r = plan.request;
  // Markers skip the size filter; with min_size 10 a 4-byte object is counted as ignored and,
  // under prune, its destination key is still given to the tracker.
  if (!c.marker && (c.size < plan.min_size || c.size > plan.max_size)) {
    plan.context.run->ignored += 1;
    if (r.prune) s3_prune_tracker_add_key(plan.tracker, c.destination_key);
    return {};
  }
  // A file with an empty destination key would stand where the destination directory is.
  if (!c.marker && c.destination_key.empty()) {
    return fail("cannot replace the destination directory with an object");
  }
  // Listed candidates were already recorded as a tree, so only named sources are recorded one by
  // one, markers with a trailing "/".
  if (plan.same_bucket && !from_listing) {
    plan.overlap_sources.push_back({c.source_key, false});
    plan.overlap_destinations.push_back(
        {c.marker ? c.destination_key + "/" : c.destination_key, false});
  }
  // A failure here ends planning.
  VEZ_TRY(plan.placements.add(c.destination_key, c.marker));
  // Under prune, markers are retained keys, S3-to-S3 files without an existing condition are
  // recorded as seen, and all others as keys.
  if (r.prune) {
    if (c.marker) {
      plan.tracker.retained_keys.insert(c.destination_key);
    } else if (plan.server_copy && !r.existing && !r.ignore_existing) {
      s3_prune_tracker_add_seen(plan.tracker, c.destination_key);
    } else {
      s3_prune_tracker_add_key(plan.tracker, c.destination_key);
    }
  }
  S3CopyEntry e;
  e.source_key = std::move(c.source_key);
  e.destination_key = std::move(c.destination_key);
  e.size = c.size;
  e.kind = c.kind;
  if (q.line) {
    if (q.line->metadata) {
      const MappingMetadata& m = *q.line->metadata;
      e.metadata = S3MetadataOverrides{m.mode, m.uid, m.gid, m.mtime, m.mtime_nsec};
    }
    if (q.line->expected_hash) {
      e.expected_hash = q.line->expected_hash->value;
      e.expected_hash_algorithm = q.line->expected_hash->algorithm;
    }
  }
  // The planning head moves into the first admitted entry and is reset, so at most one entry gets
  // it and later candidates look themselves up again.
  if (planning_head) {
    e.source_info = std::move(planning_head);
    planning_head.reset();
  }
  plan.entries.push_back(std::move(e));
  return {};
}

// Plans one source: looks it up (or takes its prefetched answer), turns it
// into candidates (the mapping line's object, the object itself, or the
// objects below its prefix) and admits each.
Status plan_source_request(SourcePlanning& plan, const SourceRequest& q,
                           std::optional<S3Result<std::optional<S3CopySourceHead>>> answer) {
  S3CopyContext& context = plan.context;
  std::optional<S3ObjectInfo> object;
  std::optional<S3CopySourceHead> planning_head;
  // A prefetched answer is used as is, its error mapped through s3_copy_region_error; without one,
  // a non-empty key is stat'ed and an empty key is looked up by nothing.
  if (answer) {
    if (!*answer) return fail(s3_copy_region_error(context, std::move(answer->error())));
    if (**answer) {
      object = (**answer)->info;
      planning_head = std::move(**answer);
    }
  } else if (!q.source_key.empty()) {
    auto stat = s3_stat_object(*context.client, plan.lookup_bucket, q.source_key);
    if (!stat) return fail(std::move(stat.error()));
    object = std::move(*stat);
  }
  bool from_listing = false;
  std::vector<Candidate> candidates;
  // A tree selector fails when an object sits at its key.
  if (object && is_tree_selector(q.selector)) {
    return fail("S3 selector requires a prefix but an object exists at " + q.source_key);
  }
  // Mapping lines go through resolve_mapping_line even without an object, which may still find a
  // directory marker.
  if (q.line) {
    VEZ_TRY(Candidate c, resolve_mapping_line(context, plan.lookup_bucket, *q.line, q.source_key,
                                              q.destination_key, std::move(object), planning_head));
    candidates.push_back(std::move(c));
  } else if (object) {
    S3ObjectKind kind = s3_object_kind(*object);
    bool marker = object->size == 0 && q.source_key.ends_with("/");
    candidates.push_back({q.source_key, q.destination_key, object->size, kind, marker});
  } else if (q.selector == S3SourceSelector::kNonDirectory) {
    return fail("S3 source object " + q.source_key + " is missing");
  } else {
    VEZ_TRY(list_tree_candidates(plan, q, candidates));
    from_listing = true;
  }
  // Candidates are admitted in listing order; the first failure ends the request.
  for (Candidate& c : candidates) VEZ_TRY(admit_candidate(plan, q, c, from_listing, planning_head));
  return {};
}

// The metadata a --mapping manifest sets, in the results stream.
void record_mapping_table(S3CopyContext& context, const std::vector<S3CopyEntry>& entries) {
  // Without a results stream nothing is recorded.
  if (!context.run->results()) return;
  std::vector<ResultsMappingMetadata> table;
  for (const S3CopyEntry& e : entries) {
    // Only entries whose mapping line set metadata appear in the table.
    if (!e.metadata) continue;
    const S3MetadataOverrides& m = *e.metadata;
    table.push_back({e.destination_key, m.mode, m.uid, m.gid, m.mtime, m.mtime_nsec});
  }
  record_mapping_metadata(context.run->results(), std::move(table));
}

}  // namespace

// An empty destination means "."; following any symlink makes the pin follow links, and a missing
// path is allowed so its absent components can be created. A missing path returns the nearest
// existing directory with those components joined by "/"; an existing directory is the root
// itself, with an empty relative path, except under kAs; an existing leaf is accepted only under
// kAs and only if it is not a directory, giving its name below its parent.
Result<S3DownloadDestination> resolve_s3_download_destination(const S3CopyRequest& r) {
  std::string text = expand_home_path(r.destination.empty() ? std::string(".") : r.destination);
  bool as = r.placement == S3Placement::kAs;
  SymlinkPolicy policy = r.follow || r.follow_dst ? SymlinkPolicy::kFollow : SymlinkPolicy::kRefuse;
  std::vector<FollowedSymlink> followed;
  VEZ_TRY(OperatorResolution resolved,
          pin_operator_path(text, policy, OperatorFlags{.select_entry = as, .allow_missing = true}, followed));
  bool missing = std::holds_alternative<OperatorMissing>(resolved);
  // For example kMustNotExist fails when the path resolves to an existing entry, and kMustExist
  // fails when it is missing.
  if ((r.condition == S3ExistenceCondition::kMustNotExist && !missing) ||
      (r.condition == S3ExistenceCondition::kMustExist && missing)) {
    return fail("destination existence condition failed");
  }
  S3DownloadDestination out;
  if (auto* m = std::get_if<OperatorMissing>(&resolved)) {
    for (const std::string& c : m->components) {
      VEZ_TRY(require_utf8(c));
      if (!out.relative.empty()) out.relative += "/";
      out.relative += c;
    }
    VEZ_TRY(out.root, root_of(std::move(m->directory)));
    return out;
  }
  if (auto* d = std::get_if<OperatorDirectory>(&resolved)) {
    if (as) return fail("unexpected directory destination");
    VEZ_TRY(out.root, root_of(std::move(d->fd)));
    return out;
  }
  auto& leaf = std::get<OperatorLeaf>(resolved);
  if (!as) return fail("unsupported S3 download destination");
  if (leaf.entry.stat.is_directory()) return fail("unexpected directory destination");
  VEZ_TRY(require_utf8(leaf.entry.name));
  out.relative = leaf.entry.name;
  VEZ_TRY(out.root, root_of(std::move(leaf.entry.parent)));
  return out;
}

Result<std::vector<S3CopyEntry>> plan_s3_copy_sources(S3CopyContext& context,
                                                      const std::string& destination_base,
                                                      S3PruneTracker& tracker) {
  // Sources are planned strictly in request order so each takes its prefetched answer by index;
  // hash refusal comes before any network lookup, and the overlap check runs once on everything
  // gathered.
  VEZ_TRY(std::vector<SourceRequest> requests, source_requests_of(context, destination_base));
  SourcePlanning plan(context, tracker);
  if (plan.server_copy) VEZ_TRY(refuse_server_copy_hashes(requests));
  std::vector<std::optional<S3Result<std::optional<S3CopySourceHead>>>> prefetched =
      prefetch_source_heads(plan, requests);
  for (size_t i = 0; i < requests.size(); ++i) {
    VEZ_TRY(plan_source_request(plan, requests[i], std::move(prefetched[i])));
  }
  if (plan.same_bucket) {
    VEZ_TRY(check_s3_copy_overlap(plan.overlap_sources, plan.overlap_destinations));
  }
  if (plan.request.mapping) record_mapping_table(context, plan.entries);
  return std::move(plan.entries);
}

// The first matching source wins: an override mode 0104755 gives 04755; otherwise with
// preserve_permissions a metadata mode 06755 gives 0755; otherwise a replaced file's 0100640 gives
// 0640; otherwise metadata 0666 under a creation mask of 022 gives 0644.
uint32_t s3_download_permissions(const S3CopyRequest& r, const S3ObjectMetadata& metadata,
                                 const std::optional<S3MetadataOverrides>& overrides,
                                 std::optional<uint32_t> replaced_permissions) {
  if (overrides && overrides->mode) return *overrides->mode & 07777;
  // Set-user-ID and set-group-ID bits are never taken from object metadata:
  // anyone who may write to the bucket could otherwise plant them.
  if (r.preserve_permissions) return metadata.mode & 01777;
  if (replaced_permissions) return *replaced_permissions & 07777;
  return metadata.mode & 0777 & ~static_cast<uint32_t>(platform::file_creation_mask());
}

namespace {

// Preserve options only ask for owner or group, while an override uid or gid also marks them as
// required; for example preserve_owner alone gives just kOwner.
MetadataFlags ownership_flags(const S3CopyRequest& r, const std::optional<S3MetadataOverrides>& o) {
  MetadataFlags flags = 0;
  if (r.preserve_owner || (o && o->uid)) flags |= kOwner;
  if (o && o->uid) flags |= kOwnerRequired;
  if (r.preserve_group || (o && o->gid)) flags |= kGroup;
  if (o && o->gid) flags |= kGroupRequired;
  return flags;
}

FileMetadata file_metadata(const S3ObjectMetadata& m, uint32_t mode) {
  return FileMetadata{mode, m.uid, m.gid, m.mtime, m.nsec};
}

}  // namespace

// fstat is retried while it is interrupted by a signal; its result is passed along to
// apply_metadata_to_descriptor together with the mode computed above.
Status apply_s3_file_metadata(int fd, const S3ObjectMetadata& metadata, const S3CopyRequest& r,
                              std::optional<uint32_t> replaced_permissions,
                              const std::optional<S3MetadataOverrides>& overrides) {
  uint32_t mode = s3_download_permissions(r, metadata, overrides, replaced_permissions);
  struct stat st {};
  while (::fstat(fd, &st) != 0) {
    if (errno != EINTR) return fail_last_os();
  }
  return apply_metadata_to_descriptor(fd, file_metadata(metadata, mode),
                                      kPermissions | kTimes | ownership_flags(r, overrides), st);
}

// Files are opened read-only as regular files and directories through a metadata handle, then both
// get mode, times and ownership; symlinks get only ownership and times, set by path; any other
// kind gets nothing.
Status apply_s3_download_metadata(const ConfinedRoot& root, const RelativePath& path,
                                  const S3ObjectMetadata& metadata, const S3CopyRequest& r,
                                  std::optional<uint32_t> replaced_permissions,
                                  const std::optional<S3MetadataOverrides>& overrides) {
  switch (metadata.kind) {
    case S3ObjectKind::kFile: {
      VEZ_TRY(platform::UniqueFd fd, open_confined_regular_file(root, path, O_RDONLY));
      return apply_s3_file_metadata(fd.get(), metadata, r, replaced_permissions, overrides);
    }
    case S3ObjectKind::kDir: {
      uint32_t mode = s3_download_permissions(r, metadata, overrides, replaced_permissions);
      VEZ_TRY(platform::UniqueFd fd, open_confined_metadata_handle(root, path));
      struct stat st {};
      while (::fstat(fd.get(), &st) != 0) {
        if (errno != EINTR) return fail_last_os();
      }
      return apply_metadata_to_descriptor(fd.get(), file_metadata(metadata, mode),
                                          kPermissions | kTimes | ownership_flags(r, overrides), st);
    }
    case S3ObjectKind::kSymlink: {
      MetadataFlags flags = ownership_flags(r, overrides);
      std::optional<uid_t> uid;
      std::optional<gid_t> gid;
      if (flags & kOwner) uid = metadata.uid;
      if (flags & kGroup) gid = metadata.gid;
      if (uid || gid) VEZ_TRY(chown_confined_path(root, path, uid, gid));
      // UTIME_OMIT leaves the access time as it is; only the modification time comes from the
      // object metadata.
      struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(metadata.mtime), static_cast<long>(metadata.nsec)}};
      return set_confined_path_times(root, path, times);
    }
    default:
      return {};
  }
  return {};
}

}  // namespace vez
