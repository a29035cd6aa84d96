// The request and response message sets of a session.
//
// A WireRequest is what a client sends to the serving side of a session (a
// helper over SSH or TCP, or the worker inside the client's own process); a
// WireResponse is what comes back. Both are plain values whose variant
// index is the wire tag, so an in-process session passes them without
// encoding. Between processes each message is the body of one frame: its
// tag, then its fields in the order of its description (wire/wire_kinds.h).
// Requests carry no identifier; answers come back in request order.
//
// A variant with one payload describes it with v.value(); one with named
// fields with v.field(). The text form of a response is written from these
// descriptions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "wire/payload.h"
#include "wire/records.h"

namespace vez {

// Selector kinds of NativeRemove: 0 any object; 2 must be a non-directory;
// 1, 3 and 4 must be a directory. 0, 2 and 3 remove the object itself (3
// with its tree); 1 and 4 remove the directory's contents and keep it.
enum class RemoveSelectorKind : unsigned char {
  kAny = 0,
  kContents = 1,
  kNonDirectory = 2,
  kTree = 3,
  kContentsOnly = 4,
};
// Returns 5, one past kContentsOnly = 4. The enumerators run without gaps from 0, so adding or
// removing a selector kind means changing this count as well.
constexpr uint32_t wire_variant_count(RemoveSelectorKind) { return 5; }

// Which file of a destination path HashBlocks reads.
enum class FileSelector : unsigned char { kFinal = 0, kPartial = 1 };
// Returns 2, matching the two dense enumerators kFinal = 0 and kPartial = 1. This count must
// change whenever FileSelector gains or loses a value.
constexpr uint32_t wire_variant_count(FileSelector) { return 2; }

// One entry of NativeRemove's selectors: a path described as kPath, then its kind. The kind
// defaults to kAny, which is the only kind that accepts an object of any type. Swapping the two
// v.field calls would change the order of the fields on the wire.
struct RemoveSelector {
  std::string path;
  RemoveSelectorKind kind = RemoveSelectorKind::kAny;
  VEZ_WIRE_NAME("RemoveSelector") {
    v.field("path", s.path, kPath);
    v.field("kind", s.kind);
  }
  friend bool operator==(const RemoveSelector&, const RemoveSelector&) = default;
};

// One source of InspectDirectoryRelations.
struct RelationSource {
  DescriptorTicket ticket;  // kind Directory
  // Set: every relation is reported as found. Clear: Same is reported as
  // Ancestor and Descendant as Separate.
  bool exact_relations = false;
  // The paths checked against this source's directory. DirectoryRelations answers with one inner
  // list per source, in the order of sources, and each inner list holds one relation per path
  // given here.
  std::vector<std::string> paths;
  VEZ_WIRE_NAME("RelationSource") {
    v.field("ticket", s.ticket);
    v.field("exact_relations", s.exact_relations);
    v.field("paths", s.paths, seq(kPath));
  }
  friend bool operator==(const RelationSource&, const RelationSource&) = default;
};

// The base of a RegisterSourceRoots request. Its path is optional and is described as opt(kPath),
// so "no base path" is sent as absent rather than as an empty string.
struct SourceBase {
  std::optional<std::string> path;
  bool under_root = false;  // the sources must stay confined beneath the base
  VEZ_WIRE_NAME("SourceBase") {
    v.field("path", s.path, opt(kPath));
    v.field("under_root", s.under_root);
  }
  friend bool operator==(const SourceBase&, const SourceBase&) = default;
};

// One entry of RegisterSourceRoots' selections. It pairs a path, described as kPath, with a single
// boolean that travels right after it.
struct SourceSelection {
  std::string path;
  bool follow_final_symlink = false;
  VEZ_WIRE_NAME("SourceSelection") {
    v.field("path", s.path, kPath);
    v.field("follow_final_symlink", s.follow_final_symlink);
  }
  friend bool operator==(const SourceSelection&, const SourceSelection&) = default;
};

// The base of a DescriptorStream Open. Like every SymlinkPolicy field in this file, mode defaults
// to kRefuse, so a base built without setting mode refuses rather than follows.
struct DescriptorStreamBase {
  std::optional<std::string> path;
  SymlinkPolicy mode = SymlinkPolicy::kRefuse;
  VEZ_WIRE_NAME("DescriptorStreamBase") {
    v.field("path", s.path, opt(kPath));
    v.field("mode", s.mode);
  }
  friend bool operator==(const DescriptorStreamBase&, const DescriptorStreamBase&) = default;
};

// DescriptorStream case 0: open a stream entry. The three open flags, the
// extra flag and the base's mode are handed unchanged to the descriptor
// stream service, which gives them their meaning.
struct DescriptorStreamOpen {
  // The entry that later Complete and Abort operations name by the same value. This number is the
  // only thing linking the three operations of one stream entry.
  uint64_t entry_id = 0;
  // Exactly three booleans, not a vector, so the count is fixed by the type. The {} initializer
  // starts all three as false.
  std::array<bool, 3> open_flags{};
  std::string path;
  bool destination = false;  // this entry is the destination side
  bool extra_flag = false;
  // Optional and described as opt(kPath), so a missing source root is sent as absent rather than
  // as an empty path.
  std::optional<std::string> source_root;
  DescriptorStreamBase base;
  StreamOptions options;
  StreamMetadataOptions metadata_options;
  std::optional<Meta> metadata;
  VEZ_WIRE_NAME("Open") {
    v.field("entry_id", s.entry_id);
    v.field("open_flags", s.open_flags);
    v.field("path", s.path, kPath);
    v.field("destination", s.destination);
    v.field("extra_flag", s.extra_flag);
    v.field("source_root", s.source_root, opt(kPath));
    v.field("base", s.base);
    v.field("options", s.options);
    v.field("metadata_options", s.metadata_options);
    v.field("metadata", s.metadata);
  }
  friend bool operator==(const DescriptorStreamOpen&, const DescriptorStreamOpen&) = default;
};
// DescriptorStream case 1: finishes the entry named by entry_id and carries a byte length with it.
struct DescriptorStreamComplete {
  uint64_t entry_id = 0;
  uint64_t length = 0;
  VEZ_WIRE_NAME("Complete") {
    v.field("entry_id", s.entry_id);
    v.field("length", s.length);
  }
  friend bool operator==(const DescriptorStreamComplete&, const DescriptorStreamComplete&) =
      default;
};
// DescriptorStream case 2: carries nothing but the entry to drop.
struct DescriptorStreamAbort {
  uint64_t entry_id = 0;
  VEZ_WIRE_NAME("Abort") { v.field("entry_id", s.entry_id); }
  friend bool operator==(const DescriptorStreamAbort&, const DescriptorStreamAbort&) = default;
};
using DescriptorStreamOp =
    std::variant<DescriptorStreamOpen, DescriptorStreamComplete, DescriptorStreamAbort>;

// The requests, in tag order 0 to 44.
namespace req {

// The member is spelled vez::Hello because, inside this struct, the bare name Hello would mean
// req::Hello itself. The whole record is described as one value, with no field names.
struct Hello {
  vez::Hello hello;
  VEZ_WIRE_NAME("Hello") { v.value(s.hello); }
  friend bool operator==(const Hello&, const Hello&) = default;
};
// Opens a TCP listener. key and token go through v.secret rather than v.field, and they come first
// in the description. TcpListening is the response type that carries the port and addresses.
struct TcpListen {
  std::optional<std::vector<uint8_t>> key;  // 32-byte record key; absent for plaintext
  std::vector<uint8_t> token;               // 16 bytes every data connection presents
  // first_port and last_port bound the ports the listener may use. TcpListening answers with a
  // single uint16_t port.
  uint16_t first_port = 0;
  uint16_t last_port = 0;
  // An optional text name. The response set has TcpListening, which also carries an optional
  // congestion_control, and TcpCongestionRejected, which carries a text message.
  std::optional<std::string> congestion_control;
  VEZ_WIRE_NAME("TcpListen") {
    v.secret("key", s.key);
    v.secret("token", s.token);
    v.field("first_port", s.first_port);
    v.field("last_port", s.last_port);
    v.field("congestion_control", s.congestion_control, opt(kText));
  }
  friend bool operator==(const TcpListen&, const TcpListen&) = default;
};
struct Scan {
  std::string root;
  std::optional<RegisteredPath> source;
  bool follow_root_symlink = false;
  std::vector<std::string> ignore_patterns;
  bool report_ignored = false;
  // Every request in this file that has a ContainerGuard describes it last, after all of its other
  // fields. Here guard comes after report_ignored.
  std::optional<ContainerGuard> guard;
  VEZ_WIRE_NAME("Scan") {
    v.field("root", s.root, kPath);
    v.field("source", s.source);
    v.field("follow_root_symlink", s.follow_root_symlink);
    // Described as seq(kText), not seq(kPath): the ignore patterns travel as plain text, while
    // root and the other paths of this request use kPath.
    v.field("ignore_patterns", s.ignore_patterns, seq(kText));
    v.field("report_ignored", s.report_ignored);
    v.field("guard", s.guard);
  }
  friend bool operator==(const Scan&, const Scan&) = default;
};
// The fields of the three directory-completion requests.
#define VEZ_COMPLETION_FIELDS                      \
  std::string directory;                           \
  std::optional<std::string> root;                 \
  std::string prefix;                              \
  uint16_t limit = 0;                              \
  SymlinkPolicy root_mode = SymlinkPolicy::kRefuse
// Describes exactly the members declared by VEZ_COMPLETION_FIELDS, in the same order. All three
// completion requests therefore share one wire layout for these five fields. If a member is added
// to one macro, it must be added to the other at the same position.
#define VEZ_DESCRIBE_COMPLETION_FIELDS             \
  v.field("directory", s.directory, kPath);        \
  v.field("root", s.root, opt(kPath));             \
  v.field("prefix", s.prefix, kPath);              \
  v.field("limit", s.limit);                       \
  v.field("root_mode", s.root_mode)
// The plain completion request; the response set holds DirectoryEntries, a list of CompletionEntry
// values plus a truncated flag.
struct CompleteDirectory {
  VEZ_COMPLETION_FIELDS;
  VEZ_WIRE_NAME("CompleteDirectory") { VEZ_DESCRIBE_COMPLETION_FIELDS; }
  friend bool operator==(const CompleteDirectory&, const CompleteDirectory&) = default;
};
// A native remove. Selectors are sent as a sequence of RemoveSelector records, in order.
// working_directory and root are optional paths, and workers is a 64-bit count.
struct NativeRemove {
  std::optional<std::string> working_directory;
  std::optional<std::string> root;
  std::vector<RemoveSelector> selectors;
  bool follow = false;
  bool dry_run = false;
  uint64_t workers = 0;
  VEZ_WIRE_NAME("NativeRemove") {
    v.field("working_directory", s.working_directory, opt(kPath));
    v.field("root", s.root, opt(kPath));
    v.field("selectors", s.selectors);
    v.field("follow", s.follow);
    v.field("dry_run", s.dry_run);
    v.field("workers", s.workers);
  }
  friend bool operator==(const NativeRemove&, const NativeRemove&) = default;
};
// Stats in the response set holds one optional Entry per requested path. When sources is present,
// it also holds one RegisteredPath per entry of paths.
struct Stat {
  std::vector<std::string> paths;
  std::optional<std::vector<RegisteredPath>> sources;  // one per path
  bool follow_symlinks = false;
  std::optional<ContainerGuard> guard;
  VEZ_WIRE_NAME("Stat") {
    v.field("paths", s.paths, seq(kPath));
    v.field("sources", s.sources);
    v.field("follow_symlinks", s.follow_symlinks);
    v.field("guard", s.guard);
  }
  friend bool operator==(const Stat&, const Stat&) = default;
};
// allow_missing and mode travel after the path. With mode left at its default, the policy is
// kRefuse.
struct SelectDirectory {
  std::string path;
  bool allow_missing = false;
  SymlinkPolicy mode = SymlinkPolicy::kRefuse;
  VEZ_WIRE_NAME("SelectDirectory") {
    v.field("path", s.path, kPath);
    v.field("allow_missing", s.allow_missing);
    v.field("mode", s.mode);
  }
  friend bool operator==(const SelectDirectory&, const SelectDirectory&) = default;
};
// The sources vector is the whole payload, described through v.value, so no field names wrap it.
struct InspectDirectoryRelations {
  std::vector<RelationSource> sources;
  VEZ_WIRE_NAME("InspectDirectoryRelations") { v.value(s.sources); }
  friend bool operator==(const InspectDirectoryRelations&, const InspectDirectoryRelations&) =
      default;
};
// Registers source roots under one base. shared_workers and independent_workers are two separate
// 64-bit counts, sent last, after the policy and the unconfined-paths flag.
struct RegisterSourceRoots {
  SourceBase base;
  std::vector<SourceSelection> selections;
  SymlinkPolicy mode = SymlinkPolicy::kRefuse;
  bool allow_unconfined_paths = false;
  uint64_t shared_workers = 0;
  uint64_t independent_workers = 0;
  VEZ_WIRE_NAME("RegisterSourceRoots") {
    v.field("base", s.base);
    v.field("selections", s.selections);
    v.field("mode", s.mode);
    v.field("allow_unconfined_paths", s.allow_unconfined_paths);
    v.field("shared_workers", s.shared_workers);
    v.field("independent_workers", s.independent_workers);
  }
  friend bool operator==(const RegisterSourceRoots&, const RegisterSourceRoots&) = default;
};
// mode is a 32-bit value sent before require_new. Neither field has a path, so the target of this
// request is not carried in this record.
struct CreateDestinationDirectory {
  uint32_t mode = 0;
  bool require_new = false;
  VEZ_WIRE_NAME("CreateDestinationDirectory") {
    v.field("mode", s.mode);
    v.field("require_new", s.require_new);
  }
  friend bool operator==(const CreateDestinationDirectory&, const CreateDestinationDirectory&) =
      default;
};
// A device number and an inode number travel ahead of the path. DestinationRegistered answers with
// a DescriptorTicket.
struct RegisterDestination {
  uint64_t dev = 0;
  uint64_t ino = 0;
  std::string path;
  VEZ_WIRE_NAME("RegisterDestination") {
    v.field("dev", s.dev);
    v.field("ino", s.ino);
    v.field("path", s.path, kPath);
  }
  friend bool operator==(const RegisterDestination&, const RegisterDestination&) = default;
};
struct InspectDestinationFilesystem {
  bool want_empty = false;
  std::optional<DirectoryAnchor> target;  // one relative component
  VEZ_WIRE_NAME("InspectDestinationFilesystem") {
    v.field("want_empty", s.want_empty);
    v.field("target", s.target);
  }
  friend bool operator==(const InspectDestinationFilesystem&,
                         const InspectDestinationFilesystem&) = default;
};
struct CheckPaths {
  std::vector<std::string> paths;
  // CopyId is value-initialized with {} here and in every other request that carries one. A
  // default-built request therefore sends a zeroed id, not indeterminate bytes.
  CopyId copy_id{};
  std::optional<ContainerGuard> guard;
  VEZ_WIRE_NAME("CheckPaths") {
    v.field("paths", s.paths, seq(kPath));
    v.field("copy_id", s.copy_id);
    v.field("guard", s.guard);
  }
  friend bool operator==(const CheckPaths&, const CheckPaths&) = default;
};
struct ApplyMutations {
  std::vector<DestinationMutation> mutations;
  std::optional<ContainerGuard> guard;
  VEZ_WIRE_NAME("ApplyMutations") {
    v.field("mutations", s.mutations);
    v.field("guard", s.guard);
  }
  friend bool operator==(const ApplyMutations&, const ApplyMutations&) = default;
};
// Three path lists with copy_id placed between the first two. BatchPlan in the response set has
// members named after the first two lists, plus an optional list for others.
struct PlanBatch {
  std::vector<std::string> partial_paths;
  CopyId copy_id{};
  std::vector<std::string> directory_paths;
  std::vector<std::string> other_paths;
  std::optional<ContainerGuard> guard;
  VEZ_WIRE_NAME("PlanBatch") {
    v.field("partial_paths", s.partial_paths, seq(kPath));
    v.field("copy_id", s.copy_id);
    v.field("directory_paths", s.directory_paths, seq(kPath));
    v.field("other_paths", s.other_paths, seq(kPath));
    v.field("guard", s.guard);
  }
  friend bool operator==(const PlanBatch&, const PlanBatch&) = default;
};
struct QueryPartialSize {
  std::string path;
  CopyId copy_id{};
  std::optional<ContainerGuard> guard;
  VEZ_WIRE_NAME("QueryPartialSize") {
    v.field("path", s.path, kPath);
    v.field("copy_id", s.copy_id);
    v.field("guard", s.guard);
  }
  friend bool operator==(const QueryPartialSize&, const QueryPartialSize&) = default;
};
// Carries the expected size, an in_place flag and the copy id, then a 32-bit mode, a file_tag and
// a candidate_search flag. PrepareFile, WriteRange and FinalizeFile all carry in_place and
// copy_id.
struct PrepareFile {
  std::string path;
  uint64_t size = 0;
  bool in_place = false;
  CopyId copy_id{};
  uint32_t mode = 0;
  uint32_t file_tag = 0;
  bool candidate_search = false;
  std::optional<ContainerGuard> guard;
  VEZ_WIRE_NAME("PrepareFile") {
    v.field("path", s.path, kPath);
    v.field("size", s.size);
    v.field("in_place", s.in_place);
    v.field("copy_id", s.copy_id);
    v.field("mode", s.mode);
    v.field("file_tag", s.file_tag);
    v.field("candidate_search", s.candidate_search);
    v.field("guard", s.guard);
  }
  friend bool operator==(const PrepareFile&, const PrepareFile&) = default;
};
// Holds a basis file described by block_size and length, checked against a PathPrecondition.
// HeldHashes in the response set pairs a Digest32 list with a len.
struct HoldBasis {
  std::string path;
  CopyId copy_id{};
  uint64_t block_size = 0;
  uint64_t length = 0;
  PathPrecondition precondition;
  std::optional<ContainerGuard> guard;
  VEZ_WIRE_NAME("HoldBasis") {
    v.field("path", s.path, kPath);
    v.field("copy_id", s.copy_id);
    v.field("block_size", s.block_size);
    v.field("length", s.length);
    v.field("precondition", s.precondition);
    v.field("guard", s.guard);
  }
  friend bool operator==(const HoldBasis&, const HoldBasis&) = default;
};
// The same fields as FinalizeFile except in_place. expected_digest is optional and is described
// before path, so it is the first field on the wire.
struct CommitBasis {
  std::optional<DigestInput> expected_digest;
  std::string path;
  CopyId copy_id{};
  Meta meta;
  MetadataFlags flags = 0;
  PathPrecondition precondition;
  std::optional<ContainerGuard> guard;
  VEZ_WIRE_NAME("CommitBasis") {
    v.field("expected_digest", s.expected_digest);
    v.field("path", s.path, kPath);
    v.field("copy_id", s.copy_id);
    v.field("meta", s.meta);
    v.field("flags", s.flags);
    v.field("precondition", s.precondition);
    v.field("guard", s.guard);
  }
  friend bool operator==(const CommitBasis&, const CommitBasis&) = default;
};
struct SeedBasis {
  std::string path;
  CopyId copy_id{};
  uint64_t size = 0;
  // Optional: a missing vector and an empty vector are distinct values on the wire.
  std::optional<std::vector<BlockRange>> reuse_ranges;
  uint64_t block_size = 0;
  uint32_t file_tag = 0;
  std::optional<ContainerGuard> guard;
  VEZ_WIRE_NAME("SeedBasis") {
    v.field("path", s.path, kPath);
    v.field("copy_id", s.copy_id);
    v.field("size", s.size);
    v.field("reuse_ranges", s.reuse_ranges);
    v.field("block_size", s.block_size);
    v.field("file_tag", s.file_tag);
    v.field("guard", s.guard);
  }
  friend bool operator==(const SeedBasis&, const SeedBasis&) = default;
};
// The destination is a plain path, while the source is a RegisteredPath. The response set has a
// separate CopyLocalUnsupported unit.
struct CopyLocal {
  RegisteredPath source;
  std::string destination;
  bool skip = false;
  bool reserved_a = false;  // not read by the serving side
  bool reserved_b = false;  // not read by the serving side
  CopyId copy_id{};
  uint64_t byte_count = 0;
  uint32_t mode = 0;  // not read by the serving side
  VEZ_WIRE_NAME("CopyLocal") {
    v.field("source", s.source);
    v.field("destination", s.destination, kPath);
    v.field("skip", s.skip);
    v.field("reserved_a", s.reserved_a);
    v.field("reserved_b", s.reserved_b);
    v.field("copy_id", s.copy_id);
    v.field("byte_count", s.byte_count);
    v.field("mode", s.mode);
  }
  friend bool operator==(const CopyLocal&, const CopyLocal&) = default;
};
struct HashBlocks {
  std::string path;
  std::optional<RegisteredPath> source;
  // Defaults to kFinal. kPartial picks the partial file of the destination path instead.
  FileSelector file = FileSelector::kFinal;
  CopyId copy_id{};
  uint64_t block_size = 0;
  uint64_t length = 0;
  uint32_t file_tag = 0;
  std::optional<ContainerGuard> guard;
  VEZ_WIRE_NAME("HashBlocks") {
    v.field("path", s.path, kPath);
    v.field("source", s.source);
    v.field("file", s.file);
    v.field("copy_id", s.copy_id);
    v.field("block_size", s.block_size);
    v.field("length", s.length);
    v.field("file_tag", s.file_tag);
    v.field("guard", s.guard);
  }
  friend bool operator==(const HashBlocks&, const HashBlocks&) = default;
};
struct ReadBlock {
  std::string path;
  std::optional<RegisteredPath> source;
  uint32_t file_tag = 0;
  uint64_t offset = 0;
  // The offset is 64-bit, but a single ReadBlock length is limited to the uint32_t range.
  uint32_t length = 0;
  VEZ_WIRE_NAME("ReadBlock") {
    v.field("path", s.path, kPath);
    v.field("source", s.source);
    v.field("file_tag", s.file_tag);
    v.field("offset", s.offset);
    v.field("length", s.length);
  }
  friend bool operator==(const ReadBlock&, const ReadBlock&) = default;
};
// Many small reads in one message. The vector is the payload, described through v.value; the
// answer type SmallBlocks holds one result per entry.
struct ReadSmallBlocks {
  std::vector<SmallBlockRead> reads;
  VEZ_WIRE_NAME("ReadSmallBlocks") { v.value(s.reads); }
  friend bool operator==(const ReadSmallBlocks&, const ReadSmallBlocks&) = default;
};
// Writes data at offset. The data is a PayloadWindow, described in the middle of the fields,
// between digest and guard.
struct WriteRange {
  std::string path;
  bool in_place = false;
  CopyId copy_id{};
  uint32_t file_tag = 0;
  uint64_t offset = 0;
  // Digest32 is value-initialized with {}, so a request built without a digest sends zeros.
  Digest32 digest{};  // transfer digest of data, or zeros
  PayloadWindow data;
  std::optional<ContainerGuard> guard;
  VEZ_WIRE_NAME("WriteRange") {
    v.field("path", s.path, kPath);
    v.field("in_place", s.in_place);
    v.field("copy_id", s.copy_id);
    v.field("file_tag", s.file_tag);
    v.field("offset", s.offset);
    v.field("digest", s.digest);
    v.field("data", s.data);
    v.field("guard", s.guard);
  }
  friend bool operator==(const WriteRange&, const WriteRange&) = default;
};
struct FinalizeFile {
  // Optional: FinalizeFile may be sent with no expected digest. ExpectFileHash, by contrast,
  // always carries one.
  std::optional<DigestInput> expected_digest;
  std::string path;
  bool in_place = false;
  CopyId copy_id{};
  Meta meta;
  MetadataFlags flags = 0;
  PathPrecondition precondition;
  std::optional<ContainerGuard> guard;
  VEZ_WIRE_NAME("FinalizeFile") {
    v.field("expected_digest", s.expected_digest);
    v.field("path", s.path, kPath);
    v.field("in_place", s.in_place);
    v.field("copy_id", s.copy_id);
    v.field("meta", s.meta);
    v.field("flags", s.flags);
    v.field("precondition", s.precondition);
    v.field("guard", s.guard);
  }
  friend bool operator==(const FinalizeFile&, const FinalizeFile&) = default;
};
struct WriteSmallFiles {
  std::vector<SmallFileWrite> files;
  VEZ_WIRE_NAME("WriteSmallFiles") { v.value(s.files); }
  friend bool operator==(const WriteSmallFiles&, const WriteSmallFiles&) = default;
};
struct HashFile {
  std::string path;
  std::optional<RegisteredPath> source;
  std::optional<ContainerGuard> guard;
  VEZ_WIRE_NAME("HashFile") {
    v.field("path", s.path, kPath);
    v.field("source", s.source);
    v.field("guard", s.guard);
  }
  friend bool operator==(const HashFile&, const HashFile&) = default;
};
struct Canonicalize {
  std::string path;
  std::optional<ContainerGuard> guard;
  VEZ_WIRE_NAME("Canonicalize") {
    v.field("path", s.path, kPath);
    v.field("guard", s.guard);
  }
  friend bool operator==(const Canonicalize&, const Canonicalize&) = default;
};
// Requests declared through VEZ_WIRE_UNIT have no member fields of their own in this file. Their
// position in WireRequest still fixes their tag: GetTransportStats is 29, IssueReceipt 30 and
// Shutdown 31.
VEZ_WIRE_UNIT(GetTransportStats, "GetTransportStats");
VEZ_WIRE_UNIT(IssueReceipt, "IssueReceipt");
VEZ_WIRE_UNIT(Shutdown, "Shutdown");
// The member is spelled vez::SmallCopy because, inside this struct, SmallCopy would name
// req::SmallCopy. The response set answers with SmallFilesCopied.
struct SmallCopy {
  vez::SmallCopy body;
  VEZ_WIRE_NAME("SmallCopy") { v.value(s.body); }
  friend bool operator==(const SmallCopy&, const SmallCopy&) = default;
};
// The same five completion fields and order as CompleteDirectory; only the variant name and tag
// (33 rather than 3) differ.
struct CompleteDirectoryDetails {
  VEZ_COMPLETION_FIELDS;
  VEZ_WIRE_NAME("CompleteDirectoryDetails") { VEZ_DESCRIBE_COMPLETION_FIELDS; }
  friend bool operator==(const CompleteDirectoryDetails&, const CompleteDirectoryDetails&) =
      default;
};
// A streamed read over the half-open range [start, end). For example, start 4096 and end 12288
// cover 8192 bytes. With a block_size of 4096, that range spans two blocks.
struct ReadStream {
  std::string path;
  std::optional<RegisteredPath> source;
  uint32_t file_tag = 0;
  uint64_t start = 0;  // inclusive
  uint64_t end = 0;    // exclusive
  uint32_t block_size = 0;
  VEZ_WIRE_NAME("ReadStream") {
    v.field("path", s.path, kPath);
    v.field("source", s.source);
    v.field("file_tag", s.file_tag);
    v.field("start", s.start);
    v.field("end", s.end);
    v.field("block_size", s.block_size);
  }
  friend bool operator==(const ReadStream&, const ReadStream&) = default;
};
VEZ_WIRE_UNIT(StopReadStream, "StopReadStream");
VEZ_WIRE_UNIT(FenceWriteStream, "FenceWriteStream");
// The only payload is the new exclusive end, sent as a bare 64-bit value through v.value.
struct ShrinkReadStream {
  uint64_t new_end = 0;
  VEZ_WIRE_NAME("ShrinkReadStream") { v.value(s.new_end); }
  friend bool operator==(const ShrinkReadStream&, const ShrinkReadStream&) = default;
};
// The five completion fields, then details appended last. Its layout is therefore the shared one
// plus one trailing boolean.
struct CompleteDirectoryFiltered {
  VEZ_COMPLETION_FIELDS;
  bool details = false;
  VEZ_WIRE_NAME("CompleteDirectoryFiltered") {
    VEZ_DESCRIBE_COMPLETION_FIELDS;
    v.field("details", s.details);
  }
  friend bool operator==(const CompleteDirectoryFiltered&, const CompleteDirectoryFiltered&) =
      default;
};
#undef VEZ_COMPLETION_FIELDS
#undef VEZ_DESCRIBE_COMPLETION_FIELDS
// A chunk of bytes placed at a 64-bit offset, with a last flag sent after it.
struct AdmitMapping {
  uint64_t offset = 0;
  std::vector<uint8_t> chunk;
  bool last = false;
  VEZ_WIRE_NAME("AdmitMapping") {
    v.field("offset", s.offset);
    v.field("chunk", s.chunk);
    v.field("last", s.last);
  }
  friend bool operator==(const AdmitMapping&, const AdmitMapping&) = default;
};
// Like Stat but without per-path sources or a follow flag; only the paths and an optional guard
// are sent.
struct StatGuarded {
  std::vector<std::string> paths;
  std::optional<ContainerGuard> guard;
  VEZ_WIRE_NAME("StatGuarded") {
    v.field("paths", s.paths, seq(kPath));
    v.field("guard", s.guard);
  }
  friend bool operator==(const StatGuarded&, const StatGuarded&) = default;
};
// The policy is the whole payload, with no field name around it.
struct SetHashPolicy {
  HashPolicy policy;
  VEZ_WIRE_NAME("SetHashPolicy") { v.value(s.policy); }
  friend bool operator==(const SetHashPolicy&, const SetHashPolicy&) = default;
};
// Unlike the optional expected_digest of CommitBasis and FinalizeFile, the DigestInput here is
// required.
struct ExpectFileHash {
  std::string path;
  DigestInput expected;
  std::optional<ContainerGuard> guard;
  VEZ_WIRE_NAME("ExpectFileHash") {
    v.field("path", s.path, kPath);
    v.field("expected", s.expected);
    v.field("guard", s.guard);
  }
  friend bool operator==(const ExpectFileHash&, const ExpectFileHash&) = default;
};
// The payload is the DescriptorStreamOp variant itself. Its index selects the case: 0 Open, 1
// Complete, 2 Abort. The short names "Open", "Complete" and "Abort" come from each case's
// VEZ_WIRE_NAME.
struct DescriptorStream {
  DescriptorStreamOp op;
  VEZ_WIRE_NAME("DescriptorStream") { v.value(s.op); }
  friend bool operator==(const DescriptorStream&, const DescriptorStream&) = default;
};
struct BindStreamEntry {
  std::optional<StreamFileTicket> ticket;  // absent releases the bound entry
  VEZ_WIRE_NAME("BindStreamEntry") { v.value(s.ticket); }
  friend bool operator==(const BindStreamEntry&, const BindStreamEntry&) = default;
};

}  // namespace req

using WireRequest = std::variant<
    req::Hello, req::TcpListen, req::Scan, req::CompleteDirectory, req::NativeRemove, req::Stat,
    req::SelectDirectory, req::InspectDirectoryRelations, req::RegisterSourceRoots,
    req::CreateDestinationDirectory, req::RegisterDestination, req::InspectDestinationFilesystem,
    req::CheckPaths, req::ApplyMutations, req::PlanBatch, req::QueryPartialSize, req::PrepareFile,
    req::HoldBasis, req::CommitBasis, req::SeedBasis, req::CopyLocal, req::HashBlocks,
    req::ReadBlock, req::ReadSmallBlocks, req::WriteRange, req::FinalizeFile,
    req::WriteSmallFiles, req::HashFile, req::Canonicalize, req::GetTransportStats,
    req::IssueReceipt, req::Shutdown, req::SmallCopy, req::CompleteDirectoryDetails,
    req::ReadStream, req::StopReadStream, req::FenceWriteStream, req::ShrinkReadStream,
    req::CompleteDirectoryFiltered, req::AdmitMapping, req::StatGuarded, req::SetHashPolicy,
    req::ExpectFileHash, req::DescriptorStream, req::BindStreamEntry>;

// The responses, in tag order 0 to 40.
namespace resp {

// Answers Hello. Identity and platform are described as kText, and the flag tells whether confined
// socket nodes are supported. The SSH worker ticket goes through v.secret as an optional result
// whose two sides are both text.
struct HelloOk {
  std::string identity;
  std::string platform;
  bool supports_confined_socket_nodes = false;
  std::optional<SshWorkerTicket> ssh_worker_ticket;
  VEZ_WIRE_NAME("HelloOk") {
    v.field("identity", s.identity, kText);
    v.field("platform", s.platform, kText);
    v.field("supports_confined_socket_nodes", s.supports_confined_socket_nodes);
    v.secret("ssh_worker_ticket", s.ssh_worker_ticket, opt(result(kText, kText)));
  }
  friend bool operator==(const HelloOk&, const HelloOk&) = default;
};
// Carries one port, the advertised addresses in order, and an optional congestion control name
// described as opt(kText).
struct TcpListening {
  uint16_t port = 0;
  std::vector<AdvertisedAddress> addrs;
  std::optional<std::string> congestion_control;
  VEZ_WIRE_NAME("TcpListening") {
    v.field("port", s.port);
    v.field("addrs", s.addrs);
    v.field("congestion_control", s.congestion_control, opt(kText));
  }
  friend bool operator==(const TcpListening&, const TcpListening&) = default;
};
// A single text message and nothing else, described as v.value with kText.
struct TcpCongestionRejected {
  std::string message;
  VEZ_WIRE_NAME("TcpCongestionRejected") { v.value(s.message, kText); }
  friend bool operator==(const TcpCongestionRejected&, const TcpCongestionRejected&) = default;
};
// The Entry list is the whole payload. ScanWarn and ScanIgnored are separate variants, tagged 4
// and 5, and ScanDone is a unit at tag 6.
struct ScanBatch {
  std::vector<Entry> entries;
  VEZ_WIRE_NAME("ScanBatch") { v.value(s.entries); }
  friend bool operator==(const ScanBatch&, const ScanBatch&) = default;
};
struct ScanWarn {
  std::string message;
  VEZ_WIRE_NAME("ScanWarn") { v.value(s.message, kText); }
  friend bool operator==(const ScanWarn&, const ScanWarn&) = default;
};
struct ScanIgnored {
  std::vector<std::string> paths;
  VEZ_WIRE_NAME("ScanIgnored") { v.value(s.paths, seq(kPath)); }
  friend bool operator==(const ScanIgnored&, const ScanIgnored&) = default;
};
VEZ_WIRE_UNIT(ScanDone, "ScanDone");
// The detailed form, DetailedDirectoryEntries, inserts a details list between entries and
// truncated. The two are separate variants with different layouts.
struct DirectoryEntries {
  std::vector<CompletionEntry> entries;
  bool truncated = false;
  VEZ_WIRE_NAME("DirectoryEntries") {
    v.field("entries", s.entries);
    v.field("truncated", s.truncated);
  }
  friend bool operator==(const DirectoryEntries&, const DirectoryEntries&) = default;
};
struct NativeRemoveTrace {
  std::vector<std::string> lines;
  VEZ_WIRE_NAME("NativeRemoveTrace") { v.value(s.lines, seq(kText)); }
  friend bool operator==(const NativeRemoveTrace&, const NativeRemoveTrace&) = default;
};
struct NativeRemoveBatch {
  std::vector<NativeRemoveOutcome> outcomes;
  VEZ_WIRE_NAME("NativeRemoveBatch") { v.value(s.outcomes); }
  friend bool operator==(const NativeRemoveBatch&, const NativeRemoveBatch&) = default;
};
VEZ_WIRE_UNIT(NativeRemoveDone, "NativeRemoveDone");
// Each element is optional, so one slot per requested path can stay empty without shifting the
// others.
struct Stats {
  std::vector<std::optional<Entry>> entries;  // one per requested path
  VEZ_WIRE_NAME("Stats") { v.value(s.entries); }
  friend bool operator==(const Stats&, const Stats&) = default;
};
struct DirectorySelection {
  std::optional<DirectoryAnchor> anchor;
  VEZ_WIRE_NAME("DirectorySelection") { v.value(s.anchor); }
  friend bool operator==(const DirectorySelection&, const DirectorySelection&) = default;
};
// Nested lists: the outer index follows InspectDirectoryRelations' sources, the inner index that
// source's paths.
struct DirectoryRelations {
  std::vector<std::vector<DirectoryRelation>> relations;  // per source, per path
  VEZ_WIRE_NAME("DirectoryRelations") { v.value(s.relations); }
  friend bool operator==(const DirectoryRelations&, const DirectoryRelations&) = default;
};
// The ticket is the whole payload; it is a DescriptorTicket, the same type RelationSource and
// DescriptorOpened carry.
struct DestinationRegistered {
  DescriptorTicket ticket;
  VEZ_WIRE_NAME("DestinationRegistered") { v.value(s.ticket); }
  friend bool operator==(const DestinationRegistered&, const DestinationRegistered&) = default;
};
struct SourceRootsRegistered {
  std::vector<RegisteredSourceRoot> roots;
  VEZ_WIRE_NAME("SourceRootsRegistered") { v.value(s.roots); }
  friend bool operator==(const SourceRootsRegistered&, const SourceRootsRegistered&) = default;
};
// The member is spelled vez::DestinationFilesystemInfo, since the bare name inside this struct
// would mean the response struct itself.
struct DestinationFilesystemInfo {
  vez::DestinationFilesystemInfo info;
  VEZ_WIRE_NAME("DestinationFilesystemInfo") { v.value(s.info); }
  friend bool operator==(const DestinationFilesystemInfo&, const DestinationFilesystemInfo&) =
      default;
};
// Each PathResult is described as result(kPath, kText): the success side travels as a path and the
// failure side as text.
struct PathResults {
  std::vector<PathResult> results;
  VEZ_WIRE_NAME("PathResults") { v.value(s.results, seq(result(kPath, kText))); }
  friend bool operator==(const PathResults&, const PathResults&) = default;
};
// partial_paths uses the same result(kPath, kText) form as PathResults. others is optional as a
// whole, so "no others list" differs from an empty list.
struct BatchPlan {
  std::vector<PathResult> partial_paths;
  std::vector<std::optional<Entry>> directories;
  std::optional<std::vector<std::optional<Entry>>> others;
  VEZ_WIRE_NAME("BatchPlan") {
    v.field("partial_paths", s.partial_paths, seq(result(kPath, kText)));
    v.field("directories", s.directories);
    v.field("others", s.others);
  }
  friend bool operator==(const BatchPlan&, const BatchPlan&) = default;
};
// One optional WireError per item, so a batch can report mixed outcomes in a single message.
struct Applied {
  std::vector<std::optional<WireError>> results;  // absent: that item succeeded
  VEZ_WIRE_NAME("Applied") { v.value(s.results); }
  friend bool operator==(const Applied&, const Applied&) = default;
};
// A bare optional 64-bit size; absent and zero are distinct values.
struct PartialSize {
  std::optional<uint64_t> size;
  VEZ_WIRE_NAME("PartialSize") { v.value(s.size); }
  friend bool operator==(const PartialSize&, const PartialSize&) = default;
};
struct Hashes {
  std::vector<Digest32> hashes;
  VEZ_WIRE_NAME("Hashes") { v.value(s.hashes); }
  friend bool operator==(const Hashes&, const Hashes&) = default;
};
// Digest32 hashes followed by a 64-bit len, unlike Hashes, which sends the digest list alone.
struct HeldHashes {
  std::vector<Digest32> hashes;
  uint64_t len = 0;
  VEZ_WIRE_NAME("HeldHashes") {
    v.field("hashes", s.hashes);
    v.field("len", s.len);
  }
  friend bool operator==(const HeldHashes&, const HeldHashes&) = default;
};
// A block's 64-bit offset, its Digest32 and its bytes, in that order.
struct Block {
  uint64_t off = 0;
  Digest32 hash{};
  std::vector<uint8_t> data;
  VEZ_WIRE_NAME("Block") {
    v.field("off", s.off);
    v.field("hash", s.hash);
    v.field("data", s.data);
  }
  friend bool operator==(const Block&, const Block&) = default;
};
// Each element is a result whose success side uses the describer's automatic kind
// (wire_kind::Auto) and whose failure side is text.
struct SmallBlocks {
  std::vector<SmallBlockResult> blocks;
  VEZ_WIRE_NAME("SmallBlocks") { v.value(s.blocks, seq(result(wire_kind::Auto{}, kText))); }
  friend bool operator==(const SmallBlocks&, const SmallBlocks&) = default;
};
// A 64-bit size followed by a Digest32.
struct FileHash {
  uint64_t size = 0;
  Digest32 hash{};
  VEZ_WIRE_NAME("FileHash") {
    v.field("size", s.size);
    v.field("hash", s.hash);
  }
  friend bool operator==(const FileHash&, const FileHash&) = default;
};
struct Path {
  std::string path;
  VEZ_WIRE_NAME("Path") { v.value(s.path, kPath); }
  friend bool operator==(const Path&, const Path&) = default;
};
struct TransportStats {
  Box<TransportStatsReply> reply;
  VEZ_WIRE_NAME("TransportStats") { v.value(s.reply); }
  friend bool operator==(const TransportStats&, const TransportStats&) = default;
};
struct Receipt {
  std::vector<uint8_t> bytes;
  VEZ_WIRE_NAME("Receipt") { v.value(s.bytes); }
  friend bool operator==(const Receipt&, const Receipt&) = default;
};
// Ok is tag 29. It is a unit, so nothing in this file gives it fields.
VEZ_WIRE_UNIT(Ok, "Ok");
// EndpointError carries a structured WireError, while Err at tag 31 carries only a text message.
// They are distinct variants with distinct tags.
struct EndpointError {
  WireError error;
  VEZ_WIRE_NAME("EndpointError") { v.value(s.error); }
  friend bool operator==(const EndpointError&, const EndpointError&) = default;
};
struct Err {
  std::string message;
  VEZ_WIRE_NAME("Err") { v.value(s.message, kText); }
  friend bool operator==(const Err&, const Err&) = default;
};
VEZ_WIRE_UNIT(CopyLocalUnsupported, "CopyLocalUnsupported");
struct SmallFilesCopied {
  SmallCopyResponse response;
  VEZ_WIRE_NAME("SmallFilesCopied") { v.value(s.response); }
  friend bool operator==(const SmallFilesCopied&, const SmallFilesCopied&) = default;
};
// details is described as seq(kText), with one row per entry, and sits between entries and
// truncated.
struct DetailedDirectoryEntries {
  std::vector<CompletionEntry> entries;
  std::vector<std::string> details;  // one row per entry
  bool truncated = false;
  VEZ_WIRE_NAME("DetailedDirectoryEntries") {
    v.field("entries", s.entries);
    v.field("details", s.details, seq(kText));
    v.field("truncated", s.truncated);
  }
  friend bool operator==(const DetailedDirectoryEntries&, const DetailedDirectoryEntries&) =
      default;
};
VEZ_WIRE_UNIT(ReadStreamDone, "ReadStreamDone");
VEZ_WIRE_UNIT(WriteStreamDone, "WriteStreamDone");
struct Prepared {
  Preparation preparation;
  VEZ_WIRE_NAME("Prepared") { v.value(s.preparation); }
  friend bool operator==(const Prepared&, const Prepared&) = default;
};
// The member is spelled vez::SeededBasis because the bare name would refer to resp::SeededBasis
// itself.
struct SeededBasis {
  vez::SeededBasis basis;
  VEZ_WIRE_NAME("SeededBasis") { v.value(s.basis); }
  friend bool operator==(const SeededBasis&, const SeededBasis&) = default;
};
// An optional size and optional metadata come before the DescriptorTicket, which is always
// present.
struct DescriptorOpened {
  std::optional<uint64_t> size;
  std::optional<Meta> metadata;
  DescriptorTicket ticket;
  VEZ_WIRE_NAME("DescriptorOpened") {
    v.field("size", s.size);
    v.field("metadata", s.metadata);
    v.field("ticket", s.ticket);
  }
  friend bool operator==(const DescriptorOpened&, const DescriptorOpened&) = default;
};
// skipped comes first; size and metadata are both optional after it.
struct DescriptorInspected {
  bool skipped = false;
  std::optional<uint64_t> size;
  std::optional<Meta> metadata;
  VEZ_WIRE_NAME("DescriptorInspected") {
    v.field("skipped", s.skipped);
    v.field("size", s.size);
    v.field("metadata", s.metadata);
  }
  friend bool operator==(const DescriptorInspected&, const DescriptorInspected&) = default;
};

}  // namespace resp

using WireResponse = std::variant<
    resp::HelloOk, resp::TcpListening, resp::TcpCongestionRejected, resp::ScanBatch,
    resp::ScanWarn, resp::ScanIgnored, resp::ScanDone, resp::DirectoryEntries,
    resp::NativeRemoveTrace, resp::NativeRemoveBatch, resp::NativeRemoveDone, resp::Stats,
    resp::DirectorySelection, resp::DirectoryRelations, resp::DestinationRegistered,
    resp::SourceRootsRegistered, resp::DestinationFilesystemInfo, resp::PathResults,
    resp::BatchPlan, resp::Applied, resp::PartialSize, resp::Hashes, resp::HeldHashes,
    resp::Block, resp::SmallBlocks, resp::FileHash, resp::Path, resp::TransportStats,
    resp::Receipt, resp::Ok, resp::EndpointError, resp::Err, resp::CopyLocalUnsupported,
    resp::SmallFilesCopied, resp::DetailedDirectoryEntries, resp::ReadStreamDone,
    resp::WriteStreamDone, resp::Prepared, resp::SeededBasis, resp::DescriptorOpened,
    resp::DescriptorInspected>;

// The number of request variants, taken from WireRequest itself rather than written by hand.
inline constexpr uint32_t kRequestVariantCount = std::variant_size_v<WireRequest>;
inline constexpr uint32_t kResponseVariantCount = std::variant_size_v<WireResponse>;
// Adding, removing or merging a message type breaks these asserts at compile time. They keep the
// variant lists in step with the documented tag ranges 0 to 44 and 0 to 40.
static_assert(kRequestVariantCount == 45);
static_assert(kResponseVariantCount == 41);

// The wire tag of a message type: its index in WireRequest or WireResponse.
template <class T, class Variant>
struct WireTagOf;
// Finds T's index in the variant's list of types. matches holds one bool per alternative, and the
// loop returns the first true position. For example, req::TcpListen gives 1 and resp::Ok gives 29.
// If T is not in the list, the result is UINT32_MAX and the static_assert stops compilation.
template <class T, class... A>
struct WireTagOf<T, std::variant<A...>> {
  static constexpr uint32_t value = [] {
    constexpr bool matches[] = {std::is_same_v<T, A>...};
    for (uint32_t i = 0; i < sizeof...(A); ++i) {
      if (matches[i]) return i;
    }
    return UINT32_MAX;
  }();
  static_assert(value != UINT32_MAX, "not a message of this set");
};
// The tag of a request type, known at compile time; for example, kRequestTag<req::WriteRange> is
// 24.
template <class T>
inline constexpr uint32_t kRequestTag = WireTagOf<T, WireRequest>::value;
template <class T>
inline constexpr uint32_t kResponseTag = WireTagOf<T, WireResponse>::value;

// The runtime counterpart of kRequestTag: the index of the alternative currently held. If the
// variant is valueless after a throwing assignment, index() returns std::variant_npos and the cast
// turns it into UINT32_MAX.
inline uint32_t wire_tag(const WireRequest& r) { return static_cast<uint32_t>(r.index()); }
inline uint32_t wire_tag(const WireResponse& r) { return static_cast<uint32_t>(r.index()); }

// The name of a message's variant ("WriteRange", "Ok", ...).
std::string_view request_name(const WireRequest& r);
// The name is chosen by the alternative currently held, so two tags never share a name here. Every
// response alternative has a distinct type name.
std::string_view response_name(const WireResponse& r);

}  // namespace vez
