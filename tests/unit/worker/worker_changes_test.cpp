// Destination changes through the dispatcher: the precondition rules of
// ApplyMutations, removals that leave a changed object alone, updates that
// never write into the old file, and failures that come back classified.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "fsops/live_partial.h"
#include "fsops/partial_names.h"
#include "testing/as_user.h"
#include "testing/root_fixture.h"
#include "testing/test_util.h"
#include "worker/destination_inspect.h"
#include "worker_fixture.h"

namespace vez {
namespace {

using testing::identity_of;
using testing::read_file;
using testing::register_destination_root;
using testing::Reply;
using testing::send;
using testing::TempDir;
using testing::write_file;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

class WorkerChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dst().c_str(), 0755), 0);
    register_destination_root(state_, dst());
    copy_id_[3] = 9;
  }
  std::string dst() const { return tmp_.join("dst"); }
  std::string at(const std::string& rel) const { return dst() + "/" + rel; }

  // Applies the entries; returns one text per entry: "" for success, else
  // the error's message.
  std::vector<std::string> apply(std::vector<DestinationMutation> entries) {
    auto reply = send(state_, req::ApplyMutations{std::move(entries), std::nullopt});
    auto* applied = reply.as<resp::Applied>();
    EXPECT_NE(applied, nullptr) << reply.describe();
    std::vector<std::string> out;
    if (!applied) return out;
    for (const auto& r : applied->results) out.push_back(r ? r->message : "");
    last_ = applied->results;
    return out;
  }
  PathPrecondition existing(const std::string& rel) {
    auto id = identity_of(at(rel));
    return ExistingPath{id.dev, id.ino};
  }
  PathPrecondition unchanged(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat(at(rel).c_str(), &st), 0);
    return UnchangedPath{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                         st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec)};
  }
  // Writes `content` through a partial file and finishes it.
  Reply write_and_finish(const std::string& rel, const std::string& content,
                         PathPrecondition precondition, bool in_place = false) {
    auto prepared = send(state_, req::PrepareFile{.path = at(rel),
                                                  .size = content.size(),
                                                  .in_place = in_place,
                                                  .copy_id = copy_id_,
                                                  .mode = 0644,
                                                  .file_tag = 4});
    EXPECT_NE(prepared.as<resp::Prepared>(), nullptr) << prepared.describe();
    req::WriteRange write{.path = at(rel),
                          .in_place = in_place,
                          .copy_id = copy_id_,
                          .file_tag = 4,
                          .digest = digest_bytes(HashAlgorithm::kBlake3, content)};
    write.data = PayloadWindow(std::vector<uint8_t>(content.begin(), content.end()));
    auto written = send(state_, std::move(write));
    EXPECT_NE(written.as<resp::Ok>(), nullptr) << written.describe();
    return send(state_, req::FinalizeFile{.path = at(rel),
                                          .in_place = in_place,
                                          .copy_id = copy_id_,
                                          .meta = Meta{.mode = 0600},
                                          .flags = metadata_flag::kPermissions,
                                          .precondition = precondition});
  }
  std::string partial_of(const std::string& rel) {
    auto p = build_partial_path(at(rel), partial_identity_of(copy_id_), 255);
    return p ? *p : std::string();
  }

  TempDir tmp_;
  WorkerSessionState state_ = testing::new_worker_state();
  CopyId copy_id_{};
  std::vector<std::optional<WireError>> last_;
};

TEST_F(WorkerChangesTest, UpdatingAnExistingFileNeverWritesIntoIt) {
  write_file(at("f"), "old content");
  ASSERT_EQ(::link(at("f").c_str(), at("f.link").c_str()), 0);
  auto old_id = identity_of(at("f"));

  auto finished = write_and_finish("f", "the new content", existing("f"));
  ASSERT_NE(finished.as<resp::Ok>(), nullptr) << finished.describe();
  EXPECT_EQ(read_file(at("f")), "the new content");
  EXPECT_EQ(mode_of(at("f")) & 07777, 0600u);
  // The old file was replaced as a whole, never truncated or rewritten: its
  // other name still holds every old byte, so an interruption at any point
  // of the update could only have left the old file or the new one.
  EXPECT_EQ(read_file(at("f.link")), "old content");
  EXPECT_NE(identity_of(at("f")).ino, old_id.ino);
  EXPECT_EQ(testing::list_names(dst()), (std::vector<std::string>{"f", "f.link"}));

  // A target that changed since the planner looked is left alone, and the
  // finished partial stays for a later attempt.
  PathPrecondition stale = unchanged("f");
  ASSERT_EQ(::chmod(at("f").c_str(), 0640), 0);
  auto refused = write_and_finish("f", "newer content", stale);
  EXPECT_ENDPOINT_ERROR(refused, "confined destination f changed before publication");
  EXPECT_EQ(read_file(at("f")), "the new content");
  EXPECT_EQ(read_file(partial_of("f")), "newer content");
}

TEST_F(WorkerChangesTest, InPlaceWritingKeepsTheTargetsIdentity) {
  write_file(at("f"), "old content that is long");
  ASSERT_EQ(::link(at("f").c_str(), at("f.link").c_str()), 0);
  auto old_id = identity_of(at("f"));
  auto finished = write_and_finish("f", "in place", existing("f"), true);
  ASSERT_NE(finished.as<resp::Ok>(), nullptr) << finished.describe();
  EXPECT_EQ(identity_of(at("f")).ino, old_id.ino);
  EXPECT_EQ(read_file(at("f.link")), "in place");
  EXPECT_EQ(testing::list_names(dst()), (std::vector<std::string>{"f", "f.link"}));
}

TEST_F(WorkerChangesTest, RemovalsLeaveAChangedObjectAlone) {
  write_file(at("f"), "seen by the planner");
  PathPrecondition seen = existing("f");
  // Another process replaces the file after planning.
  write_file(at("g"), "someone else's");
  ASSERT_EQ(::rename(at("g").c_str(), at("f").c_str()), 0);
  EXPECT_EQ(apply({mutation::RemoveFile{at("f"), seen}}),
            std::vector<std::string>{
                fmt::format("destination {} changed before it could be removed", at("f"))});
  EXPECT_EQ(read_file(at("f")), "someone else's");
  EXPECT_EQ(testing::list_names(dst()), std::vector<std::string>{"f"});
  // The object the planner saw now is removed; a missing one needs nothing.
  EXPECT_EQ(apply({mutation::RemoveFile{at("f"), existing("f")},
                   mutation::RemoveFile{at("missing"), NoPrecondition{}}}),
            (std::vector<std::string>{"", ""}));
  EXPECT_FALSE(testing::exists_no_follow(at("f")));

  // A file that became a directory is not deleted; a link to a directory
  // is removed as a link.
  ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
  write_file(at("d/inside"), "x");
  ASSERT_EQ(::symlink("d", at("l").c_str()), 0);
  EXPECT_EQ(apply({mutation::RemoveFile{at("d"), NoPrecondition{}},
                   mutation::RemoveFile{at("l"), NoPrecondition{}}}),
            (std::vector<std::string>{
                fmt::format("{}: is now a directory; not deleting it", at("d")), ""}));
  EXPECT_FALSE(testing::exists_no_follow(at("l")));
  // A non-empty directory fails with the system's error and stays where it was.
  EXPECT_EQ(apply({mutation::RemoveDirectory{at("d"), existing("d")}}),
            std::vector<std::string>{
                "remove directory confined path d: Directory not empty (os error 39)"});
  ASSERT_TRUE(last_[0].has_value());
  EXPECT_EQ(last_[0]->raw_os_error, std::optional<int32_t>(ENOTEMPTY));
  EXPECT_EQ(testing::list_names(dst()), std::vector<std::string>{"d"});
  EXPECT_EQ(read_file(at("d/inside")), "x");
  // An empty directory under a stale change time is refused, then removed.
  ASSERT_EQ(::mkdir(at("e").c_str(), 0755), 0);
  PathPrecondition seen_unchanged = unchanged("e");
  ASSERT_EQ(::chmod(at("e").c_str(), 0700), 0);
  EXPECT_EQ(apply({mutation::RemoveDirectory{at("e"), seen_unchanged}}),
            std::vector<std::string>{
                fmt::format("destination {} changed before it could be removed", at("e"))});
  EXPECT_TRUE(testing::exists_no_follow(at("e")));
  EXPECT_EQ(apply({mutation::RemoveDirectory{at("e"), existing("e")}}),
            std::vector<std::string>{""});
  EXPECT_FALSE(testing::exists_no_follow(at("e")));
  // Something at a path the planner saw empty is not removed either.
  write_file(at("new"), "appeared");
  EXPECT_EQ(apply({mutation::RemoveFile{at("new"), NewPath{}}}),
            std::vector<std::string>{
                fmt::format("destination {} changed before it could be removed", at("new"))});
  EXPECT_TRUE(testing::exists_no_follow(at("new")));
}

// A deletion takes a partial file (or a stream's temporary file) only
// when no running copy writes it.
TEST_F(WorkerChangesTest, ADeletionLeavesAPartialThatIsWrittenAlone) {
  const std::string partial = ".f.vez-tmp.abcdefghijklmnop";
  const std::string temp = std::string(kStreamTempPrefix) + std::string(32, 'a');
  for (const std::string& name : {partial, temp}) {
    SCOPED_TRACE(name);
    write_file(at(name), "partial bytes");
    platform::UniqueFd writer(::open(at(name).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    mark_partial_live(writer.get());
    EXPECT_EQ(apply({mutation::RemoveFile{at(name), existing(name)}}),
              std::vector<std::string>{"a running copy is writing it"});
    EXPECT_TRUE(testing::exists_no_follow(at(name)));
    writer.reset();
    EXPECT_EQ(apply({mutation::RemoveFile{at(name), existing(name)}}),
              std::vector<std::string>{""});
    EXPECT_FALSE(testing::exists_no_follow(at(name)));
  }
}

TEST_F(WorkerChangesTest, CreationsFollowTheirPreconditions) {
  ASSERT_EQ(::umask(022), 022);
  ASSERT_EQ(::mkdir(at("appeared").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("ro").c_str(), 0555), 0);
  write_file(at("file"), "x");
  const std::string skipped = "operation skipped because the placement-root precondition failed";
  auto results = apply({
      mutation::CreateDirectory{at("appeared"), 0755, NewPath{}},
      mutation::CreateDirectory{at("fresh"), 0500, NewPath{}},
      mutation::CreateDirectory{at("a/b/c"), 0755, NoPrecondition{}},
      mutation::CreateDirectory{at("appeared"), 0755, NoPrecondition{}},
      mutation::CreateDirectory{at("appeared/below"), 0755, NoPrecondition{}},
      mutation::CreateDirectory{at("appeared-beside"), 0755, NoPrecondition{}},
      mutation::SetMetadata{at("appeared"), Meta{.mode = 040700}, metadata_flag::kPermissions,
                            NoPrecondition{}},
      mutation::SetMetadata{at("file"), Meta{.mode = 0100600}, metadata_flag::kPermissions,
                            NoPrecondition{}},
  });
  // A failed placement root skips the later entries at or beneath its
  // path, touching nothing there; the rest of the batch is applied.
  EXPECT_EQ(results,
            (std::vector<std::string>{
                fmt::format("destination {} appeared before no-replace creation", at("appeared")),
                "", "", skipped, skipped, "", skipped, ""}));
  EXPECT_FALSE(last_[3]->io_kind.has_value());
  EXPECT_TRUE(S_ISDIR(mode_of(at("a/b/c"))));
  EXPECT_TRUE(S_ISDIR(mode_of(at("appeared-beside"))));
  EXPECT_FALSE(testing::exists_no_follow(at("appeared/below")));
  EXPECT_EQ(mode_of(at("appeared")) & 07777, 0755u);
  EXPECT_EQ(mode_of(at("file")) & 07777, 0600u);
  EXPECT_EQ(mode_of(at("fresh")) & 07777, 0700u);

  results = apply({
      mutation::CreateDirectory{at("a/b/c"), 0755, NoPrecondition{}},
      mutation::CreateDirectory{at("appeared"), 0755, NoPrecondition{}},
      mutation::CreateDirectory{at("ro"), 0555, existing("ro")},
  });
  EXPECT_EQ(results, (std::vector<std::string>{"", "", ""}));
  EXPECT_TRUE(S_ISDIR(mode_of(at("a/b/c"))));
  EXPECT_EQ(mode_of(at("ro")) & 07777, 0755u);
  EXPECT_EQ(apply({mutation::CreateDirectory{at("file"), 0755, existing("file")}}),
            std::vector<std::string>{
                fmt::format("cannot replace non-directory {} with a directory", at("file"))});
  EXPECT_EQ(apply({mutation::CreateDirectory{dst(), 0755, NewPath{}}}),
            std::vector<std::string>{fmt::format("destination root {} already exists", dst())});

  // Links and nodes: created, replaced under NoPrecondition, exchanged
  // for the object a matched condition names.
  ASSERT_EQ(::symlink("old", at("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  auto fifo_before = identity_of(at("fifo"));
  results = apply({
      mutation::CreateSymlink{at("new-link"), "target", NewPath{}},
      mutation::CreateSymlink{at("link"), "replaced", existing("link")},
      mutation::CreateSpecial{at("fifo"), S_IFIFO | 0600, 0, existing("fifo")},
  });
  EXPECT_EQ(results, (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(apply({mutation::CreateSpecial{at("file"), S_IFIFO | 0600, 0, NoPrecondition{}}}),
            std::vector<std::string>{""});
  char target[64] = {};
  ASSERT_GT(::readlink(at("link").c_str(), target, sizeof(target)), 0);
  EXPECT_STREQ(target, "replaced");
  EXPECT_NE(identity_of(at("fifo")).ino, fifo_before.ino);
  EXPECT_TRUE(S_ISFIFO(mode_of(at("file"))));
}

// A guarded batch (a grant-confined receiver's) makes no missing parents,
// and its new-path creations all run in the first phase: a directory is
// made before the entries the same batch makes inside it, wherever the
// batch lists them and however many run on the pool at once.
TEST_F(WorkerChangesTest, GuardedCreationsMakeParentsFirst) {
  auto id = identity_of(dst());
  const ContainerGuard guard{dst(), id.dev, id.ino};
  WorkerSessionState receiver = testing::new_worker_state();
  struct Case {
    const char* name;
    std::vector<std::string> paths;
  };
  std::vector<Case> cases = {
      {"children-listed-first", {"s/a/b", "s/a/link", "s/a", "s"}},
      {"wide", {"w"}},
  };
  for (int i = 0; i < 40; ++i) {
    cases[1].paths.push_back(fmt::format("w/d{:02}", i));
    cases[1].paths.push_back(fmt::format("w/d{:02}/sub", i));
  }
  for (const Case& c : cases) {
    std::vector<DestinationMutation> entries;
    for (const std::string& rel : c.paths) {
      if (rel.ends_with("link")) {
        entries.push_back(mutation::CreateSymlink{at(rel), "b", NewPath{}});
      } else {
        entries.push_back(mutation::CreateDirectory{at(rel), 0755, NewPath{}});
      }
    }
    auto reply = send(receiver, req::ApplyMutations{std::move(entries), guard});
    auto* applied = reply.as<resp::Applied>();
    ASSERT_NE(applied, nullptr) << reply.describe();
    ASSERT_EQ(applied->results.size(), c.paths.size()) << c.name;
    for (size_t k = 0; k < c.paths.size(); ++k) {
      EXPECT_FALSE(applied->results[k].has_value())
          << c.name << " " << c.paths[k] << ": " << applied->results[k]->message;
      EXPECT_TRUE(testing::exists_no_follow(at(c.paths[k]))) << c.name << " " << c.paths[k];
    }
  }
  // What a failed creation would have held is skipped, not attempted.
  write_file(at("taken"), "x");
  auto reply =
      send(receiver, req::ApplyMutations{{mutation::CreateDirectory{at("taken/x"), 0755, NewPath{}},
                                          mutation::CreateDirectory{at("taken"), 0755, NewPath{}}},
                                         guard});
  auto* applied = reply.as<resp::Applied>();
  ASSERT_NE(applied, nullptr) << reply.describe();
  ASSERT_EQ(applied->results.size(), 2u);
  ASSERT_TRUE(applied->results[0] && applied->results[1]);
  EXPECT_EQ(applied->results[0]->message,
            "operation skipped because the placement-root precondition failed");
  EXPECT_EQ(applied->results[1]->message,
            fmt::format("destination {} appeared before no-replace creation", at("taken")));
}

// A non-directory becomes a non-directory of another kind under the
// identity the planner saw: the new object is made under a sidecar name
// and exchanged with exactly that object; nothing else is left behind.
TEST_F(WorkerChangesTest, NonDirectoriesChangeKindUnderTheirIdentity) {
  auto make = [&](const std::string& rel, char kind) {
    switch (kind) {
      case 'f':
        write_file(at(rel), "old");
        break;
      case 'l':
        ASSERT_EQ(::symlink("old-target", at(rel).c_str()), 0);
        break;
      case 'p':
        ASSERT_EQ(::mkfifo(at(rel).c_str(), 0644), 0);
        break;
      case 'c':
        ASSERT_EQ(::mknod(at(rel).c_str(), S_IFCHR | 0644, ::makedev(1, 3)), 0);
        break;
    }
  };
  auto entry = [&](const std::string& rel, char kind, PathPrecondition pre) -> DestinationMutation {
    if (kind == 'l') return mutation::CreateSymlink{at(rel), "new-target", pre};
    if (kind == 'p') return mutation::CreateSpecial{at(rel), S_IFIFO | 0640, 0, pre};
    return mutation::CreateSpecial{at(rel), S_IFCHR | 0640, ::makedev(1, 5), pre};
  };
  struct Case {
    char from;
    char to;
  };
  const Case cases[] = {{'f', 'l'}, {'f', 'p'}, {'f', 'c'}, {'l', 'p'}, {'l', 'c'},
                        {'p', 'l'}, {'p', 'c'}, {'c', 'l'}, {'c', 'p'}};
  for (const Case& c : cases) {
    std::string rel = fmt::format("{}-to-{}", c.from, c.to);
    SCOPED_TRACE(rel);
    make(rel, c.from);
    auto before = identity_of(at(rel));
    ASSERT_EQ(apply({entry(rel, c.to, existing(rel))}), std::vector<std::string>{""});
    struct stat st {};
    ASSERT_EQ(::lstat(at(rel).c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before.ino);
    if (c.to == 'l') {
      char target[64] = {};
      ASSERT_GT(::readlink(at(rel).c_str(), target, sizeof(target)), 0);
      EXPECT_STREQ(target, "new-target");
    } else if (c.to == 'p') {
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    } else {
      EXPECT_TRUE(S_ISCHR(st.st_mode));
      EXPECT_EQ(st.st_rdev, ::makedev(1, 5));
    }
  }
  // Under UnchangedPath too.
  make("unchanged", 'f');
  EXPECT_EQ(apply({entry("unchanged", 'l', unchanged("unchanged"))}), std::vector<std::string>{""});

  // An object that is no longer the one seen is left alone, whatever its
  // kind; a directory never becomes a non-directory.
  make("stale", 'f');
  PathPrecondition seen = existing("stale");
  // Moved away, not removed: its inode is not free for the FIFO to reuse.
  ASSERT_EQ(::rename(at("stale").c_str(), at("stale-file").c_str()), 0);
  make("stale", 'p');
  EXPECT_EQ(apply({entry("stale", 'l', seen)}),
            std::vector<std::string>{
                fmt::format("destination {} changed before it could be replaced", at("stale"))});
  EXPECT_TRUE(S_ISFIFO(mode_of(at("stale"))));
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  EXPECT_EQ(apply({entry("dir", 'l', existing("dir"))}),
            std::vector<std::string>{fmt::format(
                "destination {} cannot change type under a matched condition", at("dir"))});
  EXPECT_TRUE(S_ISDIR(mode_of(at("dir"))));

  std::vector<std::string> names;
  for (const auto& n : testing::list_names(dst())) {
    if (n.starts_with(".vez")) names.push_back(n);
  }
  EXPECT_EQ(names, std::vector<std::string>{});
}

TEST_F(WorkerChangesTest, MetadataEntriesCheckTheObjectTheyChange) {
  write_file(at("f"), "x");
  ASSERT_EQ(::symlink("f", at("l").c_str()), 0);
  PathPrecondition f_seen = existing("f");
  Meta meta{.mode = 0100600, .mtime = 1'000'000'000, .mtime_nsec = 5};
  auto results = apply({
      mutation::SetMetadata{at("f"), meta, metadata_flag::kPermissions | metadata_flag::kTimes, f_seen},
      mutation::SetMetadata{at("l"), Meta{.mode = 0777, .mtime = 1'200'000'000},
                            metadata_flag::kPermissions | metadata_flag::kTimes, NoPrecondition{}},
      mutation::RepairFileMetadata{at("f"), NewPath{}, meta, metadata_flag::kPermissions},
      mutation::SetMetadata{at("f"), meta, metadata_flag::kPermissions, NewPath{}},
  });
  EXPECT_EQ(results,
            (std::vector<std::string>{
                "", "",
                fmt::format("destination {} appeared after the new-path precondition was checked",
                            at("f")),
                fmt::format("destination {} appeared before metadata update", at("f"))}));
  struct stat st;
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5);
  // The link's own time changed, never its target's, and its mode is kept.
  ASSERT_EQ(::lstat(at("l").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'200'000'000);

  // A file swapped in after planning is not touched.
  write_file(at("g"), "y");
  ASSERT_EQ(::chmod(at("g").c_str(), 0644), 0);
  ASSERT_EQ(::rename(at("g").c_str(), at("f").c_str()), 0);
  results = apply(
      {mutation::RepairFileMetadata{at("f"), f_seen, Meta{.mode = 0100600}, metadata_flag::kPermissions}});
  EXPECT_EQ(results, std::vector<std::string>{fmt::format(
                         "destination {} changed after the existing-path precondition was checked",
                         at("f"))});
  EXPECT_EQ(mode_of(at("f")) & 07777, 0644u);
}

TEST_F(WorkerChangesTest, ALargeBatchAnswersInRequestOrder) {
  // Every seventh entry fails (its parent is a file); the other entries
  // create directories. 1000 entries of one phase run on the pool.
  write_file(at("plain"), "x");
  std::vector<DestinationMutation> entries;
  for (int i = 0; i < 1000; ++i) {
    std::string path = i % 7 == 0 ? at("plain/d" + std::to_string(i)) : at("d" + std::to_string(i));
    entries.push_back(mutation::CreateDirectory{path, 0755, NoPrecondition{}});
  }
  auto results = apply(std::move(entries));
  ASSERT_EQ(results.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    if (i % 7 == 0) {
      EXPECT_EQ(last_[i]->raw_os_error, std::optional<int32_t>(ENOTDIR)) << i;
      EXPECT_NE(results[i].find("plain/d" + std::to_string(i)), std::string::npos) << results[i];
    } else {
      EXPECT_EQ(results[i], "") << i;
      EXPECT_TRUE(testing::exists_no_follow(at("d" + std::to_string(i)))) << i;
    }
  }
  // The batch ran on the metadata worker pool, which starts its threads
  // (at most 32, numbered from 0) as the batch needs them.
  std::set<std::string> names;
  DIR* tasks = ::opendir("/proc/self/task");
  ASSERT_NE(tasks, nullptr);
  while (auto* e = ::readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("vez-metadata-")) names.insert(name);
  }
  ::closedir(tasks);
  ASSERT_GE(names.size(), 1u);
  EXPECT_LE(names.size(), 32u);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(names.contains("vez-metadata-" + std::to_string(i))) << i;
  }
}

TEST_F(WorkerChangesTest, FailuresComeBackClassified) {
  // As an unprivileged user, in a destination owned by root.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  write_file(at("f"), "x");
  auto seen = existing("f");
  write_file(at("g"), "y");
  ASSERT_EQ(::rename(at("g").c_str(), at("f").c_str()), 0);
  std::string outcome = testing::run_as_nobody([&]() -> std::string {
    std::string out;
    auto reply = send(
        state_, req::ApplyMutations{{mutation::CreateDirectory{at("a"), 0755, NoPrecondition{}},
                                     mutation::RemoveFile{at("f"), seen}},
                                    std::nullopt});
    auto* applied = reply.as<resp::Applied>();
    if (!applied) return "no Applied: " + reply.describe();
    const auto& denied = applied->results[0];
    if (!denied ||
        denied->message != "create confined directory a: Permission denied (os error 13)" ||
        denied->io_kind != ErrorClass::kPermissionDenied || denied->raw_os_error != 13) {
      out += "create: " + (denied ? denied->message : std::string("succeeded")) + "\n";
    }
    const auto& changed = applied->results[1];
    if (!changed ||
        changed->message !=
            fmt::format("destination {} changed before it could be removed", at("f")) ||
        changed->io_kind || changed->raw_os_error) {
      out += "remove: " + (changed ? changed->message : std::string("succeeded")) + "\n";
    }
    auto prepared = send(state_, req::PrepareFile{.path = at("p"), .size = 1});
    auto* e = prepared.endpoint_error();
    if (!e || e->io_kind != ErrorClass::kPermissionDenied || e->raw_os_error != 13) {
      out += "prepare: " + prepared.describe() + "\n";
    }
    return out;
  });
  EXPECT_EQ(outcome, "");
  EXPECT_EQ(testing::list_names(dst()), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace vez
