// The front ends of `vez rm`, `vez map` and `vez clean-partials`. Each
// parses its command line, reads its groups back and checks the rules that
// depend on where it works (local, an SSH endpoint, a bucket), in a fixed
// order whose first failure is the message shown. None of them touches the
// file system.
#include <algorithm>

#include "base/refusal.h"
#include "base/text.h"
#include "cli/front_ends.h"
#include "cli/help_layout.h"
#include "cli/native_groups.h"
#include "cli/placement.h"
#include "cli/removal_definitions.h"
#include "cli/s3_flags.h"
#include "cli/shared_checks.h"
#include "cli/typed_value_parsers.h"
#include "cli/value_parsers.h"
#include "mapping/mapping_path.h"

namespace vez {
namespace {

// Removal selectors: every named path is a non-directory.
constexpr SelectorOption kRemovalSelectorOptions[] = {
    {"sources", SelectorKind::kNonDirectory},     {"src", SelectorKind::kNonDirectory},
    {"srcs", SelectorKind::kNonDirectory},        {"srcs_in", SelectorKind::kContents},
    {"src_non_dir", SelectorKind::kNonDirectory}, {"src_non_dirs", SelectorKind::kNonDirectory},
    {"src_dir", SelectorKind::kDirectory},        {"src_dirs", SelectorKind::kDirectory},
};

// The remote-helper options only mean something when a helper runs on an SSH host. A local rm, a
// local clean-partials and an S3 rm all refuse them with this message.
Error helper_options_need_remote_endpoint() {
  return refusal("--vez-path and --no-bootstrap apply only to a remote removal endpoint");
}

// Copies the fields of the three shared groups into the single NativeBaseArgs that
// build_native_base takes; cwd and root are moved in.
NativeBaseArgs native_base_args(std::optional<std::string> cwd, std::optional<std::string> root,
                                const NativeOperationalArgs& op,
                                const NativeRemoteHelperArgs& helper,
                                const NativeResultsArgs& results) {
  NativeBaseArgs base;
  base.cwd = std::move(cwd);
  base.root = std::move(root);
  base.performance_tuning = op.performance_tuning;
  base.dry_run = op.dry_run;
  base.quiet = op.quiet;
  base.progress = op.progress;
  base.no_progress = op.no_progress;
  base.verbose = op.verbose;
  base.vez_path = helper.vez_path;
  base.no_bootstrap = helper.no_bootstrap;
  base.results = results.results;
  base.results_fd = results.results_fd;
  return base;
}

// Converts a typed builder result into the front end's result type by moving out either the error
// or the value.
template <typename T>
FrontEndResult front_end_result(Result<T> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return std::move(*result);
}

// All groups are read first, and then the rules run in a fixed order, so the first broken rule is
// the one reported. For example, an rm with no selector and a misplaced --s3-version-id reports
// the missing selector.
Result<NativeInvocation> build_rm(const ArgMatches& m) {
  std::optional<AuthFrom> auth_from;
  if (auto text = m.one("auth_from")) {
    VEZ_TRY(auth_from, parse_auth_from(*text));
  }
  VEZ_TRY(S3Flags s3_flags, read_s3_flags(m));
  VEZ_TRY(RemoveFlags remove, read_remove_flags(m));
  const std::optional<std::string> on = m.one("from");
  const std::optional<std::string> cwd = m.one("cwd");
  const std::optional<std::string> root = m.one("root");
  VEZ_TRY(bool follow, m.flag("follow"));
  VEZ_TRY(bool follow_src, m.flag("follow_src"));
  VEZ_TRY(NativeRemoteHelperArgs helper, read_native_remote_helper_args(m));
  VEZ_TRY(NativeOperationalArgs op, read_native_operational_args(m));
  const NativeResultsArgs results = read_native_results_args(m);
  const std::optional<std::string> pscope = m.one("pscope");

  VEZ_TRY(check_results_fd(results.results_fd));
  // Counts values across all eight selector ids, so `--src a --src-dir b` counts 2.
  size_t selector_count = 0;
  for (const SelectorOption& option : kRemovalSelectorOptions) {
    selector_count += m.values(option.id).size();
  }
  if (selector_count == 0) return fail(refusal("vez rm needs at least one source selector"));

  std::optional<std::string_view> s3_on;
  if (on && on->starts_with("s3://")) s3_on = *on;
  VEZ_TRY(std::optional<S3Options> s3,
          validate_s3_options(std::move(s3_flags), s3_on, std::nullopt, m));
  const bool helper_given = helper.vez_path || helper.no_bootstrap;
  std::optional<ParsedEndpoint> endpoint;
  if (!s3) {
    // Not S3: every S3-only option is refused before the endpoint is parsed.
    if (m.given("auth_from")) return fail(refusal("--auth-from for rm requires --on s3://BUCKET"));
    if (remove.s3_all_versions || remove.s3_version_id) {
      return fail(refusal("--s3-all-versions and --s3-version-id require --on s3://BUCKET"));
    }
    VEZ_TRY(endpoint, parse_endpoint_arg(on));
    // With no --on the removal is local, so a given --vez-path or --no-bootstrap is refused.
    if (!on && helper_given) return fail(helper_options_need_remote_endpoint());
  } else {
    if (follow_src) {
      return fail(refusal(
          "--follow-src is not supported for S3 removal; object keys have no parent symlinks"));
    }
    if (remove.s3_version_id) {
      // Yields the kind of the single selector only when exactly one value was given in total.
      // `--src a` yields kNonDirectory, `--src-dir d` yields kDirectory and is refused, and two
      // values of any options yield nothing and are refused.
      const auto sole = [&]() -> std::optional<SelectorKind> {
        if (selector_count != 1) return std::nullopt;
        for (const SelectorOption& option : kRemovalSelectorOptions) {
          if (!m.values(option.id).empty()) return option.kind;
        }
        return std::nullopt;
      }();
      if (remove.s3_version_id->empty() || !sole || *sole == SelectorKind::kContents ||
          *sole == SelectorKind::kDirectory) {
        return fail(
            refusal("--s3-version-id requires a nonempty ID and one exact key (not a directory or "
                    "contents selector)"));
      }
    }
    // Checked with given(), so an explicitly passed tuning value is refused here.
    if (m.given("performance_tuning")) {
      return fail(refusal("--performance-tuning is not supported for S3 removal"));
    }
    if (helper_given) return fail(helper_options_need_remote_endpoint());
  }

  // endpoint is empty for both S3 and local removal, so only an SSH --on attaches an endpoint to
  // each selector.
  VEZ_TRY(std::vector<SourceSelector> selectors,
          collect_source_selectors(m, kRemovalSelectorOptions, endpoint, root.has_value()));
  VEZ_TRY(NativeInvocation inv,
          build_native_base(native_base_args(cwd, root, op, helper, results)));
  if (s3) {
    // An S3 key may end in "/", so an S3 removal reads its selectors as
    // typed: "photos/" must not quietly become the object "photos".
    std::vector<const MatchedValue*> typed;
    for (const SelectorOption& option : kRemovalSelectorOptions) {
      for (const MatchedValue& value : m.values(option.id)) typed.push_back(&value);
    }
    std::stable_sort(typed.begin(), typed.end(),
                     [](const MatchedValue* a, const MatchedValue* b) { return a->position < b->position; });
    for (size_t i = 0; i < selectors.size() && i < typed.size(); ++i) {
      selectors[i].path = typed[i]->text;
      selectors[i].display = "s3://" + s3->bucket;
    }
  }
  inv.selectors = std::move(selectors);
  inv.s3_target = std::move(s3);
  inv.s3_version_id = std::move(remove.s3_version_id);
  inv.s3_all_versions = remove.s3_all_versions;
  inv.auth_from = std::move(auth_from);
  inv.follow = follow;
  inv.follow_src = follow_src;
  inv.pscope = pscope;
  return inv;
}

// Absolute means starting with "/", equal to "~", or starting with "~/". `~/a` is refused by
// build_map; `./a` and `~bob/a` are not caught by this test.
bool absolute_selector(std::string_view text) {
  return text.starts_with("/") || text == "~" || text.starts_with("~/");
}

Result<NativeInvocation> build_map(const ArgMatches& m) {
  VEZ_TRY(NativeSourceArgs source, read_native_source_args(m));
  std::optional<std::string> target = m.one("as");
  const bool beneath_root = source.root.has_value();
  VEZ_TRY(std::vector<SourceSelector> selectors,
          collect_source_selectors(m, kCopySelectorOptions, std::nullopt, beneath_root));
  // Contents selectors and empty paths skip the absolute test but are still passed to
  // check_source_selector.
  for (const SourceSelector& selector : selectors) {
    if (selector.kind != SelectorKind::kContents && !selector.path.empty() &&
        absolute_selector(selector.path)) {
      return fail(refusal("named vez map selector " + debug_quote(selector.path) +
                          " is absolute and cannot be emitted relative to its mapping source "
                          "base; use -C with a relative selector"));
    }
    VEZ_TRY(check_source_selector(selector.path, beneath_root));
  }
  const bool has_contents = std::any_of(selectors.begin(), selectors.end(), [](const auto& s) {
    return s.kind == SelectorKind::kContents;
  });
  // --srcs-in must stand alone: `--srcs-in d` is accepted, but `--srcs-in d a` has two selectors
  // and is refused.
  if (has_contents && selectors.size() > 1) {
    return fail(refusal(
        "vez map takes --srcs-in DIR as the only selector, or any number of named selectors"));
  }
  NativeInvocation inv;
  inv.command = CommandKind::kMap;
  if (target) {
    if (selectors.size() != 1 || selectors.front().kind == SelectorKind::kContents) {
      return fail(refusal("--as requires exactly one ordinary source object"));
    }
    // The emptiness check runs before trim_trailing_slashes, so only a literally empty --as
    // reaches this refusal.
    if (target->empty()) return fail(refusal("--as target may not be empty"));
    *target = trim_trailing_slashes(*target);
    VEZ_TRY(validate_mapping_path(*target, "--as"));
    inv.placement = PlacementFamily::kAs;
  } else {
    // typed[i] is indexed alongside selectors[i]. Without --as, each selector needs a basename to
    // be placed under in the destination, and the error quotes the selector as it was typed.
    const std::vector<std::string> typed = typed_selector_texts(m, kCopySelectorOptions);
    for (size_t i = 0; i < selectors.size(); ++i) {
      if (!has_target_basename(typed[i], selectors[i].kind)) {
        return fail(no_target_basename_error(typed[i]));
      }
    }
    inv.placement = PlacementFamily::kInto;
  }
  inv.selectors = std::move(selectors);
  inv.map_cwd = std::move(source.cwd);
  inv.map_root = std::move(source.root);
  inv.map_as = std::move(target);
  inv.follow = source.follow;
  inv.follow_src = source.follow_src;
  return inv;
}

// Each tree becomes a kDirectory selector on the --on endpoint. Because clean_partials is set,
// run_rm_command later turns each one into a contents-only removal that keeps the tree roots.
Result<NativeInvocation> build_clean_partials(const ArgMatches& m) {
  const std::vector<std::string> trees = m.all("trees");
  const std::optional<std::string> on = m.one("on");
  const std::optional<std::string> cwd = m.one("cwd");
  const std::optional<std::string> root = m.one("root");
  VEZ_TRY(NativeOperationalArgs op, read_native_operational_args(m));
  VEZ_TRY(NativeRemoteHelperArgs helper, read_native_remote_helper_args(m));
  const NativeResultsArgs results = read_native_results_args(m);

  // The endpoint is parsed before the helper-option rule, so a malformed --on is reported first.
  VEZ_TRY(std::optional<ParsedEndpoint> endpoint, parse_endpoint_arg(on));
  if (!on && (helper.vez_path || helper.no_bootstrap)) {
    return fail(helper_options_need_remote_endpoint());
  }
  VEZ_TRY(check_results_fd(results.results_fd));
  VEZ_TRY(NativeInvocation inv,
          build_native_base(native_base_args(cwd, root, op, helper, results)));
  inv.clean_partials = true;
  for (const std::string& tree : trees) {
    // The trimmed path is what gets checked and stored, so "backup/" and "backup" select the same
    // tree.
    const std::string path = trim_trailing_slashes(tree);
    VEZ_TRY(check_source_selector(path, root.has_value()));
    inv.selectors.push_back(SourceSelector{path, endpoint, std::nullopt, SelectorKind::kDirectory});
  }
  return inv;
}

}  // namespace

FrontEndResult parse_rm(std::span<const std::string> words) {
  // A parse error returns before build_rm runs, so usage errors come before the rule checks. All
  // three front ends apply the copy family's help layout to their command.
  auto parsed = parse_command_line(apply_copy_family_help(define_native_rm_command()), words);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return front_end_result(build_rm(*parsed));
}

FrontEndResult parse_map(std::span<const std::string> words) {
  auto parsed = parse_command_line(apply_copy_family_help(define_native_map_command()), words);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return front_end_result(build_map(*parsed));
}

FrontEndResult parse_clean_partials(std::span<const std::string> words) {
  auto parsed = parse_command_line(apply_copy_family_help(define_clean_partials_command()), words);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return front_end_result(build_clean_partials(*parsed));
}

}  // namespace vez
