// The destination root of a worker session and the rules every destination
// request relies on.
//
// A destination worker first agrees with its client on one directory: the
// client selects it (SelectDirectory), has its missing components created
// (CreateDestinationDirectory) and registers it as the session's root
// (RegisterDestination) after an identity check. From then on the client
// names destination paths by texts beneath the retained prefix, and the
// worker maps each one onto the root it holds open; it never reopens the
// destination by path. A client without a registered root guards each
// request instead (ContainerGuard): the path must lie beneath the guard's
// root, which must still be the directory the client saw.
//
// All functions run on the session's request thread, except those taking
// explicit roots, which pool jobs may call concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "fsops/hashing.h"
#include "fsops/relative_path.h"
#include "fsops/rooted.h"
#include "platform/unique_fd.h"
#include "wire/messages.h"
#include "worker/worker_records.h"
#include "worker/worker_state.h"

namespace vez {

// A path beneath a guard's root.
struct GuardedPath {
  RelativePath relative;
  std::string display;  // the "~"-expanded text
  std::shared_ptr<const ConfinedRoot> root;
};

// Maps `text` onto the retained prefix: unchanged without a prefix; the part
// below the prefix otherwise ("destination path is outside the retained
// root", "destination path contains an unsafe relative component"). No
// file-system access.
Result<std::string> check_destination_path_in_root(const std::optional<std::string>& prefix,
                                                   std::string_view text);
Result<std::string> check_destination_path_in_root(const WorkerSessionState& state,
                                                   std::string_view text);

// Nothing without a registered root; otherwise the root and the text mapped
// onto it, which must parse as a RelativePath.
Result<std::optional<std::pair<std::shared_ptr<const ConfinedRoot>, std::string>>>
resolve_destination_relative_path(const WorkerSessionState& state, std::string_view text);

// Takes `fd` (closed on failure), requires a directory ("stat confined
// root descriptor", "confined root descriptor is not a directory"), empties
// the held descriptors and the retained basis, and makes it the session's
// destination root under the prefix `path_text` (without one, request paths
// are taken as they are, relative to the root).
Status install_destination_root(WorkerSessionState& state, platform::UniqueFd fd,
                                std::optional<std::string_view> path_text);

// `text` beneath `prefix` for messages (the text alone without a prefix).
std::string destination_display(const std::optional<std::string>& prefix, std::string_view text);

// Which root a destination path of one request is confined to: the guard
// ("destination request mixes registered and guarded root authorities"
// when a root is registered too), else the registered root, else nothing
// (the caller treats the text as a plain local path). `granted` serves a
// guard that names it (check_guarded_path).
Result<std::optional<DestinationTarget>> resolve_destination_authority(
    const std::shared_ptr<const ConfinedRoot>& root, const std::optional<std::string>& prefix,
    std::string_view text, const std::optional<ContainerGuard>& guard,
    const std::optional<GrantedRoot>& granted);
Result<std::optional<DestinationTarget>> resolve_destination_authority(
    const WorkerSessionState& state, std::string_view text,
    const std::optional<ContainerGuard>& guard);

// The path beneath the guard's root: "destination {} is outside guarded
// root {}", the RelativePath errors. A guard that names the session's
// granted root exactly (path, device and inode) is served through its held
// descriptor; any other guard's root is opened again and its identity
// checked: "confined root {} changed identity (expected {}:{}, found
// {}:{})".
Result<GuardedPath> check_guarded_path(std::string_view text, const ContainerGuard& guard,
                                       const std::optional<GrantedRoot>& granted);

// The transfer digest of `bytes` (transfer_hash_type, else algorithm),
// accounted as hashing.
DigestBuffer digest_with_session_algorithm(const WorkerSessionState& state,
                                           std::span<const unsigned char> bytes);

// The request handlers (answers: DirectorySelection's anchor,
// DestinationRegistered's ticket, DirectoryRelations).
Result<DirectoryAnchor> create_selected_directory(WorkerSessionState& state,
                                                  const req::CreateDestinationDirectory& request);
Result<DescriptorTicket> register_destination(WorkerSessionState& state,
                                              const req::RegisterDestination& request);
Result<std::vector<std::vector<DirectoryRelation>>> inspect_directory_relations(
    WorkerSessionState& state, const req::InspectDirectoryRelations& request);

inline constexpr size_t kEndpointSessionRootLimit = 256;
inline constexpr std::string_view kMutationBeforeRoot =
    "destination mutation before a destination root was registered";

// The dispatcher's entry points (worker_dispatch.cpp) for this module's requests.
Result<resp::DirectorySelection> handle(WorkerSessionState& state,
                                        const req::CreateDestinationDirectory& request);
Result<resp::DestinationRegistered> handle(WorkerSessionState& state,
                                           const req::RegisterDestination& request);
Result<resp::DirectoryRelations> handle(WorkerSessionState& state,
                                        const req::InspectDirectoryRelations& request);

}  // namespace vez
