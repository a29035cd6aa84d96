/*
 * Registers operator-selected source roots on a worker session and later resolves registered
 * references against them. Registration first validates counts, the base and the descriptor
 * budget. It then pins each selector to a directory or leaf descriptor, recording device, inode,
 * type and a symlink's target. The descriptors are registered with state.descriptors in exchange
 * for tickets, and the roots are installed by redeeming those tickets. init_source_worker_roots
 * also serves workers that receive ticketed roots, requiring one endpoint session, one
 * unconfined-path setting and unique root ids. Lookups map a root id to its entry and limit a leaf
 * entry to its own selection.
 */
#include "worker/source_roots.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/text.h"
#include "fsops/descriptor_budget.h"
#include "fsops/operator_path.h"
#include "fsops/path_text.h"
#include "mapping/descriptor_broker.h"
#include "wire/validators.h"
#include "worker/destination_root.h"
#include "worker/source_entries.h"

namespace vez {
namespace {

// One resolved selector, before its descriptors go to the broker.
struct PinnedSelection {
  // The selected directory itself, or the parent directory of a selected leaf.
  platform::UniqueFd directory;
  // Invalid for a directory selection, and for a FIFO leaf whose descriptor could not be retained.
  platform::UniqueFd leaf;
  std::string selection;  // empty for a directory
  std::optional<SourceLeafIdentity> expected_leaf;
  std::optional<FilesystemHint> filesystem;
};

// Two tickets belong to one endpoint session when both socket path and secret are equal.
bool same_endpoint_session(const DescriptorTicket& a, const DescriptorTicket& b) {
  return a.socket_path == b.socket_path && a.secret == b.secret;
}

// A directory keeps only its descriptor and filesystem hint. A leaf keeps its parent, its own
// descriptor, its name and an identity. A leaf without a retained descriptor is accepted only for
// a FIFO, which install_root later checks by path instead. A symlink's target is read through its
// descriptor now.
Result<PinnedSelection> pin_selection(OperatorResolution resolution) {
  PinnedSelection pinned;
  if (auto* dir = std::get_if<OperatorDirectory>(&resolution)) {
    pinned.directory = std::move(dir->fd);
    pinned.filesystem = filesystem_hint(pinned.directory.get());
    return pinned;
  }
  auto* leaf = std::get_if<OperatorLeaf>(&resolution);
  if (leaf == nullptr) {
    return fail("source selection resolved to a missing path although missing paths are refused");
  }
  SelectedEntry& entry = leaf->entry;
  uint32_t type = entry.stat.type();
  if (!entry.entry.valid() && type != S_IFIFO) {
    return fail("this platform cannot retain the selected source leaf safely");
  }
  SourceLeafIdentity identity{entry.stat.dev, entry.stat.ino, type, std::nullopt};
  if (type == S_IFLNK) {
    VEZ_TRY(identity.symlink_target, read_operator_symlink(entry.entry.get()));
  }
  pinned.directory = std::move(entry.parent);
  pinned.leaf = std::move(entry.entry);
  pinned.selection = std::move(entry.name);
  pinned.expected_leaf = std::move(identity);
  // The hint comes from the leaf when it was retained, else from the parent directory.
  pinned.filesystem =
      filesystem_hint(pinned.leaf.valid() ? pinned.leaf.get() : pinned.directory.get());
  return pinned;
}

// Selectors are expanded for the home directory first. A base directory is resolved only when the
// base is confined or some selector is relative. Each selector is resolved with its final entry
// selected and missing paths refused, and a failure carries that selector's text.
Result<std::vector<PinnedSelection>> pin_selections(const req::RegisterSourceRoots& request) {
  std::vector<std::string> texts;
  texts.reserve(request.selections.size());
  for (const auto& selector : request.selections) {
    if (selector.path.empty()) return fail("source selectors may not be empty");
    if (selector.path.find('\0') != std::string::npos) return fail("source selector contains NUL");
    texts.push_back(expand_home_path(selector.path));
  }
  bool confined = request.base.under_root;
  // front() cannot touch an empty string because empty selectors were rejected above.
  bool all_absolute = std::all_of(texts.begin(), texts.end(),
                                  [](const std::string& t) { return t.front() == '/'; });
  std::optional<OperatorBase> base;
  if (confined || !all_absolute) {
    std::string base_text = expand_home_path(request.base.path.value_or("."));
    std::vector<FollowedSymlink> followed;
    VEZ_TRY_CTX(auto resolved,
                pin_operator_path(base_text, request.mode, OperatorFlags{}, followed),
                fmt::format("resolve source base {}", utf8_lossy(base_text)));
    auto* dir = std::get_if<OperatorDirectory>(&resolved);
    if (dir == nullptr) {
      return fail(fmt::format("source base {} is not a directory", utf8_lossy(base_text)));
    }
    VEZ_TRY(base, pin_operator_base(dir->fd.get(), confined, request.mode));
  }
  std::vector<PinnedSelection> pinned;
  pinned.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    OperatorFlags flags{.select_entry = true,
                        .follow_final_link = request.selections[i].follow_final_symlink,
                        .allow_missing = false};
    std::vector<FollowedSymlink> followed;
    // Placeholder only; both branches below assign the real resolution.
    Result<OperatorResolution> resolved = fail("unresolved");
    if (text.front() == '/') {
      if (confined) {
        return fail(
            fmt::format("source selector {} beneath --root must be relative", utf8_lossy(text)));
      }
      resolved = pin_operator_path(text, request.mode, flags, followed);
    } else {
      // Reaching here means this selector is relative, so all_absolute was false and base was
      // resolved above.
      resolved = resolve_operator_path(*base, text, flags, followed);
    }
    if (!resolved) {
      return fail(std::move(resolved.error())
                      .context(fmt::format("resolve source selection {}", utf8_lossy(text))));
    }
    VEZ_TRY(PinnedSelection selection, pin_selection(std::move(*resolved)));
    pinned.push_back(std::move(selection));
  }
  return pinned;
}

// Descriptors come either from the broker or from the session's own descriptor table.
Result<platform::UniqueFd> redeem(const WorkerSessionState& state, const DescriptorTicket& ticket,
                                  bool via_broker) {
  if (via_broker) return mapping::request_broker_descriptor(ticket);
  return mapping::resolve_descriptor_ticket(state.descriptors, ticket);
}

Result<PathStat> fstat_leaf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return fail(Error::last_os().context("inspect registered exact source object"));
  }
  return path_stat_from_stat(st);
}

// Installs one root; the entry holds the redeemed descriptors.
Result<RegisteredSourceEntry> install_root(const WorkerSessionState& state,
                                           const RegisteredSourceRoot& root, bool via_broker) {
  // The directory ticket becomes the confined root. The leaf checks that follow must pass before
  // the entry is returned.
  VEZ_TRY(platform::UniqueFd dir_fd, redeem(state, root.ticket, via_broker));
  VEZ_TRY(ConfinedRoot confined, stat_confined_root(std::move(dir_fd)));
  RegisteredSourceEntry entry{std::make_shared<ConfinedRoot>(std::move(confined)), nullptr,
                              root.selection.relative, root.expected_leaf};
  const auto& expected = root.expected_leaf;
  // Without a leaf ticket the root is either a directory selection or a FIFO leaf. A FIFO has no
  // retained descriptor, so it is stat'ed by path beneath the root and compared with the pinned
  // identity.
  if (!root.leaf_ticket) {
    if (!expected) return entry;
    if ((expected->file_type & S_IFMT) != S_IFIFO) {
      return fail("source root leaf selection and object ticket disagree");
    }
    VEZ_TRY(RelativePath rel, parse_relative_path(entry.selection));
    VEZ_TRY(PathStat st, stat_confined_path_entry(*entry.root, rel));
    VEZ_TRY(registered_leaf_identity_error(*expected, st));
    return entry;
  }
  if (!expected) return fail("source root leaf selection and object ticket disagree");
  VEZ_TRY(platform::UniqueFd leaf_fd, redeem(state, *root.leaf_ticket, via_broker));
  VEZ_TRY(PathStat st, fstat_leaf(leaf_fd.get()));
  VEZ_TRY(registered_leaf_identity_error(*expected, st));
  // A retained symlink's current target must equal the pinned one, or the call fails with
  // kChanged.
  if (st.is_symlink()) {
    if (!expected->symlink_target) {
      return fail("registered source symlink capability is missing its target");
    }
    VEZ_TRY(std::string target, read_operator_symlink(leaf_fd.get()));
    if (target != *expected->symlink_target) {
      return fail("registered source symlink target does not match its pinned capability",
                  ErrorKind::kChanged);
    }
  } else if (expected->symlink_target) {
    return fail("registered non-symlink source carries a symlink target");
  }
  entry.leaf = std::make_shared<platform::UniqueFd>(std::move(leaf_fd));
  return entry;
}

}  // namespace

Result<std::vector<RegisteredSourceRoot>> handle_register_source_roots(
    WorkerSessionState& state, const req::RegisterSourceRoots& request) {
  // Registration happens at most once per control connection.
  if (!state.source_roots.empty()) {
    return fail("source roots are already registered on this control connection");
  }
  size_t count = request.selections.size();
  if (count == 0) return fail("source registration requires at least one selection");
  if (count > kEndpointSessionRootLimit) {
    return fail(fmt::format("source root count ({}) exceeds the endpoint-session limit ({})", count,
                            kEndpointSessionRootLimit));
  }
  VEZ_TRY(check_confined_source_base(request.base.path, request.base.under_root));
  VEZ_TRY(
      check_source_descriptor_budget(count, request.shared_workers, request.independent_workers));
  VEZ_TRY(std::vector<PinnedSelection> pinned, pin_selections(request));
  for (const auto& p : pinned) VEZ_TRY(check_registered_path(p.selection));

  std::vector<mapping::SourceRootDescriptors> descriptors;
  descriptors.reserve(pinned.size());
  // The descriptors move out here, so only the other fields of each pinned entry are used
  // afterwards.
  for (auto& p : pinned) {
    descriptors.push_back({std::move(p.directory), std::move(p.leaf)});
  }
  VEZ_TRY(std::vector<mapping::SourceRootTickets> tickets,
          mapping::register_descriptor_source_root(state.descriptors, std::move(descriptors)));

  std::vector<RegisteredSourceRoot> roots;
  roots.reserve(pinned.size());
  for (size_t i = 0; i < pinned.size(); ++i) {
    RegisteredSourceRoot root;
    root.filesystem = std::move(pinned[i].filesystem);
    root.ticket = tickets[i].directory;
    root.leaf_ticket = tickets[i].leaf;
    // The root id comes from the directory ticket; the selection is empty for a directory root.
    root.selection = RegisteredPath{tickets[i].directory.root_id, pinned[i].selection};
    root.expected_leaf = std::move(pinned[i].expected_leaf);
    root.allow_unconfined_paths = request.allow_unconfined_paths;
    roots.push_back(std::move(root));
  }
  // false redeems the new tickets from the session's own table instead of through the broker.
  VEZ_TRY(init_source_worker_roots(state, roots, false));
  return roots;
}

Status init_source_worker_roots(WorkerSessionState& state,
                                std::span<const RegisteredSourceRoot> roots, bool via_broker) {
  if (roots.empty()) return fail("source worker requires at least one registered root");
  if (roots.size() > kEndpointSessionRootLimit) {
    return fail(fmt::format("source worker root count ({}) exceeds the endpoint-session limit ({})",
                            roots.size(), kEndpointSessionRootLimit));
  }
  // The map is built completely before it is assigned, so any failure leaves state.source_roots
  // unchanged.
  std::map<RegisteredRootId, RegisteredSourceEntry> installed;
  for (const auto& root : roots) {
    VEZ_TRY(check_source_root_ticket(root));
    // Every root is compared with the first one, which makes session and permission consistent
    // across the whole list.
    if (!same_endpoint_session(root.ticket, roots.front().ticket)) {
      return fail("source roots belong to different endpoint sessions");
    }
    if (root.allow_unconfined_paths != roots.front().allow_unconfined_paths) {
      return fail("source worker received inconsistent unconfined-path permissions");
    }
    RegisteredRootId id = root.selection.root;
    if (installed.contains(id)) {
      return fail(fmt::format("source worker received duplicate registered root {}", id));
    }
    VEZ_TRY(RegisteredSourceEntry entry, install_root(state, root, via_broker));
    installed.emplace(id, std::move(entry));
  }
  state.source_roots = std::move(installed);
  state.allow_unconfined_paths = roots.front().allow_unconfined_paths;
  return {};
}

Status init_local_copy_sources(WorkerSessionState& state,
                               std::span<const RegisteredSourceRoot> roots) {
  if (!state.destination_root)
    return fail("local copy sources require a registered destination root");
  for (const auto& root : roots) {
    if (root.allow_unconfined_paths) {
      return fail("local copy sources must be confined registered capabilities");
    }
  }
  // Local copy sources are redeemed through the broker.
  return init_source_worker_roots(state, roots, true);
}

Status lookup_registered_root(WorkerSessionState& state, const DestinationRootTicket& root) {
  VEZ_TRY(platform::UniqueFd fd,
          mapping::resolve_descriptor_ticket(state.descriptors, root.ticket));
  return install_destination_root(state, std::move(fd), root.path);
}

Result<const RegisteredSourceEntry*> lookup_registered_source(const WorkerSessionState& state,
                                                              const RegisteredPath& path) {
  auto it = state.source_roots.find(path.root);
  if (it == state.source_roots.end()) {
    return fail(fmt::format("unknown registered source root {}", path.root));
  }
  const RegisteredSourceEntry& entry = it->second;
  // An empty selection is a directory root that authorizes any relative path. A leaf entry admits
  // only its exact selection text, so a leaf "a.txt" rejects a request for "b.txt".
  if (!entry.selection.empty() && entry.selection != path.relative) {
    return fail("registered source leaf does not authorize the requested path");
  }
  return &entry;
}

Result<SourceTarget> resolve_registered_source(const WorkerSessionState& state,
                                               const RegisteredPath& path) {
  VEZ_TRY(const RegisteredSourceEntry* entry, lookup_registered_source(state, path));
  VEZ_TRY(RelativePath relative, parse_relative_path(path.relative));
  // The target shares the root and the retained leaf with the session entry and carries its pinned
  // identity.
  return SourceTarget{std::move(relative), entry->root, entry->leaf, entry->expected_leaf};
}

Result<resp::SourceRootsRegistered> handle(WorkerSessionState& state,
                                           const req::RegisterSourceRoots& request) {
  VEZ_TRY(std::vector<RegisteredSourceRoot> roots, handle_register_source_roots(state, request));
  return resp::SourceRootsRegistered{std::move(roots)};
}

}  // namespace vez
