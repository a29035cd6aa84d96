// The map command resolves each selector once, from a pinned source base,
// into descriptors: a directory becomes the root of its walk, any other
// object is held by a handle beside its pinned parent. Before a selector's
// line is written, the name the line will carry is looked up again beneath
// that pinned parent and must still be the pinned object (device, inode,
// type). The walk below a directory then moves only through descriptors:
// each directory is opened from its parent's descriptor and checked against
// the stat that listed it, so no path is ever looked up from the top again
// and a directory swapped for a link mid-walk fails the run instead of
// leading it elsewhere.
//
// Lines are built by hand rather than through a JSON library: the map of a
// large tree is millions of lines of four fixed shapes.
#include "copy/map_command.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <variant>

#include "base/json_text.h"
#include "base/text.h"
#include "copy/driver.h"
#include "fsops/operator_path.h"
#include "fsops/path_text.h"
#include "fsops/relative_path.h"
#include "fsops/rooted.h"
#include "worker/source_entries.h"

namespace vez {
namespace {

constexpr size_t kBufferBytes = 8192;
constexpr std::string_view kWriteContext = "writing mapping to stdout";

std::string_view kind_name(const PathStat& st) {
  if (st.is_directory()) return "dir";
  if (st.is_regular()) return "file";
  if (st.is_symlink()) return "symlink";
  return "special";
}

// Collects lines into an 8 KiB buffer handed to the output when full.
class LineWriter {
 public:
  explicit LineWriter(const MapOutput& out) : out_(out) { buffer_.reserve(kBufferBytes); }

  Status write(std::string_view src, std::string_view dst, const PathStat& st) {
    for (std::string_view name : {src, dst}) {
      if (!is_valid_utf8(name)) {
        return fail(fmt::format("name {} is not valid UTF-8; vez map emits UTF-8 mappings only",
                                utf8_lossy(name)));
      }
    }
    line_.assign("{\"src\":{\"encoding\":\"utf-8\",\"value\":");
    append_json_string(line_, src);
    line_ += "},\"dst\":{\"encoding\":\"utf-8\",\"value\":";
    append_json_string(line_, dst);
    line_ += "},\"kind\":\"";
    line_ += kind_name(st);
    line_ += '"';
    if (st.is_regular())
      fmt::format_to(std::back_inserter(line_), ",\"size\":{},\"mtime\":{}", st.size, st.mtime);
    line_ += "}\n";
    std::string_view rest = line_;
    while (!rest.empty()) {
      const size_t take = std::min(rest.size(), kBufferBytes - buffer_.size());
      buffer_.append(rest.substr(0, take));
      rest.remove_prefix(take);
      if (buffer_.size() == kBufferBytes) VEZ_TRY(flush());
    }
    return {};
  }

  // After a failed write nothing more is written.
  Status flush() {
    if (buffer_.empty() || failed_) return {};
    Status written = out_(buffer_);
    buffer_.clear();
    if (!written) {
      failed_ = true;
      return fail(std::move(written.error()).context(std::string(kWriteContext)));
    }
    return {};
  }

 private:
  const MapOutput& out_;
  std::string buffer_;
  std::string line_;
  bool failed_ = false;
};

std::string join_relative(std::string_view prefix, std::string_view path) {
  if (prefix.empty()) return std::string(path);
  if (path.empty()) return std::string(prefix);
  std::string joined;
  joined.reserve(prefix.size() + 1 + path.size());
  joined.append(prefix).append("/").append(path);
  return joined;
}

bool is_absolute(std::string_view text) { return !text.empty() && text.front() == '/'; }

// The object a selector resolved to, held open.
struct PinnedSelection {
  ConfinedRoot walk_root;
  std::string inside;                      // its path beneath walk_root: empty for a directory
  PathStat stat;                           // as pinned
  std::optional<std::string> source_name;  // relative to the source base
  std::optional<std::string> link_target;  // a pinned symbolic link's
};

Result<std::optional<OperatorBase>> pin_source_base(const MapRequest& r, SymlinkPolicy policy) {
  if (r.cwd && r.root) return fail("--cwd and --root are mutually exclusive");
  const std::optional<std::string>& given = r.root ? r.root : r.cwd;
  if (given) {
    if (given->empty()) return fail("source base may not be empty");
    if (given->find('\0') != std::string::npos) return fail("source base contains NUL");
  }
  const bool any_relative =
      std::any_of(r.selectors.begin(), r.selectors.end(),
                  [](const MapSelector& s) { return !is_absolute(expand_home_path(s.path)); });
  if (!r.root && !any_relative) return std::optional<OperatorBase>();
  const std::string text = given.value_or(".");
  std::vector<FollowedSymlink> followed;
  VEZ_TRY_CTX(
      OperatorResolution resolved,
      pin_operator_path(expand_home_path(text), policy,
                        OperatorFlags{.select_entry = true, .follow_final_link = true}, followed),
      fmt::format("resolve vez map source base {}", utf8_lossy(text)));
  auto* dir = std::get_if<OperatorDirectory>(&resolved);
  if (dir == nullptr) return fail("vez map source base is not a directory");
  VEZ_TRY(OperatorBase base, pin_operator_base(dir->fd.get(), r.root.has_value(), policy));
  return std::optional<OperatorBase>(std::move(base));
}

Result<std::vector<std::string>> destination_names(const MapRequest& r) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const MapSelector& s : r.selectors) {
    std::string name;
    if (r.as) {
      name = *r.as;
    } else if (s.kind != SourceSelectorKind::kContents) {
      name = std::string(last_path_component(s.path));
    }
    if (!seen.insert(name).second) {
      return fail(
          fmt::format("two selectors map to the same destination name {}", utf8_lossy(name)));
    }
    names.push_back(std::move(name));
  }
  return names;
}

Result<PinnedSelection> pin_selection(const MapSelector& s, const std::optional<OperatorBase>& base,
                                      bool confined, SymlinkPolicy policy, bool follow) {
  const bool contents = s.kind == SourceSelectorKind::kContents;
  const std::string text = expand_home_path(s.path);
  const std::string shown = utf8_lossy(s.path);
  if (is_absolute(text) && confined) {
    return fail(fmt::format("source {} beneath --root must be relative", shown));
  }
  const OperatorFlags flags{.select_entry = true, .follow_final_link = follow};
  std::vector<FollowedSymlink> followed;
  Result<OperatorResolution> resolved = is_absolute(text)
                                            ? pin_operator_path(text, policy, flags, followed)
                                            : resolve_operator_path(*base, text, flags, followed);
  if (!resolved) {
    return fail(std::move(resolved.error()).context(fmt::format("resolve source {}", shown)));
  }

  PinnedSelection pinned;
  if (auto* dir = std::get_if<OperatorDirectory>(&*resolved)) {
    pinned.source_name = std::move(dir->display_path);
    pinned.stat = dir->stat;
    VEZ_TRY(pinned.walk_root, stat_confined_root(std::move(dir->fd)));
  } else if (auto* leaf = std::get_if<OperatorLeaf>(&*resolved)) {
    SelectedEntry& entry = leaf->entry;
    pinned.source_name = std::move(entry.display_path);
    pinned.stat = entry.stat;
    pinned.inside = std::move(entry.name);
    if (contents && entry.stat.is_symlink()) {
      return fail(fmt::format("--srcs-in {} encounters a last-component symlink; {}", shown,
                              kFollowAdvice));
    }
    if (!entry.entry.valid() && entry.stat.type() != S_IFIFO) {
      return fail("this platform cannot retain the selected map source leaf safely");
    }
    if (entry.stat.is_symlink()) {
      VEZ_TRY(pinned.link_target, read_operator_symlink(entry.entry.get()));
    }
    VEZ_TRY(pinned.walk_root, stat_confined_root(std::move(entry.parent)));
  } else {
    return fail(fmt::format("resolve source {}: no such object", shown));
  }
  if (!contents) {
    if (is_absolute(text) || !pinned.source_name) {
      return fail(fmt::format(
          "source {} resolves outside the mapping source base; choose a source base that "
          "contains it",
          shown));
    }
    if (pinned.source_name->empty()) {
      return fail(fmt::format(
          "source {} resolves to the source base itself; select its contents instead", shown));
    }
  }
  return pinned;
}

// Looks the pinned object up again by its name beneath the walk root.
Result<PathStat> recheck(const PinnedSelection& pinned) {
  VEZ_TRY(RelativePath inside, parse_relative_path(pinned.inside));
  VEZ_TRY(PathStat found, stat_confined_path_entry(pinned.walk_root, inside));
  const SourceLeafIdentity identity{pinned.stat.dev, pinned.stat.ino, pinned.stat.type(),
                                    pinned.link_target};
  VEZ_TRY(registered_leaf_identity_error(identity, found));
  if (!inside.is_root()) {
    VEZ_TRY(
        recheck_registered_source_leaf(pinned.walk_root, inside, pinned.inside, found, identity));
  }
  return found;
}

// One entry waiting on the walk's stack, with the directory that listed it.
struct PendingEntry {
  std::shared_ptr<const platform::UniqueFd> parent;
  std::string name;
  std::string path;  // beneath the walked directory
  PathStat stat;
};

Status push_directory(std::shared_ptr<const platform::UniqueFd> dir, const std::string& path,
                      std::vector<PendingEntry>& stack) {
  VEZ_TRY(std::vector<std::string> names, open_readable_confined_directory(dir->get()));
  std::sort(names.begin(), names.end());
  // Pushed last to first so that they come off the stack in ascending order.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    VEZ_TRY(PathStat st, stat_confined_directory_entry(dir->get(), *it));
    std::string child = join_relative(path, *it);
    stack.push_back(PendingEntry{dir, std::move(*it), std::move(child), st});
  }
  return {};
}

Status walk(platform::UniqueFd top, std::string_view src_prefix, std::string_view dst_prefix,
            LineWriter& lines) {
  std::vector<PendingEntry> stack;
  VEZ_TRY(push_directory(std::make_shared<const platform::UniqueFd>(std::move(top)), "", stack));
  while (!stack.empty()) {
    PendingEntry e = std::move(stack.back());
    stack.pop_back();
    VEZ_TRY(
        lines.write(join_relative(src_prefix, e.path), join_relative(dst_prefix, e.path), e.stat));
    if (!e.stat.is_directory()) continue;
    VEZ_TRY(platform::UniqueFd dir, open_confined_child_dir(e.parent->get(), e.name, e.stat));
    e.parent.reset();
    VEZ_TRY(
        push_directory(std::make_shared<const platform::UniqueFd>(std::move(dir)), e.path, stack));
  }
  return {};
}

Status map_selector(const MapSelector& s, const std::string& dst_name,
                    const std::optional<OperatorBase>& base, const MapRequest& r,
                    SymlinkPolicy policy, LineWriter& lines) {
  VEZ_TRY(PinnedSelection pinned,
          pin_selection(s, base, r.root.has_value(), policy, r.follow_sources));
  VEZ_TRY(PathStat st, recheck(pinned));
  if (s.kind == SourceSelectorKind::kContents) {
    if (!st.is_directory()) {
      return fail(fmt::format("--srcs-in {} is not a directory", utf8_lossy(s.path)));
    }
    return walk(std::move(pinned.walk_root.fd), "", "", lines);
  }
  VEZ_TRY(validate_source_selector_kind(s.path, s.kind,
                                        entry_from_path_stat("", st, std::nullopt).kind));
  VEZ_TRY(lines.write(*pinned.source_name, dst_name, st));
  if (!st.is_directory()) return {};
  return walk(std::move(pinned.walk_root.fd), *pinned.source_name, dst_name, lines);
}

}  // namespace

Status run_map(const MapRequest& r, const MapOutput& out) {
  const SymlinkPolicy policy = r.follow_sources ? SymlinkPolicy::kFollow : SymlinkPolicy::kRefuse;
  VEZ_TRY(std::optional<OperatorBase> base, pin_source_base(r, policy));
  VEZ_TRY(std::vector<std::string> names, destination_names(r));
  LineWriter lines(out);
  Status mapped = [&]() -> Status {
    for (size_t i = 0; i < r.selectors.size(); ++i) {
      VEZ_TRY(map_selector(r.selectors[i], names[i], base, r, policy, lines));
    }
    return {};
  }();
  // What was mapped before a failure is still written out.
  Status flushed = lines.flush();
  if (!mapped) return mapped;
  return flushed;
}

}  // namespace vez
