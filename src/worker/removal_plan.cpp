/*
 * Turns a NativeRemove request into a RemovalPlan without removing anything. It validates the
 * --cwd and --root options and pins one base directory: the --root, the --cwd when some selector
 * is relative, or else the endpoint's working directory. Each selector is resolved beneath that
 * base, or from / when it is absolute after ~ expansion. Every resolved selector adds a record to
 * plan.first and, unless it is missing, a planned leaf or directory to plan.objects carrying
 * descriptors, device and inode. Followed symlinks and resolutions are appended to plan.trace as
 * it goes.
 */
#include "worker/removal_plan.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/text.h"
#include "fsops/operator_path.h"
#include "fsops/path_text.h"

namespace vez {
namespace {

// The search also finds embedded NUL characters, which a path passed to system calls would be
// truncated at.
bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }


// Builds the per-selector record for plan.first. Its kind is nullopt only for a missing selector.
NativeRemoveOutcome first_outcome(uint64_t selector, const std::string& path,
                                  std::optional<EntryKind> kind,
                                  NativeRemoveDisposition disposition) {
  NativeRemoveOutcome o;
  o.selector = selector;
  o.path = path;
  o.kind = kind;
  o.disposition = disposition;
  return o;
}

// An open directory descriptor with the status taken when it was pinned. Its dev and ino are
// written to the trace.
struct PinnedBase {
  platform::UniqueFd fd;
  PathStat stat;
};

// Pins --cwd, --root or "." as a directory.
Result<PinnedBase> pin_directory_operand(std::string_view label, const std::string& operand,
                                         SymlinkPolicy policy, RemovalPlan& plan) {
  if (operand.empty()) return fail(fmt::format("{} may not be empty", label));
  if (contains_nul(operand)) return fail(fmt::format("{} contains NUL", label));
  const std::string expanded = expand_home_path(operand);
  std::vector<FollowedSymlink> followed;
  Result<OperatorResolution> pinned = pin_operator_path(expanded, policy, OperatorFlags{}, followed);
  // Followed symlinks are traced before the result is checked, so a failed resolution still shows
  // the links it passed.
  for (const FollowedSymlink& link : followed) {
    plan.trace.push_back(fmt::format("{} {}: symlink {} -> {}", label, debug_quote(expanded),
                                     escape_path_for_display(link.component),
                                     escape_path_for_display(link.target)));
  }
  if (!pinned) {
    return fail(
        std::move(pinned.error())
            .context(fmt::format("resolve {} {}", label, escape_path_for_display(expanded))));
  }
  // Only a directory is accepted. A leaf or missing operand fails with the expanded path in the
  // message.
  auto* directory = std::get_if<OperatorDirectory>(&*pinned);
  if (!directory) {
    return fail(fmt::format("{} {} is not a directory", label, escape_path_for_display(expanded)));
  }
  return PinnedBase{std::move(directory->fd), directory->stat};
}

Status check_non_directory_kind(RemoveSelectorKind kind, const std::string& shown,
                                bool symlink) {
  // A non-directory satisfies only kAny and kNonDirectory. Every other kind expects a directory,
  // and a final symlink gets the longer message because resolution never follows it.
  switch (kind) {
    case RemoveSelectorKind::kAny:
    case RemoveSelectorKind::kNonDirectory:
      return {};
    default:
      if (symlink) {
        return fail(fmt::format(
            "selector {} must resolve to a directory; final symlinks are never followed, even "
            "with --follow-src or --follow; name the target directory explicitly",
            shown));
      }
      return fail(fmt::format("selector {} must resolve to a directory", shown));
  }
}

}  // namespace

Status plan_native_removal(const req::NativeRemove& request, RemovalPlan& plan) {
  const auto& cwd = request.working_directory;
  const auto& root = request.root;
  // Option checks run before anything is opened. An empty --root passes here but is refused by
  // pin_directory_operand.
  if (cwd && root) return fail("--cwd and --root are mutually exclusive");
  if (cwd && cwd->empty()) return fail("--cwd may not be empty");
  if (cwd && contains_nul(*cwd)) return fail("--cwd contains NUL");
  if (root && contains_nul(*root)) return fail("--root contains NUL");
  const SymlinkPolicy policy = request.follow ? SymlinkPolicy::kFollow : SymlinkPolicy::kRefuse;

  // The base.
  PinnedBase base;
  bool root_mode = false;
  if (root) {
    VEZ_TRY(base, pin_directory_operand("--root", *root, policy, plan));
    root_mode = true;
    plan.trace.push_back(fmt::format("--root {} pinned as {}:{}", escape_path_for_display(*root),
                                     base.stat.dev, base.stat.ino));
  } else {
    // --cwd is pinned only when some selector is relative after ~ expansion. When all are
    // absolute, "." is pinned instead, so a given --cwd is never opened.
    bool relative = false;
    for (const RemoveSelector& s : request.selectors) {
      if (!expand_home_path(s.path).starts_with('/')) {
        relative = true;
        break;
      }
    }
    if (relative && cwd) {
      VEZ_TRY(base, pin_directory_operand("--cwd", *cwd, policy, plan));
      plan.trace.push_back(fmt::format("--cwd {} pinned as {}:{}", escape_path_for_display(*cwd),
                                       base.stat.dev, base.stat.ino));
    } else {
      // The endpoint's working directory is pinned with symlinks refused, whatever follow says.
      VEZ_TRY(base, pin_directory_operand("endpoint working directory", ".",
                                          SymlinkPolicy::kRefuse, plan));
      plan.trace.push_back(fmt::format("endpoint working directory pinned as {}:{}",
                                       base.stat.dev, base.stat.ino));
    }
  }
  VEZ_TRY(OperatorBase operator_base, pin_operator_base(base.fd.get(), root_mode, policy));

  // Final links are never followed, and a missing selector is allowed so it can be recorded rather
  // than failing the plan.
  const OperatorFlags flags{.select_entry = true, .follow_final_link = false, .allow_missing = true};
  for (size_t i = 0; i < request.selectors.size(); ++i) {
    const RemoveSelector& selector = request.selectors[i];
    const std::string& path = selector.path;
    const std::string shown = escape_path_for_display(path);
    if (path.empty()) return fail("source selectors may not be empty");
    // Beneath --root, absolute and ~ selectors are refused before expansion, since either would
    // resolve outside the root.
    if (root_mode && (path.starts_with('/') || path == "~" || path.starts_with("~/"))) {
      return fail(fmt::format("source selector {} beneath --root must be relative", shown));
    }
    if (contains_nul(path)) return fail("source selector contains NUL");
    const std::string expanded = expand_home_path(path);
    std::vector<FollowedSymlink> followed;
    // Absolute selectors are pinned on their own. Relative ones resolve beneath the pinned base.
    Result<OperatorResolution> resolved =
        expanded.starts_with('/') ? pin_operator_path(expanded, policy, flags, followed)
                                  : resolve_operator_path(operator_base, expanded, flags, followed);
    for (const FollowedSymlink& link : followed) {
      plan.trace.push_back(fmt::format("selector {}: symlink {} -> {}", shown,
                                       escape_path_for_display(link.component),
                                       escape_path_for_display(link.target)));
    }
    if (!resolved) {
      return fail(std::move(resolved.error()).context(fmt::format("resolve selector {}", shown)));
    }
    // A missing selector is recorded without a kind and adds no object, so nothing is planned for
    // it.
    if (std::holds_alternative<OperatorMissing>(*resolved)) {
      plan.trace.push_back(fmt::format("selector {} is absent", shown));
      plan.first.push_back(first_outcome(i, path, std::nullopt, NativeRemoveDisposition::kMissing));
      continue;
    }
    if (auto* leaf = std::get_if<OperatorLeaf>(&*resolved)) {
      SelectedEntry& entry = leaf->entry;
      const bool symlink = entry.stat.is_symlink();
      VEZ_TRY(check_non_directory_kind(selector.kind, shown, symlink));
      plan.trace.push_back(fmt::format("selector {} resolved to {} {}:{}", shown,
                                       symlink ? "symlink" : "non-directory", entry.stat.dev,
                                       entry.stat.ino));
      const EntryKind kind = removal_entry_kind(entry.stat.type());
      plan.first.push_back(first_outcome(i, path, kind, NativeRemoveDisposition::kResolved));
      PlannedRemovalLeaf planned;
      // The leaf records its parent descriptor, name, device and inode together, which identifies
      // exactly the entry to remove.
      planned.parent = std::make_shared<platform::UniqueFd>(std::move(entry.parent));
      planned.name = std::move(entry.name);
      planned.dev = entry.stat.dev;
      planned.ino = entry.stat.ino;
      planned.type = entry.stat.type();
      planned.kind = kind;
      planned.selector = i;
      planned.path = path;
      plan.objects.push_back(std::move(planned));
      continue;
    }
    auto& directory = std::get<OperatorDirectory>(*resolved);
    if (selector.kind == RemoveSelectorKind::kNonDirectory) {
      return fail(fmt::format(
          "selector {} must resolve to a non-directory; use --src-dir to remove a tree or "
          "--srcs-in to remove its contents",
          shown));
    }
    // kContents and kContentsOnly keep the directory itself, so they need no parent and name.
    // Every other directory kind needs a removable name.
    const bool keeps_directory = selector.kind == RemoveSelectorKind::kContents ||
                                 selector.kind == RemoveSelectorKind::kContentsOnly;
    if (!directory.entry && !keeps_directory) {
      return fail(fmt::format(
          "selector {} resolves to a directory without a removable name; select its contents "
          "explicitly instead",
          shown));
    }
    plan.trace.push_back(fmt::format("selector {} resolved to directory {}:{}", shown,
                                     directory.stat.dev, directory.stat.ino));
    plan.first.push_back(first_outcome(i, path, EntryKind::kDir, NativeRemoveDisposition::kResolved));
    PlannedRemovalDirectory planned;
    planned.fd = std::make_shared<platform::UniqueFd>(std::move(directory.fd));
    planned.dev = directory.stat.dev;
    planned.ino = directory.stat.ino;
    // Only a directory that is itself removed records its parent and name. For content selectors
    // these stay unset.
    if (!keeps_directory) {
      planned.parent = std::make_shared<platform::UniqueFd>(std::move(directory.entry->parent));
      planned.name = directory.entry->name;
    }
    // kContentsOnly is carried as partials_only. A kContents selector leaves it false.
    planned.partials_only = selector.kind == RemoveSelectorKind::kContentsOnly;
    planned.selector = i;
    planned.path = path;
    plan.objects.push_back(std::move(planned));
  }
  return {};
}

// Maps S_IF file type bits to EntryKind. Any other type, such as a FIFO or socket, becomes kOther.
EntryKind removal_entry_kind(uint32_t type) {
  switch (type) {
    case S_IFDIR:
      return EntryKind::kDir;
    case S_IFREG:
      return EntryKind::kFile;
    case S_IFLNK:
      return EntryKind::kSymlink;
    default:
      return EntryKind::kOther;
  }
}

}  // namespace vez
