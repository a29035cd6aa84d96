// The rm, map and clean-partials front ends: their records and refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/front_ends.h"
#include "front_end_results.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::refusal_text;

// Generic over the front-end parse function. On a refusal it records a nonfatal failure naming the
// first word and the refusal text, then returns a default NativeInvocation so the test keeps
// going.
template <typename Parse>
NativeInvocation accepted_by(Parse parse, std::vector<std::string> words) {
  FrontEndResult result = parse(words);
  if (!result) {
    ADD_FAILURE() << words.front() << " -> " << refusal_text(result);
    return NativeInvocation{};
  }
  return std::move(*result);
}

// Thin wrappers that bind each front end, so tests read as rm({...}), map({...}) and clean({...}).
NativeInvocation rm(std::vector<std::string> w) { return accepted_by(parse_rm, std::move(w)); }
NativeInvocation map(std::vector<std::string> w) { return accepted_by(parse_map, std::move(w)); }
NativeInvocation clean(std::vector<std::string> w) {
  return accepted_by(parse_clean_partials, std::move(w));
}
// Each of these returns the refusal text of the parse, for comparison with an expected message.
std::string rm_refused(std::vector<std::string> w) { return refusal_text(parse_rm(w)); }
std::string map_refused(std::vector<std::string> w) { return refusal_text(parse_map(w)); }
std::string clean_refused(std::vector<std::string> w) {
  return refusal_text(parse_clean_partials(w));
}

// Builds an expected selector. A host becomes an endpoint with only its first field set, and the
// third SourceSelector field is always nullopt here.
SourceSelector selector(std::string path, SelectorKind kind,
                        std::optional<std::string> host = std::nullopt) {
  std::optional<ParsedEndpoint> endpoint;
  if (host) endpoint = ParsedEndpoint{*host, std::nullopt, std::nullopt};
  return SourceSelector{std::move(path), std::move(endpoint), std::nullopt, kind};
}

TEST(RmFrontEnd, LocalRecord) {
  NativeInvocation expected;
  expected.command = CommandKind::kRemoval;
  expected.removal = true;
  expected.removal_cwd = "c";
  expected.results = "r";
  expected.dry_run = true;
  expected.verbose = 1;
  expected.pscope = "p";
  expected.follow = true;
  // Selectors keep command-line order. The --src-dir value "b/" loses its slash and becomes
  // kDirectory. The bare word "x" after "--src a" gets the same kNonDirectory kind as --src, and
  // --srcs-in gives kContents.
  expected.selectors = {
      selector("b", SelectorKind::kDirectory), selector("a", SelectorKind::kNonDirectory),
      selector("x", SelectorKind::kNonDirectory), selector("i", SelectorKind::kContents)};
  // -C fills removal_cwd, -n fills dry_run, a single -v gives verbose 1, and --follow sets follow.
  // Every other field must equal its default, because the whole record is compared.
  EXPECT_EQ(rm({"-C", "c", "--src-dir", "b/", "--src", "a", "x", "--srcs-in", "i", "-n", "-v",
                "--results", "r", "--pscope", "p", "--follow"}),
            expected);
  // --on host puts that host on the selector's endpoint. The single --performance-tuning workers=4
  // fills both workers and worker_count.
  NativeInvocation remote =
      rm({"--on", "host", "--vez-path", "/x", "--src", "a", "--performance-tuning", "workers=4"});
  EXPECT_EQ(remote.selectors,
            (std::vector<SourceSelector>{selector("a", SelectorKind::kNonDirectory, "host")}));
  EXPECT_EQ(remote.vez_path, "/x");
  EXPECT_EQ(remote.workers, 4u);
  EXPECT_EQ(remote.worker_count, 4u);
}

TEST(RmFrontEnd, S3Record) {
  // --auth-from "@nas" is stored as kind kNamed with the name "nas", without the @.
  NativeInvocation all =
      rm({"--on", "s3://b", "--src-dir", "old", "--s3-all-versions", "--auth-from", "@nas"});
  ASSERT_TRUE(all.s3_target.has_value());
  EXPECT_EQ(all.s3_target->bucket, "b");
  EXPECT_EQ(all.s3_target->route.kind, S3Route::Kind::kFromS3);
  EXPECT_TRUE(all.s3_all_versions);
  EXPECT_EQ(all.auth_from, (AuthFrom{AuthFrom::Kind::kNamed, "nas"}));
  ASSERT_EQ(all.selectors.size(), 1u);
  // For S3, the selector's display is the bucket URL while its endpoint stays nullopt; the bucket
  // lives in s3_target instead.
  EXPECT_EQ(all.selectors[0].display, "s3://b");
  EXPECT_EQ(all.selectors[0].endpoint, std::nullopt);
  EXPECT_EQ(all.selectors[0].kind, SelectorKind::kDirectory);
  // Naming one exact key with --s3-version-id keeps the ID and leaves s3_all_versions false.
  NativeInvocation one = rm({"--on", "s3://b", "--src", "k", "--s3-version-id", "ver7"});
  EXPECT_EQ(one.s3_version_id, "ver7");
  EXPECT_FALSE(one.s3_all_versions);
  // S3 selectors keep their trailing slashes (keys may end in "/"); local
  // ones lose them.
  NativeInvocation slashed = rm({"--on", "s3://b", "photos/", "--src-dir", "d//", "--srcs-in", "c/"});
  std::vector<std::string> paths;
  for (const SourceSelector& s : slashed.selectors) paths.push_back(s.path);
  // On S3, one, two or no trailing slashes all survive unchanged, and "d//" still counts as
  // kDirectory.
  EXPECT_EQ(paths, (std::vector<std::string>{"photos/", "d//", "c/"}));
  EXPECT_EQ(slashed.selectors[1].kind, SelectorKind::kDirectory);
  // The same word without --on is a local selector, and it loses its trailing slash.
  NativeInvocation local = rm({"photos/"});
  EXPECT_EQ(local.selectors.at(0).path, "photos");
}

TEST(RmFrontEnd, RefusalsInOrder) {
  // Where a row breaks several rules, the message shows which check wins. --results-fd 2 is
  // refused before the missing-selector check. --s3-region is refused before --auth-from, and
  // --auth-from before --s3-all-versions. --follow-src wins over an empty --s3-version-id.
  // Filesystem tuning keys and s3-* keys on S3 get different messages. Exactly one --src key is
  // allowed with a version ID, so two keys, --src-dir or --srcs-in are refused.
  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{}, "vez rm needs at least one source selector"},
      {{"--on", "s3://b", "-n"}, "vez rm needs at least one source selector"},
      {{"--results-fd", "2"},
       "--results-fd needs a descriptor above 2 (0-2 are stdin, stdout, and stderr); open one in "
       "the caller, e.g. --results-fd 3 3>run.ndjson"},
      {{"--s3-all-versions", "--src", "a"},
       "--s3-all-versions and --s3-version-id require --on s3://BUCKET"},
      {{"--on", "host", "--s3-version-id", "v", "--src", "a"},
       "--s3-all-versions and --s3-version-id require --on s3://BUCKET"},
      {{"--auth-from", "@nas", "--s3-all-versions", "--src", "a"},
       "--auth-from for rm requires --on s3://BUCKET"},
      {{"--s3-region", "r", "--auth-from", "@nas", "--src", "a"},
       "S3 options require --on s3://BUCKET"},
      {{"--performance-tuning", "s3-objects=2", "--src", "a"},
       "S3 performance tuning requires --on s3://BUCKET"},
      {{"--on", "host:/x", "--src", "a"},
       "invalid SSH port in endpoint host:/x; pass paths separately with --cwd and "
       "source/placement arguments"},
      {{"--vez-path", "/x", "--src", "a"},
       "--vez-path and --no-bootstrap apply only to a remote removal endpoint"},
      {{"--no-bootstrap", "--src", "a"},
       "--vez-path and --no-bootstrap apply only to a remote removal endpoint"},
      {{"--on", "s3://b", "--follow-src", "--s3-version-id=", "--src", "a"},
       "--follow-src is not supported for S3 removal; object keys have no parent symlinks"},
      {{"--on", "s3://b", "--s3-version-id", "v1", "--src", "a", "--src", "c"},
       "--s3-version-id requires a nonempty ID and one exact key (not a directory or contents "
       "selector)"},
      {{"--on", "s3://b", "--s3-version-id", "v1", "--src-dir", "a"},
       "--s3-version-id requires a nonempty ID and one exact key (not a directory or contents "
       "selector)"},
      {{"--on", "s3://b", "--s3-version-id", "v1", "--srcs-in", "a"},
       "--s3-version-id requires a nonempty ID and one exact key (not a directory or contents "
       "selector)"},
      {{"--on", "s3://b", "--s3-version-id=", "--src", "a"},
       "--s3-version-id requires a nonempty ID and one exact key (not a directory or contents "
       "selector)"},
      {{"--on", "s3://b", "--performance-tuning", "workers=4", "--src", "a"},
       "filesystem performance tuning is not supported for S3 removal; use the s3-* keys"},
      {{"--on", "s3://b", "--performance-tuning", "s3-requests=4", "--src", "a"},
       "--performance-tuning is not supported for S3 removal"},
      {{"--on", "s3://b", "--vez-path", "/v", "--src", "a"},
       "--vez-path is not supported for S3 removal"},
      {{"--on", "s3://b", "--pscope", "p", "--src", "a"},
       "--pscope is not supported for S3 removal"},
      {{"--on", "s3://b", "--auth-from", "ssh", "--src", "a"},
       "S3 authorization requires --auth-from @NAME; omit it to use local storage credentials"},
      {{"--on", "s3://b/key", "--src", "a"},
       "S3 endpoints must be s3://BUCKET; select keys with source and placement options"},
      {{"--root", "r", "--src", "/abs"},
       "source selector \"/abs\" beneath --root must be relative"},
      {{"--src="}, "source selectors may not be empty"},
      {{"--performance-tuning", "batch-files=8", "--src", "a"},
       "removal supports only performance-tuning workers"},
  };
  for (const auto& c : cases) {
    // The first row has no words, so the empty case is guarded before front() is called.
    EXPECT_EQ(rm_refused(c.words), c.message) << (c.words.empty() ? "" : c.words.front());
  }
}

TEST(MapFrontEnd, RecordsAndRefusals) {
  // A lone --srcs-in gives placement kInto and a kContents selector.
  NativeInvocation contents = map({"--srcs-in", "d", "--follow"});
  EXPECT_EQ(contents.command, CommandKind::kMap);
  EXPECT_EQ(contents.placement, PlacementFamily::kInto);
  EXPECT_EQ(contents.selectors,
            (std::vector<SourceSelector>{selector("d", SelectorKind::kContents)}));
  EXPECT_TRUE(contents.follow);
  // Unlike rm, map gives both --src values and bare words kAnyType. -C fills map_cwd rather than
  // removal_cwd.
  NativeInvocation named = map({"-C", "/", "--src", "etc/hosts", "b", "--src-dir", "c"});
  EXPECT_EQ(named.map_cwd, "/");
  EXPECT_EQ(named.selectors,
            (std::vector<SourceSelector>{selector("etc/hosts", SelectorKind::kAnyType),
                                         selector("b", SelectorKind::kAnyType),
                                         selector("c", SelectorKind::kDirectory)}));
  // --as drops trailing slashes, so "t///" becomes "t", and sets placement kAs; --root is stored
  // as map_root.
  NativeInvocation as = map({"--root", "r", "--src", "a", "--as", "t///"});
  EXPECT_EQ(as.map_as, "t");
  EXPECT_EQ(as.map_root, "r");
  EXPECT_EQ(as.placement, PlacementFamily::kAs);
  // Only trailing slashes are dropped; the inner slash of "x/y" stays.
  EXPECT_EQ(map({"--src", "a", "--as", "x/y"}).map_as, "x/y");

  // Shared by two refusals: --srcs-in alongside a named selector, and --srcs-in given twice.
  const std::string only_contents =
      "vez map takes --srcs-in DIR as the only selector, or any number of named selectors";
  // "~/x" is treated as absolute, just like "/etc/hosts". --as refuses a ".." component and a
  // leading slash. "a/.." and "." have no basename to place. An empty list gets the generic
  // "native operations" message, not one that names vez map.
  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"--srcs-in", "d", "--src", "x"}, only_contents},
      {{"--srcs-in", "d", "--srcs-in", "e"}, only_contents},
      {{"--src", "/etc/hosts"},
       "named vez map selector \"/etc/hosts\" is absolute and cannot be emitted relative to its "
       "mapping source base; use -C with a relative selector"},
      {{"--src", "~/x"},
       "named vez map selector \"~/x\" is absolute and cannot be emitted relative to its mapping "
       "source base; use -C with a relative selector"},
      {{"--root", "r", "--src", "/x"}, "source selector \"/x\" beneath --root must be relative"},
      {{"--src", "a", "--as="}, "--as target may not be empty"},
      {{"--src", "a", "--src", "b", "--as", "t"},
       "--as requires exactly one ordinary source object"},
      {{"--srcs-in", "d", "--as", "t"}, "--as requires exactly one ordinary source object"},
      {{"--src", "a", "--as", "../x"},
       "--as path \"../x\" contains an empty, `.`, or `..` component"},
      {{"--src", "a", "--as", "/x"},
       "--as path \"/x\" is absolute; mapping entries are root-relative"},
      {{"--src", "a/.."},
       "named source \"a/..\" has no target basename; use --srcs-in to select directory contents"},
      {{"--src", "."},
       "named source \".\" has no target basename; use --srcs-in to select directory contents"},
      {{}, "native operations need at least one source selector"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_refused(c.words), c.message) << (c.words.empty() ? "" : c.words.front());
  }
}

TEST(CleanPartialsFrontEnd, RecordsAndRefusals) {
  // Bare words all become kDirectory selectors with trailing slashes dropped, and -C and -q after
  // the operands still apply. The record sets both removal and clean_partials under kRemoval.
  NativeInvocation local = clean({"a/", "b", "-C", "base", "-q"});
  NativeInvocation expected;
  expected.command = CommandKind::kRemoval;
  expected.removal = true;
  expected.clean_partials = true;
  expected.removal_cwd = "base";
  expected.quiet = true;
  expected.selectors = {selector("a", SelectorKind::kDirectory),
                        selector("b", SelectorKind::kDirectory)};
  EXPECT_EQ(local, expected);
  // On a remote endpoint the absolute "/backup" is kept as written, with "nas" as its host.
  NativeInvocation remote = clean({"--on", "nas", "--vez-path", "/x", "/backup"});
  EXPECT_EQ(remote.selectors,
            (std::vector<SourceSelector>{selector("/backup", SelectorKind::kDirectory, "nas")}));
  EXPECT_EQ(remote.vez_path, "/x");

  // These rows show which check wins. --vez-path without --on is reported before --results-fd 1,
  // an invalid endpoint port before --vez-path, and --results-fd before the unsupported tuning
  // key.
  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"--vez-path", "/x", "t"},
       "--vez-path and --no-bootstrap apply only to a remote removal endpoint"},
      {{"--vez-path", "/x", "--results-fd", "1", "t"},
       "--vez-path and --no-bootstrap apply only to a remote removal endpoint"},
      {{"--on", "host:/x", "--vez-path", "/x", "t"},
       "invalid SSH port in endpoint host:/x; pass paths separately with --cwd and "
       "source/placement arguments"},
      {{"--results-fd", "1", "--performance-tuning", "batch-files=8", "t"},
       "--results-fd needs a descriptor above 2 (0-2 are stdin, stdout, and stderr); open one in "
       "the caller, e.g. --results-fd 3 3>run.ndjson"},
      {{"--performance-tuning", "batch-files=8", "t"},
       "removal supports only performance-tuning workers"},
      {{"--root", "r", "/abs"}, "source selector \"/abs\" beneath --root must be relative"},
  };
  // Every row here has words, so front() is safe to call for the label.
  for (const auto& c : cases) EXPECT_EQ(clean_refused(c.words), c.message) << c.words.front();
}

}  // namespace
}  // namespace vez
