// The worker session's side of the small-file requests (WriteSmallFiles
// and the one-request small copy, small_files.h): their session interface
// served by the session's own destination root, held descriptors,
// partial files, publication and precondition checks.
#pragma once

#include "worker/small_files.h"
#include "worker/worker_state.h"

namespace vez {

// Implements SmallCopySession on one WorkerSessionState. It holds only a reference, so the state
// must outlive the adapter. The handle overloads meet this by building the adapter on their own
// stack for a single request.
class WorkerSmallCopySession final : public SmallCopySession {
 public:
  explicit WorkerSmallCopySession(WorkerSessionState& state) : state_(state) {}

  std::optional<DigestBuffer> transfer_digest(std::span<const uint8_t> data) override;
  Result<std::optional<DestinationTarget>> resolve_destination_authority(
      std::string_view path, const std::optional<ContainerGuard>& guard) override;
  void drop_held_descriptors(const DestinationTarget& target) override;
  Result<std::optional<OpenedPartial>> open_or_replace_partial(const DestinationTarget& target,
                                                               const PartialIdentity& identity,
                                                               mode_t mode) override;
  Status publish_partial_file(const DestinationTarget& target, const OpenedPartial& partial,
                              const PathPrecondition& precondition) override;
  void remove_stale_partials(const DestinationTarget& target, const CopyId& run) override;
  Status write_all_at_start(int fd, std::span<const uint8_t> data) override;
  Status check_precondition_on_descriptor(int fd, const DestinationTarget& target,
                                          const PathPrecondition& precondition) override;
  Status check_handle_identity(int fd, const DestinationTarget& target, uint64_t dev,
                               uint64_t ino) override;
  Status check_path_matches_handle(const DestinationTarget& target, const struct stat& handle,
                                   const PathPrecondition& precondition) override;
  Status check_descriptor_still_matches(int fd, const DestinationTarget& target,
                                        const PathPrecondition& precondition) override;

  // Unlike the per-target members above, these read or change session-wide state: the session's
  // freshness, the selected destination, the installed root and the prefix mapping.
  bool is_fresh_control_session() const override;
  Result<DestinationFilesystemInfo> inspect_selected_destination(const CheckedDestination& selected,
                                                                 bool check_empty) override;
  Status install_small_copy_root(CheckedDestination selected,
                                 std::optional<std::string_view> prefix) override;
  Result<std::string> check_destination_path_in_root(std::string_view path) override;
  Status apply_repair_metadata(const mutation::RepairFileMetadata& entry) override;

 private:
  // Not owned. A copy of the adapter refers to the same session state.
  WorkerSessionState& state_;
};

// The dispatcher's entry points (worker_dispatch.cpp) for this module's requests.
resp::Applied handle(WorkerSessionState& state, const req::WriteSmallFiles& request);
// The WriteSmallFiles overload returns Applied without a Result, so the dispatcher never turns it
// into an EndpointError. A SmallCopy failure is turned into one.
Result<resp::SmallFilesCopied> handle(WorkerSessionState& state, const req::SmallCopy& request);

}  // namespace vez
