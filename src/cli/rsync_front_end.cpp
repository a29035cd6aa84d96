/*
 * Turns the words after `vez rsync` into a checked NativeInvocation. parse_rsync rejects lifecycle
 * options, then reports the first rsync option vez does not implement, then parses against the
 * option set. After parsing it refuses remote-to-remote copies, validates shared values and
 * resolves --bwlimit to bytes. It then loads ignore patterns and reads any --files-from list.
 * read_files_from_list splits a descriptor's bytes into records and normalizes each through
 * list_entry. internal_defaults obtains defaults by parsing a placeholder command line and aborts
 * if that fails.
 */
#include "cli/rsync_front_end.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/refusal.h"
#include "base/text.h"
#include "bwlimit/bwlimit.h"
#include "cli/front_ends.h"
#include "cli/help_layout.h"
#include "cli/rsync_args.h"
#include "cli/rsync_texts.h"
#include "cli/shared_checks.h"
#include "cli/value_parsers.h"
#include "fsops/operator_files.h"
#include "output/output.h"

namespace vez {
namespace {

// Options whose next word is their value, which the refusal scan skips.
constexpr std::string_view kValueWords[] = {
    "-e",
    "-B",
    "--rsh",
    "--max-size",
    "--min-size",
    "--vez-ignore",
    "--block-size",
    "--files-from",
    "--max-delete",
    "--rsync-path",
    "--vez-tcp-ports",
    "--vez-ignore-from",
    "--resource-limits",
    "--performance-tuning",
    "--integrity-checking",
    "--vez-tcp-congestion",
};

// The long names of the short letters the scan looks up.
std::optional<std::string_view> refused_letter_name(char letter) {
  // Only letters whose long name appears in the refusal text are mapped; any other letter returns
  // nullopt and passes the scan.
  switch (letter) {
    case 'A':
      return "acls";
    case 'H':
      return "hard-links";
    case 'K':
      return "keep-dirlinks";
    case 'L':
      return "copy-links";
    case 'S':
      return "sparse";
    case 'X':
      return "xattrs";
    case 'i':
      return "itemize-changes";
    case 'k':
      return "copy-dirlinks";
    case 'x':
      return "one-file-system";
    default:
      return std::nullopt;
  }
}

// The first option before "--" that vez does not implement, as its
// explanation. Values of value options are not looked at.
Status scan_for_refused_options(std::span<const std::string> words) {
  // Walks the words in order and returns the first refusal found, so only one explanation is given
  // per run.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--") return {};
    // Skips the following word as that option's value, e.g. in {"--rsh", "-X"} the "-X" is not
    // refused.
    if (std::find(std::begin(kValueWords), std::end(kValueWords), word) != std::end(kValueWords)) {
      ++i;
      continue;
    }
    if (word.starts_with("--")) {
      std::string_view name = word.substr(2);
      // Drops any "=value", so "--acls=x" is looked up as "acls".
      name = name.substr(0, name.find('='));
      if (auto text = rsync_refusal(name)) return fail(refusal(*text));
      continue;
    }
    // Operands are skipped; a lone "-" has no letters, so the loop below does nothing for it.
    if (!word.starts_with("-")) continue;
    for (char letter : word.substr(1)) {
      // B and e take the rest of the bundle as their value, so in "-eA" the A is never examined.
      if (letter == 'B' || letter == 'e') break;
      if (auto name = refused_letter_name(letter)) {
        if (auto text = rsync_refusal(*name)) return fail(refusal(*text));
      }
    }
  }
  return {};
}

// The option set cannot parse its own placeholder command line: a defect
// of this build.
[[noreturn]] void stop_without_defaults(std::string_view detail) {
  // Drops one trailing newline so the error text and the abort notice appear as two clean lines.
  if (detail.ends_with('\n')) detail.remove_suffix(1);
  print_stderr_line(detail);
  print_stderr_line("internal rsync defaults must parse");
  std::abort();
}

// One record of the list, or the refusal naming it.
Result<std::optional<std::string>> list_entry(std::string_view record) {
  // Empty records and lines starting with # or ; are comments and yield no entry.
  if (record.empty() || record.front() == '#' || record.front() == ';') {
    return std::optional<std::string>();
  }
  // Only reachable in newline mode, since a NUL-separated record cannot contain NUL.
  if (record.find('\0') != std::string_view::npos) {
    return fail(refusal("--files-from: " + debug_quote(record) +
                        " contains a NUL byte (is this a --from0 list?)"));
  }
  std::string entry;
  // Splits on "/", dropping empty and "." components. For "a//./b/" the components are "a", "",
  // ".", "b", "", giving "a/b"; a leading "/" is dropped the same way.
  for (size_t start = 0; start <= record.size();) {
    size_t slash = record.find('/', start);
    if (slash == std::string_view::npos) slash = record.size();
    const std::string_view component = record.substr(start, slash - start);
    start = slash + 1;
    if (component == "..") {
      return fail(refusal("--files-from: " + debug_quote(record) + " contains a `..` component"));
    }
    if (component.empty() || component == ".") continue;
    if (!entry.empty()) entry += '/';
    entry += component;
  }
  // A record such as "./" or "/" reduces to nothing and would name the source directory itself.
  if (entry.empty()) {
    return fail(refusal("--files-from: " + debug_quote(record) + " names the source root itself"));
  }
  return std::optional<std::string>(std::move(entry));
}

}  // namespace

// Empty names in the table never match. Besides table rows, --force and every "delete-" name other
// than the three accepted ones get the delete-mode refusal.
std::optional<std::string_view> rsync_refusal(std::string_view name) {
  for (const RsyncRefusal& row : kRsyncRefusals) {
    for (std::string_view refused : row.names) {
      if (!refused.empty() && refused == name) return row.text;
    }
  }
  if (name == "force") return kRsyncDeleteModeRefusal;
  if (name.starts_with("delete-") && name != "delete-after" && name != "delete-delay" &&
      name != "delete-excluded") {
    return kRsyncDeleteModeRefusal;
  }
  return std::nullopt;
}

// The placeholder operands satisfy the required paths argument. They are cleared afterwards, and
// recursive, links and times are then forced on.
NativeInvocation internal_defaults() {
  const std::string placeholders[] = {"source", "destination"};
  auto matches = parse_command_line(rsync_command_args(Command("vez rsync")), placeholders);
  if (!matches) stop_without_defaults(matches.error().text);
  Result<NativeInvocation> defaults = read_rsync_args(*matches);
  if (!defaults) stop_without_defaults(defaults.error().to_string());
  defaults->rsync_operands.clear();
  defaults->recursive = defaults->links = defaults->times = true;
  return std::move(*defaults);
}

Result<std::vector<std::string>> read_files_from_list(
    int fd, bool from0, std::optional<std::string_view> read_error_context) {
  // NUL separates records with --from0, otherwise newline.
  const char terminator = from0 ? '\0' : '\n';
  std::vector<std::string> entries;
  std::string record;
  // Normalizes the collected record, keeps any entry it yields, and empties the buffer for the
  // next record; a refusal aborts the whole read.
  const auto finish_record = [&]() -> Status {
    std::string_view text = record;
    // A trailing CR is removed only in newline mode, so CRLF lists read the same as LF lists.
    if (!from0 && text.ends_with('\r')) text.remove_suffix(1);
    VEZ_TRY(std::optional<std::string> entry, list_entry(text));
    if (entry) entries.push_back(std::move(*entry));
    record.clear();
    return {};
  };
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error error = Error::last_os();
      if (read_error_context) error.context(std::string(*read_error_context));
      return fail(std::move(error));
    }
    if (n == 0) break;
    const std::string_view chunk(buf, static_cast<size_t>(n));
    size_t start = 0;
    // Completes each record whose terminator lies in this chunk; the remainder is kept in record
    // so a record split across reads is joined.
    for (size_t end; (end = chunk.find(terminator, start)) != std::string_view::npos;
         start = end + 1) {
      record.append(chunk.substr(start, end - start));
      VEZ_TRY(finish_record());
    }
    record.append(chunk.substr(start));
  }
  // A final record without a terminator is still processed.
  if (!record.empty()) VEZ_TRY(finish_record());
  return entries;
}

Result<std::vector<std::string>> read_files_from(std::string_view path, bool from0,
                                                 SymlinkPolicy policy) {
  // "-" reads standard input, and read errors then carry no file context.
  if (path == "-") return read_files_from_list(STDIN_FILENO, from0, std::nullopt);
  const std::string context = "--files-from " + escape_path_for_display(path);
  // The list is opened under the same symlink policy as the other operator files.
  VEZ_TRY_CTX(auto file, open_operator_file_path(path, policy), context);
  return read_files_from_list(file.get(), from0, context);
}

FrontEndResult parse_rsync(std::span<const std::string> words) {
  // Checked over all words, including any after "--".
  for (const std::string& word : words) {
    if (word == "--self-update" || word == "--register-standalone-install") {
      return std::unexpected(
          refusal("installation lifecycle options are top-level vez options, not rsync options"));
    }
  }
  VEZ_TRY(scan_for_refused_options(words));

  auto matches =
      parse_command_line(apply_copy_family_help(rsync_command_args(Command("vez rsync"))), words);
  if (!matches) return std::unexpected(std::move(matches).error());
  VEZ_TRY(NativeInvocation inv, read_rsync_args(*matches));

  // The last operand is the destination; sources are checked only when that destination has an
  // endpoint.
  if (inv.rsync_operands.size() >= 2) {
    VEZ_TRY(const SourceSelector destination, split_rsync_operand(inv.rsync_operands.back()));
    if (destination.endpoint) {
      for (size_t i = 0; i + 1 < inv.rsync_operands.size(); ++i) {
        VEZ_TRY(const SourceSelector source, split_rsync_operand(inv.rsync_operands[i]));
        if (source.endpoint) {
          return std::unexpected(refusal("The source and destination cannot both be remote."));
        }
      }
    }
  }

  VEZ_TRY(check_shared_option_values(inv));
  // given() tells an explicit -B from the 4M default, so only a typed -B conflicts with the tuning
  // setting.
  if (matches->given("block_size") && inv.tuning && inv.tuning->comparison_block_size) {
    return std::unexpected(
        refusal("--block-size/-B conflicts with performance-tuning comparison-block-size"));
  }
  if (inv.bwlimit) {
    VEZ_TRY(inv.bwlimit_bytes, parse_bandwidth_rate(*inv.bwlimit));
  } else {
    // With no --bwlimit the rate is 0.
    inv.bwlimit_bytes = 0;
  }

  const SymlinkPolicy policy =
      inv.insecure_links ? SymlinkPolicy::kFollow : SymlinkPolicy::kTrustedOwner;
  constexpr std::string_view kPatternIds[] = {"ignore"};
  constexpr std::string_view kFileIds[] = {"ignore_from"};
  // Patterns and pattern files are merged so they act in command-line order.
  const std::vector<IgnoreSource> sources = merge_ignore_sources(*matches, kPatternIds, kFileIds);
  VEZ_TRY(inv.ignore_patterns, load_ignore_sources(sources, policy, "--vez-ignore-from"));

  if (inv.files_from) {
    VEZ_TRY(inv.files_from_entries, read_files_from(*inv.files_from, inv.from0, policy));
  }
  return inv;
}

}  // namespace vez
