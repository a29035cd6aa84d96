// The parsed invocation: the one record a copy-family command line (cp,
// rsync, rm, map, clean-partials, and the top-level lifecycle options)
// becomes. Every front end starts from the defaults below and overwrites
// only the fields its command owns, so every field always holds a defined
// value; the dispatcher hands the record whole, by value, to exactly one
// handler, which reads only the fields of its own command.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/option_values.h"
#include "s3/s3_settings.h"
#include "tune/transfer_tuning.h"

namespace vez {

struct MappingManifest;
class DestinationReceiptCheck;
class StorageAuthorization;
struct PeerKnownHostsFile;

// Which front end built the record.
enum class CommandKind : unsigned char { kRsync = 0, kCp = 1, kRemoval = 2, kMap = 3 };

// Where a path lives: an SSH host with optional user and port, or a named
// destination ("@NAME" in `host`, never with user or port).
struct ParsedEndpoint {
  std::string host;
  std::optional<std::string> user;
  std::optional<uint16_t> port;

  bool is_named_destination() const { return !host.empty() && host.front() == '@'; }
  friend bool operator==(const ParsedEndpoint&, const ParsedEndpoint&) = default;
};

// What a source selector selects.
enum class SelectorKind : unsigned char {
  kRsyncOperand = 0,  // trailing "/" or "/." selects contents
  kDestination = 1,   // the destination operand of cp
  kContents = 2,      // --srcs-in
  kAnyType = 3,       // --src, --srcs, positional sources
  kNonDirectory = 4,  // --src-non-dir, --src-non-dirs
  kDirectory = 5,     // --src-dir, --src-dirs
};

// The placement family of cp and map: none, the --into family or the --as
// family.
enum class PlacementFamily : unsigned char { kNone = 0, kInto = 1, kAs = 2 };
// The placement option's condition: plain, "-new" or "-existing".
enum class PlacementMode : unsigned char { kPlain = 0, kNew = 1, kExisting = 2 };

// Where the coordinator of a copy between two remote endpoints runs, in
// value-index order.
enum class CoordinateAt : unsigned char { kAuto = 0, kSrc = 1, kDst = 2, kLocal = 3 };
// How the coordinator authenticates to its peer, in value-index order.
enum class PeerAuth : unsigned char {
  kRestricted = 0,
  kBroker = 1,
  kOwnCredentials = 2,
  kFullAgent = 3,
};
// The detail of a command-restricted receiver's receipt.
enum class ReceiptDetail : unsigned char { kSizes = 0, kHashes = 1 };

// Whether the wire between the two sides is compressed (-z, the default,
// or --no-compress, whichever comes last).
enum class Compression : unsigned char { kCompressed = 0, kUncompressed = 1 };

// One source selector (or cp's destination entry).
struct SourceSelector {
  std::string path;  // raw bytes
  std::optional<ParsedEndpoint> endpoint;
  std::optional<std::string> display;  // shown instead of the endpoint, e.g. "s3://BUCKET"
  SelectorKind kind = SelectorKind::kRsyncOperand;

  friend bool operator==(const SourceSelector&, const SourceSelector&) = default;
};

// One ignore rule source, in command-line order.
struct IgnoreSource {
  enum class Tag : unsigned char { kPattern = 0, kFile = 1 };
  Tag tag = Tag::kPattern;
  std::string text;  // the pattern, or the raw path of a pattern file

  friend bool operator==(const IgnoreSource&, const IgnoreSource&) = default;
};

// The value of --auth-from.
struct AuthFrom {
  enum class Kind : unsigned char { kAuto, kSsh, kNamed };
  Kind kind = Kind::kAuto;
  std::string name;  // kNamed: the name without "@"

  friend bool operator==(const AuthFrom&, const AuthFrom&) = default;
};

// A copy of raw bytes from or to descriptors or pipes.
struct DescriptorCopy {
  enum class Source : unsigned char {
    kDescriptor,  // an inherited descriptor: --src-fd, /dev/stdin, /dev/fd/N
    kNamedPipe,   // a FIFO named on the command line
    kPath,        // one source path, with --as-fd
  };
  Source source = Source::kDescriptor;
  int32_t source_fd = -1;  // kDescriptor
  // kNamedPipe: the FIFO, joined to --cwd (relative to --root when one is
  // given); kPath: the path joined to --cwd, or its S3 key for an S3 source.
  std::string source_path;  // raw bytes
  std::string source_name;  // kNamedPipe: the path's file name
  std::optional<std::string> source_cwd;
  std::optional<std::string> source_root;
  std::optional<int32_t> destination_fd;  // --as-fd; replaces the target
  std::string target;                     // raw bytes; an S3 key with an S3 side ("" is the bucket)
  PlacementFamily placement = PlacementFamily::kNone;
  PlacementMode placement_mode = PlacementMode::kPlain;
  std::optional<std::string> remote_endpoint;  // SSH endpoint text or "s3://BUCKET"
  std::optional<int32_t> stream_commit_fd;
  bool follow = false;

  friend bool operator==(const DescriptorCopy&, const DescriptorCopy&) = default;
};

struct NativeInvocation {
  // Command and lifecycle.
  CommandKind command = CommandKind::kRsync;
  bool removal = false;
  bool clean_partials = false;
  bool self_update = false;
  bool register_standalone_install = false;

  // Sources and selection.
  std::vector<SourceSelector> selectors;  // cp appends its destination last
  std::vector<std::string> rsync_operands;
  std::optional<std::string> files_from;
  std::vector<std::string> files_from_entries;
  bool from0 = false;
  std::optional<std::string> cwd, root;
  std::optional<std::string> removal_cwd, removal_root;
  std::optional<std::string> map_cwd, map_root;
  std::optional<std::string> map_as;
  std::optional<std::string> mapping;
  // The --mapping manifest once a step before the copy has loaded it; it
  // travels with every copy of the invocation so that it is read only once
  // (standard input cannot be read twice).
  std::shared_ptr<const MappingManifest> mapping_manifest;
  bool follow = false, follow_src = false, follow_dst = false;
  bool insecure_links = false;
  std::vector<std::string> ignore;
  std::vector<std::string> ignore_from;
  std::vector<IgnoreSource> ignore_sources;
  std::vector<std::string> ignore_patterns;

  // Placement (cp and map).
  PlacementFamily placement = PlacementFamily::kNone;
  PlacementMode placement_mode = PlacementMode::kPlain;

  // Copy policy and output.
  bool archive = false;
  bool recursive = true;
  bool recursive_given = false;
  bool links = true;
  bool perms = false, times = true, group = false, owner = false, devices = false;
  bool times_requested = false;
  bool checksum = false;
  bool update = false, ignore_existing = false, existing = false;
  bool inplace = false;
  bool partial = false;
  bool p_flag = false;
  bool delete_extraneous = false;  // rsync --delete, cp --prune
  bool delete_excluded = false;
  std::optional<uint64_t> max_delete;
  bool max_delete_minus_one = false;  // rsync --max-delete -1: no deletion, shown as written
  std::optional<std::string> max_size, min_size;
  uint64_t block_size = kDefaultBlockSize;  // never zero
  Compression compression = Compression::kCompressed;
  bool dry_run = false, quiet = false, stats = false;
  uint8_t verbose = 0;
  bool progress = false, no_progress = false;
  bool human_readable = false, numeric_ids = false;
  bool suppress_summary = false;
  std::optional<uint64_t> progress_width;
  std::optional<std::string> results;
  std::optional<int32_t> results_fd;  // always above 2

  // Transport and remote.
  std::optional<std::string> rsh;
  std::optional<std::string> vez_path;
  bool no_bootstrap = false;
  std::string tcp_ports = "47600-47699";
  bool tcp_plain = false, no_tcp = false;
  std::optional<std::string> tcp_congestion;
  std::optional<std::string> pscope;
  bool pscope_set = false;
  std::optional<AuthFrom> auth_from;
  CoordinateAt coordinate_at = CoordinateAt::kAuto;
  PeerAuth peer_auth = PeerAuth::kRestricted;
  bool peer_auth_given = false;
  bool detach = false;
  std::optional<uint64_t> receiver_max_entries, receiver_max_bytes;
  std::optional<ReceiptDetail> receiver_receipt;  // none when not given
  std::optional<std::string> restricted_grant, plan_source_host;
  // A coordinator's: the peer's trusted host keys, written for its ssh.
  std::shared_ptr<const PeerKnownHostsFile> peer_known_hosts;
  // Left by the approval of a copy to a named destination: its receipt
  // check, run on the destination's control session after the copy.
  std::shared_ptr<DestinationReceiptCheck> approved_copy;
  // A storage authorization a step before the copy already obtained (a
  // stream mapping's, shared with its pathname copy); the copy uses it
  // instead of asking the authorizing machine again.
  std::shared_ptr<StorageAuthorization> storage_authorization;
  std::optional<S3Options> s3_target;
  std::optional<std::string> s3_version_id;
  bool s3_all_versions = false;
  std::optional<DescriptorCopy> descriptor_copy;
  std::optional<int32_t> stream_mapping_fd;
  uint64_t stream_concurrency = 4;

  // Tuning, limits and integrity: the raw texts, then their parsed forms.
  std::vector<std::string> performance_tuning;
  std::vector<std::string> resource_limits;
  std::vector<std::string> integrity_checking;
  std::optional<TransferTuning> tuning;
  std::optional<ResourceLimits> limits;
  std::optional<IntegrityChecking> integrity;  // none when --integrity-checking is absent
  HashAlgorithm compare_hash = HashAlgorithm::kBlake3;  // the digest `checksum` compares by
  std::optional<HashAlgorithm> transfer_hash;           // every transferred piece verified by it
  std::optional<uint64_t> workers;
  bool workers_automatic = true;
  uint64_t worker_count = kDefaultWorkerCount;
  std::optional<std::string> bwlimit;
  uint64_t bwlimit_bytes = 0;

  friend bool operator==(const NativeInvocation&, const NativeInvocation&) = default;
};

}  // namespace vez
