// The `vez cp` front end checks a command line in one fixed order and the
// first failing rule is the message the user sees, so the order below is
// part of the interface: parser refusals, the rule that sources precede the
// destination, reading the groups back, pipe and descriptor sources (which
// take the descriptor-copy road), then the ordinary road: remote-shell
// scope, delegated operands, the S3 side, the results descriptor, the
// sources, the placement and its names, the destination, and finally the
// field groups with their own checks. Checks that need the whole record
// (results, S3) run once it is complete.
#include "cli/cp_front_end.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/refusal.h"
#include "base/text.h"
#include "base/value_text.h"
#include "cli/cp_definition.h"
#include "cli/front_ends.h"
#include "cli/help_layout.h"
#include "cli/placement.h"
#include "cli/shared_checks.h"
#include "cli/typed_value_parsers.h"
#include "cli/value_parsers.h"
#include "fsops/path_text.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"
#include "server/stream_source.h"
#include "session/port_range.h"

namespace vez {
namespace {

// The id is the matcher's argument id; shown is the text the refusal names, which for positional
// sources is a phrase rather than an option.
struct OrderedArg {
  std::string_view id;
  std::string_view shown;
};

// The destination arguments, and the source arguments in the order their
// misplacement is reported.
constexpr OrderedArg kDestinationArgs[] = {
    {"as_fd", "--as-fd"},
    {"to", "--to"},
    {"into", "--into"},
    {"into_new", "--into-new"},
    {"into_existing", "--into-existing"},
    {"as", "--as"},
    {"as_new", "--as-new"},
    {"as_existing", "--as-existing"},
};
// The refusal names the first entry in this table that has a misplaced occurrence. Table order,
// not command-line order, decides which option is reported when several are out of place.
constexpr OrderedArg kSourceArgs[] = {
    {"src_fd", "--src-fd"},
    {"from", "--from"},
    {"cwd", "--cwd"},
    {"root", "--root"},
    {"src", "--src"},
    {"srcs_in", "--srcs-in"},
    {"src_non_dir", "--src-non-dir"},
    {"src_dir", "--src-dir"},
    {"src_non_dirs", "--src-non-dirs"},
    {"src_dirs", "--src-dirs"},
    {"srcs", "--srcs"},
    {"sources", "a positional source"},
    {"mapping", "--mapping"},
};

// Finds the destination argument that occurs earliest on the command line and remembers its shown
// name. Any source argument occurring at or after that point is refused. For example, in `vez cp
// --into d --src a`, --src comes after --into, so the message is "--src: must appear before
// destination arguments; move it before --into".
Status check_argument_order(const ArgMatches& m) {
  std::optional<size_t> earliest;
  std::string_view destination;
  for (const OrderedArg& arg : kDestinationArgs) {
    std::span<const size_t> positions = m.occurrence_positions(arg.id);
    if (positions.empty()) continue;
    // The comparison is strict, so on equal positions the destination listed earlier in
    // kDestinationArgs is the one named.
    if (!earliest || positions.front() < *earliest) {
      earliest = positions.front();
      destination = arg.shown;
    }
  }
  // Without any destination argument there is nothing for sources to precede.
  if (!earliest) return {};
  for (const OrderedArg& arg : kSourceArgs) {
    for (size_t position : m.occurrence_positions(arg.id)) {
      if (position < *earliest) continue;
      return fail(refusal(std::string(arg.shown) +
                          ": must appear before destination arguments; move it before " +
                          std::string(destination)));
    }
  }
  return {};
}

// An absent option yields nullopt; a present one is narrowed to int32_t by a plain cast.
std::optional<int32_t> one_int32(const ArgMatches& m, std::string_view id) {
  if (auto value = m.one_signed(id)) return static_cast<int32_t>(*value);
  return std::nullopt;
}

// Each m.flag read can fail and stops the whole read. List options are copied as given, in order.
Result<CopyFieldArgs> read_copy_fields(const ArgMatches& m) {
  CopyFieldArgs c;
  VEZ_TRY(c.hash, m.flag("hash"));
  VEZ_TRY(c.ignore_existing, m.flag("ignore_existing"));
  VEZ_TRY(c.existing, m.flag("existing"));
  VEZ_TRY(c.update, m.flag("update"));
  VEZ_TRY(c.no_compress, m.flag("no_compress"));
  c.resource_limits = m.all("resource_limits_arg");
  c.integrity_checking = m.all("integrity_checking_arg");
  VEZ_TRY(c.stats, m.flag("stats"));
  c.ignore = m.all("ignore");
  c.ignore_from = m.all("ignore_from");
  // Each preserve index becomes PreserveFeature by its number, so the enum's order must match the
  // order of the choices in the option table.
  for (uint64_t index : m.all_unsigned("preserve")) {
    c.preserve.push_back(static_cast<PreserveFeature>(index));
  }
  VEZ_TRY(c.inplace, m.flag("inplace"));
  c.receiver_max_entries = m.one_unsigned("receiver_max_entries");
  // This is kept as text here; apply_copy_fields parses it with its size suffix.
  c.receiver_max_bytes = m.one("receiver_max_bytes");
  // Left empty unless given, so check_receiver_limits can tell whether the option was typed.
  if (auto receipt = m.one_unsigned("receiver_receipt")) {
    c.receiver_receipt = static_cast<ReceiptDetail>(*receipt);
  }
  return c;
}

// A defaulted choice as its enum, whose values are in the choices' order;
// its text was checked by the parser.
template <typename Choice>
Result<Choice> read_choice(const ArgMatches& m, std::string_view id) {
  // The read_defaulted result is dropped; only its failure matters here. A missing index becomes
  // 0, the first enumerator.
  VEZ_TRY(read_defaulted(m, id));
  return static_cast<Choice>(m.one_unsigned(id).value_or(0));
}

Result<NativeRemoteArgs> read_remote_args(const ArgMatches& m) {
  NativeRemoteArgs r;
  if (auto text = m.one("auth_from")) {
    // Parsed only when given, so an absent --auth-from leaves auth_from empty rather than failing.
    VEZ_TRY(r.auth_from, parse_auth_from(*text));
  }
  VEZ_TRY(r.coordinate_at, read_choice<CoordinateAt>(m, "coordinate_at"));
  r.rsh = m.one("rsh");
  VEZ_TRY(r.helper, read_native_remote_helper_args(m));
  VEZ_TRY(r.tcp_plain, m.flag("tcp_plain"));
  VEZ_TRY(r.no_tcp, m.flag("no_tcp"));
  VEZ_TRY(r.tcp_ports, read_defaulted(m, "tcp_ports"));
  r.tcp_congestion = m.one("tcp_congestion");
  VEZ_TRY(r.detach, m.flag("detach"));
  VEZ_TRY(r.peer_auth, read_choice<PeerAuth>(m, "peer_auth"));
  // read_choice turns an absent --peer-auth into the first choice, so this records separately
  // whether the user typed it.
  r.peer_auth_given = m.given("peer_auth");
  r.pscope = m.one("pscope");
  return r;
}

// Only the scheme prefix is tested here; validate_s3_options checks the rest of the text.
bool is_s3_endpoint(const std::optional<std::string>& text) {
  return text && text->starts_with("s3://");
}

// How a source path names an inherited descriptor, if it does.
std::optional<int32_t> descriptor_path(std::string_view path) {
  // The three standard streams map to 0, 1 and 2 by name. No file-system lookup is done, so these
  // match even where the device paths do not exist.
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (std::string_view prefix :
       {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/")}) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view digits = path.substr(prefix.size());
    // An empty suffix or a leading '+' is not a descriptor. A number above INT32_MAX is not one
    // either, so the cast below never changes the value. For example, "/dev/fd/7" gives 7, while
    // "/proc/self/fd/4294967296" gives nullopt and is then treated as an ordinary path.
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    const std::optional<uint64_t> n = parse_plain_unsigned(digits);
    if (!n || *n > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(*n);
  }
  return std::nullopt;
}

// Whether `path` names a FIFO, looked at through a path-only handle: the
// FIFO itself is never opened, so no reader appears on it.
bool names_fifo(const std::string& path, bool follow) {
  // Without follow, O_NOFOLLOW keeps the final symlink from being resolved, so a link pointing at
  // a FIFO is not reported as one.
  const int flags = platform::kOpenMetadataHandle | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  platform::UniqueFd fd(platform::retry_eintr([&] { return ::open(path.c_str(), flags); }));
  // A failed open or fstat counts as "not a FIFO", which leaves the path to the ordinary road and
  // its own error reporting.
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return false;
  return S_ISFIFO(st.st_mode);
}

// These options are refused unless both the first source and the destination name a remote
// endpoint.
Status check_receiver_limits(const CopyFieldArgs& copy, bool remote_to_remote) {
  if (remote_to_remote) return {};
  if (copy.receiver_max_entries || copy.receiver_max_bytes || copy.receiver_receipt) {
    return fail(
        refusal("--receiver-max-entries, --receiver-max-bytes, and --receiver-receipt address the "
                "command-restricted receiver; they apply only to direct remote-to-remote copies"));
  }
  return {};
}

Status check_results(const NativeInvocation& inv, bool remote_to_remote) {
  if (!inv.results && !inv.results_fd) return {};
  if (inv.detach) {
    return fail(
        refusal("--results cannot be used with --detach because the result stream would not remain "
                "attached"));
  }
  // A remote-to-remote dry run is refused here unless the coordinator is local.
  if (remote_to_remote && inv.dry_run && inv.coordinate_at != CoordinateAt::kLocal) {
    return fail(refusal(
        "--dry-run with --results needs a local coordinator for a remote-to-remote copy; pass "
        "--coordinate-at local to preview with the full trace stream"));
  }
  return {};
}

// Runs only once inv.s3_target and the hash settings are final.
Status check_s3_copy(const NativeInvocation& inv, const NativeCopyCommand& c) {
  if (!inv.s3_target) return {};
  if (c.copy.preserves(PreserveFeature::kSpecials)) {
    return fail(refusal("--preserve=specials is not supported for S3 copies"));
  }
  // For S3-to-S3 copies, any content-hash setting is refused.
  if (inv.s3_target->route.kind == S3Route::Kind::kS3ToS3 &&
      (inv.checksum || inv.transfer_hash)) {
    return fail(
        refusal("S3-to-S3 copies stay server-side; content hash and verification options require "
                "reading object contents and are not supported"));
  }
  return {};
}

// Replaces every matched source value in place with its decoded bytes, and does the same for
// --cwd, --root and the placement targets. --from and --to are left as typed. This must run before
// source selectors are collected, so that they see the decoded paths; the first operand that fails
// to decode stops the copy.
Status decode_delegated_operands(NativeCopyCommand& c, ArgMatches& m) {
  for (std::string_view id : {"src", "srcs_in", "src_non_dir", "src_dir", "src_non_dirs",
                              "src_dirs", "srcs", "sources"}) {
    ArgMatches::Entry* entry = m.entry(id);
    if (!entry) continue;
    for (MatchedValue& value : entry->values) VEZ_TRY(decode_delegated_operand(value.text));
  }
  for (std::optional<std::string>* operand : {&c.source.cwd, &c.source.root, &c.into, &c.into_new,
                                              &c.into_existing, &c.as, &c.as_new, &c.as_existing}) {
    if (*operand) VEZ_TRY(decode_delegated_operand(**operand));
  }
  return {};
}

// Holds a pointer to member, so the same table can both find the chosen placement and read its
// value from the command.
struct PlacementRow {
  std::optional<std::string> NativeCopyCommand::*field;
  PlacementFamily kind;
  PlacementMode mode;
};
// The parser's placement group allows at most one of these, so the first row with a value is the
// only one.
constexpr PlacementRow kPlacementTable[] = {
    {&NativeCopyCommand::into, PlacementFamily::kInto, PlacementMode::kPlain},
    {&NativeCopyCommand::into_new, PlacementFamily::kInto, PlacementMode::kNew},
    {&NativeCopyCommand::into_existing, PlacementFamily::kInto, PlacementMode::kExisting},
    {&NativeCopyCommand::as, PlacementFamily::kAs, PlacementMode::kPlain},
    {&NativeCopyCommand::as_new, PlacementFamily::kAs, PlacementMode::kNew},
    {&NativeCopyCommand::as_existing, PlacementFamily::kAs, PlacementMode::kExisting},
};

bool names_remote(const SourceSelector& selector) { return selector.endpoint.has_value(); }

// Follows the ordinary-road order set out at the top of the file. The first refusal returned is
// the one the user sees.
Result<NativeInvocation> build_ordinary_copy(NativeCopyCommand& c, ArgMatches& m) {
  if (c.remote.pscope && c.remote.rsh) {
    return fail(refusal("--pscope cannot be used with --rsh"));
  }
  if (c.delegated_operands_b64) VEZ_TRY(decode_delegated_operands(c, m));

  std::optional<std::string_view> from_s3, to_s3;
  if (is_s3_endpoint(c.from)) from_s3 = *c.from;
  if (is_s3_endpoint(c.to)) to_s3 = *c.to;
  VEZ_TRY(std::optional<S3Options> s3, validate_s3_options(c.s3, from_s3, to_s3, m));
  std::optional<std::string> from = c.from, to = c.to;
  // Any S3 route rules out an SSH endpoint on the other side. The local copies of from and to are
  // then cleared, so parse_endpoint_arg sees no host; bucket endpoints are filled in at the end
  // instead.
  if (s3) {
    if ((from && !from_s3) || (to && !to_s3)) {
      return fail(refusal(
          "S3 copies with an SSH endpoint are not supported; run vez on the machine holding the "
          "files"));
    }
    from.reset();
    to.reset();
  }

  VEZ_TRY(check_results_fd(c.results.results_fd));

  std::vector<SourceSelector> entries;
  std::vector<std::string> typed;  // as typed, parallel to the source entries
  // With --mapping, the sources come from the manifest. The selector list gets one contents entry
  // "." at the source endpoint, with "." as its typed text to keep the parallel lists aligned.
  if (c.mapping) {
    if (c.source.selector_count() > 0) {
      return fail(refusal("--mapping replaces source selectors; do not combine them"));
    }
    VEZ_TRY(std::optional<ParsedEndpoint> endpoint, parse_endpoint_arg(from));
    entries.push_back(SourceSelector{".", endpoint, std::nullopt, SelectorKind::kContents});
    typed.push_back(".");
  } else {
    VEZ_TRY(std::optional<ParsedEndpoint> endpoint, parse_endpoint_arg(from));
    VEZ_TRY(entries,
            collect_source_selectors(m, kCopySelectorOptions, endpoint, c.source.root.has_value()));
    // typed is indexed in parallel with entries, which the basename check relies on.
    typed = typed_selector_texts(m, kCopySelectorOptions);
  }

  const PlacementRow* placement = nullptr;
  for (const PlacementRow& row : kPlacementTable) {
    if ((c.*row.field).has_value()) {
      placement = &row;
      break;
    }
  }
  PlacementFamily kind = PlacementFamily::kInto;
  PlacementMode mode = PlacementMode::kPlain;
  std::string target = ".";
  // With no placement given, the defaults are --into ".". These are allowed only when some remote
  // or S3 endpoint exists, and --prune always needs an explicit placement.
  if (!placement) {
    if (c.prune) return fail(refusal("--prune requires an explicit placement, such as --into DIR"));
    if (!s3 && !to && !from) {
      return fail(
          refusal("local-only vez cp requires one of --into, --into-new, --into-existing, --as, "
                  "--as-new, or --as-existing"));
    }
  } else {
    kind = placement->kind;
    mode = placement->mode;
    target = *(c.*placement->field);
  }
  // An --as placement names the single object itself. It therefore conflicts with --mapping and
  // needs exactly one non-contents source.
  if (kind == PlacementFamily::kAs) {
    if (c.mapping) {
      return fail(refusal("--as conflicts with --mapping: each entry's dst is its own --as"));
    }
    if (entries.size() != 1 || is_contents_operand(entries.front())) {
      return fail(
          refusal("--as, --as-new, and --as-existing require exactly one ordinary source object"));
    }
  } else {
    // An --into placement must derive each target name from its source as typed; the first source
    // without a basename is refused.
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!has_target_basename(typed[i], entries[i].kind)) {
        return fail(no_target_basename_error(typed[i]));
      }
    }
  }
  target = trim_trailing_slashes(target);
  // A target that is empty after trimming is refused.
  if (target.empty()) return fail(refusal("target paths may not be empty"));

  VEZ_TRY(std::optional<ParsedEndpoint> destination, parse_endpoint_arg(to));
  // The destination is appended last. selectors.front() is therefore the first source and
  // selectors.back() the destination, which remote_to_remote and the S3 rewrite below both rely
  // on.
  entries.push_back(SourceSelector{target, destination, std::nullopt, SelectorKind::kDestination});

  NativeInvocation inv;
  inv.command = CommandKind::kCp;
  inv.placement = kind;
  inv.placement_mode = mode;
  inv.selectors = std::move(entries);
  inv.s3_target = std::move(s3);
  inv.delete_extraneous = c.prune;
  inv.max_delete = c.max_delete;
  inv.mapping = c.mapping;
  inv.stream_mapping_fd = c.stream_mapping_fd;
  // An absent --stream-concurrency defaults to 4.
  inv.stream_concurrency = c.stream_concurrency.value_or(4);
  inv.times_requested = c.copy.preserves(PreserveFeature::kTimes);
  inv.results = c.results.results;
  inv.results_fd = c.results.results_fd;
  inv.suppress_summary = c.suppress_summary;
  inv.pscope = c.remote.pscope;
  inv.cwd = c.source.cwd;
  inv.root = c.source.root;
  inv.follow = c.source.follow;
  inv.follow_src = c.source.follow_src;
  inv.follow_dst = c.follow_dst;

  // Descriptors 0 to 2 are the standard streams, and the mapping control must also differ from
  // --results-fd. For example, --stream-mapping-fd 2, or 5 together with --results-fd 5, is
  // refused.
  if (inv.stream_mapping_fd &&
      (*inv.stream_mapping_fd < 3 || inv.stream_mapping_fd == inv.results_fd)) {
    return fail(refusal("stream mapping control requires a distinct descriptor greater than 2"));
  }
  VEZ_TRY(apply_copy_fields(inv, c, m));
  VEZ_TRY(apply_remote_args(inv, c.remote));
  // Only the first source and the destination are examined.
  const bool remote_to_remote =
      names_remote(inv.selectors.front()) && names_remote(inv.selectors.back());
  VEZ_TRY(check_receiver_limits(c.copy, remote_to_remote));
  VEZ_TRY(apply_internal_native_variables(inv));
  VEZ_TRY(check_results(inv, remote_to_remote));
  VEZ_TRY(check_s3_copy(inv, c));

  if (inv.s3_target) {
    const S3Options& options = *inv.s3_target;
    const auto bucket_host = [](std::string_view bucket) {
      return ParsedEndpoint{"s3://" + std::string(bucket), std::nullopt, std::nullopt};
    };
    SourceSelector& destination_entry = inv.selectors.back();
    switch (options.route.kind) {
      case S3Route::Kind::kToS3:
        destination_entry.endpoint = bucket_host(options.bucket);
        break;
      case S3Route::Kind::kFromS3:
        for (size_t i = 0; i + 1 < inv.selectors.size(); ++i) {
          inv.selectors[i].endpoint = bucket_host(options.bucket);
        }
        break;
      case S3Route::Kind::kS3ToS3:
        destination_entry.endpoint = bucket_host(options.bucket);
        for (size_t i = 0; i + 1 < inv.selectors.size(); ++i) {
          inv.selectors[i].endpoint = bucket_host(options.route.source_bucket);
        }
        break;
    }
  }
  return inv;
}

}  // namespace

// Uses a linear search; a feature listed twice still counts once.
bool CopyFieldArgs::preserves(PreserveFeature feature) const {
  return std::find(preserve.begin(), preserve.end(), feature) != preserve.end();
}

// Reads every group back into one record. Apart from the failures inside the individual readers,
// no rule joining several options is checked here.
Result<NativeCopyCommand> read_native_copy_command(const ArgMatches& m) {
  NativeCopyCommand c;
  VEZ_TRY(c.s3, read_s3_flags(m));
  c.src_fd = one_int32(m, "src_fd");
  c.as_fd = one_int32(m, "as_fd");
  c.stream_commit_fd = one_int32(m, "stream_commit_fd");
  VEZ_TRY(c.delegated_operands_b64, m.flag("delegated_operands_b64"));
  VEZ_TRY(c.suppress_summary, m.flag("suppress_summary"));
  c.from = m.one("from");
  VEZ_TRY(c.source, read_native_source_args(m));
  c.to = m.one("to");
  VEZ_TRY(c.follow_dst, m.flag("follow_dst"));
  c.into = m.one("into");
  c.into_new = m.one("into_new");
  c.into_existing = m.one("into_existing");
  c.as = m.one("as");
  c.as_new = m.one("as_new");
  c.as_existing = m.one("as_existing");
  c.mapping = m.one("mapping");
  c.stream_mapping_fd = one_int32(m, "stream_mapping_fd");
  c.stream_concurrency = m.one_unsigned("stream_concurrency");
  c.results = read_native_results_args(m);
  VEZ_TRY(c.operational, read_native_operational_args(m));
  VEZ_TRY(c.copy, read_copy_fields(m));
  VEZ_TRY(c.remote, read_remote_args(m));
  VEZ_TRY(c.prune, m.flag("prune"));
  c.max_delete = m.one_unsigned("max_delete");
  return c;
}

// With --from, delegated operands or --preserve=specials there is no stream source, so a FIFO
// operand stays on the ordinary road.
Result<std::optional<StreamSource>> find_stream_source(const NativeCopyCommand& c) {
  if (c.from || c.delegated_operands_b64 || c.copy.preserves(PreserveFeature::kSpecials)) {
    return std::optional<StreamSource>();
  }
  // The count covers every selector option, including the directory ones. Only the non-directory
  // lists below are scanned for pipes and descriptors.
  const size_t count = c.source.selector_count();
  std::optional<std::string> cwd;
  if (c.source.cwd) cwd = expand_home_path(*c.source.cwd);
  const bool follow = c.source.follow || c.source.follow_src;
  for (const std::vector<std::string>* list : {&c.source.sources, &c.source.src, &c.source.srcs,
                                               &c.source.src_non_dir, &c.source.src_non_dirs}) {
    for (const std::string& written : *list) {
      std::string path = expand_home_path(written);
      if (cwd) path = push_path(*cwd, path);
      std::optional<StreamSource> found;
      // Under --root, the path is opened through the root and only a FIFO qualifies; descriptor
      // paths are not recognized there.
      if (c.source.root) {
        auto entry = open_stream_source_root(path, *c.source.root, follow);
        if (entry && S_ISFIFO(entry->stat.mode)) {
          found = StreamSource{false, -1, path, path_text_basename(path)};
        }
      } else if (std::optional<int32_t> fd = descriptor_path(path)) {
        found = StreamSource{true, *fd, path, std::string()};
      } else if (names_fifo(path, follow)) {
        found = StreamSource{false, -1, path, path_text_basename(path)};
      }
      if (!found) continue;
      // A pipe or descriptor must be the only source. For example, `vez cp /dev/stdin b --into d`
      // has a count of 2 and is refused, naming /dev/stdin.
      if (count != 1) {
        return fail(refusal("pipe or descriptor source " + escape_path_for_display(written) +
                            " must be the only source"));
      }
      return found;
    }
  }
  return std::optional<StreamSource>();
}

// Used by both the ordinary and the descriptor road; it copies the copy-policy and operational
// fields into the invocation.
Status apply_copy_fields(NativeInvocation& inv, const NativeCopyCommand& c, const ArgMatches& m) {
  const CopyFieldArgs& f = c.copy;
  inv.receiver_max_entries = f.receiver_max_entries;
  if (f.receiver_max_bytes) {
    VEZ_TRY(inv.receiver_max_bytes, parse_size_with_suffix(*f.receiver_max_bytes));
  }
  inv.receiver_receipt = f.receiver_receipt;
  inv.checksum = f.hash;
  inv.ignore_existing = f.ignore_existing;
  inv.existing = f.existing;
  inv.update = f.update;
  // Only --no-compress changes this field; otherwise inv.compression keeps whatever value it
  // already had.
  if (f.no_compress) inv.compression = Compression::kUncompressed;
  inv.stats = f.stats;
  inv.inplace = f.inplace;
  inv.performance_tuning = c.operational.performance_tuning;
  inv.resource_limits = f.resource_limits;
  inv.integrity_checking = f.integrity_checking;
  inv.ignore = f.ignore;
  inv.ignore_from = f.ignore_from;
  constexpr std::string_view kPatterns[] = {"ignore"};
  constexpr std::string_view kFiles[] = {"ignore_from"};
  // Merges the pattern and file ignore options from the matches into inv.ignore_sources.
  inv.ignore_sources = merge_ignore_sources(m, kPatterns, kFiles);
  // Each preserve feature switches on its invocation flags; ownership sets both owner and group,
  // and specials sets devices.
  for (PreserveFeature feature : f.preserve) {
    switch (feature) {
      case PreserveFeature::kTimes:
        inv.times = true;
        break;
      case PreserveFeature::kPermissions:
        inv.perms = true;
        break;
      case PreserveFeature::kOwnership:
        inv.group = inv.owner = true;
        break;
      case PreserveFeature::kSpecials:
        inv.devices = true;
        break;
    }
  }
  inv.dry_run = c.operational.dry_run;
  inv.quiet = c.operational.quiet;
  inv.progress = c.operational.progress;
  inv.no_progress = c.operational.no_progress;
  inv.verbose = c.operational.verbose;
  // The shared value checks run last, once every field above has been assigned.
  return check_shared_option_values(inv);
}

Status apply_remote_args(NativeInvocation& inv, const NativeRemoteArgs& r) {
  // With --rsh, only PeerAuth::kRestricted passes, whether it was typed or came from the default.
  if (r.rsh && r.peer_auth != PeerAuth::kRestricted) {
    return fail(refusal(
        "--peer-auth cannot be combined with --rsh; the remote shell command owns SSH and agent "
        "policy"));
  }
  // Broker and full-agent modes are refused together with --detach.
  if (r.detach && (r.peer_auth == PeerAuth::kBroker || r.peer_auth == PeerAuth::kFullAgent)) {
    return fail(
        refusal("--detach cannot be combined with --peer-auth broker or full-agent; a brokered or "
                "forwarded agent exists only while vez stays attached"));
  }
  inv.tcp_ports = r.tcp_ports;
  inv.rsh = r.rsh;
  inv.vez_path = r.helper.vez_path;
  inv.no_bootstrap = r.helper.no_bootstrap;
  inv.tcp_congestion = r.tcp_congestion;
  inv.auth_from = r.auth_from;
  inv.tcp_plain = r.tcp_plain;
  inv.no_tcp = r.no_tcp;
  inv.detach = r.detach;
  inv.coordinate_at = r.coordinate_at;
  inv.peer_auth = r.peer_auth;
  inv.peer_auth_given = r.peer_auth_given;
  // The port range is checked after the fields are assigned. On failure the partly filled
  // invocation is discarded by the caller.
  VEZ_TRY(parse_tcp_port_range(inv.tcp_ports));
  return {};
}

// Parses the words against the full `vez cp` table and runs the argument-order rule before
// anything reads the groups back.
FrontEndResult parse_cp(std::span<const std::string> words) {
  auto parsed =
      parse_command_line(apply_copy_family_help(define_native_copy_args(Command("vez cp"))), words);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  ArgMatches& matches = *parsed;
  VEZ_TRY(check_argument_order(matches));
  VEZ_TRY(NativeCopyCommand command, read_native_copy_command(matches));
  VEZ_TRY(std::optional<StreamSource> stream, find_stream_source(command));
  // A stream source found among the operands, --src-fd or --as-fd sends the command to the
  // descriptor road; anything else takes the ordinary road.
  Result<NativeInvocation> built = stream || command.src_fd || command.as_fd
                                       ? build_descriptor_copy(command, matches, stream)
                                       : build_ordinary_copy(command, matches);
  if (!built) return std::unexpected(std::move(built).error());
  return std::move(*built);
}

}  // namespace vez
