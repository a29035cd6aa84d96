// The `vez cp` front end: the records it builds on both roads and every
// refusal, including which one wins when a command line breaks two rules.
#include "cli/cp_front_end.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/front_ends.h"
#include "front_end_results.h"
#include "testing/fifo_writer.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::refusal_text;
using testing::TempDir;
using testing::WaitingFifoWriter;

// parse_cp reads these names from the process environment, as the tests that set them show. The
// fixture unsets all three before and after each test, so a value left by one test cannot change
// another test's result.
constexpr const char* kInternalVariables[] = {
    "VEZ_INTERNAL_NATIVE_RESTRICTED_GRANT",
    "VEZ_INTERNAL_NATIVE_PLAN_SOURCE_HOST",
    "VEZ_INTERNAL_NATIVE_PROGRESS_WIDTH",
};

// Every test starts and ends without the internal variables.
class CpFrontEnd : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : kInternalVariables) ::unsetenv(name);
  }
};

// Every test goes through this wrapper. A FrontEndResult is true when the command line was
// accepted, and then it dereferences to the NativeInvocation built from it.
FrontEndResult cp(std::vector<std::string> words) { return parse_cp(words); }

// On a refusal this records a non-fatal failure showing the words and the refusal text, then
// returns a default record so the test can go on. The words are joined with spaces only for that
// message.
NativeInvocation accepted(std::vector<std::string> words) {
  std::string shown;
  for (const std::string& w : words) shown += w + " ";
  FrontEndResult result = cp(words);
  if (!result) {
    ADD_FAILURE() << shown << "-> " << refusal_text(result);
    return NativeInvocation{};
  }
  return std::move(*result);
}

// Gives the message for a refused command line, for exact comparison with the expected text.
std::string refused(std::vector<std::string> words) { return refusal_text(cp(std::move(words))); }

// Builds an expected selector. With a host, the endpoint holds only that host text, with user and
// port unset. The third field is left unset in every expectation here.
SourceSelector entry(std::string path, SelectorKind kind,
                     std::optional<std::string> host = std::nullopt) {
  std::optional<ParsedEndpoint> endpoint;
  if (host) endpoint = ParsedEndpoint{*host, std::nullopt, std::nullopt};
  return SourceSelector{std::move(path), std::move(endpoint), std::nullopt, kind};
}

// The record a bare cp command starts from. Tests change only the fields they expect to differ, so
// comparing whole records also checks that every other field keeps its default.
NativeInvocation cp_defaults() {
  NativeInvocation inv;
  inv.command = CommandKind::kCp;
  return inv;
}

// Positional sources become kAnyType selectors in command-line order. The placement target is
// appended last as kDestination, with its trailing slash dropped, so "d/" becomes "d".
TEST_F(CpFrontEnd, OrdinaryRecordKeepsEveryOtherDefault) {
  NativeInvocation expected = cp_defaults();
  expected.placement = PlacementFamily::kInto;
  expected.selectors = {entry("a", SelectorKind::kAnyType), entry("b", SelectorKind::kAnyType),
                        entry("d", SelectorKind::kDestination)};
  NativeInvocation got = accepted({"a", "b", "--into", "d/"});
  EXPECT_EQ(got, expected);

  // --src-non-dir gives a kNonDirectory selector, and --as-existing sets both the kAs family and
  // the kExisting mode.
  NativeInvocation as = accepted({"--src-non-dir", "f", "--as-existing", "t/"});
  EXPECT_EQ(as.placement, PlacementFamily::kAs);
  EXPECT_EQ(as.placement_mode, PlacementMode::kExisting);
  EXPECT_EQ(as.selectors, (std::vector<SourceSelector>{entry("f", SelectorKind::kNonDirectory),
                                                       entry("t", SelectorKind::kDestination)}));
  // A lone "/" keeps its slash rather than being cut to an empty path.
  EXPECT_EQ(accepted({"a", "--as-new", "/"}).selectors.back().path, "/");
  // --src-dir and --srcs-in give kDirectory and kContents selectors, and --into-new sets the kNew
  // mode.
  NativeInvocation into_new = accepted({"--src-dir", "x", "--srcs-in", "y", "--into-new", "n"});
  EXPECT_EQ(into_new.placement_mode, PlacementMode::kNew);
  EXPECT_EQ(into_new.selectors,
            (std::vector<SourceSelector>{entry("x", SelectorKind::kDirectory),
                                         entry("y", SelectorKind::kContents),
                                         entry("n", SelectorKind::kDestination)}));
}

// With --to but no placement option, the copy defaults to kInto with destination "." on the remote
// host. With only --from, "." is local and carries no endpoint.
TEST_F(CpFrontEnd, EndpointsAndDefaultPlacement) {
  NativeInvocation to = accepted({"foo", "--to", "q4"});
  EXPECT_EQ(to.placement, PlacementFamily::kInto);
  EXPECT_EQ(to.selectors,
            (std::vector<SourceSelector>{entry("foo", SelectorKind::kAnyType),
                                         entry(".", SelectorKind::kDestination, "q4")}));
  // "u@h:2222" is split into host "h", user "u" and the 16-bit port 2222.
  NativeInvocation from = accepted({"--from", "u@h:2222", "foo"});
  ASSERT_EQ(from.selectors.size(), 2u);
  EXPECT_EQ(from.selectors[0].endpoint,
            (ParsedEndpoint{"h", std::string("u"), static_cast<uint16_t>(2222)}));
  EXPECT_EQ(from.selectors[1], entry(".", SelectorKind::kDestination));
  // A named endpoint such as "@nas" is kept as host text, leading @ included.
  EXPECT_EQ(accepted({"a", "--to", "@nas", "--into", "x"}).selectors.back(),
            entry("x", SelectorKind::kDestination, "@nas"));
  // Text after the colon is read as a port, so a path written there is refused with a hint to pass
  // it separately.
  EXPECT_EQ(refused({"a", "--to", "host:/tmp"}),
            "invalid SSH port in endpoint host:/tmp; pass paths separately with --cwd and "
            "source/placement arguments");
}

// A bucket on --to fills s3_target with route kToS3 and marks the destination selector with the
// bucket URL. A bucket on --from marks each source selector instead.
TEST_F(CpFrontEnd, S3Sides) {
  NativeInvocation upload = accepted({"data", "--to", "s3://bucket", "--into", "backup"});
  ASSERT_TRUE(upload.s3_target.has_value());
  EXPECT_EQ(upload.s3_target->bucket, "bucket");
  EXPECT_EQ(upload.s3_target->route.kind, S3Route::Kind::kToS3);
  EXPECT_EQ(upload.selectors, (std::vector<SourceSelector>{
                                  entry("data", SelectorKind::kAnyType),
                                  entry("backup", SelectorKind::kDestination, "s3://bucket")}));
  NativeInvocation download = accepted({"--from", "s3://src", "k1", "k2"});
  EXPECT_EQ(download.selectors,
            (std::vector<SourceSelector>{entry("k1", SelectorKind::kAnyType, "s3://src"),
                                         entry("k2", SelectorKind::kAnyType, "s3://src"),
                                         entry(".", SelectorKind::kDestination)}));
  // With buckets on both sides, the route is kS3ToS3 and names the source bucket "a". s3_target
  // holds the other settings, such as the region.
  NativeInvocation server_side =
      accepted({"--from", "s3://a", "x", "--to", "s3://b", "--into", "d", "--s3-region", "r"});
  EXPECT_EQ(server_side.s3_target->route, (S3Route{S3Route::Kind::kS3ToS3, "a"}));
  EXPECT_EQ(server_side.s3_target->region, "r");
  EXPECT_EQ(server_side.selectors,
            (std::vector<SourceSelector>{entry("x", SelectorKind::kAnyType, "s3://a"),
                                         entry("d", SelectorKind::kDestination, "s3://b")}));
  EXPECT_EQ(refused({"--from", "s3://a", "x", "--to", "q4", "--into", "d"}),
            "S3 copies with an SSH endpoint are not supported; run vez on the machine holding the "
            "files");
  EXPECT_EQ(refused({"a", "--into", "d", "--s3-profile", "p"}),
            "S3 options require --from s3://BUCKET or --to s3://BUCKET");
  EXPECT_EQ(refused({"a", "--to", "s3://b", "--s3-endpoint", "http://u@127.0.0.1:4568"}),
            "S3 endpoint must be an HTTP(S) URL without credentials, query, or fragment");
  EXPECT_EQ(refused({"a", "--to", "s3://b", "--preserve", "specials"}),
            "--preserve=specials is not supported for S3 copies");
  // Content hashes and transfer or compare checksums are refused for S3-to-S3 copies.
  // compare=size-mtime is accepted and leaves checksum false.
  const std::string server_side_only =
      "S3-to-S3 copies stay server-side; content hash and verification options require reading "
      "object contents and are not supported";
  EXPECT_EQ(refused({"--from", "s3://a", "x", "--to", "s3://b", "--hash"}), server_side_only);
  EXPECT_EQ(
      refused({"--from", "s3://a", "x", "--to", "s3://b", "--integrity-checking", "transfer=md5"}),
      server_side_only);
  EXPECT_EQ(refused({"--from", "s3://a", "x", "--to", "s3://b", "--integrity-checking",
                     "compare=sha256"}),
            server_side_only);
  EXPECT_FALSE(accepted({"--from", "s3://a", "x", "--to", "s3://b", "--integrity-checking",
                         "compare=size-mtime"})
                   .checksum);
  // On an upload, --hash is allowed and sets checksum.
  EXPECT_EQ(accepted({"a", "--to", "s3://b", "--hash"}).checksum, true);
  // S3 request tuning is refused unless one side is a bucket. When allowed, the number lands in
  // tuning->s3_requests.
  EXPECT_EQ(refused({"a", "--into", "d", "--performance-tuning", "s3-requests=8"}),
            "S3 performance tuning requires --from s3://BUCKET or --to s3://BUCKET");
  EXPECT_EQ(accepted({"a", "--to", "s3://b", "--performance-tuning", "s3-requests=8"})
                .tuning->s3_requests,
            8u);
}

TEST_F(CpFrontEnd, CopyFields) {
  // --preserve accumulates across repeats. "times,permissions" plus "ownership" sets times, perms,
  // group and owner, while devices stays off.
  NativeInvocation inv = accepted({"a",
                                   "--into",
                                   "d",
                                   "--hash",
                                   "--only-new",
                                   "--no-compress",
                                   "--stats",
                                   "--preserve",
                                   "times,permissions",
                                   "--preserve",
                                   "ownership",
                                   "--ignore",
                                   "x",
                                   "--ignore-from",
                                   "f",
                                   "--ignore",
                                   "y",
                                   "-n",
                                   "-vv",
                                   "-q",
                                   "--progress",
                                   "--resource-limits",
                                   "bandwidth=5M",
                                   "--performance-tuning",
                                   "workers=3",
                                   "--performance-tuning",
                                   "comparison-block-size=1M"});
  EXPECT_TRUE(inv.checksum && inv.ignore_existing && inv.stats);
  EXPECT_EQ(inv.compression, Compression::kUncompressed);
  EXPECT_TRUE(inv.times && inv.times_requested && inv.perms && inv.group && inv.owner);
  EXPECT_FALSE(inv.devices);
  // --ignore and --ignore-from keep separate lists. ignore_sources records the interleaved order
  // x, f, y with a tag for each, and ignore_patterns stays empty.
  EXPECT_EQ(inv.ignore, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(inv.ignore_from, (std::vector<std::string>{"f"}));
  EXPECT_EQ(inv.ignore_sources, (std::vector<IgnoreSource>{{IgnoreSource::Tag::kPattern, "x"},
                                                           {IgnoreSource::Tag::kFile, "f"},
                                                           {IgnoreSource::Tag::kPattern, "y"}}));
  EXPECT_TRUE(inv.ignore_patterns.empty());
  EXPECT_TRUE(inv.dry_run && inv.quiet && inv.progress);
  EXPECT_EQ(inv.verbose, 2);
  // -vv counts to 2 and may be combined with -q. Bandwidth is kept both as typed, "5M", and as 5 ×
  // 1024 × 1024 = 5242880 bytes.
  EXPECT_EQ(inv.bwlimit, "5M");
  EXPECT_EQ(inv.bwlimit_bytes, 5u * 1024 * 1024);
  // workers=3 fills both workers and worker_count and clears workers_automatic.
  // comparison-block-size=1M gives 1048576. The raw tuning strings stay in the order given.
  EXPECT_EQ(inv.workers, 3u);
  EXPECT_EQ(inv.worker_count, 3u);
  EXPECT_FALSE(inv.workers_automatic);
  EXPECT_EQ(inv.block_size, 1048576u);
  EXPECT_EQ(inv.performance_tuning,
            (std::vector<std::string>{"workers=3", "comparison-block-size=1M"}));

  // --only-existing sets existing, --skip-newer sets update and --preserve specials sets devices.
  // times_requested stays false because no --preserve names times.
  NativeInvocation hidden =
      accepted({"a", "--into", "d", "--only-existing", "--skip-newer", "--preserve", "specials"});
  EXPECT_TRUE(hidden.existing && hidden.update && hidden.devices);
  EXPECT_TRUE(accepted({"a", "--into", "d", "--inplace"}).inplace);
  EXPECT_FALSE(hidden.times_requested);

  // Every entry of a tuning list is checked, so a bad later workers value refuses the line even
  // after a valid one.
  EXPECT_EQ(refused({"a", "--into", "d", "--performance-tuning", "workers=4,workers=x"}),
            "invalid --performance-tuning: workers must be an integer");
  EXPECT_EQ(refused({"a", "--into", "d", "--hash", "--integrity-checking", "compare=md5"}),
            "--hash/--checksum conflicts with integrity-checking compare");
}

TEST_F(CpFrontEnd, RemoteFields) {
  NativeInvocation inv =
      accepted({"a", "--to", "h", "--rsh", "ssh -p 2", "--peer-auth", "restricted", "--tcp-ports",
                "5-9", "--tcp-plain", "--tcp-congestion", "bbr", "--auth-from", "@nas",
                "--vez-path", "/v", "--coordinate-at", "dst"});
  EXPECT_EQ(inv.rsh, "ssh -p 2");
  EXPECT_EQ(inv.tcp_ports, "5-9");
  EXPECT_TRUE(inv.tcp_plain);
  EXPECT_EQ(inv.tcp_congestion, "bbr");
  // On --auth-from, "@nas" becomes a kNamed source "nas", with the leading @ dropped.
  EXPECT_EQ(inv.auth_from, (AuthFrom{AuthFrom::Kind::kNamed, "nas"}));
  EXPECT_EQ(inv.vez_path, "/v");
  EXPECT_EQ(inv.coordinate_at, CoordinateAt::kDst);
  EXPECT_EQ(inv.peer_auth, PeerAuth::kRestricted);
  NativeInvocation scoped = accepted({"a", "--to", "h", "--pscope", "/run/p"});
  EXPECT_EQ(scoped.pscope, "/run/p");
  EXPECT_FALSE(scoped.pscope_set);  // main writes it

  // --detach is allowed with own-credentials but refused with broker or full-agent. Any
  // --peer-auth is refused next to --rsh.
  NativeInvocation detached = accepted({"a", "--to", "h", "--detach", "--peer-auth",
                                        "own-credentials", "--no-tcp", "--no-bootstrap"});
  EXPECT_TRUE(detached.detach && detached.no_tcp && detached.no_bootstrap);
  EXPECT_EQ(detached.peer_auth, PeerAuth::kOwnCredentials);
  EXPECT_EQ(refused({"a", "--to", "h", "--rsh", "r", "--peer-auth", "broker"}),
            "--peer-auth cannot be combined with --rsh; the remote shell command owns SSH and "
            "agent policy");
  EXPECT_EQ(refused({"a", "--to", "h", "--detach", "--peer-auth", "full-agent"}),
            "--detach cannot be combined with --peer-auth broker or full-agent; a brokered or "
            "forwarded agent exists only while vez stays attached");
  // A port range whose start is above its end is refused.
  EXPECT_EQ(refused({"a", "--to", "h", "--tcp-ports", "9-1"}), "bad port range 9-1");
  EXPECT_EQ(refused({"a", "--to", "h", "--pscope", "p", "--rsh", "r"}),
            "--pscope cannot be used with --rsh");
}

TEST_F(CpFrontEnd, ReceiverLimitsResultsAndStreamMapping) {
  // The receiver limits are accepted only when both --from and --to name hosts. 1M becomes
  // 1048576, and a bad size reuses the size parser's own message.
  NativeInvocation r2r =
      accepted({"--from", "h1", "a", "--to", "h2", "--receiver-receipt", "hashes",
                "--receiver-max-bytes", "1M", "--receiver-max-entries", "5"});
  EXPECT_EQ(r2r.receiver_receipt, ReceiptDetail::kHashes);
  EXPECT_EQ(r2r.receiver_max_bytes, 1048576u);
  EXPECT_EQ(r2r.receiver_max_entries, 5u);
  const std::string limits =
      "--receiver-max-entries, --receiver-max-bytes, and --receiver-receipt address the "
      "command-restricted receiver; they apply only to direct remote-to-remote copies";
  EXPECT_EQ(refused({"a", "--to", "h", "--receiver-receipt", "sizes"}), limits);
  // A copy with only --from is refused too, even with a limit of 0.
  EXPECT_EQ(refused({"--from", "h", "a", "--receiver-max-entries", "0"}), limits);
  EXPECT_EQ(refused({"--from", "h1", "a", "--to", "h2", "--receiver-max-bytes", "1.2.3"}),
            "bad size 1.2.3");

  const std::string detach =
      "--results cannot be used with --detach because the result stream would not remain "
      "attached";
  // --results with --detach is refused whatever else is given, including --dry-run.
  EXPECT_EQ(
      refused({"a", "--to", "h", "--results", "r", "--detach", "--peer-auth", "own-credentials"}),
      detach);
  EXPECT_EQ(refused({"a", "--to", "h", "--results", "r", "--detach", "--dry-run"}), detach);
  // A dry run that writes results needs a local coordinator when both sides are remote. With only
  // one remote side, the same options are accepted.
  EXPECT_EQ(refused({"--from", "h1", "a", "--to", "h2", "--results-fd", "3", "--dry-run"}),
            "--dry-run with --results needs a local coordinator for a remote-to-remote copy; "
            "pass --coordinate-at local to preview with the full trace stream");
  EXPECT_EQ(accepted({"--from", "h1", "a", "--to", "h2", "--results-fd", "3", "--dry-run",
                      "--coordinate-at", "local"})
                .results_fd,
            3);
  EXPECT_EQ(accepted({"a", "--to", "h2", "--results-fd", "3", "--dry-run"}).results_fd, 3);
  EXPECT_EQ(refused({"a", "--into", "d", "--results-fd", "2"}),
            "--results-fd needs a descriptor above 2 (0-2 are stdin, stdout, and stderr); open "
            "one in the caller, e.g. --results-fd 3 3>run.ndjson");

  // --mapping replaces the source selectors with one kContents selector on "." followed by the
  // destination. Without --stream-concurrency this record expects 4.
  NativeInvocation mapping = accepted(
      {"--mapping", "m.ndjson", "--into", "d", "--stream-mapping-fd", "4", "--suppress-summary"});
  EXPECT_EQ(mapping.mapping, "m.ndjson");
  EXPECT_EQ(mapping.stream_mapping_fd, 4);
  EXPECT_EQ(mapping.stream_concurrency, 4u);
  EXPECT_TRUE(mapping.suppress_summary);
  EXPECT_EQ(mapping.selectors,
            (std::vector<SourceSelector>{entry(".", SelectorKind::kContents),
                                         entry("d", SelectorKind::kDestination)}));
  // An explicit --stream-concurrency reaches the record. --mapping "-" with only --from and no
  // placement is accepted.
  EXPECT_EQ(accepted({"--mapping", "-", "--from", "h", "--stream-mapping-fd", "9",
                      "--stream-concurrency", "16"})
                .stream_concurrency,
            16u);
  // The stream mapping descriptor must be above 2 and must differ from the results descriptor.
  const std::string control =
      "stream mapping control requires a distinct descriptor greater than 2";
  EXPECT_EQ(refused({"--mapping", "m", "--into", "d", "--stream-mapping-fd", "2"}), control);
  EXPECT_EQ(
      refused({"--mapping", "m", "--into", "d", "--stream-mapping-fd", "3", "--results-fd", "3"}),
      control);
}

// A source option given after a destination option is refused, naming that destination option. A
// named source with no last path component, such as "d/", "a/.." or ".", is refused. --srcs-in
// does not count as the one ordinary source that --as needs.
TEST_F(CpFrontEnd, OrdinaryRoadRefusals) {
  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"a", "b"},
       "local-only vez cp requires one of --into, --into-new, --into-existing, --as, --as-new, "
       "or --as-existing"},
      {{"--into", "d", "a"},
       "a positional source: must appear before destination arguments; move it before --into"},
      {{"--to", "q4", "--src", "x", "--into", "d"},
       "--src: must appear before destination arguments; move it before --to"},
      {{"a", "--as-fd", "1", "-C", "x"},
       "--cwd: must appear before destination arguments; move it before --as-fd"},
      {{"a", "--into", "d", "--mapping", "m"},
       "--mapping: must appear before destination arguments; move it before --into"},
      {{"--src", "d/", "--into", "x"},
       "named source \"d/\" has no target basename; use --srcs-in to select directory contents"},
      {{"--src", "a/..", "--into", "x"},
       "named source \"a/..\" has no target basename; use --srcs-in to select directory contents"},
      {{".", "--into", "x"},
       "named source \".\" has no target basename; use --srcs-in to select directory contents"},
      {{"a", "b", "--as", "t"},
       "--as, --as-new, and --as-existing require exactly one ordinary source object"},
      {{"--srcs-in", "d", "--as", "t"},
       "--as, --as-new, and --as-existing require exactly one ordinary source object"},
      {{"a", "--into="}, "target paths may not be empty"},
      {{"a", "--prune"}, "--prune requires an explicit placement, such as --into DIR"},
      {{"--mapping", "m", "--as", "t"},
       "--as conflicts with --mapping: each entry's dst is its own --as"},
      {{"--mapping", "m", "--src", "a", "--into", "d"},
       "--mapping replaces source selectors; do not combine them"},
      {{"--into", "d"}, "native operations need at least one source selector"},
      {{"--root", "r", "/abs", "--into", "d"},
       "source selector \"/abs\" beneath --root must be relative"},
      {{"--from=-x", "a"}, "host in endpoint -x must not start with a dash"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.words), c.message) << c.words.front();
  // --srcs-in names a directory whose contents are copied, so it needs no basename and is
  // accepted.
  EXPECT_EQ(accepted({"--srcs-in", "d", "--into", "x"}).selectors.front(),
            entry("d", SelectorKind::kContents));
}

// Command lines that break two rules at once: the earlier rule's message
// is the one shown.
TEST_F(CpFrontEnd, RefusalOrder) {
  const std::string local_only =
      "local-only vez cp requires one of --into, --into-new, --into-existing, --as, --as-new, or "
      "--as-existing";
  // Reading down the table gives the check order. A misplaced positional source beats the --as
  // source count. A lone-pipe source beats --pscope with --rsh, which in turn beats a bucket URL
  // carrying a key. A bad delegated base64 operand beats an empty bucket name.
  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"--as", "t", "a", "b"},
       "a positional source: must appear before destination arguments; move it before --as"},
      {{"/dev/stdin", "x", "--into", "d", "--pscope", "p", "--rsh", "r"},
       "pipe or descriptor source /dev/stdin must be the only source"},
      {{"a", "--to", "s3://b/k", "--pscope", "p", "--rsh", "r"},
       "--pscope cannot be used with --rsh"},
      {{"--delegated-operands-b64", "--src", "!!", "--to", "s3://"},
       "decode delegated operand: invalid base64 byte \"!\" at offset 0"},
      {{"--from", "s3://a/k", "x", "--to", "q4", "--into", "d"},
       "S3 endpoints must be s3://BUCKET; select keys with source and placement options"},
      {{"--from", "s3://a", "x", "--to", "q4", "--into", "d", "--results-fd", "2"},
       "S3 copies with an SSH endpoint are not supported; run vez on the machine holding the "
       "files"},
      {{"--mapping", "m", "--src", "a", "--into", "d", "--results-fd", "1"},
       "--results-fd needs a descriptor above 2 (0-2 are stdin, stdout, and stderr); open one in "
       "the caller, e.g. --results-fd 3 3>run.ndjson"},
      {{"--mapping", "m", "--src", "a", "--as", "t"},
       "--mapping replaces source selectors; do not combine them"},
      {{"--from", "host:/tmp", "a", "--prune"},
       "invalid SSH port in endpoint host:/tmp; pass paths separately with --cwd and "
       "source/placement arguments"},
      {{"a", "--prune", "--tcp-ports", "x"},
       "--prune requires an explicit placement, such as --into DIR"},
      {{"a", "--tcp-ports", "x", "--results", "r", "--detach"}, local_only},
      {{"--mapping", "m", "--as=", "--stream-mapping-fd", "2"},
       "--as conflicts with --mapping: each entry's dst is its own --as"},
      {{"a", "b", "--as="},
       "--as, --as-new, and --as-existing require exactly one ordinary source object"},
      {{"--src", "d/", "--into="},
       "named source \"d/\" has no target basename; use --srcs-in to select directory contents"},
      {{"a", "--to", "host:/tmp", "--into="}, "target paths may not be empty"},
      {{"--mapping", "m", "--to", "host:/tmp", "--into", "d", "--stream-mapping-fd", "2"},
       "invalid SSH port in endpoint host:/tmp; pass paths separately with --cwd and "
       "source/placement arguments"},
      // The tuning text is parsed with the S3 options, early.
      {{"a", "--into", "d", "--performance-tuning", "workers=x", "--results-fd", "2"},
       "invalid --performance-tuning: workers must be an integer"},
      {{"--mapping", "m", "--into", "d", "--stream-mapping-fd", "2", "--resource-limits",
        "workers=0"},
       "stream mapping control requires a distinct descriptor greater than 2"},
      {{"a", "--into", "d", "--receiver-max-bytes", "1.2.3", "--resource-limits", "workers=0"},
       "bad size 1.2.3"},
      {{"a", "--into", "d", "--resource-limits", "workers=0", "--rsh", "r", "--peer-auth",
        "broker"},
       "invalid --resource-limits: workers must be between 1 and 65536"},
      {{"a", "--to", "h", "--rsh", "r", "--peer-auth", "broker", "--tcp-ports", "x"},
       "--peer-auth cannot be combined with --rsh; the remote shell command owns SSH and agent "
       "policy"},
      {{"a", "--into", "d", "--tcp-ports", "x", "--receiver-receipt", "sizes"}, "bad port range x"},
      {{"a", "--into", "d", "--receiver-receipt", "sizes", "--results", "r", "--detach"},
       "--receiver-max-entries, --receiver-max-bytes, and --receiver-receipt address the "
       "command-restricted receiver; they apply only to direct remote-to-remote copies"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.words), c.message) << c.words.front();

  // Parser refusals come before everything.
  auto parser = cp({"--into", "d", "a", "--bogus"});
  // An unknown option is refused by the argument parser itself, before all the checks above. Its
  // text starts with the parser's own error line.
  ASSERT_FALSE(parser.has_value());
  EXPECT_TRUE(testing::parser_exit(parser).text.starts_with(
      "error: unexpected argument '--bogus' found\n"));

  // The internal variables come after the receiver limits and before the
  // results checks.
  ::setenv("VEZ_INTERNAL_NATIVE_PROGRESS_WIDTH", "wide", 1);
  // With a bad width variable set, the receiver-limit refusal still wins. Without that refusal,
  // the width is the next failure, ahead of the --results with --detach check.
  EXPECT_EQ(refused({"a", "--into", "d", "--receiver-receipt", "sizes"}),
            "--receiver-max-entries, --receiver-max-bytes, and --receiver-receipt address the "
            "command-restricted receiver; they apply only to direct remote-to-remote copies");
  EXPECT_EQ(refused({"a", "--into", "d", "--results", "r", "--detach"}),
            "invalid internal native progress width");
}

TEST_F(CpFrontEnd, DelegatedOperands) {
  // With --delegated-operands-b64, the values of --src, -C and the placement option are
  // base64-decoded: "Zm9v" to "foo", "Yg" to "b" and "ZA" to "d", as expected below. The --to host
  // is used as typed.
  NativeInvocation inv = accepted(
      {"--delegated-operands-b64", "--src", "Zm9v", "-C", "Yg", "--into", "ZA", "--to", "host"});
  EXPECT_EQ(inv.selectors,
            (std::vector<SourceSelector>{entry("foo", SelectorKind::kAnyType),
                                         entry("d", SelectorKind::kDestination, "host")}));
  EXPECT_EQ(inv.cwd, "b");
  // Unpadded input is accepted and may decode to bytes that are not UTF-8. A positional source is
  // decoded too.
  NativeInvocation raw = accepted({"--delegated-operands-b64", "/w", "--as", "dA"});
  EXPECT_EQ(raw.selectors.front().path, "\xff");
  EXPECT_EQ(raw.selectors.back().path, "t");
  // A padded form such as "Zg==" is refused. The operand text itself must be UTF-8 before any
  // decoding.
  EXPECT_EQ(refused({"--delegated-operands-b64", "--src", "Zg==", "--into", "ZA"}),
            "decode delegated operand: invalid base64 padding");
  EXPECT_EQ(refused({"--delegated-operands-b64", "--src", "\xff", "--into", "ZA"}),
            "delegated operand is not base64: invalid utf-8 sequence of 1 bytes from index 0");
  // Selectors are decoded before --cwd.
  EXPECT_EQ(refused({"--delegated-operands-b64", "-C", "!", "--src", "Zg=", "--into", "ZA"}),
            "decode delegated operand: invalid base64 padding");
  // Once the selector decodes, the bad -C value is reported with the offending byte and its
  // offset.
  EXPECT_EQ(refused({"--delegated-operands-b64", "-C", "!", "--src", "Zg", "--into", "ZA"}),
            "decode delegated operand: invalid base64 byte \"!\" at offset 0");
  // A decoded name is checked like a typed one.
  EXPECT_EQ(refused({"--delegated-operands-b64", "--src", "ZC8", "--into", "ZA"}),
            "named source \"d/\" has no target basename; use --srcs-in to select directory "
            "contents");
  // Without the flag, operands are taken as they stand.
  EXPECT_EQ(accepted({"--src", "Zm9v", "--into", "ZA"}).selectors.front().path, "Zm9v");
}

TEST_F(CpFrontEnd, InternalVariables) {
  ::setenv("VEZ_INTERNAL_NATIVE_RESTRICTED_GRANT", "grant", 1);
  ::setenv("VEZ_INTERNAL_NATIVE_PLAN_SOURCE_HOST", "", 1);
  ::setenv("VEZ_INTERNAL_NATIVE_PROGRESS_WIDTH", "+80", 1);
  // Set values are copied into the record: the grant text, and an empty plan source host kept as
  // an empty string rather than absent. A width of "+80" is read as 80. With these set,
  // --no-progress still leaves progress true.
  NativeInvocation inv = accepted({"a", "--into", "d", "--no-progress"});
  EXPECT_EQ(inv.restricted_grant, "grant");
  EXPECT_EQ(inv.plan_source_host, "");
  EXPECT_EQ(inv.progress_width, 80u);
  EXPECT_TRUE(inv.progress);
  // Leading zeros, zero and UINT64_MAX are accepted, and each must equal strtoull's reading of the
  // same text.
  for (const char* width : {"080", "0", "18446744073709551615"}) {
    ::setenv("VEZ_INTERNAL_NATIVE_PROGRESS_WIDTH", width, 1);
    EXPECT_EQ(accepted({"a", "--into", "d"}).progress_width, std::strtoull(width, nullptr, 10));
  }
  // Empty text, a sign alone, a minus, inner or leading blanks, overflow past UINT64_MAX and hex
  // are all refused.
  for (const char* width : {"", "+", "-", "-1", "1 2", " 1", "18446744073709551616", "0x1"}) {
    ::setenv("VEZ_INTERNAL_NATIVE_PROGRESS_WIDTH", width, 1);
    EXPECT_EQ(refused({"a", "--into", "d"}), "invalid internal native progress width") << width;
  }
  ::unsetenv("VEZ_INTERNAL_NATIVE_PROGRESS_WIDTH");
  ::setenv("VEZ_INTERNAL_NATIVE_PLAN_SOURCE_HOST", "h\xff", 1);
  // Both text variables must be UTF-8. When both are invalid, on the next check, the grant is
  // named, so the grant is checked before the plan source host.
  EXPECT_EQ(refused({"a", "--into", "d"}),
            "VEZ_INTERNAL_NATIVE_PLAN_SOURCE_HOST is not valid UTF-8");
  ::setenv("VEZ_INTERNAL_NATIVE_RESTRICTED_GRANT", "\xff", 1);
  EXPECT_EQ(refused({"a", "--into", "d"}),
            "VEZ_INTERNAL_NATIVE_RESTRICTED_GRANT is not valid UTF-8");
  // The descriptor road does not read them.
  NativeInvocation stream = accepted({"--src-fd", "0", "--as", "t"});
  // The grant variable still holds an invalid value here. The line is accepted with no grant, so
  // this road never reads it.
  EXPECT_EQ(stream.restricted_grant, std::nullopt);
}

TEST_F(CpFrontEnd, DescriptorRoadRecords) {
  // An fd-to-fd copy is described entirely by descriptor_copy. The record differs from the
  // defaults only there and in times, which is false unless --preserve times is given.
  NativeInvocation fds = accepted({"--src-fd", "0", "--as-fd", "1"});
  NativeInvocation expected = cp_defaults();
  expected.times = false;
  DescriptorCopy copy;
  copy.source = DescriptorCopy::Source::kDescriptor;
  copy.source_fd = 0;
  copy.destination_fd = 1;
  expected.descriptor_copy = copy;
  EXPECT_EQ(fds, expected);

  // /dev/stdin is taken as descriptor 0 and the trailing slash of the --as target is dropped. No
  // selectors are built, since descriptor_copy alone describes the copy.
  NativeInvocation stdin_as = accepted({"/dev/stdin", "--as", "d/f/", "--preserve", "times"});
  ASSERT_TRUE(stdin_as.descriptor_copy.has_value());
  EXPECT_EQ(stdin_as.descriptor_copy->source_fd, 0);
  EXPECT_EQ(stdin_as.descriptor_copy->target, "d/f");
  EXPECT_EQ(stdin_as.descriptor_copy->placement, PlacementFamily::kAs);
  EXPECT_TRUE(stdin_as.times);
  EXPECT_TRUE(stdin_as.selectors.empty());

  // Both descriptor path forms give the number after the last slash as the source descriptor, and
  // --as-new sets kNew.
  for (const char* path : {"/dev/fd/7", "/proc/self/fd/7"}) {
    NativeInvocation fd7 = accepted({path, "--as-new", "t"});
    EXPECT_EQ(fd7.descriptor_copy->source_fd, 7) << path;
    EXPECT_EQ(fd7.descriptor_copy->placement_mode, PlacementMode::kNew);
  }
  // Not descriptor paths: an ordinary copy.
  EXPECT_FALSE(accepted({"/dev/fd/+7", "--as", "t"}).descriptor_copy.has_value());
  EXPECT_FALSE(accepted({"/dev/fd/99999999999", "--as", "t"}).descriptor_copy.has_value());

  // A single remote path copied to a descriptor becomes a kPath source joined with -C ("base" plus
  // "f" is "base/f"). It also records the endpoint the path comes from.
  NativeInvocation one_path = accepted({"--from", "h", "-C", "base", "f", "--as-fd", "1"});
  EXPECT_EQ(one_path.descriptor_copy->source, DescriptorCopy::Source::kPath);
  EXPECT_EQ(one_path.descriptor_copy->source_path, "base/f");
  EXPECT_EQ(one_path.descriptor_copy->remote_endpoint, "h");
  // A bucket source works the same way, giving key path "pre/k" and route kFromS3.
  NativeInvocation download = accepted({"--from", "s3://b", "-C", "pre", "k", "--as-fd", "1"});
  EXPECT_EQ(download.descriptor_copy->source_path, "pre/k");
  EXPECT_EQ(download.s3_target->route.kind, S3Route::Kind::kFromS3);

  // An upload with --as "." gives an empty target, meaning the bucket itself. s3-requests sets
  // part_workers on this road.
  NativeInvocation bucket = accepted({"--src-fd", "0", "--to", "s3://b", "--as", ".", "--auth-from",
                                      "@nas", "--performance-tuning", "s3-requests=2"});
  EXPECT_EQ(bucket.descriptor_copy->target, "");
  EXPECT_EQ(bucket.descriptor_copy->remote_endpoint, "s3://b");
  EXPECT_EQ(bucket.s3_target->route.kind, S3Route::Kind::kToS3);
  EXPECT_EQ(bucket.s3_target->part_workers, 2u);
  // Repeated trailing slashes are all removed, so "t///" becomes "t". The commit and results
  // descriptors are recorded as given.
  NativeInvocation remote =
      accepted({"--src-fd", "0", "--to", "u@h", "--as", "t///", "--results-fd", "5",
                "--stream-commit-fd", "4", "--performance-tuning", "workers=2"});
  EXPECT_EQ(remote.descriptor_copy->target, "t");
  EXPECT_EQ(remote.descriptor_copy->remote_endpoint, "u@h");
  EXPECT_EQ(remote.descriptor_copy->stream_commit_fd, 4);
  EXPECT_EQ(remote.results_fd, 5);
}

// Descriptor 2 is refused whether it comes from --src-fd, /dev/stderr or --as-fd. Each descriptor
// must differ from the others it is paired with: source from destination, and results from payload
// and from completion.
TEST_F(CpFrontEnd, DescriptorRoadRefusals) {
  const struct {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"--src-fd", "3", "--as-fd", "3"}, "source and destination descriptors must differ"},
      {{"--src-fd", "2", "--as", "f"}, "descriptor 2 is reserved for diagnostics"},
      {{"/dev/stderr", "--as", "f"}, "descriptor 2 is reserved for diagnostics"},
      {{"--src-fd", "0", "--as-fd", "2"}, "descriptor 2 is reserved for diagnostics"},
      {{"f", "--as-fd", "2"}, "descriptor 2 is reserved for diagnostics"},
      {{"--src-fd", "0", "--hash", "--as-fd", "1"},
       "--hash is not supported with descriptor copies"},
      {{"--src-fd", "0", "--as", "t", "--ignore", "x"},
       "--ignore is not supported with descriptor copies"},
      {{"--src-fd", "0", "--as", "t", "--coordinate-at", "auto"},
       "--coordinate-at is not supported with descriptor copies"},
      {{"/dev/stdin", "--into", "d"},
       "anonymous input requires --as PATH (or its -new/-existing variant) or --as-fd; --into "
       "needs a source name"},
      {{"--src-fd", "0", "--to", "h"},
       "anonymous input requires --as PATH (or its -new/-existing variant) or --as-fd; --into "
       "needs a source name"},
      {{"--src-fd", "0"}, "pipe input requires --as PATH, --into DIR, or --as-fd"},
      {{"--src-fd", "0", "--to", "@nas", "--as", "t"},
       "descriptor copies require a local path, SSH host, or S3 bucket; named receiving "
       "destinations are not supported"},
      {{"--src-fd", "5", "--results-fd", "5", "--as", "f"},
       "results and stream payload descriptors must differ"},
      {{"--src-fd", "5", "--stream-commit-fd", "5", "--as", "f"},
       "stream completion and payload descriptors must differ"},
      {{"--src-fd", "0", "--as-fd", "4", "--results-fd", "4"},
       "results and stream payload/completion descriptors must differ"},
      {{"--src-fd", "0", "--stream-commit-fd", "4", "--as", "t", "--results-fd", "4"},
       "results and stream payload/completion descriptors must differ"},
      {{"f", "g", "--as-fd", "1"}, "--as-fd requires exactly one source file or --src-fd"},
      {{"--src-fd", "0", "--as-fd", "1", "--skip-newer"},
       "--skip-newer cannot be used with --as-fd; use --as PATH so vez can check the destination "
       "before opening it (shell redirection may already have truncated it)"},
      {{"--src-fd", "0", "-C", "", "--as", "t"},
       "source base must be nonempty and contain no NUL bytes"},
      {{"--src-fd", "0", "--root", "r", "--as", "t"},
       "--root cannot confine an inherited descriptor; use a pathname source"},
      {{"--root", "r", "/abs", "--as-fd", "1"},
       "source selector \"/abs\" beneath --root must be relative"},
      {{"--src-fd", "0", "--as="}, "path must be nonempty and contain no NUL bytes"},
      {{"--src-fd", "0", "--to", "s3://b", "--as", "k\xff"},
       "S3 keys must be UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {{"--src-fd", "0", "--to", "s3://b", "--as", "k", "--follow"},
       "symlink options require a pathname filesystem endpoint"},
      {{"--src-fd", "0", "--to", "s3://b", "--as", "k", "--follow-dst"},
       "symlink options require a pathname filesystem endpoint"},
      {{"--src-fd", "0", "--to", "s3://b", "--as", "k", "--rsh", "r"},
       "--rsh is not supported for S3 copies"},
      {{"--from", "s3://b", "-C", "/abs", "f", "--as-fd", "1"},
       "unsafe S3 key /abs: S3 keys used as paths must have relative, nonempty components without "
       ". or ..: confined path must be relative"},
      {{"--src-fd", "0", "--as", "t", "--pscope", "p", "--rsh", "r"},
       "--pscope cannot be used with --rsh"},
      {{"--src-fd", "0", "--as", "t", "--auth-from", "@nas"},
       "--auth-from with descriptor copies requires an S3 endpoint"},
      {{"--src-fd", "0", "--as", "t", "--integrity-checking", "compare=sha256"},
       "descriptor copies always transfer the selected bytes; content comparison is not "
       "supported"},
      {{"--src-fd", "0", "--as", "t", "--performance-tuning", "batch-files=2"},
       "performance control batch-files is not supported with this descriptor copy: streams "
       "transfer one object without file comparison or small-file batching; S3 uses its part "
       "controls"},
      {{"--src-fd", "0", "--to", "h", "--as", "t", "--rsh", "r", "--peer-auth", "broker"},
       "--peer-auth is not supported with descriptor copies"},
      {{"--src-fd", "0", "--to", "h", "--as", "t", "--tcp-ports", "x"}, "bad port range x"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.words), c.message) << c.words.front();

  // Which refusal wins on this road.
  const struct {
    std::vector<std::string> words;
    std::string message;
  } order[] = {
      {{"--src-fd", "0", "--as-fd", "1", "--skip-newer", "--hash"},
       "--hash is not supported with descriptor copies"},
      {{"--src-fd", "0", "--as-fd", "1", "--skip-newer", "--results-fd", "1"},
       "--skip-newer cannot be used with --as-fd; use --as PATH so vez can check the destination "
       "before opening it (shell redirection may already have truncated it)"},
      {{"--src-fd", "0", "--results-fd", "0", "--as", "f"},
       "--results-fd needs a descriptor above 2 (0-2 are stdin, stdout, and stderr); open one in "
       "the caller, e.g. --results-fd 3 3>run.ndjson"},
      {{"--src-fd", "3", "--as-fd", "3", "--results-fd", "3"},
       "results and stream payload/completion descriptors must differ"},
      {{"--src-fd", "2", "--as-fd", "2"}, "source and destination descriptors must differ"},
      {{"--src-fd", "0", "--root", "", "--as", "t"},
       "source base must be nonempty and contain no NUL bytes"},
      {{"--src-fd", "0", "--to", "@nas", "--s3-region", "r"},
       "anonymous input requires --as PATH (or its -new/-existing variant) or --as-fd; --into "
       "needs a source name"},
      {{"--src-fd", "0", "--to", "@nas", "--as", "t", "--s3-region", "r"},
       "descriptor copies require a local path, SSH host, or S3 bucket; named receiving "
       "destinations are not supported"},
      {{"--src-fd", "0", "--as=", "--pscope", "p", "--rsh", "r"},
       "path must be nonempty and contain no NUL bytes"},
      {{"--src-fd", "0", "--as", "t", "--integrity-checking", "compare=md5", "--auth-from", "@n"},
       "descriptor copies always transfer the selected bytes; content comparison is not "
       "supported"},
  };
  // Each line breaks two rules. --hash is reported before --skip-newer with --as-fd. A results
  // descriptor of 0 to 2 is reported before the distinctness checks. The three-way distinctness
  // check comes before the source-versus-destination one.
  for (const auto& c : order) EXPECT_EQ(refused(c.words), c.message) << c.words.front();
}

TEST_F(CpFrontEnd, NamedPipesAreFoundWithoutOpeningThem) {
  TempDir dir;
  const std::string fifo = dir.join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink("pipe", dir.join("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.join("root").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(dir.join("root/inner").c_str(), 0644), 0);

  // A writer opening a FIFO blocks until some reader opens it. The writer staying blocked
  // therefore shows that the parses below found the FIFO without opening it.
  WaitingFifoWriter writer(fifo);
  ASSERT_TRUE(writer.blocked_in_open());
  // A FIFO given as a positional source becomes a kNamedPipe descriptor copy, whose source_name is
  // the last path component.
  NativeInvocation named = accepted({fifo, "--into", dir.join("d")});
  ASSERT_TRUE(named.descriptor_copy.has_value());
  EXPECT_EQ(named.descriptor_copy->source, DescriptorCopy::Source::kNamedPipe);
  EXPECT_EQ(named.descriptor_copy->source_path, fifo);
  EXPECT_EQ(named.descriptor_copy->source_name, "pipe");
  EXPECT_EQ(named.descriptor_copy->placement, PlacementFamily::kInto);
  EXPECT_EQ(named.descriptor_copy->target, dir.join("d"));
  // Under -C, the source path is joined to the base, and the base is also kept as source_cwd.
  NativeInvocation relative = accepted({"-C", dir.path(), "--src", "pipe", "--as", "t"});
  EXPECT_EQ(relative.descriptor_copy->source_path, dir.path() + "/pipe");
  EXPECT_EQ(relative.descriptor_copy->source_cwd, dir.path());
  EXPECT_EQ(refused({fifo, "other", "--into", "d"}),
            "pipe or descriptor source " + fifo + " must be the only source");
  EXPECT_TRUE(writer.released_into_new_reader());

  // A link to a FIFO is a pipe only when links are followed.
  EXPECT_FALSE(accepted({dir.join("link"), "--into", "d"}).descriptor_copy.has_value());
  EXPECT_TRUE(
      accepted({"--follow-src", dir.join("link"), "--into", "d"}).descriptor_copy.has_value());
  // Copying the node itself, directory selectors and --from skip the scan.
  EXPECT_FALSE(
      accepted({fifo, "--into", "d", "--preserve", "specials"}).descriptor_copy.has_value());
  EXPECT_FALSE(accepted({"--src-dir", fifo, "x", "--into", "d"}).descriptor_copy.has_value());
  EXPECT_FALSE(accepted({"--from", "h", fifo, "--into", "d"}).descriptor_copy.has_value());
  // Beneath --root the FIFO is looked up inside the root.
  NativeInvocation rooted = accepted({"--root", dir.join("root"), "inner", "--as", "t"});
  ASSERT_TRUE(rooted.descriptor_copy.has_value());
  EXPECT_EQ(rooted.descriptor_copy->source_path, "inner");
  EXPECT_EQ(rooted.descriptor_copy->source_root, dir.join("root"));
  EXPECT_FALSE(
      accepted({"--root", dir.join("root"), "../pipe", "--as", "t"}).descriptor_copy.has_value());
}

}  // namespace
}  // namespace vez
