/*
 * Checks pruning. Stat lookups find which planned targets alias objects the walk listed, and an
 * inspection of the destination walk builds a deletion plan. The plan then runs in batches, each
 * removal guarded by the walked identity. Also checked are the --max-delete guard, the summary
 * texts and the rules that skip deletions after a bad copy. Most cases use RecordingSession, which
 * answers each request when it is sent and queues the answer for the next read, so its log shows
 * the order of sends and reads. The last case uses an in-process session over a real temporary
 * tree.
 */
#include "copy/deletions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "copy/session_requests.h"
#include "mapping/descriptor_session.h"
#include "report/results_stream.h"
#include "session/in_process_session.h"
#include "testing/quiet_session.h"
#include "testing/output_capture.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"
#include "worker/worker_state.h"

namespace vez {
namespace {

using testing::OutputCapture;
using testing::TempDir;

// A session that logs every send and read and answers each request with
// `answer`, in sending order.
class RecordingSession final : public testing::QuietSession {
 public:
  // Decides is_remote; remote sessions get their alias lookups sent ahead of the reads, local ones
  // strictly alternate.
  bool remote = true;
  std::vector<std::string> log;
  std::vector<WireRequest> sent;
  // Called at send time; its reply is queued, so reads return replies in sending order.
  std::function<WireResponse(const WireRequest&)> answer;
  std::function<Status(const ScanTreeRequest&, const ScanSinks&)> scan;
  int reads = 0;

  Result<std::optional<std::vector<uint8_t>>> send_request_returning_buffer(
      WireRequest request) override {
    if (auto* stat = std::get_if<req::StatGuarded>(&request)) {
      log.push_back("send " + std::to_string(stat->paths.size()));
    } else if (auto* apply = std::get_if<req::ApplyMutations>(&request)) {
      log.push_back("apply " + std::to_string(apply->mutations.size()));
    } else {
      log.push_back("send");
    }
    pending_.push_back(answer(request));
    sent.push_back(std::move(request));
    // Returns no buffer, so every reply must come through read_response.
    return std::optional<std::vector<uint8_t>>();
  }
  Result<WireResponse> read_response() override {
    ++reads;
    log.push_back("read");
    // A read with nothing queued fails, which catches a caller reading more replies than it sent.
    if (pending_.empty()) return fail("no reply owed");
    WireResponse r = std::move(pending_.front());
    pending_.pop_front();
    return r;
  }
  bool is_remote() const override { return remote; }
  // Runs the test's scan function, or succeeds with nothing walked when none is set.
  Status scan_tree(const ScanTreeRequest& request, const ScanSinks& sinks) override {
    log.push_back("scan " + request.root);
    return scan ? scan(request, sinks) : Status{};
  }
  // Replies sent but not yet read; zero after a run means none were left owed.
  size_t owed() const { return pending_.size(); }

 private:
  std::deque<WireResponse> pending_;
};

std::vector<std::string> numbered(size_t n, const std::string& prefix) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Every path absent, except the ones `found` names.
WireResponse stats_for(const WireRequest& request,
                       const std::map<std::string, std::pair<uint64_t, uint64_t>>& found = {}) {
  resp::Stats stats;
  for (const std::string& path : std::get<req::StatGuarded>(request).paths) {
    auto it = found.find(path);
    if (it == found.end()) {
      // A path that found does not name gets a default entry, which stands for an absent path.
      stats.entries.emplace_back();
    } else {
      Entry e;
      e.kind = EntryKind::kFile;
      e.dev = it->second.first;
      e.ino = it->second.second;
      stats.entries.emplace_back(e);
    }
  }
  return stats;
}

TEST(PruneAliasLookups, UnseenTargetsGoIn512PathRequestsFourInFlightWhenRemote) {
  // 1300 paths split as 512, 512 and 1300 - 1024 = 276. A remote session gets all three sends
  // before any read; a local one reads each reply before the next send.
  std::vector<std::string> unseen = numbered(1300, "/d/t");
  PlannedTargets targets;
  for (const auto& p : unseen) targets[p] = false;
  for (bool remote : {true, false}) {
    RecordingSession session;
    session.remote = remote;
    session.answer = [](const WireRequest& r) { return stats_for(r); };
    ASSERT_OK(resolve_prune_aliases(session, std::nullopt, unseen, {}, targets));
    std::vector<std::string> expected =
        remote
            ? std::vector<std::string>{"send 512", "send 512", "send 276", "read", "read", "read"}
            : std::vector<std::string>{"send 512", "read", "send 512", "read", "send 276", "read"};
    EXPECT_EQ(session.log, expected) << (remote ? "remote" : "local");
  }

  RecordingSession idle;
  idle.answer = [](const WireRequest& r) { return stats_for(r); };
  // No unseen targets means no request at all and an empty result, whatever objects were listed.
  auto none = resolve_prune_aliases(idle, std::nullopt, {}, {{1, 2}}, targets);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(idle.log.empty());
}

TEST(PruneAliasLookups, TargetsReachingListedObjectsBecomeAliases) {
  PlannedTargets targets{{"/d/Readme", false}, {"/d/Docs", true}, {"/d/new", false}};
  RecordingSession session;
  session.answer = [](const WireRequest& r) {
    // Readme and Docs reach listed objects; new reaches an object nobody
    // listed.
    return stats_for(r, {{"/d/Readme", {7, 70}}, {"/d/Docs", {7, 71}}, {"/d/new", {7, 99}}});
  };
  // Identity must match on both dev and ino: /d/new stats as (7, 99), but the listed object is (8,
  // 99), so it is no alias. Each alias keeps its target's flag, true for Docs.
  auto aliases = resolve_prune_aliases(session, std::nullopt, {"/d/Readme", "/d/Docs", "/d/new"},
                                       {{7, 70}, {7, 71}, {8, 99}}, targets);
  ASSERT_OK(aliases);
  AliasIdentities expected{{{7, 70}, false}, {{7, 71}, true}};
  EXPECT_EQ(*aliases, expected);
}

TEST(PruneAliasLookups, ABadReplyFailsAfterTheOwedRepliesAreDrained) {
  std::vector<std::string> unseen = numbered(1300, "/d/t");
  PlannedTargets targets;
  for (const auto& p : unseen) targets[p] = false;
  struct Case {
    std::function<WireResponse(const WireRequest&)> first;
    std::string error;
  };
  // Each case spoils only the first of the three replies, with a short count, an error reply or a
  // reply of the wrong type.
  std::vector<Case> cases = {
      {[](const WireRequest& r) {
         WireResponse reply = stats_for(r);
         std::get<resp::Stats>(reply).entries.pop_back();
         return reply;
       },
       "stat reply count 511 does not match request count 512"},
      {[](const WireRequest&) { return WireResponse(resp::Err{"no such root"}); },
       "inspect prune aliases: no such root"},
      {[](const WireRequest&) { return WireResponse(resp::PathResults{}); },
       "unexpected prune lookup response PathResults([])"},
  };
  for (const Case& c : cases) {
    RecordingSession session;
    int n = 0;
    session.answer = [&](const WireRequest& r) { return n++ == 0 ? c.first(r) : stats_for(r); };
    auto result = resolve_prune_aliases(session, std::nullopt, unseen, {}, targets);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().to_string(), c.error);
    // All three replies were read: nothing is left owed on the session.
    EXPECT_EQ(session.reads, 3) << c.error;
    EXPECT_EQ(session.owed(), 0u) << c.error;
  }
}

// Collects what the deletion code reports: atomic counts of planned, completed and blocked
// entries, and each error line.
struct Counters {
  std::atomic<uint64_t> planned{0}, completed{0}, blocked{0};
  std::vector<std::string> errors;
  DeletionReporting reporting() {
    DeletionReporting r;
    r.planned = &planned;
    r.completed = &completed;
    r.blocked = &blocked;
    // Only the line is kept; the optional second argument is ignored.
    r.report_error = [this](std::string_view line, std::optional<std::string_view>) {
      errors.emplace_back(line);
    };
    return r;
  }
};

// A walked entry on device 1; the lookup answers also use device 1, so ino 10 here is the object
// that docs2/README reaches.
Entry walked(std::string path, EntryKind kind, uint64_t ino) {
  Entry e;
  e.path = std::move(path);
  e.kind = kind;
  e.dev = 1;
  e.ino = ino;
  return e;
}

TEST(PruneInspection, AnObjectATargetNameReachesStaysAndSoDoesItsDirectory) {
  // The walk lists "docs/Readme"; the copy planned "docs2/README", which the
  // walk did not list, and its name reaches the very object listed as
  // docs/Readme (a file system that folds case, seen through hard links
  // here). Beside it, the truly destination-only files go, with the partial
  // of a name the copy did not plan (and its directory); the partial of
  // docs2/README stays for the copy that resumes it.
  RecordingSession session;
  session.remote = false;
  // The plain Stat of the root gets a directory with ino 2; each guarded lookup answers with
  // docs2/README reaching (1, 10).
  session.answer = [](const WireRequest& r) -> WireResponse {
    if (std::holds_alternative<req::Stat>(r)) {
      return resp::Stats{{walked("", EntryKind::kDir, 2)}};
    }
    return stats_for(r, {{"/r/docs2/README", {1, 10}}});
  };
  session.scan = [](const ScanTreeRequest& request, const ScanSinks& sinks) -> Status {
    EXPECT_EQ(request.ignore_patterns, std::vector<std::string>{"*.o"});
    EXPECT_TRUE(request.report_ignored);
    EXPECT_FALSE(request.follow_root_symlink);
    VEZ_TRY(sinks.batch(
        {walked("", EntryKind::kDir, 2), walked("docs", EntryKind::kDir, 11),
         walked("docs/Readme", EntryKind::kFile, 10), walked("docs/old", EntryKind::kFile, 12),
         walked("docs2", EntryKind::kDir, 13), walked("objs", EntryKind::kDir, 14),
         walked("objs/keep.txt", EntryKind::kFile, 15), walked("tmp", EntryKind::kDir, 16),
         walked("tmp/.vez-swap-1-2", EntryKind::kFile, 17),
         walked("tmp/.vez-swap-1-2-3", EntryKind::kFile, 18), walked("cache", EntryKind::kDir, 19),
         walked("cache/.c.vez-tmp.abcdefghijklmnop", EntryKind::kFile, 20),
         walked("docs2/.README.vez-tmp.abcdefghijklmnop", EntryKind::kFile, 23),
         walked("link", EntryKind::kSymlink, 21), walked("pipe", EntryKind::kFifo, 22)}));
    return sinks.ignored({"objs/a.o"});
  };
  DeletionSettings settings;
  settings.session = &session;
  settings.destination_root = "/r";
  settings.ignore_patterns = {"*.o"};
  Counters counters;
  DeletionReporting reporting = counters.reporting();
  PlannedTargets targets{{"/r", true}, {"/r/docs2", true}, {"/r/docs2/README", false}};
  DeletionPlan plan;
  OutputCapture output(0);
  ASSERT_OK(inspect_prune_aliases(settings, reporting, {PruneRoot{"/r", "r"}}, targets, plan));
  std::vector<std::string> files;
  // tmp/.vez-swap-1-2 stays as recovery data, while tmp/.vez-swap-1-2-3 is planned as an ordinary
  // file. The partial under cache goes, while docs2, a planned target, keeps its own.
  for (const auto& f : plan.files) files.push_back(f.display + " " + f.kind);
  EXPECT_EQ(files, (std::vector<std::string>{"r/docs/old file", "r/objs/keep.txt file",
                                             "r/tmp/.vez-swap-1-2-3 file",
                                             "r/cache/.c.vez-tmp.abcdefghijklmnop file",
                                             "r/link symlink", "r/pipe special"}));
  std::vector<std::string> directories;
  for (const auto& [depth, group] : plan.directories) {
    for (const auto& d : group) directories.push_back(d.display);
  }
  // Only cache goes as a directory: docs holds the alias, objs holds the ignored objs/a.o, and tmp
  // holds the swap file.
  EXPECT_EQ(directories, std::vector<std::string>{"r/cache/"});
  EXPECT_EQ(output.take_stderr(),
            "vez: not deleting r/docs/: it holds a possible filename alias\n"
            "vez: not deleting r/objs/: it holds ignored paths\n"
            "vez: not deleting r/tmp/: it holds replacement recovery data\n");
  EXPECT_TRUE(counters.errors.empty());
  // The only lookup asked for the one target the walk did not list.
  ASSERT_EQ(session.sent.size(), 2u);
  // The first request is the root Stat. The second looks up only /r/docs2/README, since the walk
  // listed /r and /r/docs2.
  EXPECT_EQ(std::get<req::StatGuarded>(session.sent[1]).paths,
            std::vector<std::string>{"/r/docs2/README"});

  // A walk warning stops the inspection: nothing is planned.
  RecordingSession failing;
  failing.answer = session.answer;
  failing.scan = [](const ScanTreeRequest&, const ScanSinks& sinks) -> Status {
    VEZ_TRY(sinks.batch({walked("", EntryKind::kDir, 2), walked("x", EntryKind::kFile, 3)}));
    sinks.warning("scan: locked: Permission denied (os error 13)");
    return {};
  };
  settings.session = &failing;
  DeletionPlan none;
  ASSERT_OK(inspect_prune_aliases(settings, reporting, {PruneRoot{"/r", "r"}}, targets, none));
  // The warning marks walk_errors and goes to report_error with a "vez: delete: " prefix; the
  // walked file x is not planned.
  EXPECT_TRUE(none.walk_errors);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(counters.errors,
            std::vector<std::string>{"vez: delete: scan: locked: Permission denied (os error 13)"});
}

// A planned removal on device 3. The display drops the leading slash and a directory gains a
// trailing one, so "/d/a" shows as "d/a/".
PlannedDeletion deletion(std::string path, std::string kind, uint64_t ino) {
  std::string display = path.substr(1);
  if (kind == "dir") display += "/";
  return PlannedDeletion{std::move(path), std::move(display), std::move(kind), 3, ino};
}

// Succeeds every mutation with one empty result per mutation sent.
WireResponse applied_all(const WireRequest& r) {
  resp::Applied applied;
  applied.results.resize(std::get<req::ApplyMutations>(r).mutations.size());
  return applied;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PlannedDeletions, FilesGoFirstThenDirectoriesDeepestFirstInChunksOf1000) {
  RecordingSession session;
  session.answer = applied_all;
  DeletionPlan plan;
  for (int i = 0; i < 2500; ++i)
    plan.files.push_back(deletion("/d/f" + std::to_string(i), "file", i));
  // Depth groups are inserted out of order, so the run order must come from depth, not insertion.
  plan.directories[1].push_back(deletion("/d", "dir", 9001));
  plan.directories[3].push_back(deletion("/d/a/b", "dir", 9003));
  plan.directories[2].push_back(deletion("/d/a", "dir", 9002));
  DeletionSettings settings;
  settings.session = &session;
  settings.destination_root = "/";
  Counters counters;
  DeletionReporting reporting = counters.reporting();
  auto run = run_planned_deletions(settings, reporting, plan);
  ASSERT_OK(run);
  EXPECT_EQ(run->completed, 2503u);
  EXPECT_FALSE(run->refused);
  EXPECT_EQ(plan.size(), 0u);
  // 2500 files go as 1000, 1000 and 500 removals, each batch read before the next. Then each
  // directory goes alone, deepest first.
  EXPECT_EQ(session.log, (std::vector<std::string>{"apply 1000", "read", "apply 1000", "read",
                                                   "apply 500", "read", "apply 1", "read",
                                                   "apply 1", "read", "apply 1", "read"}));
  // Each removal names the object the walk saw.
  const auto& first = std::get<req::ApplyMutations>(session.sent[0]).mutations;
  // File 7's removal carries ExistingPath{3, 7}, the walked dev and ino, as its precondition.
  EXPECT_EQ(first[7], DestinationMutation(mutation::RemoveFile{"/d/f7", ExistingPath{3, 7}}));
  std::vector<std::string> directory_order;
  for (size_t i = 3; i < 6; ++i) {
    const auto& m = std::get<req::ApplyMutations>(session.sent[i]).mutations.front();
    const auto& removal = std::get<mutation::RemoveDirectory>(m);
    // As i runs from 3 to 5 the inos run 9003, 9002, 9001, so the depth-3 directory is removed
    // first.
    EXPECT_EQ(std::get<ExistingPath>(removal.precondition).ino, 9000 + 3 - (i - 3));
    directory_order.push_back(removal.path);
  }
  EXPECT_EQ(directory_order, (std::vector<std::string>{"/d/a/b", "/d/a", "/d"}));
  EXPECT_EQ(counters.planned.load(), 2503u);
  EXPECT_EQ(counters.completed.load(), 2503u);
  EXPECT_EQ(counters.blocked.load(), 0u);
}

TEST(PlannedDeletions, MaxDeleteRefusesTheWholePlanOrLetsItAllGo) {
  TempDir dir;
  // A limit of 3 lets 3 planned deletions go; with 4 the whole plan is refused before any request
  // is sent.
  for (uint64_t planned : {3, 4}) {
    RecordingSession session;
    session.answer = applied_all;
    DeletionPlan plan;
    plan.files = {deletion("/r/a", "file", 1), deletion("/r/x/b", "symlink", 2)};
    plan.directories[2] = {deletion("/r/x", "dir", 3)};
    if (planned == 4) plan.directories[2].push_back(deletion("/r/y", "dir", 4));
    DeletionSettings settings;
    settings.session = &session;
    settings.destination_root = "/r";
    settings.max_delete = 3;
    Counters counters;
    DeletionReporting reporting = counters.reporting();
    std::string results_path = dir.join("results-" + std::to_string(planned));
    // Each case writes its records to a new file of its own; O_EXCL fails rather than reuse one.
    int fd = ::open(results_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto stream = results_stream_on_descriptor(fd);
    reporting.results = stream.get();
    OutputCapture output(0);
    auto run = run_planned_deletions(settings, reporting, plan);
    ASSERT_OK(run);
    // Releases the results stream before its file is read back.
    stream.reset();
    std::string records = read_file(results_path);
    if (planned == 3) {
      EXPECT_FALSE(run->refused);
      EXPECT_EQ(run->completed, 3u);
      EXPECT_EQ(output.take_stderr(), "");
      EXPECT_EQ(counters.blocked.load(), 0u);
      EXPECT_NE(
          records.find(
              R"("action":"delete","disposition":"succeeded","dst":{"encoding":"utf-8","value":"x/b"},"kind":"symlink")"),
          std::string::npos)
          << records;
      continue;
    }
    EXPECT_TRUE(run->refused);
    EXPECT_EQ(run->completed, 0u);
    EXPECT_TRUE(session.sent.empty());
    EXPECT_EQ(output.take_stderr(),
              "vez: 4 deletions planned, more than --max-delete 3; deleting nothing\n");
    EXPECT_EQ(counters.planned.load(), 4u);
    EXPECT_EQ(counters.blocked.load(), 4u);
    // One blocked record per entry: files first, then directories.
    std::vector<std::string> dsts;
    size_t at = 0;
    // For each safety_limit record, takes the first dst value after it; ++at moves past the match
    // so the next search finds the next record.
    while ((at = records.find(R"("class":"safety_limit")", at)) != std::string::npos) {
      size_t dst = records.find(R"("dst":{"encoding":"utf-8","value":")", at);
      ASSERT_NE(dst, std::string::npos) << records;
      size_t begin = dst + std::string_view(R"("dst":{"encoding":"utf-8","value":")").size();
      dsts.push_back(records.substr(begin, records.find('"', begin) - begin));
      ++at;
    }
    EXPECT_EQ(dsts, (std::vector<std::string>{"a", "x/b", "x", "y"})) << records;
    EXPECT_NE(records.find(R"("disposition":"blocked")"), std::string::npos);
  }
}

TEST(PlannedDeletions, AnEntryThatCannotBeRemovedIsReportedAndTheRestGoOn) {
  RecordingSession session;
  session.answer = [](const WireRequest& r) {
    resp::Applied applied;
    applied.results.resize(std::get<req::ApplyMutations>(r).mutations.size());
    // Only the two-entry batch gets an error, errno 13 on its first entry; r/b is still removed
    // and counted.
    if (applied.results.size() == 2) applied.results[0] = WireError{"Permission denied", {}, 13};
    return WireResponse(applied);
  };
  DeletionPlan plan;
  plan.files = {deletion("/r/a", "file", 1), deletion("/r/b", "file", 2)};
  DeletionSettings settings;
  settings.session = &session;
  settings.destination_root = "/r";
  Counters counters;
  DeletionReporting reporting = counters.reporting();
  auto run = run_planned_deletions(settings, reporting, plan);
  ASSERT_OK(run);
  EXPECT_EQ(run->completed, 1u);
  EXPECT_EQ(counters.errors, (std::vector<std::string>{"vez: delete r/a: Permission denied"}));
}

TEST(DeletionSummaries, TextsOfEachOutcome) {
  DeletionOutcome disabled;
  DeletionOutcome planned{DeletionOutcome::State::kPlanned, "", 6, 6, false};
  DeletionOutcome blocked{DeletionOutcome::State::kPlanned, "", 1000, 0, true};
  DeletionOutcome skipped{DeletionOutcome::State::kSkipped, "copy errors", 0, 0, false};
  EXPECT_EQ(format_deletion_summary(disabled, std::nullopt), "");
  EXPECT_EQ(format_deletion_summary(planned, 6), ", 6 deleted");
  EXPECT_EQ(format_deletion_summary(blocked, 999),
            ", 1,000 planned for deletion (blocked by --max-delete 999)");
  EXPECT_EQ(format_deletion_summary(skipped, std::nullopt), ", deletions skipped (copy errors)");
  EXPECT_EQ(dry_run_deletion_text(disabled, std::nullopt), "disabled");
  EXPECT_EQ(dry_run_deletion_text(planned, 6), "6 entries planned after a successful copy");
  // A count of one is named in the singular.
  EXPECT_EQ(dry_run_deletion_text(
                DeletionOutcome{DeletionOutcome::State::kPlanned, "", 1, 0, false}, std::nullopt),
            "1 entry planned after a successful copy");
  EXPECT_EQ(dry_run_deletion_text(blocked, 1000), "1,000 entries planned after a successful copy");
  // The dry-run text judges against the limit it is given: the same blocked outcome of 1,000 reads
  // as planned under 1000 and blocked under 999.
  EXPECT_EQ(dry_run_deletion_text(blocked, 999),
            "1,000 entries planned; blocked by --max-delete 999");
  EXPECT_EQ(dry_run_deletion_text(skipped, std::nullopt), "skipped (copy errors)");
  // A limit written "-1" (no deletion at all) is named as written.
  EXPECT_EQ(format_deletion_summary(blocked, 0, true),
            ", 1,000 planned for deletion (blocked by --max-delete -1)");
  EXPECT_EQ(format_deletion_summary(blocked, 0, false),
            ", 1,000 planned for deletion (blocked by --max-delete 0)");
  EXPECT_EQ(dry_run_deletion_text(blocked, 0, true),
            "1,000 entries planned; blocked by --max-delete -1");
}

TEST(CopyDeletionSkips, EachReasonHasItsLineAndTheFirstOneWins) {
  struct Case {
    const char* what;
    CopyDeletionInputs inputs;
    const char* line;
    const char* reason;
  };
  // Each case pairs its winning reason with a lower one. Scan errors beat unchecked ancestry, and
  // unchecked ancestry beats copy errors. A stopped copy or an unfinished plan skips without
  // printing a line.
  std::vector<Case> cases(5);
  cases[0] = {"stopped", {}, "", "the copy plan did not complete"};
  cases[0].inputs.stopped = true;
  cases[1] = {"planning failed", {}, "", "the copy plan did not complete"};
  cases[1].inputs.planning_failed = true;
  cases[2] = {"scan errors", {}, "vez: source scan reported errors; skipping deletions\n",
              "source scan errors"};
  cases[2].inputs.source_scan_errors = true;
  cases[2].inputs.ancestry_unchecked = true;
  cases[3] = {"ancestry", {}, "vez: source ancestry could not be checked; skipping deletions\n",
              "source ancestry could not be checked"};
  cases[3].inputs.ancestry_unchecked = true;
  cases[3].inputs.copy_errors = true;  // the ancestry error was counted too
  cases[4] = {"copy errors", {}, "vez: copy reported errors; skipping deletions\n",
              "copy errors"};
  cases[4].inputs.copy_errors = true;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeletionSettings settings;
    DeletionReporting reporting;
    OutputCapture output(0);
    // Even with default settings and reporting, a skip comes back as an outcome, not an error.
    auto outcome = run_copy_deletions(settings, reporting, std::move(c.inputs));
    ASSERT_OK(outcome);
    EXPECT_EQ(outcome->state, DeletionOutcome::State::kSkipped);
    EXPECT_EQ(outcome->reason, c.reason);
    EXPECT_EQ(output.take_stderr(), c.line);
  }
}

// The real file layer behind an in-process session anchored at `root`.
struct AnchoredDestination {
  std::unique_ptr<InProcessSession> session;
  std::string root;  // as requests name it
  // Holds the anchored destination root's ticket for as long as the fixture lives.
  std::optional<DescriptorTicket> ticket;

  explicit AnchoredDestination(const std::string& path) {
    auto state = std::make_unique<WorkerSessionState>(
        register_filesystem_observer(mapping::new_descriptor_session()));
    session = std::make_unique<InProcessSession>(std::move(state), ConnectionKind::kControl);
    // Symlinks are refused while resolving; root then takes the resolved path as the session names
    // it.
    auto selected = remote_resolve_operator_path(*session, path, false, SymlinkPolicy::kRefuse);
    EXPECT_TRUE(selected && *selected);
    auto anchored = anchor_destination_root(*session, **selected);
    EXPECT_TRUE(anchored.has_value());
    if (anchored) ticket = std::move(*anchored);
    root = (*selected)->path;
  }
};

void make_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(PruneInspection, AnEntryReplacedAfterTheWalkIsKeptAndReported) {
  TempDir dir;
  std::string top = dir.join("dst");
  std::filesystem::create_directories(top + "/keep");
  std::filesystem::create_directories(top + "/extra/deeper");
  make_file(top + "/keep/planned", "copied");
  make_file(top + "/extra/old", "old");
  make_file(top + "/extra/deeper/gone", "gone");
  make_file(top + "/stray", "stray");
  AnchoredDestination destination(top);
  const std::string& root = destination.root;

  DeletionSettings settings;
  settings.session = destination.session.get();
  settings.destination_root = root;
  Counters counters;
  DeletionReporting reporting = counters.reporting();
  // keep and keep/planned are planned targets, so only the stray file and the contents of extra
  // are destination-only.
  PlannedTargets targets{{root, true}, {root + "/keep", true}, {root + "/keep/planned", false}};
  DeletionPlan plan;
  OutputCapture output(0);
  ASSERT_OK(inspect_prune_aliases(settings, reporting, {PruneRoot{root, "dst"}}, targets, plan));
  ASSERT_FALSE(plan.walk_errors);
  std::vector<std::string> files;
  for (const auto& f : plan.files) files.push_back(f.display + " " + f.kind);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"dst/extra/deeper/gone file", "dst/extra/old file",
                                             "dst/stray file"}));
  // Two depth groups: extra and extra/deeper.
  ASSERT_EQ(plan.directories.size(), 2u);

  // Between the walk and the removal another object takes the name "old"
  // (made before the old one goes, so it cannot reuse its inode number).
  make_file(top + "/extra/new", "a new file under the old name");
  std::filesystem::rename(top + "/extra/new", top + "/extra/old");

  auto run = run_planned_deletions(settings, reporting, plan);
  ASSERT_OK(run);
  // extra/old is refused because its identity no longer matches the walk, and the removal of
  // extra/ then fails with old still inside.
  EXPECT_EQ(run->completed, 3u);  // stray, gone, deeper/
  EXPECT_EQ(counters.errors.size(), 2u);
  EXPECT_EQ(counters.errors.at(0), "vez: delete dst/extra/old: destination " + root +
                                       "/extra/old changed before it could be removed");
  EXPECT_TRUE(counters.errors.at(1).starts_with("vez: delete dst/extra/: "))
      << counters.errors.at(1);
  EXPECT_EQ(dir.read("dst/extra/old"), "a new file under the old name");
  EXPECT_EQ(dir.read("dst/keep/planned"), "copied");
  EXPECT_FALSE(std::filesystem::exists(top + "/stray"));
  EXPECT_FALSE(std::filesystem::exists(top + "/extra/deeper"));
  // Nothing of the guard's own making is left beside the kept file.
  std::vector<std::string> left;
  // Only old may remain: the guarded removal leaves no file of its own beside it.
  for (const auto& e : std::filesystem::directory_iterator(top + "/extra")) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, (std::vector<std::string>{"old"}));
}

}  // namespace
}  // namespace vez
