// The pieces of the `vez cp` front end (parse_cp in cli/front_ends.h):
// what it reads back from the parsed command line, the two groups of
// fields it copies into the invocation, the descriptor-copy road, the
// delegated operands of coordinated copies and the internal variables.
// Every function returns the first refusal as an error value and prints
// nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args/command.h"
#include "base/error.h"
#include "cli/invocation.h"
#include "cli/native_groups.h"
#include "cli/s3_flags.h"
#include "platform/private_temp_dir.h"

namespace vez {

// The copy policy options, as read.
struct CopyFieldArgs {
  bool hash = false, ignore_existing = false, existing = false, update = false;
  bool no_compress = false, stats = false, inplace = false;
  std::vector<std::string> resource_limits, integrity_checking;
  std::vector<std::string> ignore, ignore_from;
  std::vector<PreserveFeature> preserve;  // in command-line order
  std::optional<uint64_t> receiver_max_entries;
  std::optional<std::string> receiver_max_bytes;
  std::optional<ReceiptDetail> receiver_receipt;

  bool preserves(PreserveFeature feature) const;
};

// The remote-transfer options, as read.
struct NativeRemoteArgs {
  std::optional<AuthFrom> auth_from;
  CoordinateAt coordinate_at = CoordinateAt::kAuto;
  std::optional<std::string> rsh;
  NativeRemoteHelperArgs helper;
  bool tcp_plain = false, no_tcp = false;
  std::string tcp_ports;
  std::optional<std::string> tcp_congestion;
  bool detach = false;
  PeerAuth peer_auth = PeerAuth::kRestricted;
  bool peer_auth_given = false;
  std::optional<std::string> pscope;
};

// Everything `vez cp` reads back, group by group.
struct NativeCopyCommand {
  S3Flags s3;
  std::optional<int32_t> src_fd, as_fd, stream_commit_fd;
  bool delegated_operands_b64 = false, suppress_summary = false;
  std::optional<std::string> from, to;
  NativeSourceArgs source;
  bool follow_dst = false;
  std::optional<std::string> into, into_new, into_existing, as, as_new, as_existing;
  std::optional<std::string> mapping;
  std::optional<int32_t> stream_mapping_fd;
  std::optional<uint64_t> stream_concurrency;
  NativeResultsArgs results;
  NativeOperationalArgs operational;
  CopyFieldArgs copy;
  NativeRemoteArgs remote;
  bool prune = false;
  std::optional<uint64_t> max_delete;
};

// Reads the groups back in declaration order; a value the declarations
// default but the parse lacks gives "the following required argument was
// not provided: {id}".
Result<NativeCopyCommand> read_native_copy_command(const ArgMatches& matches);

// A pipe or descriptor named as a source.
struct StreamSource {
  bool descriptor = false;  // an inherited descriptor (anonymous input), else a FIFO
  int32_t fd = -1;          // the descriptor
  std::string path;         // the FIFO to open: expanded, joined to --cwd
  std::string name;         // the FIFO's file name
};

// Examines the named sources (positional, --src, --srcs, --src-non-dir,
// --src-non-dirs, in that order) unless --from, --delegated-operands-b64 or
// --preserve specials is given: a standard-stream or /dev/fd/N path is a
// descriptor, a FIFO is a pipe (beneath --root when given). Nothing is
// opened for reading, so a FIFO without a writer cannot block the scan and
// a writer already waiting on it sees no reader come and go. Refuses "pipe
// or descriptor source {} must be the only source" when other selectors
// are given.
Result<std::optional<StreamSource>> find_stream_source(const NativeCopyCommand& command);

// The copy policy options into the invocation (--preserve only switches
// features on), the merged ignore sources, then the shared option checks.
Status apply_copy_fields(NativeInvocation& invocation, const NativeCopyCommand& command,
                         const ArgMatches& matches);

// Refuses "--peer-auth cannot be combined with --rsh; ..." and "--detach
// cannot be combined with --peer-auth broker or full-agent; ...", then
// stores the remote fields; a bad --tcp-ports text fails last.
Status apply_remote_args(NativeInvocation& invocation, const NativeRemoteArgs& remote);

// The descriptor-copy road, taken for a pipe or descriptor source,
// --src-fd or --as-fd.
Result<NativeInvocation> build_descriptor_copy(const NativeCopyCommand& command,
                                               const ArgMatches& matches,
                                               const std::optional<StreamSource>& stream);

// Replaces one delegated operand (standard Base64 of its raw bytes, without
// padding) by its bytes: "delegated operand is not base64: {why}" for text
// that is not UTF-8, "decode delegated operand: {why}" for a bad encoding.
Status decode_delegated_operand(std::string& operand);

// Reads VEZ_INTERNAL_NATIVE_RESTRICTED_GRANT, VEZ_INTERNAL_NATIVE_PLAN_SOURCE_HOST
// and VEZ_INTERNAL_NATIVE_PROGRESS_WIDTH (an unsigned decimal with an
// optional "+"; it also switches progress on) into the invocation. With
// VEZ_INTERNAL_ATTACHED_INPUT (a byte count) it reads that much --mapping=-
// manifest from standard input and from then on ends the process when
// standard input ends. Errors: "{name} is not valid UTF-8", "invalid
// internal native progress width", "invalid internal attached input
// length", "internal attached input without --mapping=-", the manifest's
// own errors.
Status apply_internal_native_variables(NativeInvocation& invocation);
// With a restricted receiver's grant: refuses the options the receiver
// cannot hold the copy to (the texts the signing side gives).
Status check_delegated_restricted_copy(const NativeInvocation& invocation);

// "{name} is not valid UTF-8".
Error not_utf8_variable_error(std::string_view name, std::string value);

// The private known_hosts file of a coordinator's peer (in its own locked
// directory below the temporary directory), removed with its directory when
// the last invocation holding it goes.
struct PeerKnownHostsFile {
  explicit PeerKnownHostsFile(platform::PrivateTempDirectory made) : directory(std::move(made)) {}
  ~PeerKnownHostsFile();
  PeerKnownHostsFile(const PeerKnownHostsFile&) = delete;
  PeerKnownHostsFile& operator=(const PeerKnownHostsFile&) = delete;
  platform::PrivateTempDirectory directory;
};

}  // namespace vez
