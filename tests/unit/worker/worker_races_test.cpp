// The checks that keep the worker from changing an object other than the
// one it inspected, each shown failing by a change made between two steps
// of the real code with the fault-injecting file layer: the identity of a
// handle against the path it was opened from, the closing check of the path
// after a metadata update, and a partial that must stay private while its
// group is still to change.
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fsops/hashing.h"
#include "testing/fault_fs.h"
#include "testing/test_util.h"
#include "worker_fixture.h"

namespace vez {
namespace {

using namespace metadata_flag;
using testing::FaultyFiles;
using testing::FsCall;
using testing::identity_of;
using testing::read_file;
using testing::send;
using testing::write_file;

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class WorkerRacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dst().c_str(), 0755), 0);
    testing::register_destination_root(state_, dst());
  }
  std::string dst() const { return tmp_.join("dst"); }
  std::string at(const std::string& rel) const { return dst() + "/" + rel; }

  // Moves `from` over `to` with a plain rename (not counted by the layer).
  std::function<void()> swap_in(const std::string& from, const std::string& to) {
    return [this, from, to] { ASSERT_EQ(::rename(at(from).c_str(), at(to).c_str()), 0); };
  }

  // One ApplyMutations entry; "" for success, else the message.
  std::string apply(DestinationMutation entry) {
    std::vector<DestinationMutation> entries;
    entries.push_back(std::move(entry));
    auto reply = send(state_, req::ApplyMutations{std::move(entries), std::nullopt});
    auto* applied = reply.as<resp::Applied>();
    EXPECT_NE(applied, nullptr) << reply.describe();
    if (!applied || applied->results.size() != 1) return "no answer";
    return applied->results[0] ? applied->results[0]->message : "";
  }

  // One WriteSmallFiles item; "" for success, else the message.
  std::string write_small(SmallFileWrite item) {
    item.hash = {};
    auto digest = digest_bytes(HashAlgorithm::kBlake3, std::span<const unsigned char>(
                                                           item.data.data(), item.data.size()));
    std::copy(digest.begin(), digest.end(), item.hash.begin());
    req::WriteSmallFiles request;
    request.files.push_back(std::move(item));
    auto reply = send(state_, std::move(request));
    auto* applied = reply.as<resp::Applied>();
    EXPECT_NE(applied, nullptr) << reply.describe();
    if (!applied || applied->results.size() != 1) return "no answer";
    return applied->results[0] ? applied->results[0]->message : "";
  }

  SmallFileWrite small(const std::string& rel, std::string_view data) const {
    SmallFileWrite w;
    w.path = at(rel);
    w.copy_id[0] = 5;
    w.data.assign(data.begin(), data.end());
    w.meta = Meta{.mode = 0644, .mtime = 1234567};
    return w;
  }

  testing::TempDir tmp_;
  WorkerSessionState state_ = testing::new_worker_state();
};

TEST_F(WorkerRacesTest, AHandleOpenedOnAnotherObjectChangesNothing) {
  // A directory without owner bits gets them through a handle; the
  // directory that took the name between the inspection and the open is
  // left as it is.
  ASSERT_EQ(::mkdir(at("d").c_str(), 0500), 0);
  ASSERT_EQ(::mkdir(at("other").c_str(), 0500), 0);
  {
    FaultyFiles faults;
    faults.before(FsCall::kOpen, 1, swap_in("other", "d"));
    EXPECT_EQ(apply(mutation::CreateDirectory{at("d"), 0755, NoPrecondition{}}),
              fmt::format("confined destination {} changed while opening it", at("d")));
    EXPECT_TRUE(faults.all_reached());
  }
  EXPECT_EQ(lstat_of(at("d")).st_mode & 07777, 0500u);

  // A metadata update without a precondition: only the handle's identity
  // tells the swapped file apart.
  write_file(at("f"), "f");
  write_file(at("g"), "g");
  ASSERT_EQ(::chmod(at("f").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(at("g").c_str(), 0644), 0);
  {
    FaultyFiles faults;
    faults.before(FsCall::kOpen, 1, swap_in("g", "f"));
    EXPECT_EQ(apply(mutation::SetMetadata{at("f"), Meta{.mode = 0100600}, kPermissions,
                                          NoPrecondition{}}),
              fmt::format("confined destination {} changed while opening it", at("f")));
    EXPECT_TRUE(faults.all_reached());
  }
  EXPECT_EQ(read_file(at("f")), "g");
  EXPECT_EQ(lstat_of(at("f")).st_mode & 07777, 0644u);

  // A small file written in place: the file that took the name is not
  // truncated nor written.
  write_file(at("r"), "old");
  write_file(at("s"), "keep me");
  {
    FaultyFiles faults;
    faults.before(FsCall::kOpen, 1, swap_in("s", "r"));
    auto item = small("r", "new");
    item.in_place = true;
    EXPECT_EQ(write_small(item),
              fmt::format("confined destination {} changed while opening it", at("r")));
    EXPECT_TRUE(faults.all_reached());
  }
  EXPECT_EQ(read_file(at("r")), "keep me");
}

TEST_F(WorkerRacesTest, APathThatNamesAnotherObjectAfterAnUpdateIsReported) {
  // The update went to the inspected file through its handle; another file
  // took the name before the closing check of the path.
  write_file(at("f"), "f");
  write_file(at("g"), "g");
  ASSERT_EQ(::chmod(at("f").c_str(), 0644), 0);
  auto seen = identity_of(at("f"));
  for (auto precondition :
       std::vector<PathPrecondition>{ExistingPath{seen.dev, seen.ino}, NoPrecondition{}}) {
    SCOPED_TRACE(precondition.index());
    if (::access(at("g").c_str(), F_OK) != 0) write_file(at("g"), "g");
    if (::access(at("f").c_str(), F_OK) != 0) write_file(at("f"), "f");
    seen = identity_of(at("f"));
    if (auto* e = std::get_if<ExistingPath>(&precondition)) *e = ExistingPath{seen.dev, seen.ino};
    FaultyFiles faults;
    // The first stat inspects the path, the second is the closing check.
    faults.before(FsCall::kStat, 2, swap_in("g", "f"));
    EXPECT_EQ(apply(mutation::SetMetadata{at("f"), Meta{.mode = 0100600, .mtime = 7},
                                          kPermissions | kTimes, precondition}),
              fmt::format("destination {} changed during update", at("f")));
    EXPECT_TRUE(faults.all_reached());
    EXPECT_EQ(read_file(at("f")), "g");
    ::unlink(at("f").c_str());
  }

  // The same closing check after a metadata repair.
  write_file(at("f"), "f");
  write_file(at("g"), "g");
  seen = identity_of(at("f"));
  FaultyFiles faults;
  faults.before(FsCall::kStat, 1, swap_in("g", "f"));
  EXPECT_EQ(apply(mutation::RepairFileMetadata{at("f"), ExistingPath{seen.dev, seen.ino},
                                               Meta{.mode = 0100600}, kPermissions}),
            fmt::format("destination {} changed during update", at("f")));
  EXPECT_TRUE(faults.all_reached());
}

TEST_F(WorkerRacesTest, APartialStaysPrivateWhileItsGroupIsStillToChange) {
  // The partial's mode when its group changes: the file's own bits only
  // when no group change can follow.
  // A group that may see no more than everyone else does not matter: the
  // partial then starts with the file's bits, never with write permission
  // for group or others.
  struct Case {
    MetadataFlags flags;
    mode_t mode;
    mode_t at_group_change;
  };
  const Case cases[] = {{kPermissions | kGroup, 0640, 0600},
                        {kReceiverMode | kGroup, 0640, 0600},
                        {kPermissions | kGroup, 0664, 0600},
                        {kPermissions | kGroup, 0644, 0644},
                        {kPermissions | kGroup, 0666, 0644},
                        {kPermissions | kGroup, 0711, 0711}};
  mode_t old_umask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {:o}", int(c.flags), c.mode));
    std::string name = fmt::format("file{}-{:o}", int(c.flags), c.mode);
    std::map<std::string, mode_t> seen;
    FaultyFiles faults;
    faults.before(FsCall::kChown, 1, [&] {
      DIR* dir = ::opendir(dst().c_str());
      ASSERT_NE(dir, nullptr);
      while (auto* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n.starts_with("." + name + ".vez-tmp.")) seen[n] = lstat_of(at(n)).st_mode & 07777;
      }
      ::closedir(dir);
    });
    auto item = small(name, "group readable later");
    item.meta = Meta{.mode = c.mode, .gid = 4321, .mtime = 1234567};
    item.flags = c.flags;
    EXPECT_EQ(write_small(item), "");
    EXPECT_TRUE(faults.all_reached());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.begin()->second, c.at_group_change);
    struct stat st = lstat_of(at(name));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_EQ(read_file(at(name)), "group readable later");
  }
  ::umask(old_umask);
}

TEST_F(WorkerRacesTest, AFreshPartialGetsItsFinalModeWhateverTheUmask) {
  // The partial's status is taken once, right after its creation; a umask
  // that took bits away at creation still ends with the requested mode.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    for (mode_t mode : {mode_t{0644}, mode_t{0600}, mode_t{0755}}) {
      SCOPED_TRACE(fmt::format("umask {:o} mode {:o}", mask, mode));
      std::string name = fmt::format("m{:o}-{:o}", mask, mode);
      mode_t old_umask = ::umask(mask);
      auto item = small(name, "bytes");
      item.meta = Meta{.mode = mode, .mtime = 1234567, .mtime_nsec = 89};
      item.flags = kPermissions | kTimes;
      std::string answer = write_small(item);
      ::umask(old_umask);
      EXPECT_EQ(answer, "");
      struct stat st = lstat_of(at(name));
      EXPECT_EQ(st.st_mode & 07777, mode);
      EXPECT_EQ(st.st_mtim.tv_sec, 1234567);
      EXPECT_EQ(st.st_mtim.tv_nsec, 89);
      EXPECT_EQ(read_file(at(name)), "bytes");
    }
  }
}

// The names of `dir` that begin with `prefix`.
std::vector<std::string> names_with_prefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.starts_with(prefix)) out.push_back(n);
  }
  ::closedir(d);
  return out;
}

TEST_F(WorkerRacesTest, SmallFilePublicationMeetsAnotherWriter) {
  ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
  // A new-path item whose name another writer takes just before the
  // publishing rename: the other writer's file stays, the item reports the
  // taken name, and its partial (a whole small file, cheap to send again)
  // goes with the failure.
  {
    FaultyFiles faults;
    faults.before(FsCall::kRename, 1, [this] { write_file(at("d/n"), "theirs"); });
    auto item = small("d/n", "ours");
    item.precondition = NewPath{};
    std::string answer = write_small(item);
    EXPECT_TRUE(faults.all_reached());
    EXPECT_TRUE(std::regex_match(answer, std::regex("publish new confined path d/\\.n\\.vez-tmp\\."
                                                    "[a-z2-7]{16} as d/n: File exists \\(os error 17\\)")))
        << answer;
    EXPECT_EQ(names_with_prefix(at("d"), ".n.vez-tmp."), std::vector<std::string>{});
  }
  EXPECT_EQ(read_file(at("d/n")), "theirs");

  // A partial swapped for another file before publication is never
  // published, though its identity was taken when it was created.
  {
    FaultyFiles faults;
    faults.before(FsCall::kStat, 1, [this] {
      auto partials = names_with_prefix(at("d"), ".m.vez-tmp.");
      ASSERT_EQ(partials.size(), 1u);
      write_file(at("d/intruder"), "intruder");
      ASSERT_EQ(::rename(at("d/intruder").c_str(), at("d/" + partials[0]).c_str()), 0);
    });
    std::string answer = write_small(small("d/m", "ours"));
    EXPECT_TRUE(faults.all_reached());
    auto partials = names_with_prefix(at("d"), ".m.vez-tmp.");
    ASSERT_EQ(partials.size(), 1u);
    EXPECT_EQ(answer, fmt::format("confined staged path d/{} is not the expected singly-linked "
                                  "regular file",
                                  partials[0]));
  }
  EXPECT_FALSE(::access(at("d/m").c_str(), F_OK) == 0);
}

TEST_F(WorkerRacesTest, AFailedCallIsTheItemsErrorAndLeavesTheTargetAlone) {
  // The layer's own errors: a write that fails with ENOSPC, a publication
  // rename that fails with EIO.
  write_file(at("kept"), "old");
  {
    FaultyFiles faults;
    faults.fail(FsCall::kWrite, 1, ENOSPC);
    std::string answer = write_small(small("kept", "new"));
    EXPECT_TRUE(answer.ends_with("No space left on device (os error 28)")) << answer;
    EXPECT_TRUE(faults.all_reached());
  }
  EXPECT_EQ(read_file(at("kept")), "old");
  {
    FaultyFiles faults;
    faults.fail(FsCall::kRename, 1, EIO);
    std::string answer = write_small(small("kept", "new"));
    EXPECT_TRUE(answer.ends_with("Input/output error (os error 5)")) << answer;
    EXPECT_TRUE(faults.all_reached());
  }
  EXPECT_EQ(read_file(at("kept")), "old");
  // Without faults the same item goes through.
  EXPECT_EQ(write_small(small("kept", "new")), "");
  EXPECT_EQ(read_file(at("kept")), "new");
}

}  // namespace
}  // namespace vez
