/*
 * Turns a requested receiving path into a real destination and grant base, maps a copy request's
 * placeholder paths onto that base, and later re-checks and builds the levels between base and
 * destination through descriptors. The text helpers split on '/' and compare whole components;
 * only resolve consults the file system, through realpath. The level checks all start from a
 * HeldGrantBase made by hold_grant_base and walk from its held descriptor, never from the path.
 */
#include "destination/receiving_paths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/text.h"
#include "fsops/rooted.h"
#include "platform/fs.h"

namespace vez::destination {
namespace {

// Keeps every piece, empty ones included: "/a//b/" gives "", "a", "", "b", "", and an empty path
// gives one empty piece.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// The meaningful components of a path: neither empty nor ".".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::string_view part : split_components(path)) {
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

// Rebuilds an absolute path from the components minus the last: "/a/b/" gives "/a", while "/a" and
// "/" both give "/".
std::string parent_of(std::string_view path) {
  std::vector<std::string_view> parts = components(path);
  if (!parts.empty()) parts.pop_back();
  std::string out;
  for (std::string_view part : parts) {
    out.push_back('/');
    out.append(part);
  }
  return out.empty() ? "/" : out;
}

enum class Resolved : unsigned char { kFound, kMissing };

Result<std::pair<Resolved, std::string>> resolve(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) != nullptr) return std::pair{Resolved::kFound, std::string(buffer)};
  if (errno == ENOENT) return std::pair{Resolved::kMissing, std::string()};
  return fail_last_os(path);
}

}  // namespace

Result<std::string> normalize_named_destination_path(std::string_view path) {
  const auto refused = [] {
    return fail("named destination paths must be relative and cannot contain '..'");
  };
  if (path.size() > kMaxReceivingPath || path.starts_with('/') ||
      path.find('\0') != std::string_view::npos) {
    return refused();
  }
  // "a/./b//c/" becomes "/VEZ-RECEIVE/a/b/c", and an empty or "." path becomes the bare
  // placeholder.
  std::string out(kReceivePlaceholder);
  for (std::string_view part : split_components(path)) {
    // A ".." is refused wherever it stands, even where it would stay inside, as in "a/../b".
    if (part == "..") return refused();
    if (part.empty() || part == ".") continue;
    out += "/";
    out += part;
  }
  return out;
}

Result<std::string> check_copy_scope_path(std::string_view placeholder_path,
                                          std::string_view base) {
  std::string_view rest;
  if (placeholder_path == kReceivePlaceholder) {
    rest = {};
  } else if (placeholder_path.starts_with(std::string(kReceivePlaceholder) + "/")) {
    rest = placeholder_path.substr(kReceivePlaceholder.size() + 1);
  } else {
    return fail("copy scope outside named destination");
  }
  VEZ_TRY(std::string normalized, normalize_named_destination_path(rest));
  // Normalising the rest again and comparing refuses any non-canonical text: "/VEZ-RECEIVE/" has
  // rest "", normalises to "/VEZ-RECEIVE", differs, and is refused; so is "/VEZ-RECEIVE/a//b".
  if (normalized != placeholder_path) return fail("noncanonical named destination scope");
  std::string out(base);
  if (!rest.empty()) {
    out.push_back('/');
    out.append(rest);
  }
  return out;
}

bool path_within_root(std::string_view path, std::string_view root, bool allow_equal) {
  const std::vector<std::string_view> p = components(path);
  const std::vector<std::string_view> r = components(root);
  // Whole components must match, so "/srv/inbox" is not within "/srv/in"; a root with no
  // components, such as "/", contains every path.
  if (p.size() < r.size() || !std::equal(r.begin(), r.end(), p.begin())) return false;
  if (p.size() == r.size()) return allow_equal;
  return true;
}

Result<ReceivingDestination> resolve_receiving_destination_path(
    std::string_view cwd, const std::optional<std::string>& root, std::string_view requested) {
  if (requested.size() > kMaxReceivingPath || requested.find('\0') != std::string_view::npos) {
    return fail("invalid receiving destination path");
  }
  if (root) {
    // With a root the request must be relative and is mapped under cwd, not root: cwd
    // "/home/u/in", root "/home/u", requested "a" gives "/home/u/in/a" and grant base "/home".
    VEZ_TRY(std::string placeholder, normalize_named_destination_path(requested));
    VEZ_TRY(std::string mapped, check_copy_scope_path(placeholder, cwd));
    if (!path_within_root(mapped, *root, true)) {
      return fail("receiving destination is outside --root");
    }
    if (components(*root).empty()) return fail("receiving root must not be filesystem root");
    return ReceivingDestination{std::move(mapped), parent_of(*root)};
  }

  const std::string joined = requested.starts_with('/')
                                 ? std::string(requested)
                                 : std::string(cwd) + "/" + std::string(requested);
  const std::vector<std::string_view> parts = split_components(joined);
  std::vector<std::string> built;
  auto text = [&built] {
    std::string out;
    for (const std::string& part : built) {
      out.push_back('/');
      out.append(part);
    }
    return out.empty() ? std::string("/") : out;
  };
  // Folds ".." lexically, and after each component but the last resolves the prefix: an existing
  // one must be a directory and replaces the built text with its real path, so links among
  // ancestors are followed. The last component is never resolved, so a link named as the
  // destination stays as named. With /tmp/l a link to /data, "/tmp/l/x" becomes "/data/x".
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!built.empty()) built.pop_back();
      continue;
    }
    built.emplace_back(part);
    if (i + 1 == parts.size()) continue;
    VEZ_TRY(auto found, resolve(text()));
    if (found.first == Resolved::kMissing) continue;
    struct stat st {};
    if (::stat(found.second.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail("receiving path ancestor is not a directory");
    }
    built.clear();
    for (std::string_view c : components(found.second)) built.emplace_back(c);
  }
  const std::string destination = text();
  // A request that folds to nothing, such as "/" or "/..", would name the root itself.
  if (built.empty()) return fail("cannot replace filesystem root");
  std::string ancestor = parent_of(destination);
  // The grant base is the nearest ancestor that resolves, in its real form: for "/data/new/x" with
  // only /data present, "/data/new" is missing and the base is "/data".
  for (;;) {
    VEZ_TRY(auto found, resolve(ancestor));
    if (found.first == Resolved::kFound) return ReceivingDestination{destination, found.second};
    if (ancestor == "/") return fail_os(ENOENT, "/");
    ancestor = parent_of(ancestor);
  }
}

Result<CopyRequest> check_named_destination_copy_request(CopyRequest request,
                                                         std::string_view real_base,
                                                         uint64_t max_bytes, uint64_t max_entries,
                                                         uint64_t max_delete) {
  CopyOperation& copy = request.copy;
  if (copy.mutation_scopes.size() > kMaxCopyScopes) return fail("too many copy scopes");
  // Destination, every mutation scope and every destination-root filter go through the same
  // mapping; the first that fails fails the whole request.
  VEZ_TRY(copy.destination, check_copy_scope_path(copy.destination, real_base));
  for (MutationScope& scope : copy.mutation_scopes) {
    VEZ_TRY(scope.path, check_copy_scope_path(scope.path, real_base));
  }
  for (std::string& root : request.constraints.filters.destination_roots) {
    VEZ_TRY(root, check_copy_scope_path(root, real_base));
  }
  const CopyOptions& options = copy.options;
  if (options.preserve_owner || options.preserve_group || options.preserve_devices ||
      copy.policy.publication == PublicationMode::kInPlace) {
    return fail(
        "named destinations do not accept ownership, special-file preservation, or --inplace");
  }
  // Deletions are refused above the profile's limit, unlike the byte and entry limits below, which
  // are lowered to the profile's: with max_delete 100, a request for 500 fails.
  if (copy.limits.max_deletions > max_delete) {
    return fail("requested deletion limit exceeds laptop --max-delete=" +
                std::to_string(max_delete));
  }
  copy.limits.max_total_bytes = std::min(copy.limits.max_total_bytes, max_bytes);
  copy.limits.max_file_bytes = std::min(copy.limits.max_file_bytes, max_bytes);
  copy.limits.max_entries = std::min(copy.limits.max_entries, max_entries);
  copy.limits.max_connections = std::min(copy.limits.max_connections, kMaxNamedConnections);
  return request;
}

Result<std::string> automatic_approval_base(std::string_view auto_approve_root) {
  // An empty text, "/" or "///" has no components; otherwise the base is the root's parent, as
  // "/srv/auto" gives "/srv".
  if (components(auto_approve_root).empty()) {
    return fail("automatic approval root must not be filesystem root");
  }
  return parent_of(auto_approve_root);
}

Result<HeldGrantBase> hold_grant_base(std::string path) {
  VEZ_TRY(ConfinedRoot root, open_confined_root(path));
  // dev and ino are those open_confined_root reported with the descriptor; the path is moved into
  // the base only after the open used it.
  return HeldGrantBase{GrantBase{std::move(path), root.dev, root.ino}, std::move(root.fd)};
}

namespace {

// What a level above the destination that does not exist means.
enum class MissingLevel : unsigned char { kStop, kCreate, kRefuse };

// Walks from the held base down to the directory that holds `destination`
// without following a link: every level on the way that exists must be a
// real directory; a missing one ends the walk, is made, or is refused, as
// `missing` says. The destination itself is the copy's, which makes it or
// names what it finds there.
Status walk_receiving_levels(const HeldGrantBase& held, std::string_view destination,
                             MissingLevel missing) {
  if (!path_within_root(destination, held.base.path, true)) {
    return fail(fmt::format("receiving destination {} is outside the receiving directory {}",
                            escape_path_for_display(destination),
                            escape_path_for_display(held.base.path)));
  }
  // Walks the components after the base's and stops before the last: base "/srv", destination
  // "/srv/a/b/c" opens "a" then "b", and "c" is left to the copy.
  const size_t start = components(held.base.path).size();
  const std::vector<std::string_view> target = components(destination);
  std::string level = held.base.path;
  // current borrows the held descriptor, which this walk never closes; opened owns the latest
  // level's descriptor.
  int current = held.fd.get();
  platform::UniqueFd opened;
  for (size_t i = start; i + 1 < target.size(); ++i) {
    const std::string name(target[i]);
    level.append("/").append(name);
    Result<platform::UniqueFd> next = open_directory_component(current, name.c_str());
    if (!next && next.error().os_code() == ENOENT) {
      if (missing == MissingLevel::kStop) return {};
      if (missing == MissingLevel::kRefuse) {
        return fail(fmt::format("destination directory {} does not exist",
                                escape_path_for_display(parent_of(destination))));
      }
      // EEXIST is accepted when the level appeared between the failed open and mkdirat; the reopen
      // below still refuses a link or non-directory there.
      if (platform::retry_eintr([&] { return ::mkdirat(current, name.c_str(), 0755); }) != 0 &&
          errno != EEXIST) {
        return fail_last_os("create receiving directory " + escape_path_for_display(level));
      }
      next = open_directory_component(current, name.c_str());
    }
    if (!next) {
      const int code = next.error().os_code();
      // Other errors keep their cause with the level's path added as context; ELOOP and ENOTDIR
      // fall through to the changed-directory failure.
      if (code != ELOOP && code != ENOTDIR) {
        return fail(std::move(next.error())
                        .context("open receiving directory " + escape_path_for_display(level)));
      }
      // A link or another object on the way is not what the copy was asked
      // for.
      return fail(std::string(kReceivingDirectoryChanged));
    }
    // Assigning closes the previous level's descriptor only now, after the next level was opened
    // relative to it.
    opened = std::move(*next);
    current = opened.get();
  }
  return {};
}

}  // namespace

Status check_grant_base_unchanged(const HeldGrantBase& held, std::string_view destination) {
  if (!check_confined_root_identity(held.base.path, held.base.dev, held.base.ino)) {
    return fail(std::string(kReceivingDirectoryChanged));
  }
  // kStop makes a missing level a success: nothing exists there to have changed, and the make step
  // may create it later.
  return walk_receiving_levels(held, destination, MissingLevel::kStop);
}

Status check_destination_levels(const HeldGrantBase& held, const CopyRequest& request,
                                std::string_view destination) {
  if (request.copy.policy.placement != CopyPlacement::kExactPath) return {};
  return walk_receiving_levels(held, destination, MissingLevel::kRefuse);
}

Status make_destination_levels(const HeldGrantBase& held, const CopyRequest& request,
                               std::string_view destination) {
  // Exact-path copies must already have their levels, and a dry run makes nothing, so neither
  // reaches the walk.
  if (request.copy.policy.placement == CopyPlacement::kExactPath || request.copy.options.dry_run) {
    return {};
  }
  return walk_receiving_levels(held, destination, MissingLevel::kCreate);
}

}  // namespace vez::destination
