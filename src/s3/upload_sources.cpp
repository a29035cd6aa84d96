/*
 * Plans which local entries an S3 upload sends and under which keys, then offers checked reads of
 * those entries. Planning pins a source base and turns each operand, or each mapping line acting
 * as a named operand, into a pinned confined root and a destination key. It then walks that root
 * depth first, keeping entries that pass the ignore rules and size limits. Each emitted key goes
 * into one placement set that refuses duplicates and file/directory collisions, and prune facts
 * are recorded when pruning. The later helpers reopen an entry inside its root and compare it with
 * the stat taken while planning, failing with kChanged when it differs.
 */
#include "s3/upload_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "base/text.h"
#include "fsops/operator_path.h"
#include "fsops/path_text.h"
#include "fsops/relative_path.h"
#include "fsops/rooted_change.h"
#include "mapping/mapping_manifest.h"
#include "s3/object_requests.h"
#include "s3/prune_tracker.h"
#include "s3/s3_keys.h"

namespace vez {
namespace {

// Read size for whole-file and per-part hashing; the part hasher also fills each buffer to at most
// this many bytes.
constexpr size_t kChunk = 1 << 20;

// Text after the last slash, else the whole operand: "logs/app.txt" gives "app.txt", while "logs/"
// gives "", which upload_key_of refuses.
std::string basename_of(std::string_view operand) {
  auto slash = operand.rfind('/');
  return std::string(slash == std::string_view::npos ? operand : operand.substr(slash + 1));
}

Error changed(const S3LocalSource& source) {
  return Error("source changed during S3 copy: " + escape_path_for_display(source.display),
               ErrorKind::kChanged);
}

// Device and inode catch a replaced file, and size, mtime and ctime with their nanoseconds catch
// one written in place. Ownership and mode are not compared directly.
bool same_planned(const PathStat& now, const PathStat& planned) {
  return now.dev == planned.dev && now.ino == planned.ino && now.size == planned.size &&
         now.mtime == planned.mtime && now.mtime_nsec == planned.mtime_nsec &&
         now.ctime == planned.ctime && now.ctime_nsec == planned.ctime_nsec;
}

// A mapping line against the entry its source names.
Status check_mapping_line(const MappingEntry& line, const PathStat& status) {
  // An undeclared kind skips the type check. A declared one goes through its name, so mapping
  // kinds and S3 kinds must share names.
  if (line.kind != MappingKind::kUndeclared) {
    VEZ_TRY(S3ObjectKind declared, parse_s3_object_kind(mapping_kind_name(line.kind)));
    S3ObjectKind actual = status.is_directory() ? S3ObjectKind::kDir
                          : status.is_symlink() ? S3ObjectKind::kSymlink
                                                : S3ObjectKind::kFile;
    if (declared != actual) return fail("source type does not match mapping");
  }
  // A mode override is refused for a symlink, and an expected digest is accepted only for a
  // regular file, so a wrong mapping fails at planning.
  if (line.metadata && line.metadata->mode && status.is_symlink()) {
    return fail("metadata.mode cannot be applied to a symlink");
  }
  if (line.expected_hash && (status.is_symlink() || status.is_directory())) {
    return fail("an expected digest requires a regular file");
  }
  return {};
}

// One walked entry waiting for keeps_entry; top marks the operand's own entry so a contents
// operand can skip emitting its root directory.
struct Pending {
  std::string relative;
  std::string display;
  std::string key;
  PathStat status;
  bool top = false;
};

// What to walk: the source operands, or the manifest's lines, which
// behave as named objects keyed by their own destination.
struct UploadSpec {
  S3SourceOperand operand;
  // Null for plain operands; for a manifest line it points into request.mapping, which must
  // outlive the specs.
  const MappingEntry* line = nullptr;
};

// When a mapping is present, request.sources is not used: each line becomes a kNamed operand on
// its own src.
std::vector<UploadSpec> upload_specs_of(const S3CopyRequest& request) {
  std::vector<UploadSpec> specs;
  if (request.mapping) {
    for (const MappingEntry& line : request.mapping->entries) {
      specs.push_back({{line.src, S3SourceSelector::kNamed}, &line});
    }
  } else {
    for (const S3SourceOperand& operand : request.sources) specs.push_back({operand, nullptr});
  }
  return specs;
}

// The upload's sources as it plans them: the pinned source base, the keys
// already placed, and the sources found so far.
struct UploadPlanning {
  const S3CopyRequest& request;
  // May be null, meaning nothing is ignored.
  const S3IgnoreRules* rules;
  S3PruneTracker& tracker;
  std::string destination_key;
  bool follow = false;
  SymlinkPolicy policy = SymlinkPolicy::kRefuse;
  std::optional<OperatorBase> base;
  // Symlinks followed while pinning the base and every source accumulate here across all specs.
  std::vector<FollowedSymlink> followed;
  // Shared by every spec, so two operands sending to the same key collide just as two entries of
  // one walk do.
  S3PlacementSet placements;
  std::vector<S3LocalSource> out;
};

// Pins the directory relative sources are resolved from (--root, else
// --cwd, else the working directory).
Status pin_source_base(UploadPlanning& plan) {
  const S3CopyRequest& request = plan.request;
  // Home expansion applies to --root and --cwd alike; with neither, "." is pinned under the
  // symlink policy.
  std::string base_text =
      expand_home_path(request.root ? *request.root : request.cwd.value_or("."));
  VEZ_TRY(OperatorResolution base_resolution,
          pin_operator_path(base_text, plan.policy, {}, plan.followed));
  auto* base_dir = std::get_if<OperatorDirectory>(&base_resolution);
  if (!base_dir) return fail("source base is not a directory");
  // Whether --root was given is passed on; pin_upload_source dereferences base, so this must run
  // before any source is pinned.
  VEZ_TRY(plan.base, pin_operator_base(base_dir->fd.get(), request.root.has_value(), plan.policy));
  return {};
}

// One source, pinned: the confined root it is walked in, its path below
// that root ("" for the root itself) and what it is.
struct PinnedSource {
  std::shared_ptr<const ConfinedRoot> root;
  std::string relative;
  PathStat status;
};

// Resolves an operand and checks it is of the kind its selector names.
Result<PinnedSource> pin_upload_source(UploadPlanning& plan, const S3SourceOperand& operand) {
  std::string path = expand_home_path(operand.path);
  OperatorFlags flags;
  flags.select_entry = true;
  flags.follow_final_link = plan.follow;
  std::optional<OperatorResolution> resolved;
  if (path.starts_with("/")) {
    // Under --root an absolute operand is refused rather than pinned outside the root; relative
    // ones resolve from the pinned base.
    if (plan.request.root) return fail("absolute source beneath --root");
    VEZ_TRY(resolved, pin_operator_path(path, plan.policy, flags, plan.followed));
  } else {
    VEZ_TRY(resolved, resolve_operator_path(*plan.base, path, flags, plan.followed));
  }
  PinnedSource pinned;
  // A directory becomes its own root with relative "", and a leaf is rooted at its parent with its
  // name as relative, so both are walked the same way.
  if (auto* dir = std::get_if<OperatorDirectory>(&*resolved)) {
    VEZ_TRY(ConfinedRoot r, stat_confined_root(std::move(dir->fd)));
    pinned.root = std::make_shared<ConfinedRoot>(std::move(r));
    VEZ_TRY(pinned.status, fstat_descriptor(pinned.root->get()));
  } else if (auto* leaf = std::get_if<OperatorLeaf>(&*resolved)) {
    VEZ_TRY(ConfinedRoot r, stat_confined_root(std::move(leaf->entry.parent)));
    pinned.root = std::make_shared<ConfinedRoot>(std::move(r));
    pinned.relative = leaf->entry.name;
    VEZ_TRY(RelativePath rp, parse_relative_path(pinned.relative));
    VEZ_TRY(pinned.status, stat_confined_path_entry(*pinned.root, rp));
  } else {
    return fail("source cannot be selected for S3 upload");
  }
  // kContents and kDirectory need a directory and kNonDirectory needs anything else; kNamed
  // accepts either.
  bool is_dir = pinned.status.is_directory();
  if ((operand.selector == S3SourceSelector::kContents ||
       operand.selector == S3SourceSelector::kDirectory) &&
      !is_dir) {
    return fail("source type does not match selector");
  }
  if (operand.selector == S3SourceSelector::kNonDirectory && is_dir) {
    return fail("source type does not match selector");
  }
  return pinned;
}

// The key a source goes to: its mapping line's, the destination itself
// (--as, --srcs-in), or its base name below the destination.
Result<std::string> upload_key_of(const UploadPlanning& plan, const S3SourceOperand& operand,
                                  const MappingEntry* line) {
  // A mapping line's dst is taken relative to the destination, so the line fixes its own key
  // regardless of placement.
  if (line) {
    VEZ_TRY(std::string dst_key, s3_key_from_relative_path(line->dst));
    return join_s3_key(plan.destination_key, dst_key);
  }
  if (plan.request.placement == S3Placement::kAs ||
      operand.selector == S3SourceSelector::kContents) {
    return plan.destination_key;
  }
  // Otherwise the key is the destination joined with the basename, e.g. operand "logs/app.txt"
  // into destination "backup" joins "backup" and "app.txt".
  std::string name = basename_of(operand.path);
  if (name.empty() || name == "." || name == "..") return fail("source has no basename");
  VEZ_TRY(std::string name_key, s3_key_from_relative_path(name));
  return join_s3_key(plan.destination_key, name_key);
}

// Whether a walked entry is uploaded: not ignored, not outside the size
// limits, not a special file (refused); records what pruning must know.
Result<bool> keeps_entry(UploadPlanning& plan, const Pending& entry) {
  const S3CopyRequest& request = plan.request;
  bool dir = entry.status.is_directory();
  // Ignore rules match the display path, not the key. Ignored or size-filtered entries are still
  // given to the prune tracker with add_key.
  if (plan.rules) {
    S3IgnoreMatch m = s3_key_matching_prefix(plan.rules, entry.display, dir, {});
    if (m.kind != S3IgnoreMatch::Kind::kNotIgnored) {
      if (request.prune) s3_prune_tracker_add_key(plan.tracker, entry.key);
      return false;
    }
  }
  // Size limits apply only to regular files; a directory or symlink is never filtered by size.
  if (entry.status.is_regular()) {
    if ((request.min_size && entry.status.size < *request.min_size) ||
        (request.max_size && entry.status.size > *request.max_size)) {
      if (request.prune) s3_prune_tracker_add_key(plan.tracker, entry.key);
      return false;
    }
  } else if (!dir && !entry.status.is_symlink()) {
    // A special file fails the whole plan rather than being skipped.
    return fail("special files cannot be uploaded to S3");
  }
  if (request.prune) {
    // Directories go to retained_keys; with existing or ignore_existing a file goes through
    // add_key instead of add_seen.
    if (dir) {
      plan.tracker.retained_keys.insert(entry.key);
    } else if (request.existing || request.ignore_existing) {
      s3_prune_tracker_add_key(plan.tracker, entry.key);
    } else {
      s3_prune_tracker_add_seen(plan.tracker, entry.key);
    }
  }
  return true;
}

// Walks one source depth first, each kept entry becoming an upload source
// with the mapping line's metadata and expected hash.
Status walk_upload_source(UploadPlanning& plan, const UploadSpec& spec, const PinnedSource& pinned,
                          const std::string& key) {
  const MappingEntry* line = spec.line;
  // Only the operand's own entry can be a contents root; directories found below it are emitted
  // normally.
  const bool contents_top = spec.operand.selector == S3SourceSelector::kContents;
  std::optional<S3MetadataOverrides> overrides;
  std::optional<DigestInput> expected;
  if (line) {
    if (line->metadata) {
      const MappingMetadata& m = *line->metadata;
      overrides = S3MetadataOverrides{m.mode, m.uid, m.gid, m.mtime, m.mtime_nsec};
    }
    expected = line->expected_hash.optional();
  }
  std::vector<Pending> stack;
  // The stack is seeded with the operand's entry; its status is the one pinning took.
  stack.push_back({pinned.relative, spec.operand.path, key, pinned.status, true});
  while (!stack.empty()) {
    Pending entry = std::move(stack.back());
    stack.pop_back();
    VEZ_TRY(bool kept, keeps_entry(plan, entry));
    if (!kept) continue;
    bool dir = entry.status.is_directory();
    // A directory named by a mapping line is emitted alone and never descended into.
    if (dir && !line) {
      VEZ_TRY(RelativePath rp, parse_relative_path(entry.relative));
      // Children are pushed in read order and popped last first. Each child's stat, taken now,
      // becomes the planned status checked later.
      VEZ_TRY(std::vector<std::string> names, read_confined_directory(*pinned.root, rp));
      for (const std::string& name : names) {
        std::string child_relative = entry.relative.empty() ? name : entry.relative + "/" + name;
        VEZ_TRY(RelativePath child_path, parse_relative_path(child_relative));
        VEZ_TRY(PathStat child_status, stat_confined_path_entry(*pinned.root, child_path));
        VEZ_TRY(std::string name_key, s3_key_from_relative_path(name));
        stack.push_back({child_relative, entry.display + "/" + name,
                         join_s3_key(entry.key, name_key), child_status, false});
      }
      // A contents root is not emitted, and neither is any directory whose key is empty, which
      // would only be a bare "/".
      if ((entry.top && contents_top) || entry.key.empty()) continue;
    }
    // Directories get a trailing slash only in the emitted key; placements see the bare key, so a
    // file "a" and a directory "a" collide as duplicates.
    std::string emitted = dir ? entry.key + "/" : entry.key;
    VEZ_TRY(plan.placements.add(entry.key, dir));
    // The 1024-byte limit counts the emitted key, including a directory's trailing slash.
    if (emitted.size() > 1024) return fail("S3 key exceeds 1024 bytes");
    S3LocalSource source;
    source.root = pinned.root;
    source.relative = entry.relative;
    source.display = entry.display;
    source.key = std::move(emitted);
    source.status = entry.status;
    source.overrides = overrides;
    source.expected = expected;
    plan.out.push_back(std::move(source));
  }
  return {};
}

}  // namespace

// Records path and whether it is a directory; any repeat of a path fails, even between two
// directories.
Status S3PlacementSet::add(const std::string& path, bool is_directory) {
  if (!paths_.emplace(path, is_directory).second) {
    return fail("multiple sources map to " + escape_path_for_display(path));
  }
  // Each ancestor prefix is tried from the longest down, e.g. "a/b/c" tries "a/b" then "a". A
  // recorded file there is a collision; slash > 0 keeps a leading slash from yielding an empty
  // prefix.
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    auto it = paths_.find(path.substr(0, slash));
    if (it != paths_.end() && !it->second) {
      return fail("file/directory collision at " + escape_path_for_display(it->first));
    }
    if (slash == 0) break;
  }
  // Adding a file also fails if anything already lies below it: lower_bound of "a/b/" lands on
  // "a/b/c" if present. Together with the ancestor scan, a collision is found whichever side comes
  // first.
  if (!is_directory) {
    std::string below = path + "/";
    auto it = paths_.lower_bound(below);
    if (it != paths_.end() && it->first.starts_with(below)) {
      return fail("file/directory collision at " + escape_path_for_display(path));
    }
  }
  return {};
}

Result<std::vector<S3LocalSource>> plan_s3_upload_sources(const S3CopyRequest& request,
                                                          const S3IgnoreRules* rules,
                                                          S3PruneTracker& tracker) {
  // Steps run in order: destination key, symlink policy, base, then per spec pin, mapping check,
  // key, prune pair and walk. The first error aborts with no partial list.
  UploadPlanning plan{request, rules, tracker};
  VEZ_TRY(plan.destination_key, s3_key_from_relative_path(request.destination));
  plan.follow = request.follow || request.follow_src;
  plan.policy = plan.follow ? SymlinkPolicy::kFollow : SymlinkPolicy::kRefuse;
  VEZ_TRY(pin_source_base(plan));
  for (const UploadSpec& spec : upload_specs_of(request)) {
    VEZ_TRY(PinnedSource pinned, pin_upload_source(plan, spec.operand));
    if (spec.line) VEZ_TRY(check_mapping_line(*spec.line, pinned.status));
    VEZ_TRY(std::string key, upload_key_of(plan, spec.operand, spec.line));
    // A directory source is paired with its key for pruning unless the source path is itself
    // ignored as a directory.
    if (request.prune && pinned.status.is_directory() &&
        !(rules && s3_key_matching_prefix(rules, spec.operand.path, true, {}).kind !=
                       S3IgnoreMatch::Kind::kNotIgnored)) {
      s3_prune_tracker_add_pair(tracker, key, spec.operand.path);
    }
    VEZ_TRY(walk_upload_source(plan, spec, pinned, key));
  }
  return std::move(plan.out);
}

// Yields a regular-file descriptor opened inside the confined root and already matched against the
// planned stat.
Result<platform::UniqueFd> open_s3_upload_source(const S3LocalSource& source) {
  VEZ_TRY(RelativePath rp, parse_relative_path(source.relative));
  VEZ_TRY(platform::UniqueFd fd, open_confined_regular_file(*source.root, rp, O_RDONLY));
  VEZ_TRY(check_s3_source_unchanged(source, fd.get()));
  return fd;
}

Status check_s3_source_unchanged(const S3LocalSource& source, int fd) {
  VEZ_TRY(PathStat now, fstat_descriptor(fd));
  if (!same_planned(now, source.status)) return fail(changed(source));
  return {};
}

// A directory yields "" without any read. A symlink is stat-ed before and after the read, using
// full equality with the planned status, so a target read from a swapped link is refused.
Result<std::string> read_s3_source_symlink_checked(const S3LocalSource& source) {
  if (source.is_directory()) return std::string();
  VEZ_TRY(RelativePath rp, parse_relative_path(source.relative));
  VEZ_TRY(PathStat before, stat_confined_path_entry(*source.root, rp));
  if (!(before == source.status)) return fail("symlink changed during S3 copy", ErrorKind::kChanged);
  VEZ_TRY(std::string target, read_confined_symlink(*source.root, rp));
  VEZ_TRY(PathStat after, stat_confined_path_entry(*source.root, rp));
  if (!(after == source.status)) return fail("symlink changed during S3 copy", ErrorKind::kChanged);
  return target;
}

// Takes the descriptor and hashes from its current offset to end of file, retrying EINTR. It makes
// no identity check of its own.
Result<std::string> hash_file_for_s3(platform::UniqueFd fd, HashAlgorithm algorithm) {
  ContentHasher hasher(algorithm);
  std::vector<unsigned char> buffer(kChunk);
  while (true) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_last_os();
    }
    if (n == 0) break;
    hasher.update(std::span<const unsigned char>(buffer.data(), static_cast<size_t>(n)));
  }
  return digest_to_hex(algorithm, std::move(hasher).finish()).value;
}

// Parts are numbered from 0 and the last one is clipped: total 25 MiB with 8 MiB parts gives index
// 3 at 24 MiB for 1 MiB, and index 4 starts past the end and hashes no bytes.
Result<DigestBuffer> hash_s3_source_part(const S3LocalSource& source, uint64_t part_size,
                                         uint64_t total, HashAlgorithm algorithm, uint64_t index) {
  VEZ_TRY(platform::UniqueFd fd, open_s3_upload_source(source));
  uint64_t start = index * part_size;
  uint64_t length = start >= total ? 0 : std::min(part_size, total - start);
  ContentHasher hasher(algorithm);
  std::vector<unsigned char> buffer(kChunk);
  uint64_t done = 0;
  while (done < length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, length - done));
    size_t got = 0;
    while (got < want) {
      // pread at absolute offsets leaves the descriptor's offset unused; short reads continue, and
      // end of file before the length means the file shrank.
      ssize_t n = ::pread(fd.get(), buffer.data() + got, want - got, static_cast<off_t>(start + done + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_last_os();
      }
      if (n == 0) return fail(Error::io(ErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
      got += static_cast<size_t>(n);
    }
    hasher.update(std::span<const unsigned char>(buffer.data(), want));
    done += want;
  }
  // The identity check comes after hashing, so a change made while the part was read fails the
  // part.
  VEZ_TRY(check_s3_source_unchanged(source, fd.get()));
  return std::move(hasher).finish();
}

S3ObjectMetadata s3_object_metadata_from_entry(const S3LocalSource& source,
                                               std::optional<std::string> digest,
                                               HashAlgorithm algorithm) {
  S3ObjectMetadata m;
  // The mask drops the file-type bits, keeping permission, setuid, setgid and sticky bits.
  // Overrides are applied next, and kind and hash are set after them, so overrides cannot change
  // either.
  m.mode = source.status.mode & 07777;
  m.uid = source.status.uid;
  m.gid = source.status.gid;
  m.mtime = source.status.mtime;
  m.nsec = source.status.mtime_nsec;
  if (source.overrides) overlay_s3_object_metadata(m, *source.overrides);
  m.kind = source.is_directory() ? S3ObjectKind::kDir
                                 : (source.is_symlink() ? S3ObjectKind::kSymlink : S3ObjectKind::kFile);
  m.hash = std::move(digest);
  m.hash_algorithm = algorithm;
  return m;
}

}  // namespace vez
