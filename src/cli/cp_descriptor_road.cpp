// The descriptor-copy road of `vez cp`: raw bytes from an inherited
// descriptor, a named pipe or one file, to a placed target or an inherited
// descriptor. A stream has one source and no file metadata, so most copy
// options are refused outright, descriptors may not alias each other or the
// diagnostics stream, and the remaining placement and endpoint rules are
// those of a single object. Descriptors are only numbers here: nothing is
// opened, duplicated or closed.
#include <algorithm>

#include "base/refusal.h"
#include "base/text.h"
#include "cli/cp_definition.h"
#include "cli/cp_front_end.h"
#include "cli/front_end.h"
#include "cli/stream_request_builder.h"
#include "cli/value_parsers.h"
#include "fsops/path_text.h"
#include "s3/s3_keys.h"

namespace vez {
namespace {

// The options a descriptor copy takes when typed on the command line.
constexpr std::string_view kAcceptedIds[] = {
    "to",
    "as",
    "src",
    "cwd",
    "rsh",
    "srcs",
    "root",
    "into",
    "from",
    "as_fd",
    "stats",
    "quiet",
    "src_fd",
    "update",
    "follow",
    "as_new",
    "no_tcp",
    "pscope",
    "dry_run",
    "results",
    "sources",
    "verbose",
    "preserve",
    "existing",
    "into_new",
    "vez_path",
    "progress",
    "s3_region",
    "s3_header",
    "auth_from",
    "tcp_plain",
    "tcp_ports",
    "results_fd",
    "s3_profile",
    "follow_src",
    "follow_dst",
    "src_non_dir",
    "as_existing",
    "s3_endpoint",
    "no_compress",
    "no_progress",
    "src_non_dirs",
    "no_bootstrap",
    "into_existing",
    "tcp_congestion",
    "ignore_existing",
    "stream_commit_fd",
    "performance_tuning",
    "resource_limits_arg",
    "integrity_checking_arg",
};

bool accepted(std::string_view id) {
  return std::find(std::begin(kAcceptedIds), std::end(kAcceptedIds), id) != std::end(kAcceptedIds);
}

bool empty_or_nul(std::string_view text) {
  return text.empty() || text.find('\0') != std::string_view::npos;
}

struct Placement {
  const std::optional<std::string>* value;
  PlacementFamily kind;
  PlacementMode mode;
};

// Where the bytes come from, as the command line names them.
struct StreamInput {
  std::optional<int32_t> source_fd;  // --src-fd, or an inherited descriptor operand
  bool named_pipe = false;           // a FIFO operand
  std::vector<std::string> paths;    // the source paths
  // The one source path of an --as-fd copy, as typed.
  std::optional<std::string> single_path;
};

// The options of file copies are not a stream's.
Status refuse_file_copy_options(const ArgMatches& m) {
  for (const Arg& arg : define_native_copy_args(Command("vez cp")).args) {
    if (!m.given(arg.id) || accepted(arg.id)) continue;
    std::string option = arg.id;
    std::replace(option.begin(), option.end(), '_', '-');
    return fail(refusal("--" + option + " is not supported with descriptor copies"));
  }
  return {};
}

// What --as-fd, --results-fd and --stream-commit-fd may not be together.
Status check_output_descriptors(const NativeCopyCommand& c) {
  if (c.as_fd && c.copy.update) {
    return fail(
        refusal("--skip-newer cannot be used with --as-fd; use --as PATH so vez can check the "
                "destination before opening it (shell redirection may already have truncated it)"));
  }
  const std::optional<int32_t> results_fd = c.results.results_fd;
  VEZ_TRY(check_results_fd(results_fd));
  if (results_fd && (results_fd == c.as_fd || results_fd == c.stream_commit_fd)) {
    return fail(refusal("results and stream payload/completion descriptors must differ"));
  }
  return {};
}

std::vector<std::string> source_paths_of(const NativeCopyCommand& c) {
  std::vector<std::string> paths;
  for (const std::vector<std::string>* list : {&c.source.sources, &c.source.src, &c.source.srcs,
                                               &c.source.src_non_dir, &c.source.src_non_dirs}) {
    paths.insert(paths.end(), list->begin(), list->end());
  }
  return paths;
}

// A source descriptor differs from every other descriptor of the copy, and
// descriptor 2 carries diagnostics only.
Status check_source_descriptor(const NativeCopyCommand& c, std::optional<int32_t> source_fd) {
  if (source_fd) {
    if (c.results.results_fd == source_fd) {
      return fail(refusal("results and stream payload descriptors must differ"));
    }
    if (c.stream_commit_fd == source_fd) {
      return fail(refusal("stream completion and payload descriptors must differ"));
    }
    if (c.as_fd == source_fd)
      return fail(refusal("source and destination descriptors must differ"));
  }
  if (source_fd == 2 || c.as_fd == 2) {
    return fail(refusal("descriptor 2 is reserved for diagnostics"));
  }
  return {};
}

Status check_source_bases(const NativeCopyCommand& c, const StreamInput& input) {
  for (const std::optional<std::string>* base : {&c.source.cwd, &c.source.root}) {
    if (*base && empty_or_nul(**base)) {
      return fail(refusal("source base must be nonempty and contain no NUL bytes"));
    }
  }
  if (c.source.root) {
    if (input.source_fd) {
      return fail(refusal("--root cannot confine an inherited descriptor; use a pathname source"));
    }
    for (const std::string& path : input.paths) VEZ_TRY(check_source_selector(path, true));
  }
  return {};
}

DescriptorCopy descriptor_source_of(const NativeCopyCommand& c, const StreamInput& input,
                                    const std::optional<StreamSource>& stream) {
  DescriptorCopy copy;
  copy.source_cwd = c.source.cwd;
  copy.source_root = c.source.root;
  copy.stream_commit_fd = c.stream_commit_fd;
  copy.follow = c.source.follow;
  if (input.source_fd) {
    copy.source = DescriptorCopy::Source::kDescriptor;
    copy.source_fd = *input.source_fd;
  } else if (input.named_pipe) {
    copy.source = DescriptorCopy::Source::kNamedPipe;
    copy.source_path = stream->path;
    copy.source_name = stream->name;
  }
  return copy;
}

// Where the stream goes: --as-fd (with the one source path, as typed, of a
// download), else the placement option's target. Answers the remote side.
Result<std::optional<std::string>> place_stream(const NativeCopyCommand& c, StreamInput& input,
                                                DescriptorCopy& copy) {
  if (c.as_fd) {
    if (!input.source_fd && !input.named_pipe) {
      const std::vector<std::string>& paths = input.paths;
      if (paths.size() != 1) {
        return fail(refusal("--as-fd requires exactly one source file or --src-fd"));
      }
      input.single_path = paths.front();
      copy.source = DescriptorCopy::Source::kPath;
      copy.source_path = c.source.cwd ? push_path(*c.source.cwd, paths.front()) : paths.front();
    }
    copy.destination_fd = c.as_fd;
    return c.from;
  }
  const Placement table[] = {
      {&c.as, PlacementFamily::kAs, PlacementMode::kPlain},
      {&c.as_new, PlacementFamily::kAs, PlacementMode::kNew},
      {&c.as_existing, PlacementFamily::kAs, PlacementMode::kExisting},
      {&c.into, PlacementFamily::kInto, PlacementMode::kPlain},
      {&c.into_new, PlacementFamily::kInto, PlacementMode::kNew},
      {&c.into_existing, PlacementFamily::kInto, PlacementMode::kExisting},
  };
  const Placement* placement = nullptr;
  for (const Placement& row : table) {
    if (row.value->has_value()) {
      placement = &row;
      break;
    }
  }
  if (!placement && !c.to) {
    return fail(refusal("pipe input requires --as PATH, --into DIR, or --as-fd"));
  }
  copy.placement = placement ? placement->kind : PlacementFamily::kInto;
  copy.placement_mode = placement ? placement->mode : PlacementMode::kPlain;
  copy.target = placement ? **placement->value : std::string(".");
  if (copy.placement == PlacementFamily::kInto && input.source_fd) {
    return fail(refusal(
        "anonymous input requires --as PATH (or its -new/-existing variant) or --as-fd; --into "
        "needs a source name"));
  }
  return c.to;
}

// The remote side: an SSH host or an S3 bucket, never a named destination.
Result<std::optional<S3Options>> stream_s3_side(const NativeCopyCommand& c, const ArgMatches& m,
                                                const std::optional<std::string>& remote) {
  std::optional<std::string_view> s3_source, s3_destination;
  if (remote) {
    if (remote->starts_with("@")) {
      return fail(
          refusal("descriptor copies require a local path, SSH host, or S3 bucket; named receiving "
                  "destinations are not supported"));
    }
    if (remote->starts_with("s3://")) (c.as_fd ? s3_source : s3_destination) = *remote;
  }
  return validate_s3_options(c.s3, s3_source, s3_destination, m);
}

// The target or source key as the remote side takes it: a path at an SSH
// host or here (trailing "/" removed), or a UTF-8 key below the bucket.
Status check_stream_paths(const NativeCopyCommand& c, const StreamInput& input,
                          DescriptorCopy& copy, const std::optional<S3Options>& s3) {
  const auto check_symlink_options = [&]() -> Status {
    if (c.follow_dst || (!input.named_pipe && (c.source.follow || c.source.follow_src))) {
      return fail(refusal("symlink options require a pathname filesystem endpoint"));
    }
    return {};
  };
  if (!c.as_fd) {
    if (empty_or_nul(copy.target)) {
      return fail(refusal("path must be nonempty and contain no NUL bytes"));
    }
    if (!s3) {
      VEZ_TRY(parse_endpoint_arg(copy.remote_endpoint));
      while (copy.target.size() > 1 && copy.target.ends_with("/")) copy.target.pop_back();
      return {};
    }
    if (!is_valid_utf8(copy.target)) {
      return fail(Error(describe_invalid_utf8(copy.target), ErrorKind::kInvalidInput)
                      .context("S3 keys must be UTF-8"));
    }
    VEZ_TRY(check_symlink_options());
    if (copy.target == "." && input.source_fd) copy.target.clear();
    return {};
  }
  if (!s3) {
    VEZ_TRY(parse_endpoint_arg(copy.remote_endpoint));
    return {};
  }
  VEZ_TRY(check_symlink_options());
  if (input.single_path) {
    std::optional<std::string_view> base;
    if (c.source.root) {
      base = *c.source.root;
    } else if (c.source.cwd) {
      base = *c.source.cwd;
    }
    VEZ_TRY(copy.source_path, s3_key_to_utf8(base, *input.single_path));
  }
  return {};
}

// The invocation of the checked copy, with the copy-policy, stream-control
// and remote options applied.
Result<NativeInvocation> descriptor_invocation(const NativeCopyCommand& c, const ArgMatches& m,
                                               DescriptorCopy copy, std::optional<S3Options> s3) {
  NativeInvocation inv;
  inv.command = CommandKind::kCp;
  inv.times = false;
  inv.descriptor_copy = std::move(copy);
  inv.s3_target = std::move(s3);
  inv.results = c.results.results;
  inv.results_fd = c.results.results_fd;
  inv.follow = c.source.follow;
  inv.follow_src = c.source.follow_src;
  inv.follow_dst = c.follow_dst;
  inv.pscope = c.remote.pscope;
  VEZ_TRY(apply_copy_fields(inv, c, m));
  VEZ_TRY(check_stream_copy_controls(stream_copy_settings(inv), inv.s3_target));
  VEZ_TRY(apply_remote_args(inv, c.remote));
  if (!inv.s3_target && m.given("auth_from")) {
    return fail(refusal("--auth-from with descriptor copies requires an S3 endpoint"));
  }
  return inv;
}

}  // namespace

Result<NativeInvocation> build_descriptor_copy(const NativeCopyCommand& c, const ArgMatches& m,
                                               const std::optional<StreamSource>& stream) {
  VEZ_TRY(refuse_file_copy_options(m));
  VEZ_TRY(check_output_descriptors(c));
  StreamInput input;
  input.paths = source_paths_of(c);
  if (c.src_fd && (!input.paths.empty() || c.from)) {
    return fail(refusal("--src-fd replaces source paths and --from"));
  }
  input.source_fd = c.src_fd;
  if (!input.source_fd && stream && stream->descriptor) input.source_fd = stream->fd;
  input.named_pipe = stream && !stream->descriptor;
  VEZ_TRY(check_source_descriptor(c, input.source_fd));
  VEZ_TRY(check_source_bases(c, input));

  DescriptorCopy copy = descriptor_source_of(c, input, stream);
  VEZ_TRY(copy.remote_endpoint, place_stream(c, input, copy));
  VEZ_TRY(std::optional<S3Options> s3, stream_s3_side(c, m, copy.remote_endpoint));
  VEZ_TRY(check_stream_paths(c, input, copy, s3));
  if (c.remote.pscope && c.remote.rsh) {
    return fail(refusal("--pscope cannot be used with --rsh"));
  }
  return descriptor_invocation(c, m, std::move(copy), std::move(s3));
}

}  // namespace vez
