/*
 * Maps destination paths named by the client onto the session's held root, and runs the sequence
 * that selects, creates and registers that root. check_destination_path_in_root strips the
 * retained prefix by text alone. resolve_destination_authority chooses between a guard, the
 * registered root or no root at all. check_guarded_path confines a path beneath a guard's root and
 * reuses the granted root's descriptor when the guard matches it exactly.
 * create_selected_directory advances the checked destination's descriptor through its pending
 * components. register_destination then consumes that checked state and installs the registered
 * descriptor through install_destination_root.
 */
#include "worker/destination_root.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/text.h"
#include "fsops/operator_path.h"
#include "fsops/path_text.h"
#include "mapping/descriptor_broker.h"
#include "platform/fs.h"
#include "worker/partial_files.h"

namespace vez {
namespace {

constexpr std::string_view kOutsideRoot = "destination path is outside the retained root";
constexpr std::string_view kUnsafeComponent =
    "destination path contains an unsafe relative component";

// Rejects a remainder that starts with '/', contains NUL, or has an empty, "." or ".." piece. An
// empty remainder is accepted and stands for the root itself.
Status check_remainder(std::string_view rest) {
  if (rest.empty()) return {};
  bool unsafe = rest.front() == '/' || rest.find('\0') != std::string_view::npos;
  size_t start = 0;
  // The bound is `<=` so that a trailing slash yields a final empty piece. For example, "a/b/"
  // splits into "a", "b" and "", so it is unsafe; "a//b" is rejected the same way.
  while (!unsafe && start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view piece = rest.substr(start, end - start);
    unsafe = piece.empty() || piece == "." || piece == "..";
    start = end + 1;
  }
  if (unsafe) return fail(std::string(kUnsafeComponent), ErrorKind::kInvalidInput);
  return {};
}

}  // namespace

Result<std::string> check_destination_path_in_root(const std::optional<std::string>& prefix,
                                                   std::string_view text) {
  // Without a prefix the text passes through unchanged, even when it is absolute or holds "..".
  // Callers such as resolve_destination_relative_path still run it through parse_relative_path.
  if (!prefix) return std::string(text);
  std::string_view p = *prefix;
  auto outside = [] { return fail(std::string(kOutsideRoot), ErrorKind::kInvalidInput); };
  std::string_view rest;
  // Prefix ".": "", "." and "./" map to the root. "./a/b" and "a/b" both map to "a/b". Any
  // absolute text is outside.
  if (p == ".") {
    if (text.empty() || text == "." || text == "./") return std::string();
    if (text.front() == '/') return outside();
    rest = text.starts_with("./") ? text.substr(2) : text;
  } else if (p == "/") {
    if (text == "/") return std::string();
    if (text.empty() || text.front() != '/') return outside();
    rest = text.substr(1);
  } else {
    if (text == p) return std::string();
    // The text must continue with '/' right after the prefix. So prefix "/data" accepts "/data/x"
    // as "x" but rejects "/database".
    if (text.size() <= p.size() || !text.starts_with(p) || text[p.size()] != '/') {
      return outside();
    }
    rest = text.substr(p.size() + 1);
  }
  // The remainder is still checked piece by piece. For example, "/data/../etc" under "/data"
  // leaves "../etc", which fails as an unsafe component.
  VEZ_TRY(check_remainder(rest));
  return std::string(rest);
}

Result<std::string> check_destination_path_in_root(const WorkerSessionState& state,
                                                   std::string_view text) {
  return check_destination_path_in_root(state.destination_prefix, text);
}

Result<std::optional<std::pair<std::shared_ptr<const ConfinedRoot>, std::string>>>
resolve_destination_relative_path(const WorkerSessionState& state, std::string_view text) {
  using Answer = std::optional<std::pair<std::shared_ptr<const ConfinedRoot>, std::string>>;
  // With no registered root the answer is empty rather than an error, so the caller can fall back
  // to another authority.
  if (!state.destination_root) return Answer();
  VEZ_TRY(std::string relative, check_destination_path_in_root(state, text));
  // Only the validity of the parse matters here; the answer keeps the mapped string form.
  VEZ_TRY(parse_relative_path(relative));
  return Answer(std::make_pair(state.destination_root, std::move(relative)));
}

Status install_destination_root(WorkerSessionState& state, platform::UniqueFd fd,
                                std::optional<std::string_view> path_text) {
  // The new descriptor is checked before any session state is touched, so a failure leaves the
  // previous root and prefix in place.
  VEZ_TRY(ConfinedRoot root, stat_confined_root(std::move(fd)));
  // Held descriptors and the retained basis belong to the previous root and are dropped before the
  // new root becomes visible.
  state.held.clear();
  state.retained_basis.reset();
  forget_partial_listings(root);
  state.destination_prefix.reset();
  // With no path_text the prefix stays empty, and later request texts pass through
  // check_destination_path_in_root unchanged.
  if (path_text) state.destination_prefix = std::string(*path_text);
  state.destination_root = std::make_shared<ConfinedRoot>(std::move(root));
  return {};
}

std::string destination_display(const std::optional<std::string>& prefix, std::string_view text) {
  return prefix ? join_path_text(*prefix, text) : std::string(text);
}

Result<GuardedPath> check_guarded_path(std::string_view text, const ContainerGuard& guard,
                                       const std::optional<GrantedRoot>& granted) {
  // Both the guard's root and the text are "~"-expanded before comparison, so "~/out" and
  // "~/out/a" are compared in the same form.
  std::string root_text = expand_home_path(guard.root);
  std::string expanded = expand_home_path(text);
  bool root_abs = !root_text.empty() && root_text.front() == '/';
  bool text_abs = !expanded.empty() && expanded.front() == '/';
  auto root_pieces = path_pieces(root_text);
  auto text_pieces = path_pieces(expanded);
  // Containment is checked per component through path_pieces, not per byte. Root "/a/b" therefore
  // rejects "/a/bc", and a relative text never lies beneath an absolute root.
  bool beneath = root_abs == text_abs && text_pieces.size() >= root_pieces.size() &&
                 std::equal(root_pieces.begin(), root_pieces.end(), text_pieces.begin());
  if (!beneath) {
    return fail(fmt::format("destination {} is outside guarded root {}", utf8_lossy(expanded),
                            utf8_lossy(root_text)),
                ErrorKind::kInvalidInput);
  }
  // The pieces below the root are joined with '/' and then validated by parse_relative_path.
  std::string rest;
  for (size_t i = root_pieces.size(); i < text_pieces.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += text_pieces[i];
  }
  VEZ_TRY(RelativePath relative, parse_relative_path(rest));
  // The granted root's descriptor is reused only when the guard's unexpanded root text, device and
  // inode all match it.
  if (granted && granted->root && guard.root == granted->path && guard.dev == granted->root->dev &&
      guard.ino == granted->root->ino) {
    return GuardedPath{std::move(relative), std::move(expanded), granted->root};
  }
  // Otherwise the root is reopened by its expanded path and must still carry the guard's device
  // and inode.
  VEZ_TRY(ConfinedRoot root, check_confined_root_identity(root_text, guard.dev, guard.ino));
  return GuardedPath{std::move(relative), std::move(expanded),
                     std::make_shared<ConfinedRoot>(std::move(root))};
}

Result<std::optional<DestinationTarget>> resolve_destination_authority(
    const std::shared_ptr<const ConfinedRoot>& root, const std::optional<std::string>& prefix,
    std::string_view text, const std::optional<ContainerGuard>& guard,
    const std::optional<GrantedRoot>& granted) {
  using Answer = std::optional<DestinationTarget>;
  if (guard) {
    // A guard together with a registered root is refused rather than letting one of them silently
    // win.
    if (root) return fail("destination request mixes registered and guarded root authorities");
    VEZ_TRY(GuardedPath guarded, check_guarded_path(text, *guard, granted));
    // The final flag is true only for guarded targets; targets under the registered root set it
    // false.
    return Answer(DestinationTarget{std::move(guarded.relative), std::move(guarded.display),
                                    std::move(guarded.root), false, true});
  }
  if (!root) return Answer();
  // The text is parsed as given, not mapped through the prefix. The prefix only shapes the display
  // text.
  VEZ_TRY(RelativePath relative, parse_relative_path(text));
  return Answer(DestinationTarget{std::move(relative), destination_display(prefix, text), root,
                                  false, false});
}

Result<std::optional<DestinationTarget>> resolve_destination_authority(
    const WorkerSessionState& state, std::string_view text,
    const std::optional<ContainerGuard>& guard) {
  return resolve_destination_authority(state.destination_root, state.destination_prefix, text,
                                       guard, state.granted_root);
}

DigestBuffer digest_with_session_algorithm(const WorkerSessionState& state,
                                           std::span<const unsigned char> bytes) {
  // The returned guard stays alive until the digest returns, so the time spent is accounted as
  // hashing.
  auto guard = observe_enter_operation(state.actor, ActorState::kHashing);
  return digest_bytes(transfer_hash_algorithm(state.hash_policy), bytes);
}

Result<DirectoryAnchor> create_selected_directory(WorkerSessionState& state,
                                                  const req::CreateDestinationDirectory& request) {
  // A walk that failed partway leaves the checked destination broken, and it cannot be resumed.
  if (!state.checked_destination || state.checked_destination_broken) {
    return fail("no checked destination directory to create");
  }
  CheckedDestination& dest = *state.checked_destination;
  auto walk = [&]() -> Status {
    // Components are taken from the front of `pending` and the directory descriptor advances past
    // each one. The state is mutated in place, so a failure leaves only the rest pending.
    while (!dest.pending.empty()) {
      std::string name = std::move(dest.pending.front());
      dest.pending.pop_front();
      bool last = dest.pending.empty();
      // "." is skipped. ".." is opened directly, without being stat'ed or created.
      if (name == ".") continue;
      auto open_current = [&](const std::string& component) -> Status {
        VEZ_TRY(platform::UniqueFd next,
                open_operator_directory_component(dest.directory.get(), component));
        dest.directory = std::move(next);
        return {};
      };
      if (name == "..") {
        VEZ_TRY(open_current(name));
        continue;
      }
      auto unsafe = [&] {
        return fail(
            fmt::format("destination path component {} appeared with an unsafe type "
                        "while creating the destination",
                        debug_quote(name)));
      };
      auto appeared = [] {
        return fail("destination directory appeared after the new-path precondition",
                    ErrorKind::kAlreadyExists);
      };
      // An existing component must be a directory. The final component must not exist when
      // require_new is set: with pending "a","b" and "b" already present, the request fails with
      // kAlreadyExists.
      auto existing = stat_component_at(dest.directory.get(), name.c_str());
      if (existing) {
        if (!S_ISDIR(existing->st_mode)) return unsafe();
        if (last && request.require_new) return appeared();
        VEZ_TRY(open_current(name));
        continue;
      }
      // Any lookup failure other than ENOENT aborts the walk.
      if (existing.error().os_code() != ENOENT) return fail(std::move(existing.error()));
      // Only the final component gets the requested mode, masked to permission bits. Intermediate
      // components are created with 0777, before the umask applies.
      mode_t mode = last ? static_cast<mode_t>(request.mode & 07777) : 0777;
      int r = platform::retry_eintr(
          [&] { return ::mkdirat(dest.directory.get(), name.c_str(), mode); });
      if (r != 0) {
        int code = errno;
        // EEXIST means another creator won the race. The component is stat'ed again and accepted
        // if it is a directory, except as the final component under require_new.
        if (code != EEXIST) return fail_os(code);
        if (last && request.require_new) return appeared();
        VEZ_TRY(struct stat again, stat_component_at(dest.directory.get(), name.c_str()));
        if (!S_ISDIR(again.st_mode)) return unsafe();
      }
      VEZ_TRY(open_current(name));
    }
    return {};
  };
  if (auto walked = walk(); !walked) {
    // Marking the destination broken stops both a later create and a registration from using a
    // half-walked descriptor.
    state.checked_destination_broken = true;
    return fail(std::move(walked.error()));
  }
  VEZ_TRY(PathStat st, fstat_descriptor(dest.directory.get()));
  // The anchor's device and inode are what register_destination later expects to find in the
  // request.
  return DirectoryAnchor{dest.path, st.dev, st.ino};
}

Result<DescriptorTicket> register_destination(WorkerSessionState& state,
                                              const req::RegisterDestination& request) {
  if (!state.checked_destination) {
    return fail("destination directory was not checked on this connection");
  }
  // The checked state is taken and cleared before any check, so registration is single-shot: a
  // failure below leaves nothing to retry with.
  CheckedDestination dest = std::move(*state.checked_destination);
  bool broken = state.checked_destination_broken;
  state.checked_destination.reset();
  state.checked_destination_broken = false;
  // Pending components mean the create request never ran or did not finish.
  if (!dest.pending.empty() || broken) return fail("destination directory has not been created");
  VEZ_TRY(PathStat st, fstat_descriptor(dest.directory.get()));
  if (st.dev != request.dev || st.ino != request.ino) {
    return fail(Error(fmt::format("destination root changed identity (expected {}:{}, found {}:{})",
                                  request.dev, request.ino, st.dev, st.ino),
                      ErrorKind::kChanged));
  }
  // The directory descriptor moves into the broker. The installed root is the descriptor obtained
  // back through the ticket.
  VEZ_TRY(DescriptorTicket ticket,
          mapping::register_descriptor_session_root(state.descriptors, std::move(dest.directory)));
  VEZ_TRY(platform::UniqueFd root, mapping::resolve_descriptor_ticket(state.descriptors, ticket));
  VEZ_TRY(install_destination_root(state, std::move(root), dest.path));
  return ticket;
}

Result<std::vector<std::vector<DirectoryRelation>>> inspect_directory_relations(
    WorkerSessionState& state, const req::InspectDirectoryRelations& request) {
  // The number of sources is bounded before any ticket is claimed.
  if (request.sources.size() > kEndpointSessionRootLimit) {
    return fail(fmt::format(
        "destination ancestry source count ({}) exceeds the endpoint-session limit ({})",
        request.sources.size(), kEndpointSessionRootLimit));
  }
  CheckedDestination opened_root;
  const CheckedDestination* base = nullptr;
  // The checked destination is preferred. Otherwise the registered root is opened into
  // `opened_root`, which lives for the whole function because `base` points at it.
  if (state.checked_destination) {
    base = &*state.checked_destination;
  } else if (state.destination_root) {
    VEZ_TRY(opened_root.directory,
            open_confined_directory(*state.destination_root, RelativePath()));
    opened_root.path = state.destination_prefix.value_or(std::string());
    base = &opened_root;
  } else {
    return fail("destination directory was not checked on this connection");
  }
  std::vector<std::vector<DirectoryRelation>> answer;
  answer.reserve(request.sources.size());
  for (const auto& source : request.sources) {
    // Each source must carry a directory ticket, and each one is claimed separately.
    if (source.ticket.kind != DescriptorTicketKind::kDirectory) {
      return fail("destination ancestry requires a source directory ticket");
    }
    VEZ_TRY_CTX(auto claimed, mapping::request_broker_descriptor(source.ticket),
                "claim exact source directory for destination ancestry");
    std::vector<DirectoryRelation> relations;
    relations.reserve(source.paths.size());
    for (const auto& suffix : source.paths) {
      VEZ_TRY(DirectoryRelation relation, relate_source_directory(*base, claimed.get(), suffix));
      // Without exact relations, kSame is reported as kAncestor and kDescendant as kSeparate; all
      // other relations pass unchanged.
      if (!source.exact_relations) {
        if (relation == DirectoryRelation::kSame) relation = DirectoryRelation::kAncestor;
        if (relation == DirectoryRelation::kDescendant) relation = DirectoryRelation::kSeparate;
      }
      relations.push_back(relation);
    }
    answer.push_back(std::move(relations));
  }
  return answer;
}

Result<resp::DirectorySelection> handle(WorkerSessionState& state,
                                        const req::CreateDestinationDirectory& request) {
  VEZ_TRY(DirectoryAnchor anchor, create_selected_directory(state, request));
  return resp::DirectorySelection{std::move(anchor)};
}

Result<resp::DestinationRegistered> handle(WorkerSessionState& state,
                                           const req::RegisterDestination& request) {
  VEZ_TRY(DescriptorTicket ticket, register_destination(state, request));
  return resp::DestinationRegistered{std::move(ticket)};
}

Result<resp::DirectoryRelations> handle(WorkerSessionState& state,
                                        const req::InspectDirectoryRelations& request) {
  VEZ_TRY(std::vector<std::vector<DirectoryRelation>> relations,
          inspect_directory_relations(state, request));
  return resp::DirectoryRelations{std::move(relations)};
}

}  // namespace vez
