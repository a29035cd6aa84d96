// Small files written whole from one request: the items of a
// WriteSmallFiles batch (each written in place or through a partial file
// that is then published), and the one-request small copy (CopySmallFiles)
// that copies up to 64 named files into one existing directory on a fresh
// control session, recognising unchanged files by size and modification
// time or by their bytes.
//
// Both run on the worker session's request thread and reach the session's
// destination state only through the interfaces below, which the session
// implements with its own destination root, held descriptors, partial-file
// operations and precondition checks. Per-item failures are answered in
// their item's slot (classified with classify_error_chain); nothing here
// fails a WriteSmallFiles request as a whole.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fsops/directory_relation.h"
#include "fsops/hashing.h"
#include "fsops/metadata_apply.h"
#include "fsops/partial_names.h"
#include "fsops/relative_path.h"
#include "fsops/rooted.h"
#include "platform/unique_fd.h"
#include "wire/messages.h"
#include "worker/worker_records.h"

namespace vez {

// A partial file beside a target, open for reading and writing.
struct OpenedPartial {
  platform::UniqueFd fd;
  RelativePath path;  // beneath the target's root
  std::string display;
  bool reopened = false;  // an earlier partial of the same identity
  // The status of a partial this writer created, taken right after the
  // creation; publication then trusts its identity instead of asking again.
  std::optional<PathStat> created;
};

// What writing one small file needs of the worker session.
class SmallFileSession {
 public:
  virtual ~SmallFileSession() = default;

  // The digest of `data` with the session's transfer digest
  // (transfer_hash_type, else algorithm), accounted as hashing; nullopt
  // when transfer integrity is off.
  virtual std::optional<DigestBuffer> transfer_digest(std::span<const uint8_t> data) = 0;
  // The confinement of a destination path: beneath the guard's root, the
  // registered destination root, or nullopt when the session has neither.
  virtual Result<std::optional<DestinationTarget>> resolve_destination_authority(
      std::string_view path, const std::optional<ContainerGuard>& guard) = 0;
  // Removes every held descriptor of the target and closes them.
  virtual void drop_held_descriptors(const DestinationTarget& target) = 0;
  // Creates or reopens the target's partial file of `identity` (created
  // with `mode`), with the partial-name derivation and its single retry
  // after ENAMETOOLONG; nullopt only when no partial was made.
  virtual Result<std::optional<OpenedPartial>> open_or_replace_partial(
      const DestinationTarget& target, const PartialIdentity& identity, mode_t mode) = 0;
  // Publishes the partial under the target's name according to the
  // precondition.
  virtual Status publish_partial_file(const DestinationTarget& target,
                                      const OpenedPartial& partial,
                                      const PathPrecondition& precondition) = 0;
  // Removes the stale partials that other runs left beside the target (see
  // fsops/live_partial.h), once it holds its new content from the copy run
  // `run`. Failures are ignored. Nothing by default.
  virtual void remove_stale_partials(const DestinationTarget& target, const CopyId& run) {
    (void)target;
    (void)run;
  }
  // Writes all of `data` at offset 0 with positional writes, accounted as
  // destination writing; "failed to write whole buffer" for a zero write.
  virtual Status write_all_at_start(int fd, std::span<const uint8_t> data) = 0;
  // The precondition checks of destination changes.
  virtual Status check_precondition_on_descriptor(int fd, const DestinationTarget& target,
                                                  const PathPrecondition& precondition) = 0;
  virtual Status check_handle_identity(int fd, const DestinationTarget& target, uint64_t dev,
                                       uint64_t ino) = 0;
  virtual Status check_path_matches_handle(const DestinationTarget& target,
                                           const struct stat& handle,
                                           const PathPrecondition& precondition) = 0;
  virtual Status check_descriptor_still_matches(int fd, const DestinationTarget& target,
                                                const PathPrecondition& precondition) = 0;
};

// What the one-request small copy needs beyond that.
class SmallCopySession : public SmallFileSession {
 public:
  // No checked destination, destination prefix, source root or destination
  // root yet.
  virtual bool is_fresh_control_session() const = 0;
  // The capacity inspection of the destination directory selected by
  // `selected` (no target), as the session's checked destination for the
  // length of the call.
  virtual Result<DestinationFilesystemInfo> inspect_selected_destination(
      const CheckedDestination& selected, bool check_empty) = 0;
  // Registers the directory with the descriptor session, redeems the ticket
  // and installs the redeemed descriptor as the destination root under
  // `prefix` (the request's prefix without trailing slashes; nullopt when
  // that is empty and file paths are bare names). From then on the session
  // is a destination session.
  virtual Status install_small_copy_root(CheckedDestination selected,
                                         std::optional<std::string_view> prefix) = 0;
  // The text relative to the retained destination prefix.
  virtual Result<std::string> check_destination_path_in_root(std::string_view path) = 0;
  // Applies one RepairMetadata entry (as ApplyEntries does).
  virtual Status apply_repair_metadata(const mutation::RepairFileMetadata& entry) = 0;
};

// Writes one item of a WriteSmallFiles batch; the error is the item's.
Status write_small_file(SmallFileSession& session, const SmallFileWrite& item);
// All items in order: one slot per item, absent for success.
resp::Applied write_small_files(SmallFileSession& session, const req::WriteSmallFiles& request);

// The one-request small copy. A refusal of the request is the error (the
// dispatcher answers it as EndpointError); UnsupportedTarget and
// CapacityShort change nothing and leave the session fresh.
Result<resp::SmallFilesCopied> copy_small_files(SmallCopySession& session,
                                                const SmallCopy& request);

// Whether a file counts as unchanged without reading it: an existing
// regular destination, kTimes requested, equal size and seconds, and
// nanoseconds equal at the destination's precision (trailing decimal zeros
// of the destination's value; 0 matches anything).
bool small_copy_quick_check(const SmallCopyFile& file, const struct stat* destination,
                            MetadataFlags flags);

}  // namespace vez
