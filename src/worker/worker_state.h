// The file-system state of one worker session.
//
// Every connection that serves file-system requests (a helper's control or
// worker connection, or the worker inside the copying process) owns one
// WorkerSessionState and hands each decoded request to
// handle_worker_request (worker_dispatch.h). The state says what the
// session has become: unbound, a source session (registered source roots),
// a destination session (a registered destination root), or a stream
// worker bound to one stream file; and it keeps the descriptors that live
// from one request to the next.
//
// A state is used by one request at a time, on its session's thread; it
// takes no lock. Shared roots are reference-counted so that batch work on
// other threads may keep a root alive while the session replaces it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/descriptor_ticket.h"
#include "fsops/directory_relation.h"
#include "fsops/held_descriptors.h"
#include "fsops/relative_path.h"
#include "fsops/rooted.h"
#include "mapping/descriptor_session.h"
#include "observe/observations.h"
#include "platform/unique_fd.h"
#include "wire/records.h"
#include "worker/worker_records.h"

namespace vez {

// A registered source root as a worker installed it.
struct RegisteredSourceEntry {
  std::shared_ptr<const ConfinedRoot> root;
  std::shared_ptr<platform::UniqueFd> leaf;  // the pinned exact object, or null
  std::string selection;                     // empty: a directory root
  std::optional<SourceLeafIdentity> expected_leaf;
};

// What a source reference resolves to. Holding it keeps the root and leaf
// open even when the session's roots are replaced.
struct SourceTarget {
  RelativePath relative;
  std::shared_ptr<const ConfinedRoot> root;
  std::shared_ptr<platform::UniqueFd> leaf;
  std::optional<SourceLeafIdentity> expected_leaf;
};

// The existing destination file a HoldBasis request kept open.
struct RetainedBasis {
  std::string path;  // the request's path text
  HeldFileKey file;
  CopyId copy_id{};
  platform::UniqueFd fd;  // read-only
};

// The leading blocks of a prepared partial that HoldBasis filled from the
// basis it retained while digesting it. `digests` are of what the partial
// holds, one per block of [0, `seeded`), so a SeedBasis of the same
// partial, identity and geometry takes them instead of copying again.
struct PreseededPartial {
  HeldFileKey partial;
  uint64_t dev = 0;
  uint64_t ino = 0;
  CopyId copy_id{};
  uint64_t block_size = 0;
  uint64_t size = 0;
  uint64_t seeded = 0;  // bytes from offset 0: whole blocks, or `size`
  std::vector<Digest32> digests;
};

// The descriptor streams a session opened (served outside the file layer,
// server/descriptor_streams.h); released with the session.
struct DescriptorStreamTable;

// The endpoint session and ticket a stream worker is bound to.
struct StreamBinding {
  std::string socket_path;
  std::array<unsigned char, 32> secret{};
  RegisteredRootId root_id = 0;
  DescriptorTicketKind kind = DescriptorTicketKind::kStreamRead;
};

// The stream file a stream worker serves now.
struct ActiveStreamEntry {
  platform::UniqueFd fd;
  uint64_t request_size = 0;  // 512 to 64 MiB
  HashAlgorithm algorithm = HashAlgorithm::kBlake3;
  bool range_digests = false;
  bool write = false;
};

struct WorkerSessionState {
  std::shared_ptr<ObservedActor> actor;  // "filesystem"
  // The serving side's registry, which holds `actor`.
  std::shared_ptr<ObservationRegistry> observations;
  mapping::DescriptorSession descriptors;

  std::optional<StreamBinding> stream_binding;
  std::optional<ActiveStreamEntry> active_stream;
  std::shared_ptr<DescriptorStreamTable> descriptor_streams;

  // Non-empty: an initialized source session. At most 256 entries.
  std::map<RegisteredRootId, RegisteredSourceEntry> source_roots;
  bool allow_unconfined_paths = false;

  // The directory the last SelectDirectory resolved; taken by
  // RegisterDestination.
  std::optional<CheckedDestination> checked_destination;
  // Set when creating the checked destination failed part-way; creation is
  // then refused until the directory is selected again.
  bool checked_destination_broken = false;
  // The text under which the client names the destination root, and the
  // root itself; set together.
  std::optional<std::string> destination_prefix;
  std::shared_ptr<const ConfinedRoot> destination_root;
  // Set once by a session under a grant (worker_records.h).
  std::optional<GrantedRoot> granted_root;

  HeldDescriptors held;
  std::optional<RetainedBasis> retained_basis;
  // Set with the retained basis when it also filled the partial; taken by
  // the next SeedBasis, dropped with the retained basis.
  std::optional<PreseededPartial> preseeded;

  HashPolicy hash_policy;
};

// A new unbound state whose actor "filesystem" is registered in
// `observations` (a new registry of its own when null: an in-process
// session); digests BLAKE3 with transfer digests on.
WorkerSessionState register_filesystem_observer(
    mapping::DescriptorSession descriptors,
    std::shared_ptr<ObservationRegistry> observations = nullptr);

// The algorithm of transfer digests: transfer_hash_type, else algorithm.
HashAlgorithm transfer_hash_algorithm(const HashPolicy& policy);

}  // namespace vez
