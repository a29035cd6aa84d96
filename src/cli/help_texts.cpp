/*
 * Holds the fixed texts and tables that the help layout and the command declarations read. These
 * include top-level and self-update screens, the standard help-option texts, the short-help
 * overrides used by place_copy_family_option, and long help for tuning, limits and integrity. It
 * also holds the top-level command list, the advanced-command summaries and the preserve feature
 * descriptions. The three arrays are sized by count constants declared in the header, so adding an
 * entry also means raising its count. More initializers than the count do not compile.
 */
#include "cli/help_texts.h"

namespace vez {

const std::string_view kTopLevelAbout = "Copy files and directories locally or over SSH";
const std::string_view kTopLevelUsage =
    "vez <COMMAND> [OPTIONS]\n"
    "       vez --self-update";
// Shown before the option list of the top-level help, as a few ready-to-run command lines.
const std::string_view kTopLevelBeforeHelp =
    "Examples:\n"
    "  vez cp photos --into backup\n"
    "  vez cp --srcs-in photos --to nas --into /backup/photos\n"
    "  vez map photos --as archive/photos";
const std::string_view kTopLevelVersionHelp = "Print version";
// The self-update option's text in the top-level help; the lifecycle screen below gives the longer
// explanation.
const std::string_view kTopLevelSelfUpdateHelp = "Install the newest signed release (standalone installs); Homebrew: brew upgrade vez";
// The four lifecycle texts make up the help screen of `vez --self-update`.
const std::string_view kLifecycleAbout = "Install the newest signed vez release";
const std::string_view kLifecycleUsage = "vez --self-update";
// Describes the reminder and verification behaviour for users. Nothing in this file enforces it.
const std::string_view kLifecycleBeforeHelp =
    "Standalone (curl installer) installs: vez --self-update\n"
    "Homebrew installs: brew upgrade vez\n"
    "Source builds: rebuild or reinstall.\n"
    "\n"
    "Standalone and Homebrew installs show new-version reminders at most daily after\n"
    "successful filesystem commands when stderr is a terminal and quiet mode is off.\n"
    "Set VEZ_NO_UPDATE_CHECK or DO_NOT_TRACK to disable reminders; explicit self-update still works.\n"
    "Updates verify signed release metadata and never install as a side effect of copying.";
const std::string_view kLifecycleAfterHelp = "All options and details: vez --self-update --help-all";
const std::string_view kLifecycleSelfUpdateHelp = "Update the executable registered by the standalone installer";
// These three texts are handed to help_option in the help layout for the standard --help,
// --version and --help-all options.
const std::string_view kHelpOptionHelp = "Show common usage and options";
const std::string_view kVersionOptionHelp = "Print version";
const std::string_view kHelpAllOptionHelp = "Show all options and details";
// Must stay equal to the "Help and version" rows of the copy-family section tables, so the
// installed options share a heading with their sorted section.
const std::string_view kHelpAndVersionHeading = "Help and version";
// apply_help_layout picks the first when a command has a visible subcommand and the second
// otherwise, then appends the --help-all command line.
const std::string_view kLabelWithCommands = "All commands, options, and details";
const std::string_view kLabelWithoutCommands = "All options and details";
// Replaces rsync's short help only. Its declared text is saved as long help first.
const std::string_view kRsyncIgnoreShortHelp = "Skip paths matching a gitignore-style pattern (repeatable)";
const std::string_view kRsyncDeleteShortHelp = "Remove destination-only paths after copying; ignored paths stay protected";
// Used for rm and clean-partials; these overwrite the declared short text.
const std::string_view kRemovalVerboseShortHelp = "List removed paths";
const std::string_view kRemovalVezPathShortHelp = "Use this exact vez executable on the remote removal endpoint";
// Used for both cp and rsync verbose.
const std::string_view kCopyVerboseShortHelp = "List files with -v; explain helpers and transport with -vv";
// The long help of --performance-tuning. Its key ranges and defaults are text only here; changing
// the accepted values elsewhere means updating this text by hand.
const std::string_view kPerformanceTuningLongHelp =
    "Override copy internals for performance troubleshooting and controlled benchmarks with comma-separated KEY=VALUE pairs. Normal copies tune automatically; leave these overrides unset unless investigating a performance issue. Keys:\n"
    "\n"
    "workers=N: fixed filesystem copy-worker slots, 1..65536. Workers process files or ranges; remote workers use data channels, SSH channels can share a TCP socket, and local workers need no network connection.\n"
    "s3-requests=N: maximum simultaneous data requests across all objects, 1..65536; excludes metadata requests and idle pooled sockets.\n"
    "s3-objects=N: maximum objects in progress, including preparation and finalization, 1..65536.\n"
    "s3-parts-per-object=N: maximum simultaneous parts or ranges for each object, 1..1024. Small objects use fewer parts; every data request also needs a shared request slot. These are nested concurrency limits, not thread counts.\n"
    "s3-part-size=SIZE: part size, 5M..5G.\n"
    "s3-retries=N: transient retry budget, 0..100; default 10.\n"
    "comparison-block-size=SIZE: comparison and reuse granularity, 64K..64M; default 4M. Smaller blocks can reuse more unchanged bytes in files with scattered edits, at the cost of more hashes. At 64K, block comparison and resume require files smaller than 130 GiB; exceeding the hash-response limit fails the copy. Increase comparison-block-size for larger files; doubling it doubles the limit. Filesystem copies only.\n"
    "request-size=SIZE: 512 bytes..64M; ordinary default is the hash block size, normally 4M; streaming defaults to at most 2M.\n"
    "pipeline-depth=N: 1..64 outstanding range requests per endpoint per worker; default 4. In-process endpoints remain synchronous.\n"
    "copy-path=auto|ranges|streaming|auto-streaming: default auto; ranges bypasses whole-file and small-file copy shortcuts. Experimental streaming also bypasses those shortcuts, streams source blocks and drains checked write replies without a block-credit window. auto-streaming keeps normal whole-file and small-file shortcuts, streaming only range transfers. Auto streams remote ranges larger than one default request window, keeping ordinary requests for local or shorter ranges. An explicit pipeline-depth selects ordinary requests. The forced streaming modes are incompatible with pipeline-depth; forced streaming also rejects batch controls.\n"
    "batch-files=N: 1..4096 files per worker batch; default ceiling 2048; smaller queues are shared across the active workers.\n"
    "batch-bytes=SIZE: 512 bytes..64M per worker batch; default 16M, including the first file. Explicit batch controls bypass the native small-copy shortcut.\n"
    "split-min-size=SIZE: 1..1G bytes; default 32M, raised to at least two hash blocks.\n"
    "bw-pacing=average|INTERVAL: requires resource-limits bandwidth. Default 125ms. Intervals accept integer ms or s, from 1ms through 10s. Timed pacing caps request size at max(rate * interval, 512 bytes). Average pacing preserves request size and waits for each block's full byte budget before issuing its request (or its destination write in streaming mode). Neither mode guarantees a network burst ceiling. Restricted receivers retain their signed 125ms request-size ceiling in both modes.\n"
    "\n"
    "K/M/G sizes use powers of 1024. Request-size overrides do not change comparison blocks. A fixed count disables automatic adjustment of that count; unused slots can remain idle. Counts do not bound total sockets, CPU or memory. Overrides are not saved and bypass the remembered connection count. Use -v to report effective settings and observed paths; fix the connection count for comparisons. See the Speed guide for benchmark examples.";
// The long help of --resource-limits. It states that each count conflicts with the same key in
// --performance-tuning, so both texts must describe the same keys.
const std::string_view kResourceLimitsLongHelp = "Set resource ceilings with comma-separated KEY=VALUE pairs. bandwidth=RATE caps aggregate logical file-data bytes per second; plain numbers use KiB/s, K/M/G use powers of 1024, and 0 disables the rate cap. Limits are not saved. workers=N caps automatically chosen filesystem copy-worker slots, 1..65536. s3-requests=N caps automatic S3 data-request concurrency, 1..65536. s3-objects=N caps automatic S3 object concurrency, 1..65536. s3-parts-per-object=N caps automatically chosen parts or ranges per S3 object, 1..1024. A ceiling does not raise automatic defaults. Each count conflicts with the same key in --performance-tuning, which fixes that count. Counts do not bound total threads, sockets, CPU or memory.";
// The long help of --integrity-checking, listing the accepted transfer digests and the default.
const std::string_view kIntegrityCheckingLongHelp = "Add extra payload checks with transfer=blake3, sha256, md5, or xxh3-128; transfer=off is the default. Transport authentication, S3 provider checksums and recovery checks remain enabled. Same-host copies keep kernel-copy shortcuts; use expected_hash in a mapping to validate a complete result.";

// The top-level command list with one-line summaries. The third field is true only for "_ls".
constexpr TopLevelEntry kTopLevelEntries[kTopLevelEntryCount] = {
    {"cp", "Copy files and directories, optionally removing destination-only files", false},
    {"exec", "Run a command on a named receiving machine after local approval", false},
    {"rm", "Remove selected files and directory trees", false},
    {"clean-partials", "Delete vez partial files in directory trees", false},
    {"_ls", "List S3 objects (experimental; interface may change)", true},
    {"map", "Print source-to-destination mappings as NDJSON", false},
    {"rsync", "Copy using rsync-compatible syntax", false},
    {"persist", "Manage persistent connections, receiving, and return destinations", false},
    {"completion", "Generate shell completion and manage cached endpoint suggestions", false},
    {"tuning-cache", "Inspect and clear local transfer tuning history", false},
    {"receiver", "Enroll, list, or revoke command-restricted receivers", false},
    {"help", "Show help for a command, e.g. vez help cp", false},
};

// Full paths matched exactly by advanced_command_summary. Each listed command gets the "Advanced:"
// about, and its parent lists it in the full-help footer; for example, "vez receiver enroll"
// appears in the footer of "vez receiver".
constexpr AdvancedCommand kAdvancedCommands[kAdvancedCommandCount] = {
    {"vez map", "Print source-to-destination mappings as NDJSON"},
    {"vez receiver", "Manage manual receiver enrollment and recovery"},
    {"vez receiver enroll", "Manually enroll or refresh a receiver"},
    {"vez completion cache", "Inspect or clear cached endpoint suggestions"},
    {"vez persist destinations", "Inspect or recover named return destinations"},
    {"vez persist destinations wait", "Wait for a connection with a deadline"},
    {"vez persist receive wait", "Wait for a connection with a deadline"},
};

// Feature names paired with their help texts. "times" notes that it is already on by default for
// named destinations.
constexpr NamedHelp kPreserveFeatureHelp[kPreserveFeatureHelpCount] = {
    {"times", "Preserve modification times (already the default for named destinations)"},
    {"permissions", "Preserve permission bits"},
    {"ownership", "Preserve owner and group IDs"},
    {"specials", "Copy device nodes and special files"},
};

}  // namespace vez
