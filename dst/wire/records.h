// The records that wire messages carry: scanned entries and metadata,
// session and root registration, hashing policy, data transfer and small
// copies, removal outcomes, errors and telemetry.
//
// Each record is a plain value with one description of its fields in wire
// order (see wire/wire_kinds.h); the encoders, the exact-size computation
// and the decoder are derived from it. Paths and names are raw bytes in
// std::string fields (described kPath): they may be any bytes, and the side
// that uses a path validates it. Texts are UTF-8 (described kText) and are
// refused on decode otherwise. Bulk data is std::vector<uint8_t>.
//
// A record type may declare `static bool wire_accept(T&)` (or its
// WireDescription an `accept`): it may normalise a decoded value, and a
// value it refuses fails the whole message with kInvalidValue.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/descriptor_ticket.h"
#include "base/digest_input.h"
#include "base/error.h"
#include "base/hash_algorithm.h"
#include "base/metadata_flags.h"
#include "base/path_records.h"
#include "wire/wire_kinds.h"

namespace vez {

// A 32-byte digest in the fixed form every hash field of the wire carries
// (shorter digests are zero-padded by the file layer).
using Digest32 = std::array<uint8_t, 32>;
// The client's 16-byte identifier of one copy; partial and staged file
// names are derived from it.
using CopyId = std::array<uint8_t, 16>;
// Which parts of a Meta are applied: base/metadata_flags.h.


// ---------------------------------------------------------------------------
// Scan entries and file metadata.

// The file type of an object, from the type bits of its mode word.
enum class EntryKind : unsigned char {
  kDir = 0,       // 0x4000
  kFile = 1,      // 0x8000
  kSymlink = 2,   // 0xA000
  kFifo = 3,      // 0x1000
  kSocket = 4,    // 0xC000
  kCharDev = 5,   // 0x2000
  kBlockDev = 6,  // 0x6000
  kOther = 7,
};
constexpr uint32_t wire_variant_count(EntryKind) { return 8; }
// The kind the type bits of `mode` (mode & 0xF000) stand for.
EntryKind entry_kind_from_mode(uint32_t mode);

// One file-system object as a scan or a stat reports it.
struct Entry {
  std::string path;  // relative to the scanned root; empty for the root and in Stats
  EntryKind kind = EntryKind::kOther;
  uint64_t size = 0;  // regular files only
  int64_t mtime = 0;
  uint32_t mtime_nsec = 0;
  uint32_t mode = 0;  // type and permission bits
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t rdev = 0;  // 32-bit signed value widened with its sign
  uint64_t dev = 0;   // 32-bit signed value widened with its sign
  uint64_t ino = 0;
  int64_t ctime = 0;
  uint32_t ctime_nsec = 0;
  std::optional<std::string> link;  // symbolic link target, raw bytes

  VEZ_WIRE_NAME("Entry") {
    v.field("path", s.path, kPath);
    v.field("kind", s.kind);
    v.field("size", s.size);
    v.field("mtime", s.mtime);
    v.field("mtime_nsec", s.mtime_nsec);
    v.field("mode", s.mode);
    v.field("uid", s.uid);
    v.field("gid", s.gid);
    v.field("rdev", s.rdev);
    v.field("dev", s.dev);
    v.field("ino", s.ino);
    v.field("ctime", s.ctime);
    v.field("ctime_nsec", s.ctime_nsec);
    v.field("link", s.link, opt(kPath));
  }
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The metadata to give a destination file.
struct Meta {
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t mtime = 0;
  uint32_t mtime_nsec = 0;

  VEZ_WIRE_NAME("Meta") {
    v.field("mode", s.mode);
    v.field("uid", s.uid);
    v.field("gid", s.gid);
    v.field("mtime", s.mtime);
    v.field("mtime_nsec", s.mtime_nsec);
  }
  friend bool operator==(const Meta&, const Meta&) = default;
};

// Explicit metadata values that replace a stream source's.
struct MetadataOverrides {
  std::optional<uint32_t> mode;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<int64_t> mtime;
  std::optional<uint32_t> mtime_nsec;

  VEZ_WIRE_NAME("MetadataOverrides") {
    v.field("mode", s.mode);
    v.field("uid", s.uid);
    v.field("gid", s.gid);
    v.field("mtime", s.mtime);
    v.field("mtime_nsec", s.mtime_nsec);
  }
  friend bool operator==(const MetadataOverrides&, const MetadataOverrides&) = default;
};

// A directory pinned by its identity (base/path_records.h).
template <>
struct WireDescription<DirectoryAnchor> {
  static constexpr std::string_view kName = "DirectoryAnchor";
  template <class V, class S>
  static void describe(V& v, S& s) {
    v.field("path", s.path, kPath);
    v.field("dev", s.dev);
    v.field("ino", s.ino);
  }
};

// The destination guard: paths of a guarded request resolve beneath `root`,
// which must still have this device and inode number.
struct ContainerGuard {
  std::string root;
  uint64_t dev = 0;
  uint64_t ino = 0;

  VEZ_WIRE_NAME("ContainerGuard") {
    v.field("root", s.root, kPath);
    v.field("dev", s.dev);
    v.field("ino", s.ino);
  }
  friend bool operator==(const ContainerGuard&, const ContainerGuard&) = default;
};

// The file system that holds a directory. Equal identities mean the same
// file system.
struct FilesystemHint {
  std::string identity;  // 64 lowercase hex digits
  std::string kind;      // the type name the system reports
  uint64_t device = 0;

  VEZ_WIRE_NAME("FilesystemHint") {
    v.field("identity", s.identity, kText);
    v.field("kind", s.kind, kText);
    v.field("device", s.device);
  }
  friend bool operator==(const FilesystemHint&, const FilesystemHint&) = default;
};

struct DestinationFilesystemInfo {
  std::optional<FilesystemHint> filesystem;
  uint64_t device = 0;
  uint64_t available_bytes = 0;
  std::optional<uint64_t> available_inodes;
  std::optional<bool> empty;  // present only when asked for

  VEZ_WIRE_NAME("DestinationFilesystemInfo") {
    v.field("filesystem", s.filesystem);
    v.field("device", s.device);
    v.field("available_bytes", s.available_bytes);
    v.field("available_inodes", s.available_inodes);
    v.field("empty", s.empty);
  }
  friend bool operator==(const DestinationFilesystemInfo&,
                         const DestinationFilesystemInfo&) = default;
};

// One entry of a completion listing.
struct CompletionEntry {
  std::string name;
  bool directory = false;

  VEZ_WIRE_NAME("CompletionEntry") {
    v.field("name", s.name, kPath);
    v.field("directory", s.directory);
  }
  friend bool operator==(const CompletionEntry&, const CompletionEntry&) = default;
};

// How the selected destination directory stands to one source path
// (base/path_records.h).
constexpr uint32_t wire_variant_count(DirectoryRelation) { return 5; }

// ---------------------------------------------------------------------------
// Sessions, source roots and hashing policy.

// The symbolic-link policy under which the serving side resolves a path the
// client supplied (base/path_records.h).
constexpr uint32_t wire_variant_count(SymlinkPolicy) { return 3; }

// A path beneath a registered root. Decoding refuses a `relative` that
// check_registered_path refuses.
struct RegisteredPath {
  RegisteredRootId root = 0;
  std::string relative;  // empty names the root itself

  VEZ_WIRE_NAME("RegisteredPath") {
    v.field("root", s.root);
    v.field("relative", s.relative, kPath);
  }
  static bool wire_accept(RegisteredPath& p);
  friend bool operator==(const RegisteredPath&, const RegisteredPath&) = default;
};

struct SourceLeafIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t file_type = 0;  // mode & 0o170000
  std::optional<std::string> symlink_target;

  VEZ_WIRE_NAME("SourceLeafIdentity") {
    v.field("dev", s.dev);
    v.field("ino", s.ino);
    v.field("file_type", s.file_type);
    v.field("symlink_target", s.symlink_target, opt(kPath));
  }
  friend bool operator==(const SourceLeafIdentity&, const SourceLeafIdentity&) = default;
};

// One registered source selection.
struct RegisteredSourceRoot {
  std::optional<FilesystemHint> filesystem;
  DescriptorTicket ticket;                     // kind Directory
  std::optional<DescriptorTicket> leaf_ticket;  // kind SourceLeaf
  RegisteredPath selection;
  std::optional<SourceLeafIdentity> expected_leaf;
  bool allow_unconfined_paths = false;

  VEZ_WIRE_NAME("RegisteredSourceRoot") {
    v.field("filesystem", s.filesystem);
    v.field("ticket", s.ticket);
    v.field("leaf_ticket", s.leaf_ticket);
    v.field("selection", s.selection);
    v.field("expected_leaf", s.expected_leaf);
    v.field("allow_unconfined_paths", s.allow_unconfined_paths);
  }
  friend bool operator==(const RegisteredSourceRoot&, const RegisteredSourceRoot&) = default;
};

struct DestinationRootTicket {
  DescriptorTicket ticket;
  std::string path;

  VEZ_WIRE_NAME("DestinationRootTicket") {
    v.field("ticket", s.ticket);
    v.field("path", s.path, kPath);
  }
  friend bool operator==(const DestinationRootTicket&, const DestinationRootTicket&) = default;
};

struct StreamOptions {
  uint64_t request_size = 0;  // 512 to 64 MiB
  HashAlgorithm algorithm = HashAlgorithm::kBlake3;
  bool range_digests = false;

  VEZ_WIRE_NAME("StreamOptions") {
    v.field("request_size", s.request_size);
    v.field("algorithm", s.algorithm);
    v.field("range_digests", s.range_digests);
  }
  friend bool operator==(const StreamOptions&, const StreamOptions&) = default;
};

struct StreamFileTicket {
  DescriptorTicket ticket;  // kind StreamRead or StreamWrite
  StreamOptions options;

  VEZ_WIRE_NAME("StreamFileTicket") {
    v.field("ticket", s.ticket);
    v.field("options", s.options);
  }
  friend bool operator==(const StreamFileTicket&, const StreamFileTicket&) = default;
};

struct StreamMetadataOptions {
  MetadataFlags flags = 0;
  bool skip_newer = false;
  bool preserve_metadata = false;
  std::optional<MetadataOverrides> overrides;

  VEZ_WIRE_NAME("StreamMetadataOptions") {
    v.field("flags", s.flags);
    v.field("skip_newer", s.skip_newer);
    v.field("preserve_metadata", s.preserve_metadata);
    v.field("overrides", s.overrides);
  }
  friend bool operator==(const StreamMetadataOptions&, const StreamMetadataOptions&) = default;
};

// What a connection will serve, sent in Hello.
VEZ_WIRE_UNIT(ControlRole, "Control");
struct SourceRole {
  std::vector<RegisteredSourceRoot> roots;
  VEZ_WIRE_NAME("Source") { v.value(s.roots); }
  friend bool operator==(const SourceRole&, const SourceRole&) = default;
};
struct DestinationRole {
  std::optional<DestinationRootTicket> root;
  std::vector<RegisteredSourceRoot> local_sources;
  VEZ_WIRE_NAME("Destination") {
    v.field("root", s.root);
    v.field("local_sources", s.local_sources);
  }
  friend bool operator==(const DestinationRole&, const DestinationRole&) = default;
};
struct StreamFileRole {
  StreamFileTicket ticket;
  VEZ_WIRE_NAME("StreamFile") { v.value(s.ticket); }
  friend bool operator==(const StreamFileRole&, const StreamFileRole&) = default;
};
using WorkerRole = std::variant<ControlRole, SourceRole, DestinationRole, StreamFileRole>;

// The handshake payload, the first request of every connection.
struct Hello {
  std::string build_identity;
  bool transport_compression = false;
  bool debug_output = false;
  std::vector<uint8_t> token;  // empty on SSH; the listener's 16 bytes on TCP
  WorkerRole role;

  VEZ_WIRE_NAME("Hello") {
    v.field("build_identity", s.build_identity, kText);
    v.field("transport_compression", s.transport_compression);
    v.field("debug_output", s.debug_output);
    v.secret("token", s.token);
    v.field("role", s.role);
  }
  friend bool operator==(const Hello&, const Hello&) = default;
};

// The SSH worker ticket of HelloOk: a ticket text (success) or the reason
// none could be issued (failure).
using SshWorkerTicket = std::expected<std::string, std::string>;

// An address at which a data listener can be reached.
struct AdvertisedAddress {
  std::string address;
  uint32_t link_speed_mbps = 0;  // 0 when unknown

  static constexpr bool kWireTuple = true;  // shown as a pair
  VEZ_WIRE_NAME("AdvertisedAddress") {
    v.field("address", s.address, kText);
    v.field("link_speed_mbps", s.link_speed_mbps);
  }
  friend bool operator==(const AdvertisedAddress&, const AdvertisedAddress&) = default;
};

struct HashPolicy {
  HashAlgorithm algorithm = HashAlgorithm::kBlake3;
  bool transfer_integrity = false;
  std::optional<HashAlgorithm> transfer_hash_type;

  VEZ_WIRE_NAME("HashPolicy") {
    v.field("algorithm", s.algorithm);
    v.field("transfer_integrity", s.transfer_integrity);
    v.field("transfer_hash_type", s.transfer_hash_type);
  }
  friend bool operator==(const HashPolicy&, const HashPolicy&) = default;
};

// ---------------------------------------------------------------------------
// Data transfer and small copies.

// A condition on the entry found at a destination path.
VEZ_WIRE_UNIT(NoPrecondition, "None");
VEZ_WIRE_UNIT(NewPath, "NewPath");  // the target must not exist
struct ExistingPath {  // same device and inode
  uint64_t dev = 0;
  uint64_t ino = 0;
  VEZ_WIRE_NAME("ExistingPath") {
    v.field("dev", s.dev);
    v.field("ino", s.ino);
  }
  friend bool operator==(const ExistingPath&, const ExistingPath&) = default;
};
// Same device and inode, and the inode unchanged since: the same status
// change time (ctime), which any change of content or metadata moves.
struct UnchangedPath {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t ctime = 0;
  uint32_t ctime_nsec = 0;
  VEZ_WIRE_NAME("UnchangedPath") {
    v.field("dev", s.dev);
    v.field("ino", s.ino);
    v.field("ctime", s.ctime);
    v.field("ctime_nsec", s.ctime_nsec);
  }
  friend bool operator==(const UnchangedPath&, const UnchangedPath&) = default;
};
using PathPrecondition = std::variant<NoPrecondition, NewPath, ExistingPath, UnchangedPath>;

// The partial-file path of a destination path, or why there is none.
using PathResult = std::expected<std::string, std::string>;

struct SmallBlock {
  std::vector<uint8_t> data;
  Digest32 hash{};  // transfer digest, or zeros without transfer integrity

  VEZ_WIRE_NAME("SmallBlock") {
    v.field("data", s.data);
    v.field("hash", s.hash);
  }
  friend bool operator==(const SmallBlock&, const SmallBlock&) = default;
};
// One element of SmallBlocks: the block, or the failure text of its read.
using SmallBlockResult = std::expected<SmallBlock, std::string>;

enum class SmallCopyDisposition : unsigned char {
  kCopied = 0,
  kQuickChecked = 1,
  kContentMatched = 2,
};
constexpr uint32_t wire_variant_count(SmallCopyDisposition) { return 3; }

// The error record of the wire.
struct WireError {
  std::string message;
  std::optional<ErrorClass> io_kind;
  std::optional<int32_t> raw_os_error;

  VEZ_WIRE_NAME("WireError") {
    v.field("message", s.message, kText);
    v.field("io_kind", s.io_kind);
    v.field("raw_os_error", s.raw_os_error);
  }
  friend bool operator==(const WireError&, const WireError&) = default;
};

struct SmallCopyFileResult {
  SmallCopyDisposition disposition = SmallCopyDisposition::kCopied;
  std::optional<WireError> error;

  VEZ_WIRE_NAME("SmallCopyFileResult") {
    v.field("disposition", s.disposition);
    v.field("error", s.error);
  }
  friend bool operator==(const SmallCopyFileResult&, const SmallCopyFileResult&) = default;
};

struct SmallCopyPublished {
  std::vector<SmallCopyFileResult> results;  // one per file, in request order
  VEZ_WIRE_NAME("Published") { v.value(s.results); }
  friend bool operator==(const SmallCopyPublished&, const SmallCopyPublished&) = default;
};
VEZ_WIRE_UNIT(SmallCopyUnsupportedTarget, "UnsupportedTarget");
VEZ_WIRE_UNIT(SmallCopyCapacityShort, "CapacityShort");
struct SmallCopyStagingFailed {
  WireError error;
  VEZ_WIRE_NAME("StagingFailed") { v.value(s.error); }
  friend bool operator==(const SmallCopyStagingFailed&, const SmallCopyStagingFailed&) = default;
};
using SmallCopyOutcome = std::variant<SmallCopyPublished, SmallCopyUnsupportedTarget,
                                      SmallCopyCapacityShort, SmallCopyStagingFailed>;

struct SmallCopyResponse {
  DirectoryAnchor anchor;
  SmallCopyOutcome outcome;

  VEZ_WIRE_NAME("SmallCopyResponse") {
    v.field("anchor", s.anchor);
    v.field("outcome", s.outcome);
  }
  friend bool operator==(const SmallCopyResponse&, const SmallCopyResponse&) = default;
};

// The answer to PrepareFile.
struct Preparation {
  std::optional<uint64_t> partial_size;
  bool has_candidates = false;

  VEZ_WIRE_NAME("Preparation") {
    v.field("partial_size", s.partial_size);
    v.field("has_candidates", s.has_candidates);
  }
  friend bool operator==(const Preparation&, const Preparation&) = default;
};

// The answer to SeedBasis.
struct SeededBasis {
  std::vector<Digest32> hashes;
  bool selected_final = false;

  VEZ_WIRE_NAME("SeededBasis") {
    v.field("hashes", s.hashes);
    v.field("selected_final", s.selected_final);
  }
  friend bool operator==(const SeededBasis&, const SeededBasis&) = default;
};

// Byte offsets [start, end) of an existing final file to reuse.
struct BlockRange {
  uint64_t start = 0;
  uint64_t end = 0;
  static constexpr bool kWireTuple = true;
  VEZ_WIRE_NAME("BlockRange") {
    v.field("start", s.start);
    v.field("end", s.end);
  }
  friend bool operator==(const BlockRange&, const BlockRange&) = default;
};

// One change of an ApplyMutations batch.
namespace mutation {
struct CreateDirectory {
  std::string path;
  uint32_t mode = 0;
  PathPrecondition precondition;
  VEZ_WIRE_NAME("CreateDirectory") {
    v.field("path", s.path, kPath);
    v.field("mode", s.mode);
    v.field("precondition", s.precondition);
  }
  friend bool operator==(const CreateDirectory&, const CreateDirectory&) = default;
};
struct CreateSymlink {
  std::string path;
  std::string target;
  PathPrecondition precondition;
  VEZ_WIRE_NAME("CreateSymlink") {
    v.field("path", s.path, kPath);
    v.field("target", s.target, kPath);
    v.field("precondition", s.precondition);
  }
  friend bool operator==(const CreateSymlink&, const CreateSymlink&) = default;
};
struct CreateSpecial {
  std::string path;
  uint32_t mode = 0;  // file type and permission bits
  uint64_t rdev = 0;
  PathPrecondition precondition;
  VEZ_WIRE_NAME("CreateSpecial") {
    v.field("path", s.path, kPath);
    v.field("mode", s.mode);
    v.field("rdev", s.rdev);
    v.field("precondition", s.precondition);
  }
  friend bool operator==(const CreateSpecial&, const CreateSpecial&) = default;
};
struct SetMetadata {
  std::string path;
  Meta meta;
  MetadataFlags flags = 0;
  PathPrecondition precondition;
  VEZ_WIRE_NAME("SetMetadata") {
    v.field("path", s.path, kPath);
    v.field("meta", s.meta);
    v.field("flags", s.flags);
    v.field("precondition", s.precondition);
  }
  friend bool operator==(const SetMetadata&, const SetMetadata&) = default;
};
// As SetMetadata for a regular file only; note its different field order.
struct RepairFileMetadata {
  std::string path;
  PathPrecondition precondition;
  Meta meta;
  MetadataFlags flags = 0;
  VEZ_WIRE_NAME("RepairFileMetadata") {
    v.field("path", s.path, kPath);
    v.field("precondition", s.precondition);
    v.field("meta", s.meta);
    v.field("flags", s.flags);
  }
  friend bool operator==(const RepairFileMetadata&, const RepairFileMetadata&) = default;
};
struct RemoveTree {
  std::string path;
  VEZ_WIRE_NAME("RemoveTree") { v.field("path", s.path, kPath); }
  friend bool operator==(const RemoveTree&, const RemoveTree&) = default;
};
// The removals carry what the planner saw at the path, like every other
// change: an object that no longer matches is left alone.
struct RemoveDirectory {
  std::string path;
  PathPrecondition precondition;
  VEZ_WIRE_NAME("RemoveDirectory") {
    v.field("path", s.path, kPath);
    v.field("precondition", s.precondition);
  }
  friend bool operator==(const RemoveDirectory&, const RemoveDirectory&) = default;
};
struct RemoveFile {
  std::string path;
  PathPrecondition precondition;
  VEZ_WIRE_NAME("RemoveFile") {
    v.field("path", s.path, kPath);
    v.field("precondition", s.precondition);
  }
  friend bool operator==(const RemoveFile&, const RemoveFile&) = default;
};
}  // namespace mutation
using DestinationMutation =
    std::variant<mutation::CreateDirectory, mutation::CreateSymlink, mutation::CreateSpecial,
                 mutation::SetMetadata, mutation::RepairFileMetadata, mutation::RemoveTree,
                 mutation::RemoveDirectory, mutation::RemoveFile>;

// One read of a ReadSmallBlocks batch: `len` bytes from offset 0.
struct SmallBlockRead {
  std::string path;
  std::optional<RegisteredPath> source;
  uint32_t file_tag = 0;
  uint32_t len = 0;

  VEZ_WIRE_NAME("SmallBlockRead") {
    v.field("path", s.path, kPath);
    v.field("source", s.source);
    v.field("file_tag", s.file_tag);
    v.field("len", s.len);
  }
  friend bool operator==(const SmallBlockRead&, const SmallBlockRead&) = default;
};

// One file of a WriteSmallFiles batch.
struct SmallFileWrite {
  std::string path;
  CopyId copy_id{};
  std::vector<uint8_t> data;
  Digest32 hash{};
  Meta meta;
  MetadataFlags flags = 0;
  bool in_place = false;
  PathPrecondition precondition;
  std::optional<ContainerGuard> guard;

  VEZ_WIRE_NAME("SmallFileWrite") {
    v.field("path", s.path, kPath);
    v.field("copy_id", s.copy_id);
    v.field("data", s.data);
    v.field("hash", s.hash);
    v.field("meta", s.meta);
    v.field("flags", s.flags);
    v.field("in_place", s.in_place);
    v.field("precondition", s.precondition);
    v.field("guard", s.guard);
  }
  friend bool operator==(const SmallFileWrite&, const SmallFileWrite&) = default;
};

// One file of a SmallCopy request.
struct SmallCopyFile {
  std::string path;
  std::vector<uint8_t> data;
  Digest32 hash{};
  Meta meta;

  VEZ_WIRE_NAME("SmallCopyFile") {
    v.field("path", s.path, kPath);
    v.field("data", s.data);
    v.field("hash", s.hash);
    v.field("meta", s.meta);
  }
  friend bool operator==(const SmallCopyFile&, const SmallCopyFile&) = default;
};

// Limits of one SmallCopy request, which both the serving side and the
// copying client apply.
inline constexpr size_t kSmallCopyMaxFiles = 64;
inline constexpr uint64_t kSmallCopyMaxFileBytes = 1'048'576;
inline constexpr uint64_t kSmallCopyMaxTotalBytes = 4'194'304;

// The body of the SmallCopy request.
struct SmallCopy {
  std::string directory;  // an operator path
  SymlinkPolicy mode = SymlinkPolicy::kRefuse;
  std::string prefix;
  CopyId copy_id{};
  std::optional<std::string> leaf;
  MetadataFlags flags = 0;
  std::vector<SmallCopyFile> files;

  VEZ_WIRE_NAME("SmallCopy") {
    v.field("directory", s.directory, kPath);
    v.field("mode", s.mode);
    v.field("prefix", s.prefix, kPath);
    v.field("copy_id", s.copy_id);
    v.field("leaf", s.leaf, opt(kPath));
    v.field("flags", s.flags);
    v.field("files", s.files);
  }
  friend bool operator==(const SmallCopy&, const SmallCopy&) = default;
};

// ---------------------------------------------------------------------------
// Removal, errors and telemetry.

enum class NativeRemoveDisposition : unsigned char {
  kResolved = 0,
  kMissing = 1,
  kWouldRemove = 2,
  kRemoved = 3,
  kAlreadyAbsent = 4,
  kFailed = 5,
};
constexpr uint32_t wire_variant_count(NativeRemoveDisposition) { return 6; }

enum class NativeRemoveFailureClass : unsigned char { kIo = 0, kConflict = 1 };
constexpr uint32_t wire_variant_count(NativeRemoveFailureClass) { return 2; }

struct NativeRemoveFailure {
  WireError error;
  NativeRemoveFailureClass failure_class = NativeRemoveFailureClass::kIo;

  VEZ_WIRE_NAME("NativeRemoveFailure") {
    v.field("error", s.error);
    v.field("class", s.failure_class);
  }
  friend bool operator==(const NativeRemoveFailure&, const NativeRemoveFailure&) = default;
};

// What became of one removal target.
struct NativeRemoveOutcome {
  uint64_t selector = 0;  // index of the NativeRemove selector answered
  std::string path;
  std::optional<EntryKind> kind;
  NativeRemoveDisposition disposition = NativeRemoveDisposition::kResolved;
  std::optional<uint64_t> attempts;
  std::optional<NativeRemoveFailure> failure;

  VEZ_WIRE_NAME("NativeRemoveOutcome") {
    v.field("selector", s.selector);
    v.field("path", s.path, kPath);
    v.field("kind", s.kind);
    v.field("disposition", s.disposition);
    v.field("attempts", s.attempts);
    v.field("failure", s.failure);
  }
  friend bool operator==(const NativeRemoveOutcome&, const NativeRemoveOutcome&) = default;
};

// One socket's TCP statistics; a counter the system does not report is
// absent.
struct TcpSocketStats {
  std::optional<std::string> congestion_control;
  std::optional<uint64_t> bytes_sent;
  std::optional<uint64_t> bytes_retransmitted;
  std::optional<uint64_t> segments_sent;
  std::optional<uint64_t> segments_received;
  std::optional<uint64_t> retransmissions;
  std::optional<uint64_t> rtt_us;
  std::optional<uint64_t> rtt_variance_us;
  std::optional<uint64_t> min_rtt_us;
  std::optional<uint64_t> send_cwnd_bytes;
  std::optional<uint64_t> delivery_rate;
  std::optional<uint64_t> busy_time_us;
  std::optional<uint64_t> receive_window_limited_us;
  std::optional<uint64_t> send_buffer_limited_us;
  std::optional<uint64_t> ecn_ce_delivered;

  VEZ_WIRE_NAME("TcpSocketStats") {
    v.field("congestion_control", s.congestion_control, opt(kText));
    v.field("bytes_sent", s.bytes_sent);
    v.field("bytes_retransmitted", s.bytes_retransmitted);
    v.field("segments_sent", s.segments_sent);
    v.field("segments_received", s.segments_received);
    v.field("retransmissions", s.retransmissions);
    v.field("rtt_us", s.rtt_us);
    v.field("rtt_variance_us", s.rtt_variance_us);
    v.field("min_rtt_us", s.min_rtt_us);
    v.field("send_cwnd_bytes", s.send_cwnd_bytes);
    v.field("delivery_rate", s.delivery_rate);
    v.field("busy_time_us", s.busy_time_us);
    v.field("receive_window_limited_us", s.receive_window_limited_us);
    v.field("send_buffer_limited_us", s.send_buffer_limited_us);
    v.field("ecn_ce_delivered", s.ecn_ce_delivered);
  }
  friend bool operator==(const TcpSocketStats&, const TcpSocketStats&) = default;
};

struct CpuTimes {
  uint64_t user_ns = 0;
  uint64_t system_ns = 0;

  VEZ_WIRE_NAME("CpuTimes") {
    v.field("user_ns", s.user_ns);
    v.field("system_ns", s.system_ns);
  }
  friend bool operator==(const CpuTimes&, const CpuTimes&) = default;
};

// The number of observed actor states; times and bytes are indexed by state.
inline constexpr size_t kActorStateCount = 18;

// One observed actor of a serving process: a thread in one role.
struct ActorSnapshot {
  std::optional<CpuTimes> thread_cpu;
  std::string role;
  uint64_t state = 0;
  std::array<uint64_t, kActorStateCount> times{};
  std::array<uint64_t, kActorStateCount> bytes{};

  VEZ_WIRE_NAME("ActorSnapshot") {
    v.field("thread_cpu", s.thread_cpu);
    v.field("role", s.role, kText);
    v.field("state", s.state);
    v.field("times", s.times);
    v.field("bytes", s.bytes);
  }
  friend bool operator==(const ActorSnapshot&, const ActorSnapshot&) = default;
};

// One observation of a serving process. `tcp` does not travel: a decoded
// snapshot has it absent.
struct ServerSnapshot {
  std::optional<TcpSocketStats> tcp;
  std::vector<ActorSnapshot> actors;
  std::string process;
  uint64_t at_ns = 0;
  std::optional<CpuTimes> cpu;

  VEZ_WIRE_NAME("ServerSnapshot") {
    v.local("tcp", s.tcp);
    v.field("actors", s.actors);
    v.field("process", s.process, kText);
    v.field("at_ns", s.at_ns);
    v.field("cpu", s.cpu);
  }
  friend bool operator==(const ServerSnapshot&, const ServerSnapshot&) = default;
};

struct TransportStatsReply {
  std::optional<TcpSocketStats> tcp;
  std::optional<ServerSnapshot> observation;
  bool solicited = false;  // false when sent unasked

  VEZ_WIRE_NAME("TransportStatsReply") {
    v.field("tcp", s.tcp);
    v.field("observation", s.observation);
    v.field("solicited", s.solicited);
  }
  friend bool operator==(const TransportStatsReply&, const TransportStatsReply&) = default;
};

// The wire description of the shared descriptor ticket.
template <>
struct WireDescription<DescriptorTicket> {
  static constexpr std::string_view kName = "DescriptorTicket";
  template <class V, class S>
  static void describe(V& v, S& s) {
    v.field("socket_path", s.socket_path, kFsPath);
    v.secret("secret", s.secret);
    v.field("root_id", s.root_id);
    v.field("kind", s.kind);
  }
};

// An expected digest. Decoding refuses a value that is not exactly the
// algorithm's digest length in hexadecimal digits and stores it lowercase.
template <>
struct WireDescription<DigestInput> {
  static constexpr std::string_view kName = "DigestInput";
  template <class V, class S>
  static void describe(V& v, S& s) {
    v.field("algorithm", s.algorithm);
    v.field("value", s.value, kText);
  }
  static bool accept(DigestInput& d);
};

}  // namespace vez
