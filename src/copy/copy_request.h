// The copy job: what one `vez cp` or `vez rsync` asks the copy driver to do,
// as typed fields. The command line builds it (cli/copy_request_builder);
// nothing below the command line sees the parsed invocation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/hash_algorithm.h"
#include "tune/transfer_tuning.h"

namespace vez {

class RemoteSession;

// Which front end the user typed; some rules differ between the two.
enum class CopySyntax : unsigned char { kRsync, kCp };

// An SSH endpoint; absent for the local machine.
struct MappingManifest;

struct CopyEndpoint {
  std::string host;
  std::optional<std::string> user;
  std::optional<uint16_t> port;
  friend bool operator==(const CopyEndpoint&, const CopyEndpoint&) = default;
};

// How a source operand selects what it names.
enum class SourceSelectorKind : unsigned char {
  kPath,          // a plain operand: a trailing "/" (or "/.") names a directory's contents
  kContents,      // --srcs-in: the contents of a directory
  kAnyType,       // --src: the named object, whatever its type
  kNonDirectory,  // --src-non-dir
  kDirectory,     // --src-dir
};

struct CopySource {
  std::string path;  // raw bytes
  std::optional<CopyEndpoint> endpoint;
  SourceSelectorKind selector = SourceSelectorKind::kPath;
  friend bool operator==(const CopySource&, const CopySource&) = default;
};

struct CopyDestination {
  std::string path;  // raw bytes
  std::optional<CopyEndpoint> endpoint;
  friend bool operator==(const CopyDestination&, const CopyDestination&) = default;
};

// Where the sources land.
enum class PlacementKind : unsigned char {
  kNone,  // decided by what the destination is
  kInto,  // --into / --to: inside the destination directory
  kAs,    // --as: the source becomes the destination path
};
enum class PlacementCondition : unsigned char { kNone, kNew, kExisting };

// Which metadata the destination receives from the source.
struct Preservation {
  bool permissions = false;
  bool times = true;
  bool owner = false;
  bool group = false;
  friend bool operator==(const Preservation&, const Preservation&) = default;
};

// Which entries are copied, and when an existing destination entry is kept.
struct CopySelection {
  bool recursive = true;
  bool recursive_given = false;  // -r itself was given (not only implied by -a)
  bool links = true;             // symbolic links are copied as links
  bool specials = false;         // FIFOs, sockets and device nodes are copied
  bool checksum = false;         // compare contents, not size and time
  bool skip_newer = false;       // -u: keep a destination that is newer
  bool only_new = false;         // --ignore-existing: keep every existing entry
  bool only_existing = false;    // --existing: create nothing new
  std::optional<uint64_t> max_size;
  std::optional<uint64_t> min_size;
  std::vector<std::string> ignore_patterns;  // gitignore lines
  std::optional<std::string> files_from;     // a list of paths below the single source
  std::vector<std::string> files_from_entries;
  bool from0 = false;
  std::optional<std::string> mapping;  // a --mapping manifest path
  // The manifest, when it was loaded before the copy (shared, read-only).
  std::shared_ptr<const MappingManifest> mapping_manifest;
  friend bool operator==(const CopySelection&, const CopySelection&) = default;
};

// How symbolic links on the way to sources and destination are followed.
struct CopyLinkPolicy {
  bool follow_sources = false;      // --follow-src / --follow
  bool follow_destination = false;  // --follow-dst / --follow
  bool insecure_links = false;      // rsync's --insecure-links
  friend bool operator==(const CopyLinkPolicy&, const CopyLinkPolicy&) = default;
};

// Deletion of destination-only entries (rsync --delete, cp --prune).
struct CopyDeletion {
  bool enabled = false;
  bool delete_excluded = false;
  std::optional<uint64_t> max_delete;
  bool max_delete_minus_one = false;  // written "-1" (no deletion, like 0)
  friend bool operator==(const CopyDeletion&, const CopyDeletion&) = default;
};

// How data travels between the two sides.
// Where a copy between two remote endpoints is coordinated (--coordinate-at).
enum class CopyCoordinator : unsigned char { kAuto, kSource, kDestination, kLocal };

// What the destination side of a copy to a named destination must still
// prove once everything is written: its receipt, read on the destination's
// control session.
class DestinationReceiptCheck {
 public:
  virtual ~DestinationReceiptCheck() = default;
  virtual Status check(RemoteSession& destination) = 0;
};

struct CopyTransport {
  CopyCoordinator coordinator = CopyCoordinator::kAuto;
  bool detach = false;           // --detach
  bool peer_auth_given = false;  // --peer-auth typed on the command line
  bool compress = true;
  bool no_tcp = false;
  bool tcp_plain = false;
  std::string tcp_ports = "47600-47699";
  std::optional<std::string> tcp_congestion;
  std::optional<std::string> rsh;
  std::optional<std::string> vez_path;
  bool no_bootstrap = false;
  // The signed grant of a command-restricted receiver at the destination,
  // as the coordinating machine handed it over (URL-safe Base64).
  // A named destination's route ("named-v2:...") in its place, and the
  // receipt check of its approval.
  std::optional<std::string> restricted_grant;
  std::shared_ptr<DestinationReceiptCheck> receipt_check;
  friend bool operator==(const CopyTransport&, const CopyTransport&) = default;
};

// Content checks: the digest that compares contents, and whether every
// transferred piece carries a digest of its own.
struct CopyIntegrity {
  HashAlgorithm comparison = HashAlgorithm::kBlake3;
  bool transfer_verify = false;
  std::optional<HashAlgorithm> transfer_hash;
  friend bool operator==(const CopyIntegrity&, const CopyIntegrity&) = default;
};

// Worker count and resource limits.
struct CopyWorkers {
  bool automatic = true;
  uint64_t count = kDefaultWorkerCount;  // the configured count (automatic: the default limit)
  std::optional<uint64_t> limit;         // --resource-limits workers
  uint64_t bandwidth_bytes = 0;          // bytes per second; 0: no limit
  std::optional<TransferTuning> tuning;
  friend bool operator==(const CopyWorkers&, const CopyWorkers&) = default;
};

// What the copy shows and records.
struct CopyReporting {
  bool dry_run = false;
  bool quiet = false;
  uint8_t verbose = 0;
  bool stats = false;
  bool progress = false;
  bool no_progress = false;
  bool suppress_summary = false;
  std::optional<uint64_t> progress_width;
  std::optional<std::string> results;
  std::optional<int32_t> results_fd;
  friend bool operator==(const CopyReporting&, const CopyReporting&) = default;
};

struct CopyRequest {
  CopySyntax syntax = CopySyntax::kCp;
  std::vector<CopySource> sources;
  CopyDestination destination;
  bool destination_in_directory_form = false;  // ends in "/", "/." or "/..", or is "." or ".."
  PlacementKind placement = PlacementKind::kNone;
  PlacementCondition condition = PlacementCondition::kNone;
  std::optional<std::string> cwd;
  std::optional<std::string> root;

  Preservation preserve;
  CopySelection selection;
  CopyLinkPolicy links;
  CopyDeletion deletion;
  bool inplace = false;
  uint64_t block_size = kDefaultBlockSize;

  CopyTransport transport;
  CopyIntegrity integrity;
  CopyWorkers workers;
  CopyReporting reporting;

  friend bool operator==(const CopyRequest&, const CopyRequest&) = default;
};

}  // namespace vez
