/*
 * Builds the option set of vez cp by layering functions on a Command. define_native_copy_args adds
 * the S3 flags, then define_native_copy_fields, then remote and transport options and the help
 * texts. define_native_copy_fields adds descriptors, the destination endpoint, placement, mapping
 * and results, and ends by calling define_native_copy_operational_args. Each layer takes the
 * Command by value and returns it, so every call must be assigned back. conflicts_with and
 * requires_args refer to option ids, not spellings, so renaming an id means updating every list
 * that names it.
 */
#include "cli/cp_definition.h"

#include <climits>
#include <cstdint>

#include "base/version.h"
#include "cli/help_texts.h"
#include "cli/native_groups.h"
#include "cli/option_values.h"
#include "cli/s3_flags.h"
#include "cli/typed_value_parsers.h"

namespace vez {
namespace {

// Shared heading for the options about copies between two hosts. Each layer that uses it makes its
// own std::string copy.
constexpr std::string_view kRemoteToRemote = "Remote-to-remote transfers";

// All six placement options go through here, so they share raw value handling and the "placement"
// group. Only the id, spelling, value name and help differ.
Arg placement_option(std::string id, std::string name, std::string value_name, std::string help) {
  return std::move(Arg::value(std::move(id))
                       .long_option(std::move(name))
                       .value_name(std::move(value_name))
                       .raw()
                       .in_group("placement")
                       .help(std::move(help)));
}

}  // namespace

// The first entry, "auto", is also the --coordinate-at default, so reordering this list changes
// the default.
std::vector<PossibleValue> coordinate_at_possible_values() {
  return {
      {"auto", "Run locally unless both endpoints are remote, then run at the source"},
      {"src", "Run the coordinator at the source endpoint"},
      {"dst", "Run the coordinator at the destination endpoint"},
      {"local", "Keep the coordinator on the invoking machine and relay the data there"},
  };
}

// The first entry, "restricted", is the --peer-auth default, so its position matters.
std::vector<PossibleValue> peer_auth_possible_values() {
  return {
      {"restricted", "Constrained agent broker plus the command-restricted receiver on the peer"},
      {"broker", "Constrained agent broker only; the peer runs no command-restricted receiver"},
      {"own-credentials",
       "Forward nothing; the coordinator must hold its own credentials for the peer"},
      {"full-agent", "Expose the complete local SSH agent to the coordinator, as `ssh -A` would"},
  };
}

// Choices for --receiver-receipt. No default value is registered for that option.
std::vector<PossibleValue> receipt_detail_possible_values() {
  return {
      {"sizes", "Final type and size of every path the transfer could have changed"},
      {"hashes", "Sizes plus a closure-time BLAKE3 hash of every regular file"},
  };
}

// Adds its group marker first, then the shared operational options, then the copy-specific ones,
// so the copy options follow the shared ones.
Command define_native_copy_operational_args(Command cmd) {
  const std::string remote_to_remote(kRemoteToRemote);
  cmd.add_group(ArgGroup("NativeCopyOperationalArgs"));
  cmd = define_native_operational_args(std::move(cmd));
  cmd.add(Arg::flag("hash").long_option("hash").help(
      "Hash existing source and destination files instead of trusting size and modification time"));
  // The id and spelling differ here: "ignore_existing" is --only-new, "existing" is
  // --only-existing and "update" is --skip-newer. The conflict lists name the ids.
  cmd.add(Arg::flag("ignore_existing")
              .long_option("only-new")
              .conflicts_with({"existing", "update", "inplace"})
              .help("Copy entries found missing; keep metadata of entries found present; adding "
                    "children requires write access"));
  // Conflicts with both -new placements, whose destination must not exist, which leaves no entries
  // for an update-only copy.
  cmd.add(
      Arg::flag("existing")
          .long_option("only-existing")
          .hide()
          .conflicts_with({"ignore_existing", "into_new", "as_new"})
          .help("Update only entries already present; create no missing entries or directories"));
  // Hidden, and cannot be combined with --only-new or --inplace.
  cmd.add(Arg::flag("update")
              .long_option("skip-newer")
              .hide()
              .conflicts_with({"ignore_existing", "inplace"})
              .help("Skip regular files newer at the destination; non-directory type replacements "
                    "still occur"));
  cmd.add(
      Arg::flag("no_compress").long_option("no-compress").help("Disable transport compression"));
  // Repeatable, and each value is a comma-separated list of KEY=VALUE pairs. The long help text
  // lives apart from this definition.
  cmd.add(Arg::repeatable("resource_limits_arg")
              .long_option("resource-limits")
              .value_name("KEY=VALUE,...")
              .heading("Advanced controls")
              .help("Limit bandwidth and automatically chosen copy concurrency")
              .long_help(std::string(kResourceLimitsLongHelp)));
  cmd.add(Arg::repeatable("integrity_checking_arg")
              .long_option("integrity-checking")
              .value_name("KEY=VALUE,...")
              .heading("Advanced controls")
              .help("Extra payload checks: transfer=off|blake3|sha256|md5|xxh3-128")
              .long_help(std::string(kIntegrityCheckingLongHelp)));
  // Shown only as a help text here; what --stats collects is decided elsewhere.
  cmd.add(Arg::flag("stats").long_option("stats").help(
      "Print transfer statistics, worker waits, endpoint operations and CPU at the end"));
  cmd.add(Arg::repeatable("ignore").long_option("ignore").value_name("PATTERN").help(
      "Skip paths matching a gitignore-style pattern (repeatable)"));
  // Marked raw, like the other file-path values in this file. Repeated uses stack in the order
  // they appear on the command line.
  cmd.add(Arg::repeatable("ignore_from")
              .long_option("ignore-from")
              .value_name("FILE")
              .raw()
              .help("Securely open and read gitignore-style patterns from raw-byte FILE "
                    "(repeatable; stacks in command-line order)"));
  // Splits on commas, so "--preserve=times,permissions" counts as two choices, each checked
  // against the feature list.
  cmd.add(Arg::repeatable("preserve")
              .long_option("preserve")
              .value_name("FEATURE")
              .choices(preserve_feature_possible_values())
              .delimiter(',')
              .help("Preserve times, permissions or ownership, or copy special files "
                    "(repeatable/comma-separated)"));
  cmd.add(Arg::flag("inplace").long_option("inplace").help(
      "Update destination files directly, using no full-sized staging file; interruption can leave "
      "them incomplete"));
  // This range accepts every uint64 value. --receiver-max-bytes, by contrast, has no range and
  // takes SIZE text.
  cmd.add(Arg::value("receiver_max_entries")
              .long_option("receiver-max-entries")
              .value_name("N")
              .unsigned_range(0, UINT64_MAX)
              .heading(remote_to_remote)
              .help("Command-restricted receiver ceiling: refuse to touch more than N destination "
                    "entries"));
  cmd.add(Arg::value("receiver_max_bytes")
              .long_option("receiver-max-bytes")
              .value_name("SIZE")
              .heading(remote_to_remote)
              .help("Command-restricted receiver ceiling: refuse to write more than SIZE bytes of "
                    "file data in total"));
  cmd.add(Arg::value("receiver_receipt")
              .long_option("receiver-receipt")
              .value_name("DETAIL")
              .choices(receipt_detail_possible_values())
              .heading(remote_to_remote)
              .help("Command-restricted receiver receipt detail: final sizes (default) or also "
                    "final BLAKE3 file hashes"));
  return cmd;
}

Command define_native_copy_fields(Command cmd) {
  cmd.add_group(ArgGroup("NativeCopyFields"));
  // Conflicts with every source selector id and with --mapping, so a descriptor replaces all other
  // ways of naming a source. The range excludes negative numbers.
  cmd.add(Arg::value("src_fd")
              .long_option("src-fd")
              .value_name("FD")
              .signed_range(0, INT32_MAX)
              .conflicts_with({"sources", "src", "srcs", "src_non_dir", "src_non_dirs", "src_dir",
                               "src_dirs", "srcs_in", "from", "mapping"})
              .help("Read raw bytes from an inherited local descriptor (0 for stdin), instead of a "
                    "source path"));
  // Conflicts with --to and with all six placement ids, because the descriptor replaces the
  // destination entirely.
  cmd.add(Arg::value("as_fd")
              .long_option("as-fd")
              .value_name("FD")
              .signed_range(0, INT32_MAX)
              .conflicts_with(
                  {"to", "into", "into_new", "into_existing", "as", "as_new", "as_existing"})
              .help("Write raw bytes to an inherited local descriptor (1 for stdout), instead of a "
                    "destination path"));
  // Starts at 3, so it can never be stdin, stdout or stderr. It needs --src-fd and excludes
  // --as-fd.
  cmd.add(Arg::value("stream_commit_fd")
              .long_option("stream-commit-fd")
              .value_name("STREAM_COMMIT_FD")
              .signed_range(3, INT32_MAX)
              .requires_args({"src_fd"})
              .conflicts_with({"as_fd"})
              .hide()
              .help("Internal SDK completion channel: EOF alone must not publish an upload"));
  // A hidden flag with no value. It tells this argv that its path operands are base64-encoded.
  cmd.add(Arg::flag("delegated_operands_b64")
              .long_option("delegated-operands-b64")
              .hide()
              .help("Internal: this argv was delegated by a remote-to-remote coordinator, and "
                    "every path-valued operand is standard unpadded base64 of its raw bytes, so "
                    "any filename survives the remote shell"));
  cmd.add(Arg::flag("suppress_summary")
              .long_option("suppress-summary")
              .hide()
              .help("Internal: skip the final human summary — the invoking machine renders it from "
                    "the verified attested terminal instead"));
  cmd.add_group(ArgGroup("NativeSelectionArgs"));
  // The source endpoint sits in the selection group, ahead of the source options added by
  // define_native_source_args.
  cmd.add(Arg::value("from")
              .long_option("from")
              .value_name("ENDPOINT")
              .help("Source endpoint ([USER@]HOST[:PORT] or s3://BUCKET); omitted means local"));
  cmd = define_native_source_args(std::move(cmd));
  // This help text states the --into . default; this definition registers no default value of its
  // own.
  cmd.add(
      Arg::value("to")
          .long_option("to")
          .value_name("ENDPOINT")
          .help("Destination SSH endpoint, @NAME, or s3://BUCKET; placement defaults to --into ."));
  cmd.add(Arg::flag("follow_dst")
              .long_option("follow-dst")
              .help("Follow symlinks in directly supplied destination paths"));
  // The into options take a directory and the as options take an exact path; the -new and
  // -existing forms add a condition.
  cmd.add(placement_option("into", "into", "DIR",
                           "Put selected names inside DIR, creating it if necessary"));
  cmd.add(placement_option("into_new", "into-new", "DIR",
                           "Put selected names inside DIR, which must not exist"));
  cmd.add(placement_option("into_existing", "into-existing", "DIR",
                           "Put selected names inside an existing directory"));
  cmd.add(placement_option("as", "as", "PATH",
                           "Map one named source exactly to PATH; never follow its final entry"));
  cmd.add(placement_option("as_new", "as-new", "PATH",
                           "Map one named source exactly to PATH; its final entry must not exist "
                           "and is never followed"));
  cmd.add(placement_option(
      "as_existing", "as-existing", "PATH",
      "Map one named source exactly to PATH; its final entry must exist and is never followed"));
  // Raw value. A value of "-" reads the manifest from stdin.
  cmd.add(Arg::value("mapping").long_option("mapping").value_name("FILE").raw().help(
      "Copy the entries of a local NDJSON mapping manifest (`-` reads stdin), acquired before "
      "destination changes, instead of selecting sources; entry src paths are relative to -C and "
      "dst paths are relative to the --into container"));
  // Accepts any int32, including negative values. It needs --mapping and excludes both descriptor
  // copies.
  cmd.add(
      Arg::value("stream_mapping_fd")
          .long_option("stream-mapping-fd")
          .value_name("STREAM_MAPPING_FD")
          .signed_range(INT32_MIN, INT32_MAX)
          .requires_args({"mapping"})
          .conflicts_with({"src_fd", "as_fd"})
          .hide()
          .help(
              "Programmatic stream-mapping control socket (protocol in docs/stream-mappings.md)"));
  // Accepts 1 to 256, and only together with --stream-mapping-fd.
  cmd.add(Arg::value("stream_concurrency")
              .long_option("stream-concurrency")
              .value_name("STREAM_CONCURRENCY")
              .unsigned_range(1, 256)
              .requires_args({"stream_mapping_fd"})
              .hide());
  // Results options come before the operational options, which are always added last by the call
  // that returns.
  cmd = define_native_results_args(std::move(cmd));
  return define_native_copy_operational_args(std::move(cmd));
}

// The top-level definition: S3 flags, then the copy fields, then remote access and transport, then
// the version and help texts.
Command define_native_copy_args(Command cmd) {
  const std::string remote_to_remote(kRemoteToRemote);
  cmd.add_group(ArgGroup("NativeCopyCommand"));
  cmd = define_s3_flags(std::move(cmd));
  cmd = define_native_copy_fields(std::move(cmd));
  cmd.add_group(ArgGroup("NativeRemoteArgs"));
  cmd.add(
      Arg::value("auth_from")
          .long_option("auth-from")
          .value_name("auto|ssh|@NAME")
          .parser(parse_auth_from_arg)
          .help(
              "Authorize through @NAME (also S3 copies), or use local SSH access (default: auto)"));
  // Its default is the first possible value, "auto".
  cmd.add(Arg::value("coordinate_at")
              .long_option("coordinate-at")
              .value_name("COORDINATE_AT")
              .choices(coordinate_at_possible_values())
              .default_value(coordinate_at_possible_values().front().name)
              .heading(remote_to_remote)
              .help("Choose the endpoint that runs the coordinator"));
  cmd.add(Arg::value("rsh").long_option("rsh").value_name("COMMAND").help(
      "Remote shell command (default: ssh); the command owns SSH and agent policy when set"));
  cmd = define_native_remote_helper_args(std::move(cmd));
  cmd.add(Arg::flag("tcp_plain")
              .long_option("tcp-plain")
              .help("Use TCP data connections without encryption (trusted networks only)"));
  cmd.add(Arg::flag("no_tcp").long_option("no-tcp").help(
      "Send file data through SSH rather than separate TCP data connections"));
  // The default port range is given as text in LO-HI form and parsed later.
  cmd.add(Arg::value("tcp_ports")
              .long_option("tcp-ports")
              .value_name("LO-HI")
              .default_value("47600-47699")
              .help("Port range remote listeners use for TCP data connections"));
  // Excludes --no-tcp, since no TCP data sockets exist then.
  cmd.add(Arg::value("tcp_congestion")
              .long_option("tcp-congestion")
              .value_name("ALGO")
              .parser(parse_tcp_congestion_arg)
              .conflicts_with({"no_tcp"})
              .help("Use this congestion-control algorithm for TCP data sockets (Linux only)"));
  cmd.add(Arg::flag("detach")
              .long_option("detach")
              .heading(remote_to_remote)
              .help("Run at the remote coordinator and return after launch; requires --peer-auth "
                    "own-credentials or --rsh"));
  // Its default is the first possible value, "restricted". --rsh takes over this choice, as the
  // help says.
  cmd.add(Arg::value("peer_auth")
              .long_option("peer-auth")
              .value_name("MODE")
              .choices(peer_auth_possible_values())
              .default_value(peer_auth_possible_values().front().name)
              .heading(remote_to_remote)
              .help("How the coordinator authenticates to the peer (see the values below); --rsh "
                    "takes over this policy entirely"));
  cmd.add(Arg::value("pscope").long_option("pscope").value_name("PATH").raw().help(
      "Use an ephemeral SSH persistence scope created by `vez persist on --ephemeral`"));
  // --prune cannot be combined with --mapping.
  cmd.add(Arg::flag("prune")
              .long_option("prune")
              .conflicts_with({"mapping"})
              .help("After copying, remove target-only objects in mapped directory scopes; ignored "
                    "source paths remain protected"));
  // Only valid together with --prune. Any uint64 value is accepted.
  cmd.add(Arg::value("max_delete")
              .long_option("max-delete")
              .value_name("N")
              .unsigned_range(0, UINT64_MAX)
              .requires_args({"prune"})
              .help("With --prune, refuse all removals if more than N are planned"));
  // The version comes from the shared kVezVersion constant.
  cmd.version = std::string(kVezVersion);
  // The short about text. long_about below holds the full explanation of placement and streams.
  cmd.about =
      "Copy files and directories locally, over SSH, or to, from, and between S3 buckets.\n"
      "\n"
      "Directories are copied recursively, symlinks as symlinks, and modification times\n"
      "are preserved. Add --preserve=permissions to preserve modes, including executable\n"
      "permissions. Destination-only objects remain unless --prune is selected.\n"
      "Placement chooses where names go: --into DIR gives DIR/name; --as PATH\n"
      "uses that exact path. Without placement, --to copies into the remote home;\n"
      "--from without --to copies into the local current directory. Local-only copies\n"
      "and --prune require placement. Matching destination files may be overwritten.\n"
      "Source arguments must precede destination arguments.\n"
      "Explicit local pipe sources and --src-fd FD read raw bytes; --as-fd FD writes them.";
  cmd.before_help =
      "Examples:\n"
      "  vez cp foo --to q4\n"
      "  vez cp foo --from q4\n"
      "  vez cp photos --into backup\n"
      "  vez cp --preserve=permissions project --into backup\n"
      "  vez cp --srcs-in photos --to nas --into /backup/photos\n"
      "  vez cp report.txt --as report-backup.txt\n"
      "  vez cp data --to s3://bucket --into backup";
  cmd.long_about =
      "Copy files and directories locally, over SSH, or to, from, and between S3 buckets.\n"
      "\n"
      "Placement specifies the destination path and how to use it: --into DIR puts selected names "
      "inside DIR (foo becomes DIR/foo); --as PATH copies one named object to that exact path. The "
      "-new and -existing variants also require the destination to be absent or present.\n"
      "\n"
      "With --to and no placement, copy into the remote home directory: vez cp foo --to q4. With "
      "--from and no --to or placement, copy into the local current directory: vez cp --from q4 "
      "foo. Both default to --into . at the destination. Local-only copies and --prune require a "
      "placement option. Matching destination files may be overwritten.\n"
      "\n"
      "Native copies recurse, copy symlinks as symlinks, and preserve modification times by "
      "default. Use --preserve to add permissions, ownership, or special files. By default, "
      "destination-only objects remain in place. --prune removes them from mapped directory scopes "
      "after copying, while protecting ignored paths. The source endpoint, source base, selectors, "
      "and --mapping must precede the first --to or placement option; other options may follow the "
      "destination. Attach path and pattern option values beginning with `-` by using `=`, for "
      "example --src-dir=-. The spelling --mapping - retains its conventional stdin meaning.\n"
      "\n"
      "Explicit local FIFOs and process-substitution paths are byte sources with --src, "
      "--src-non-dir, or a positional source. --preserve=specials copies the FIFO node instead; "
      "recursive copies never consume pipes. A named FIFO can use --into DIR. Anonymous input "
      "(including /dev/fd/N) requires --as PATH (or its -new/-existing variant) or --as-fd FD. "
      "Placement conditions also apply to stream copies; --root confines pathname sources. "
      "--src-fd FD selects an inherited descriptor directly; --as-fd FD replaces destination "
      "placement. Each stream copy takes one source. Descriptors belong to this process (0 is "
      "stdin, 1 is stdout); stderr is reserved. Regular-file sources preserve modification times "
      "at named destinations and support --preserve; pipes have no source metadata. Output "
      "descriptors receive source timestamps only with --preserve=times. These copies use no "
      "restart state; they send progress and requested statistics to stderr. Streams use parallel "
      "SSH or TCP data connections, like regular-file copies. EOF ends input; it does not prove "
      "producer success. Output descriptors can contain partial bytes after failure.";
  // Replaces the generated usage with three forms: a path copy, a copy from a descriptor and a
  // copy to a descriptor.
  cmd.usage_override =
      "vez cp [OPTIONS] SOURCE... [PLACEMENT]\n"
      "       vez cp [OPTIONS] --src-fd FD --as PATH\n"
      "       vez cp [OPTIONS] SOURCE --as-fd FD";
  return cmd;
}

}  // namespace vez
