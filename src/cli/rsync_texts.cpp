/*
 * Holds the user-facing text for `vez rsync`: the about text, examples, usage, one help line per
 * argument identifier, and refusal explanations for rsync options vez does not implement.
 */
#include "cli/rsync_texts.h"

namespace vez {

// Shown as the command's about text; it warns that source and destination cannot both be remote,
// which parse_rsync enforces.
const std::string_view kRsyncAbout =
    "Copy using rsync-compatible syntax.\n"
    "\n"
    "A trailing source slash copies directory contents; without it, copy the named\n"
    "directory. Source and destination cannot both be remote; use vez cp for that.\n"
    "-h means human-readable sizes, as in rsync. Use --help for help.";
// Printed before the option help; the three examples match the three usage forms.
const std::string_view kRsyncBeforeHelp =
    "Examples:\n"
    "  vez rsync -a photos/ backup/\n"
    "  vez rsync -av photos/ nas:/backup/photos/\n"
    "  vez rsync -av nas:photos/ backup/";
// Three usage forms, local, remote source and remote destination; the continuation lines are
// indented to line up under the first.
const std::string_view kRsyncUsage =
    "vez rsync [OPTIONS] SRC... DEST\n"
    "       vez rsync [OPTIONS] [USER@]HOST:SRC... DEST\n"
    "       vez rsync [OPTIONS] SRC... [USER@]HOST:DEST";

// Each name must equal an argument identifier: help_of looks rows up by it, and the "Args" group
// takes its members from these rows in this order. More rows than kRsyncOptionCount fail to
// compile.
constexpr NamedHelp kRsyncOptionHelp[kRsyncOptionCount] = {
    {"help", "Print help"},
    {"self_update", "Install the newest signed release (standalone installer builds only)"},
    {"register_standalone_install", "Record an installation made by the official standalone installer"},
    {"archive", "Archive mode; same as -rlptgoD"},
    {"recursive", "Recurse into directories"},
    {"links", "Copy symlinks as symlinks"},
    {"insecure_links", "Follow symlinks in this machine's rsync operator paths regardless of ownership (local only, as in rsync)"},
    {"perms", "Preserve permissions"},
    {"times", "Preserve modification times"},
    {"group", "Preserve group"},
    {"owner", "Preserve owner (root only)"},
    {"devices", "Preserve device and special files"},
    {"verbose", "Increase verbosity (-v lists files; -vv also explains copy helpers and transport)"},
    {"quiet", "Suppress non-error messages"},
    {"compress", "Compress remote data in transit automatically (default)"},
    {"no_compress", "Disable transport compression"},
    {"dry_run", "Resolve mappings and transport, then estimate transfers, exclusions, and deletions; leave source and destination data unchanged (remote setup may still cache the helper or install vez)"},
    {"human_readable", "No-op accepted for rsync compatibility (sizes are always human-readable)"},
    {"numeric_ids", "No-op accepted for rsync compatibility (vez always uses numeric uid/gid)"},
    {"block_size", "Comparison and reuse block size (64K through 64M)"},
    {"performance_tuning", "Override transfer internals for performance troubleshooting (normally automatic)"},
    {"resource_limits_arg", "Limit bandwidth and automatically chosen copy concurrency"},
    {"integrity_checking_arg", "Extra payload checks: transfer=off|blake3|sha256|md5|xxh3-128"},
    {"bwlimit", "Limit the aggregate file-data rate across all workers (default unit: KiB/s; 0 disables)"},
    {"progress", "Show progress (default when stderr is a terminal)"},
    {"no_progress", "Never show progress"},
    {"p_flag", "Same as --progress --partial"},
    {"partial", "No-op accepted for rsync compatibility (vez keeps the partial file of an interrupted copy and resumes from it; --delete removes those of names the source no longer has, and a copy that runs out of space removes those it began)"},
    {"stats", "Print transfer statistics, worker waits, endpoint operations and CPU at the end"},
    {"checksum", "Skip quick check; compare file contents block by block and repair differences"},
    {"inplace", "Update files in place instead of writing a partial and renaming. Use this to modify a large existing file without copying it first (saves time and disk space when only part of it changes). Cannot be combined with -u or --ignore-existing: an interrupted in-place write leaves a newer-looking final file those filters would then skip forever"},
    {"rsh", "Remote shell command (default: ssh); controls agent forwarding when set"},
    {"vez_path", "Use this exact vez executable on the remote instead of the managed helper"},
    {"no_bootstrap", "Vez extension: require vez on the remote PATH instead of installing a versioned helper"},
    {"tcp_plain", "Vez extension: use TCP data connections without encryption (trusted networks only)"},
    {"no_tcp", "Vez extension: send all data over ssh instead of separate TCP data connections"},
    {"tcp_ports", "Vez extension: port range the remote listens on for TCP data connections"},
    {"tcp_congestion", "Vez extension: use this congestion-control algorithm for TCP data sockets (Linux only)"},
    {"pscope", "Vez extension: use an isolated SSH persistence scope created by `vez persist on --ephemeral`"},
    {"ignore", "Vez extension: skip paths matching PATTERN (gitignore syntax: `foo` matches at any depth, `/foo` only at the source root, `foo/` only directories, `!pat` re-includes). Repeatable; together with --vez-ignore-from the patterns act like the lines of one .gitignore file, in command-line order, anchored at each source root. Skipping a directory skips its whole subtree, so to copy only *.jpg use: --vez-ignore '*' --vez-ignore '!*/' --vez-ignore '!*.jpg'"},
    {"ignore_from", "Vez extension: securely open and read ignore patterns from raw-byte FILE (one per line, # comments); repeatable"},
    {"delete", "Delete extraneous files from the destination directories (paths the source does not have, and the partial files of names it no longer has). Deletion happens after the transfer and is skipped entirely if the source scan, the transfer or the walk of the destination reported any error. Ignored paths (--vez-ignore) are protected on both sides. rsync's --delete-after and --delete-delay mean the same thing and are accepted. Cannot be combined with --files-from"},
    {"delete_excluded", "With --delete, also remove destination paths that the --vez-ignore patterns exclude"},
    {"max_delete", "With --delete, refuse all deletions if more than N are planned (exit 25). Unlike positive rsync limits, this is atomic; 0 and -1 both prohibit deletion"},
    {"update", "Skip regular files that are newer on the destination (directories, symlinks and specials are unaffected)"},
    {"ignore_existing", "Skip updating files that already exist on the destination"},
    {"existing", "Never create anything that doesn't exist yet on the destination — files, symlinks, specials, directories, or the destination root itself; existing files are still updated"},
    {"max_size", "Don't transfer regular files larger than SIZE (e.g. 100M). With --delete the destination copy of such a file is left alone"},
    {"min_size", "Don't transfer regular files smaller than SIZE"},
    {"files_from", "Copy only the paths listed in raw-byte FILE, securely opened before transfer (one per line, relative to the single source directory; `-` reads stdin). Listed directories are copied without their contents unless -r is given explicitly; missing parent directories are created"},
    {"from0", "--files-from entries are NUL-separated instead of one per line"},
    {"paths", "Source(s) and destination"},
};

// Each row lists long option names without dashes that share one explanation. The scan reaches
// letter options through refused_letter_name, e.g. -A looks up "acls".
constexpr RsyncRefusal kRsyncRefusals[kRsyncRefusalCount] = {
    {{"acls"},
     "vez does not preserve ACLs (-A/--acls)."},
    {{"xattrs"},
     "vez does not preserve extended attributes (-X/--xattrs)."},
    {{"hard-links"},
     "vez does not preserve hard links (-H/--hard-links)."},
    {{"sparse"},
     "vez does not implement -S/--sparse."},
    {{"one-file-system"},
     "vez does not implement -x/--one-file-system."},
    {{"itemize-changes"},
     "vez does not implement rsync's -i/--itemize-changes. Use -n -c to preview content changes; this does not produce rsync's itemized output."},
    {{"exclude", "include", "filter", "exclude-from", "include-from"},
     "vez has no --exclude/--include/--filter. The Vez extension --vez-ignore (or --vez-ignore-from) takes gitignore-style patterns: e.g. `--exclude node_modules` becomes `--vez-ignore node_modules`. See \"Ignoring paths\" in docs/reference.md."},
    {{"link-dest", "compare-dest", "copy-dest"},
     "vez does not implement --link-dest/--compare-dest/--copy-dest."},
    {{"munge-links"},
     "vez does not implement --munge-links; selected symlink target bytes are preserved unchanged."},
    {{"safe-links"},
     "vez does not implement --safe-links; selected symlinks are preserved without classifying whether their targets leave the transfer tree."},
    {{"keep-dirlinks"},
     "vez does not implement -K/--keep-dirlinks because it follows existing destination directory symlinks; vez refuses to copy a directory onto an in-tree symlink."},
    {{"copy-links", "copy-unsafe-links", "copy-dirlinks"},
     "vez does not implement rsync's source descendant-link traversal (-L/--copy-links, --copy-unsafe-links, or -k/--copy-dirlinks); -l copies symlinks as symlinks, and --insecure-links does not enable these modes."},
};

// Returned by rsync_refusal for --force and for every "delete-" option other than --delete-after,
// --delete-delay and --delete-excluded.
const std::string_view kRsyncDeleteModeRefusal =
    "vez deletes only after the transfer (--delete; --delete-after and --delete-delay are synonyms); --delete-before, --delete-during and --force are not supported.";

}  // namespace vez
