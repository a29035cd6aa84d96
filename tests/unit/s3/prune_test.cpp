/*
 * Tests how S3 pruning decides what to keep and what to delete. S3PruneTracker collects selections
 * (a destination prefix paired with a source name), kept keys and seen keys. The free functions
 * answer three questions from that state: whether a key is kept, whether it is contained, and
 * whether a stored object is a deletion candidate. plan_s3_destination_pruning walks a confined
 * local root under each selection and returns candidates that remove_local_prune_candidate deletes
 * one by one. It also records hard links, recovery entries and ignored paths as kept in the
 * tracker.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "fsops/rooted.h"
#include "report/progress.h"
#include "s3/destination_pruning.h"
#include "s3/object_requests.h"
#include "s3/prune_tracker.h"
#include "s3/sync_deletions.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// Ignore rules that ignore the listed paths (as files or directories) and
// remember what they were asked.
class ListedRules final : public S3IgnoreRules {
 public:
  explicit ListedRules(std::map<std::string, bool> ignored) : ignored_(std::move(ignored)) {}
  // Returns true only for a listed path. A path marked directories-only counts only when
  // is_directory is set. Every call first records the path, so tests can check which paths were
  // asked.
  bool ignores(std::string_view path, bool is_directory) const override {
    asked.emplace_back(path);
    auto it = ignored_.find(std::string(path));
    return it != ignored_.end() && (!it->second || is_directory);
  }
  // Mutable because ignores() is const yet must record each query; tests read and clear it
  // directly.
  mutable std::vector<std::string> asked;

 private:
  std::map<std::string, bool> ignored_;  // path -> directories only
};

// A key kept with s3_prune_tracker_add_key covers itself and deeper keys by whole components.
// "a/bc" and "a/b-" share text with "a/b" but are not below it, and neither "a" nor "" is kept.
// Adding the empty key keeps everything, so no key is a deletion candidate whatever its stored
// kind.
TEST(PruneTracker, KeptPrefixesCoverThemselvesAndEverythingBelow) {
  S3PruneTracker t;
  s3_prune_tracker_add_key(t, "a/b");
  struct Case {
    const char* key;
    bool kept;
  } cases[] = {{"a/b", true}, {"a/b/c", true}, {"a/b/c/d", true}, {"a", false}, {"a/bc", false}, {"a/b-", false},
               {"", false}};
  for (const Case& c : cases) EXPECT_EQ(s3_prune_is_kept(t, c.key), c.kept) << c.key;
  EXPECT_TRUE(t.retained_keys.contains("a/b"));

  S3PruneTracker all;
  s3_prune_tracker_add_key(all, "");
  for (const char* key : {"", "x", "x/y/z"}) {
    EXPECT_TRUE(s3_prune_is_kept(all, key)) << key;
    EXPECT_FALSE(s3_prune_deletion_candidate(all, key, std::nullopt)) << key;
    EXPECT_FALSE(s3_prune_deletion_candidate(all, key, "file")) << key;
  }
}

// contains is true for retained keys, the selection prefix, seen keys and every ancestor of those
// up to the empty root. has_descendants is true only where something tracked lies beneath.
// "backup/photos/empty", inserted straight into retained_keys, is contained but has no
// descendants. "backup/photos/su" fails because it is only a text prefix of "sub".
TEST(PruneTracker, ContainsRetainedSourceKeptAndParentsOfThem) {
  S3PruneTracker t;
  s3_prune_tracker_add_pair(t, "backup/photos", "photos");
  s3_prune_tracker_add_seen(t, "backup/photos/sub/a.jpg");
  t.retained_keys.insert("backup/photos/empty");
  struct Case {
    const char* key;
    bool contained;
    bool descendants;
  } cases[] = {
      {"backup/photos", true, true},  {"backup/photos/sub", true, true},  {"backup/photos/sub/a.jpg", true, false},
      {"backup", true, true},         {"", true, true},                   {"backup/photos/empty", true, false},
      {"backup/photos/old.jpg", false, false}, {"backup/photos/su", false, false},
      {"backup/photos/sub/a.jpg/x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s3_prune_tracker_contains(t, c.key), c.contained) << c.key;
    EXPECT_EQ(s3_prune_tracker_has_descendants(t, c.key), c.descendants) << c.key;
  }
  // add_pair records the destination prefix and source name together as one selection.
  EXPECT_EQ(t.selections, (std::vector<std::pair<std::string, std::string>>{{"backup/photos", "photos"}}));
}

// "p/a" is a parent of the seen key "p/a/b", so it counts as a directory: a "file" object stored
// there is a candidate while a "dir" marker stays. "p/file" is seen as a leaf, so the reverse
// holds. Everything below the kept "p/kept" stays for every kind. The untracked "p/gone" goes for
// every kind, including "symlink".
TEST(PruneTracker, DeletionCandidatesByStoredKind) {
  S3PruneTracker t;
  s3_prune_tracker_add_pair(t, "p", "src");
  s3_prune_tracker_add_seen(t, "p/a/b");
  s3_prune_tracker_add_seen(t, "p/file");
  s3_prune_tracker_add_key(t, "p/kept");
  struct Case {
    const char* key;
    std::optional<std::string_view> kind;
    bool candidate;
  } cases[] = {
      // A selection prefix is retained: a marker stays, an object with
      // metadata goes unless the sources write it.
      {"p", "dir", false},
      {"p", "file", true},
      {"p", std::nullopt, false},
      // Without metadata an object stays whenever the copy accounts for it.
      {"p/a", std::nullopt, false},
      {"p/a", "file", true},
      {"p/a", "dir", false},
      {"p/file", "file", false},
      {"p/file", "dir", true},
      {"p/kept/x", "file", false},
      {"p/kept/x", std::nullopt, false},
      {"p/gone", std::nullopt, true},
      {"p/gone", "file", true},
      {"p/gone", "dir", true},
      {"p/gone", "symlink", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s3_prune_deletion_candidate(t, c.key, c.kind), c.candidate)
        << c.key << " " << (c.kind ? *c.kind : "(no metadata)");
  }
}

// s3_key_under_prefixes strips the longest matching destination prefix, puts the selection's
// source name in its place and asks the rules about the result. "photos/raw/a.nef" matches both
// "photos" and "photos/raw"; the longer wins, so the rules see "raw/a.nef", and the recorded
// queries show no other path was asked.
TEST(PruneTracker, KeysMapBackThroughTheLongestSelection) {
  S3PruneTracker t;
  s3_prune_tracker_add_pair(t, "photos", "pics");
  s3_prune_tracker_add_pair(t, "photos/raw", "raw");
  ListedRules rules({{"raw/a.nef", false}, {"pics", true}, {"pics/tmp", true}});
  EXPECT_TRUE(s3_key_under_prefixes(t, "photos/raw/a.nef", false, &rules));
  EXPECT_EQ(rules.asked, (std::vector<std::string>{"raw/a.nef"}));
  EXPECT_TRUE(s3_key_under_prefixes(t, "photos", true, &rules));
  EXPECT_FALSE(s3_key_under_prefixes(t, "photos", false, &rules));  // "pics/" matches directories only
  rules.asked.clear();
  // The key maps to "pics/tmp/deep/x", which is ignored because an ancestor directory, "pics/tmp"
  // or "pics", is listed as directories only.
  EXPECT_TRUE(s3_key_under_prefixes(t, "photos/tmp/deep/x", false, &rules));  // an ancestor directory
  // Matching is by component, so "photosx" is not under "photos".
  EXPECT_FALSE(s3_key_under_prefixes(t, "photosx/a", false, &rules));
  EXPECT_FALSE(s3_key_under_prefixes(t, "photos/raw/b.nef", false, &rules));
  // Without rules, or with a tracker that has no selections, nothing counts as ignored.
  EXPECT_FALSE(s3_key_under_prefixes(t, "photos/raw/a.nef", false, nullptr));
  EXPECT_FALSE(s3_key_under_prefixes(S3PruneTracker{}, "photos/raw/a.nef", false, &rules));

  // Among equal prefixes the last added wins; the empty prefix covers all.
  S3PruneTracker twice;
  s3_prune_tracker_add_pair(twice, "d", "first");
  s3_prune_tracker_add_pair(twice, "d", "second");
  s3_prune_tracker_add_pair(twice, "", "top");
  ListedRules second({{"second/x", false}, {"top/other/y", false}});
  // "d/x" becomes "second/x", and "other/y" falls to the empty prefix and becomes "top/other/y";
  // each is listed only under that name.
  EXPECT_TRUE(s3_key_under_prefixes(twice, "d/x", false, &second));
  EXPECT_TRUE(s3_key_under_prefixes(twice, "other/y", false, &second));
}

// True when any component has a shape that interrupted transfers leave: a hidden ".vez-s3-" name
// ending in ".partial", a hidden name with a ".vez-tmp." suffix of base32 digits, or a hidden
// ".vez-swap-" sidecar that ends in a number after its last dash. A match in a parent component
// also covers everything below it.
TEST(PruneRecoveryEntries, AnyComponentThatHoldsAnInterruptedTransfer) {
  // The name body is 64 repeated characters; the ".vez-s3-x.partial" case shows a one-character
  // body is accepted too.
  const std::string hidden = ".vez-s3-" + std::string(64, 'a') + ".partial";
  struct Case {
    std::string path;
    bool recovery;
  } cases[] = {
      {hidden, true},
      {"a/" + hidden, true},
      {"a/" + hidden + "/below", true},
      {".vez-s3-x.partial", true},  // any hidden S3 partial shape
      {"a/.b.jpg.vez-tmp.abcdefghijklmnop", true},  // the partial of an interrupted copy
      {".vez-tmp.abcdefghijklmnop/below", true},
      {"a/.vez-swap-4711-2", true},                 // a swap sidecar
      {"a/.b.jpg.vez-tmp.abcdefghijklmno1", false},  // "1" is no base32 digit
      {"a/.vez-swap-4711-", false},
      {"a/.vez-s3-x.partialx", false},
      {"a/vez-s3-x.partial", false},
      {"photos/a.jpg", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_s3_recovery_entry(c.path), c.recovery) << c.path;
}

// Builds a destination tree under a temporary directory. The "photos" selection holds the kept
// files a.jpg and sub/c.jpg, a hard link "alias" to a.jpg, a symlink "ln", and the untracked
// gone.txt and old/deeper/x. other.txt lies outside the selection. The tracker maps "photos" to
// itself, and pruning is enabled on the request the context points to.
struct LocalPruneFixture : ::testing::Test {
  testing::TempDir dir;
  S3CopyRequest request;
  S3CopyContext context;
  S3PruneTracker tracker;
  std::optional<ConfinedRoot> root;

  void SetUp() override {
    request.prune = true;
    context.request = &request;
    context.run = progress_reporter_new(false, false, std::nullopt);
    for (const char* d : {"photos", "photos/sub", "photos/old", "photos/old/deeper"}) {
      ASSERT_EQ(::mkdir(dir.join(d).c_str(), 0755), 0) << d;
    }
    for (const char* f : {"photos/a.jpg", "photos/sub/c.jpg", "photos/old/deeper/x", "photos/gone.txt", "other.txt"}) {
      dir.write(f, f);
    }
    // alias shares a.jpg's inode; the first test expects planning to keep it as a hard link of a
    // kept file.
    ASSERT_EQ(::link(dir.join("photos/a.jpg").c_str(), dir.join("photos/alias").c_str()), 0);
    ASSERT_EQ(::symlink("a.jpg", dir.join("photos/ln").c_str()), 0);
    // Every later removal goes through this confined root, opened on the temporary directory.
    auto opened = open_confined_root(dir.path());
    ASSERT_OK(opened);
    root.emplace(std::move(*opened));
    s3_prune_tracker_add_pair(tracker, "photos", "photos");
    s3_prune_tracker_add_key(tracker, "photos/a.jpg");
    s3_prune_tracker_add_key(tracker, "photos/sub/c.jpg");
  }

  // Formats each candidate as "name:kind" so whole plans compare as one vector.
  std::vector<std::string> names(const std::vector<S3PruneCandidate>& cs) {
    std::vector<std::string> out;
    for (const S3PruneCandidate& c : cs) out.push_back(c.name + ":" + c.kind);
    return out;
  }
};

// Children come before parents, so old/deeper/x goes before deeper and deeper before old. The
// symlink ln is a candidate although it points at a kept file, because it is its own entry.
// other.txt is outside the selection and is never listed.
TEST_F(LocalPruneFixture, DestinationOnlyEntriesComeDeepestFirstAndHardLinksOfKeptFilesStay) {
  auto planned = plan_s3_destination_pruning(context, tracker, &*root);
  ASSERT_OK(planned);
  EXPECT_EQ(names(*planned), (std::vector<std::string>{"photos/old/deeper/x:file", "photos/old/deeper:dir",
                                                       "photos/old:dir", "photos/ln:symlink",
                                                       "photos/gone.txt:file"}));
  // The hard link is kept from then on.
  EXPECT_TRUE(s3_prune_is_kept(tracker, "photos/alias"));
  // Removing in plan order relies on that ordering, since a directory cannot be removed while it
  // still holds entries.
  for (const S3PruneCandidate& c : *planned) ASSERT_OK(remove_local_prune_candidate(*root, c));
  struct stat st;
  EXPECT_EQ(::lstat(dir.join("photos/old").c_str(), &st), -1);
  EXPECT_EQ(::lstat(dir.join("photos/alias").c_str(), &st), 0);
  EXPECT_EQ(::lstat(dir.join("other.txt").c_str(), &st), 0);
}

// A candidate remembers the entry found while planning. Removal refuses when a different entry now
// sits at that name, and it leaves the replacement in place.
TEST_F(LocalPruneFixture, AnEntrySwappedInAfterPlanningStays) {
  auto planned = plan_s3_destination_pruning(context, tracker, &*root);
  ASSERT_OK(planned);
  const S3PruneCandidate* gone = nullptr;
  const S3PruneCandidate* deeper = nullptr;
  for (const S3PruneCandidate& c : *planned) {
    if (c.name == "photos/gone.txt") gone = &c;
    if (c.name == "photos/old/deeper") deeper = &c;
  }
  ASSERT_TRUE(gone && deeper);
  // The rename puts a new file at gone.txt's name: same path, different file.
  dir.write("photos/new", "swapped in");
  ASSERT_EQ(::rename(dir.join("photos/new").c_str(), dir.join("photos/gone.txt").c_str()), 0);
  Status removed = remove_local_prune_candidate(*root, *gone);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().to_string().starts_with(
      "unlink confined path photos/gone.txt: removal target changed identity (expected "))
      << removed.error().to_string();
  EXPECT_EQ(dir.read("photos/gone.txt"), "swapped in");

  // A directory replaced by another (empty) one is kept too. The new one
  // exists before the old one goes, so it cannot reuse its inode number.
  ASSERT_EQ(::unlink(dir.join("photos/old/deeper/x").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.join("photos/old/new").c_str(), 0755), 0);
  ASSERT_EQ(::rename(dir.join("photos/old/new").c_str(), dir.join("photos/old/deeper").c_str()), 0);
  removed = remove_local_prune_candidate(*root, *deeper);
  ASSERT_FALSE(removed);
  // Here the refusal is reported by the directory removal step under the candidate's name.
  EXPECT_TRUE(removed.error().to_string().starts_with("remove directory confined path photos/old/deeper: "))
      << removed.error().to_string();
  struct stat st;
  EXPECT_EQ(::lstat(dir.join("photos/old/deeper").c_str(), &st), 0);
}

TEST_F(LocalPruneFixture, RecoveryEntriesAndIgnoredPathsAreKeptWithEverythingBelow) {
  // What interrupted copies left: an S3 download's hidden partial, the
  // partial of a file copy and a swap sidecar.
  const std::string hidden = ".vez-s3-" + std::string(64, 'b') + ".partial";
  const std::string partial = ".gone.txt.vez-tmp.abcdefghijklmnop";
  const std::string sidecar = ".vez-swap-4711-2";
  dir.write("photos/" + hidden, "half");
  dir.write("photos/" + partial, "half");
  dir.write("photos/" + sidecar, "old");
  ASSERT_EQ(::mkdir(dir.join("photos/cache").c_str(), 0755), 0);
  dir.write("photos/cache/big", "x");
  ListedRules rules({{"photos/cache", true}, {"photos/gone.txt", false}});
  context.ignore_rules = &rules;
  auto planned = plan_s3_destination_pruning(context, tracker, &*root);
  ASSERT_OK(planned);
  EXPECT_EQ(names(*planned), (std::vector<std::string>{"photos/old/deeper/x:file", "photos/old/deeper:dir",
                                                       "photos/old:dir", "photos/ln:symlink"}));
  for (const std::string& kept : {"photos/" + hidden, "photos/" + partial, "photos/" + sidecar,
                                  std::string("photos/cache/big")}) {
    EXPECT_TRUE(s3_prune_is_kept(tracker, kept)) << kept;
  }
}

// A selection whose destination directory is absent plans nothing rather than failing. A set
// cancelled flag makes planning fail with a fixed message.
TEST_F(LocalPruneFixture, AScopeThatIsMissingPlansNothingAndCancellationStopsThePlan) {
  S3PruneTracker missing;
  s3_prune_tracker_add_pair(missing, "nowhere/below", "x");
  auto planned = plan_s3_destination_pruning(context, missing, &*root);
  ASSERT_OK(planned);
  EXPECT_TRUE(planned->empty());
  context.cancelled = true;
  planned = plan_s3_destination_pruning(context, tracker, &*root);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().to_string(), "S3 copy cancelled");
}

}  // namespace
}  // namespace vez
