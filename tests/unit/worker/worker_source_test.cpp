// The source side and the destination set-up through the dispatcher:
// registering and installing source roots, stats of registered sources with
// their leaf re-checks, same-machine copies, selecting, creating and
// registering the destination directory, and inspecting it.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsops/hashing.h"
#include "testing/test_util.h"
#include "worker/source_entries.h"
#include "worker/source_roots.h"
#include "worker_fixture.h"

namespace vez {
namespace {

using testing::identity_of;
using testing::register_destination_root;
using testing::register_sources;
using testing::send;
using testing::TempDir;
using testing::write_file;

class WorkerSourceTest : public ::testing::Test {
 protected:
  // SetUp makes the src and dst directories inside the fixture's temporary directory. Every test
  // builds its tree beneath them. A failed assertion here ends the test before any later step uses
  // paths that do not exist.
  void SetUp() override {
    ASSERT_EQ(::mkdir(src().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dst().c_str(), 0755), 0);
  }
  // Both paths are rebuilt from tmp_ on each call, so they always name the same two directories
  // for the life of the fixture.
  std::string src() const { return tmp_.join("src"); }
  std::string dst() const { return tmp_.join("dst"); }

  // Sends one req::Stat with a placeholder path for each reference. The worker checks that the two
  // counts match, and the test further down shows that a mismatch is refused. Lookups succeed with
  // the placeholder text, so the references decide what is read. Any reply other than Stats
  // becomes a failure carrying the reply's description, which EXPECT_ERROR_TEXT then compares.
  Result<std::vector<std::optional<Entry>>> stat(const std::vector<RegisteredPath>& refs) {
    req::Stat request;
    request.paths.assign(refs.size(), "ignored");
    request.sources = refs;
    auto reply = send(state_, request);
    if (auto* stats = reply.as<resp::Stats>()) return stats->entries;
    return fail(reply.describe());
  }

  // Members are built in declaration order and destroyed in reverse. The session state is
  // therefore torn down before the temporary tree it may still refer to.
  TempDir tmp_;
  WorkerSessionState state_ = testing::new_worker_state();
};

// The four names cover a directory, a regular file, a FIFO and a symlink. Each one yields its own
// root, and how each kind is pinned is checked in turn.
TEST_F(WorkerSourceTest, RegisteredSelectionsPinWhatTheyName) {
  ASSERT_EQ(::mkdir((src() + "/dir").c_str(), 0755), 0);
  write_file(src() + "/dir/a", "aa");
  write_file(src() + "/dir/c", "cccc");
  write_file(src() + "/file", "file content");
  ASSERT_EQ(::mkfifo((src() + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("file", (src() + "/link").c_str()), 0);
  auto roots = register_sources(state_, {"dir", "file", "fifo", "link"}, src());
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(roots[0].selection.relative, "");
  // A directory selection is its own root, so it has an empty relative path and carries neither a
  // ticket nor an expected leaf.
  EXPECT_FALSE(roots[0].leaf_ticket || roots[0].expected_leaf);
  EXPECT_EQ(roots[1].selection.relative, "file");
  EXPECT_TRUE(roots[1].leaf_ticket.has_value());
  EXPECT_EQ(roots[1].expected_leaf->file_type, 0100000u);
  EXPECT_EQ(roots[2].expected_leaf->file_type, 0010000u);
  // The FIFO is pinned by identity and type but gets no ticket, unlike the regular file.
  EXPECT_FALSE(roots[2].leaf_ticket.has_value());
  // The symlink is pinned by its target text and is not followed to "file".
  EXPECT_EQ(roots[3].expected_leaf->symlink_target, std::optional<std::string>("file"));
  ASSERT_TRUE(roots[0].filesystem.has_value());
  EXPECT_EQ(roots[0].filesystem->identity.size(), 64u);
  // The dir and file roots live on the same file system under src, so both report equal filesystem
  // values.
  EXPECT_EQ(roots[0].filesystem, roots[1].filesystem);

  RegisteredRootId dir = roots[0].selection.root, file = roots[1].selection.root,
                   link = roots[3].selection.root;
  // Five references give five answers in request order. The missing "b" is an empty slot at index
  // 1, not an error, and the link comes back as a symlink with its target.
  auto entries = stat({{dir, "a"}, {dir, "b"}, {dir, "c"}, {file, "file"}, {link, "link"}});
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 5u);
  EXPECT_EQ((*entries)[0]->size, 2u);
  EXPECT_FALSE((*entries)[1].has_value());
  EXPECT_EQ((*entries)[2]->size, 4u);
  EXPECT_EQ((*entries)[3]->kind, EntryKind::kFile);
  EXPECT_EQ((*entries)[4]->kind, EntryKind::kSymlink);
  EXPECT_EQ((*entries)[4]->link, std::optional<std::string>("file"));

  // A leaf root authorizes only its own name, so "other" under the file root fails the whole
  // request.
  EXPECT_ERROR_TEXT(stat({{file, "other"}}),
                    "EndpointError: registered source leaf does not authorize the requested path");
  EXPECT_ERROR_TEXT(stat({{99, "x"}}), "EndpointError: unknown registered source root 99");
  // Three paths against two references fail the count check before any lookup.
  req::Stat mismatched{.paths = {"a", "b", "c"},
                       .sources = std::vector<RegisteredPath>{{dir, "a"}, {dir, "c"}}};
  EXPECT_ENDPOINT_ERROR(send(state_, mismatched),
                        "source stat capability count does not match path count");
  EXPECT_ENDPOINT_ERROR(send(state_, req::Stat{.paths = {"a"}}),
                        "source stat omitted its registered source references");

  // A pinned file exchanged for a new one fails the whole stat.
  auto pinned = identity_of(src() + "/file");
  write_file(src() + "/replacement", "new");
  ASSERT_EQ(::rename((src() + "/replacement").c_str(), (src() + "/file").c_str()), 0);
  auto now = identity_of(src() + "/file");
  // The valid "a" reference does not save the request, because one changed leaf fails the whole
  // stat.
  EXPECT_ERROR_TEXT(stat({{dir, "a"}, {file, "file"}}),
                    fmt::format("EndpointError: registered source leaf changed identity (expected "
                                "{}:{} type 0o100000, found {}:{} type 0o100000)",
                                pinned.dev, pinned.ino, now.dev, now.ino));
  // ...and its content is never read through the new name.
  auto read = send(
      state_, req::ReadBlock{.path = "file", .source = RegisteredPath{file, "file"}, .length = 3});
  // A read through the same changed leaf is refused with the same identity text, so no bytes of
  // the new file are returned.
  EXPECT_ENDPOINT_ERROR(read, fmt::format("registered source leaf changed identity (expected {}:{} "
                                          "type 0o100000, found {}:{} type 0o100000)",
                                          pinned.dev, pinned.ino, now.dev, now.ino));
}

TEST_F(WorkerSourceTest, StatsOfManyReferencesAnswerInRequestOrder) {
  ASSERT_EQ(::mkdir((src() + "/d").c_str(), 0755), 0);
  // File fi holds i bytes, so the expected size follows from the name: f39 holds 39 bytes and f0
  // holds none.
  for (int i = 0; i < 40; ++i) write_file(src() + "/d/f" + std::to_string(i), std::string(i, 'x'));
  auto roots = register_sources(state_, {src()});
  RegisteredRootId root = roots[0].selection.root;
  // Both 31 and 32 references are tried, so answer order is checked at two adjacent counts.
  for (size_t n : {31u, 32u}) {
    std::vector<RegisteredPath> refs;
    // Reverse order, with one missing path: the worker sorts, the answer does not.
    for (size_t i = 0; i < n; ++i) refs.push_back({root, "d/f" + std::to_string(39 - i)});
    // Index 5 would have named f34. Here it names a file that does not exist, and its slot must be
    // empty while its neighbours keep their sizes.
    refs[5].relative = "d/none";
    auto entries = stat(refs);
    ASSERT_OK(entries);
    ASSERT_EQ(entries->size(), n);
    for (size_t i = 0; i < n; ++i) {
      if (i == 5) {
        EXPECT_FALSE((*entries)[i].has_value());
      } else {
        ASSERT_TRUE((*entries)[i].has_value()) << i;
        EXPECT_EQ((*entries)[i]->size, 39 - i) << i;
        // Each answered entry carries an empty path.
        EXPECT_EQ((*entries)[i]->path, "");
      }
    }
  }
}

TEST_F(WorkerSourceTest, WorkersInstallRootsThroughTheBroker) {
  write_file(src() + "/file", "0123456789");
  ASSERT_EQ(::mkfifo((src() + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("file", (src() + "/link").c_str()), 0);
  auto roots = register_sources(state_, {src() + "/file", src() + "/fifo"});
  ASSERT_EQ(roots.size(), 2u);
  // Another connection of the endpoint session redeems the tickets at the broker.
  WorkerSessionState worker = testing::new_worker_state();
  ASSERT_OK(init_source_worker_roots(worker, roots, true));
  // Offset 4 and length 3 over "0123456789" select the bytes "456".
  auto block =
      send(worker, req::ReadBlock{.path = "file",
                                  .source = RegisteredPath{roots[0].selection.root, "file"},
                                  .offset = 4,
                                  .length = 3});
  ASSERT_NE(block.as<resp::Block>(), nullptr) << block.describe();
  EXPECT_EQ(std::string(block.as<resp::Block>()->data.begin(), block.as<resp::Block>()->data.end()),
            "456");
  // Without a reference a source session reads nothing.
  EXPECT_ENDPOINT_ERROR(send(worker, req::ReadBlock{.path = src() + "/file", .length = 1}),
                        "source content request omitted its registered source reference");

  // A FIFO exchanged for another FIFO fails the installation, which leaves
  // the worker's previous roots in place.
  ASSERT_EQ(::mkfifo((src() + "/fifo2").c_str(), 0644), 0);
  // The rename swaps in a new FIFO of the same type. Only its identity differs from the one pinned
  // at registration.
  ASSERT_EQ(::rename((src() + "/fifo2").c_str(), (src() + "/fifo").c_str()), 0);
  WorkerSessionState late = testing::new_worker_state();
  auto result = init_source_worker_roots(late, roots, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(
      result.error().to_string().starts_with("registered source leaf changed identity (expected "))
      << result.error().to_string();
  // The failed installation added nothing, so the fresh state still has no roots.
  EXPECT_TRUE(late.source_roots.empty());

  // A pinned link whose target changed is refused.
  WorkerSessionState links = testing::new_worker_state();
  auto link_roots = register_sources(links, {src() + "/link"});
  ASSERT_EQ(link_roots.size(), 1u);
  // The link on disk still points to "file". Only the pinned expectation is changed, so the
  // install sees a mismatch.
  link_roots[0].expected_leaf->symlink_target = "elsewhere";
  WorkerSessionState other = testing::new_worker_state();
  EXPECT_ERROR_TEXT(init_source_worker_roots(other, link_roots, true),
                    "registered source symlink target does not match its pinned capability");
}

TEST_F(WorkerSourceTest, LocalCopyFallsBackOrRefusesTheSameFile) {
  write_file(src() + "/f", "content");
  auto roots = register_sources(state_, {src()});
  RegisteredRootId root = roots[0].selection.root;
  // The source worker's roots reach a destination session of this machine.
  WorkerSessionState destination = testing::new_worker_state();
  // The destination session gets dst as its root, and init_local_copy_sources then hands it the
  // source roots registered on state_.
  register_destination_root(destination, dst());
  ASSERT_OK(init_local_copy_sources(destination, roots));
  req::CopyLocal copy{
      .source = RegisteredPath{root, "f"}, .destination = dst() + "/f", .byte_count = 7};
  // With skip set, the worker answers CopyLocalUnsupported instead of copying.
  copy.skip = true;
  EXPECT_NE(send(destination, copy).as<resp::CopyLocalUnsupported>(), nullptr);
  copy.skip = false;
  // This file system cannot clone (or the clone is refused): the client
  // copies the bytes, and nothing was left behind.
  auto cloned = send(destination, copy);
  // If the clone was not applied, the answer must be CopyLocalUnsupported. rmdir succeeds only on
  // an empty directory, which proves nothing was left in dst before it is recreated.
  if (cloned.as<resp::Ok>() == nullptr) {
    EXPECT_NE(cloned.as<resp::CopyLocalUnsupported>(), nullptr) << cloned.describe();
    EXPECT_EQ(::rmdir(dst().c_str()), 0);
    ASSERT_EQ(::mkdir(dst().c_str(), 0755), 0);
  }
  // Here the destination root is src itself, so copying f onto src/f names the same file and is
  // refused.
  WorkerSessionState same = testing::new_worker_state();
  register_destination_root(same, src());
  ASSERT_OK(init_local_copy_sources(same, roots));
  EXPECT_ENDPOINT_ERROR(send(same, req::CopyLocal{.source = RegisteredPath{root, "f"},
                                                  .destination = src() + "/f",
                                                  .byte_count = 7}),
                        fmt::format("source and destination are the same file: {}/f", src()));
}

TEST_F(WorkerSourceTest, TheDestinationIsSelectedCreatedAndRegistered) {
  std::string target = dst() + "/x/y";
  // Registering before any SelectDirectory on this connection is refused.
  EXPECT_ENDPOINT_ERROR(send(state_, req::RegisterDestination{}),
                        "destination directory was not checked on this connection");
  auto selected = send(state_, req::SelectDirectory{target, true, SymlinkPolicy::kRefuse});
  ASSERT_NE(selected.as<resp::DirectorySelection>(), nullptr) << selected.describe();
  // The target does not exist yet, so the selection carries no anchor.
  EXPECT_FALSE(selected.as<resp::DirectorySelection>()->anchor.has_value());
  auto created = send(state_, req::CreateDestinationDirectory{0750, true});
  auto* anchor = created.as<resp::DirectorySelection>();
  ASSERT_NE(anchor, nullptr) << created.describe();
  ASSERT_TRUE(anchor->anchor.has_value());
  EXPECT_EQ(anchor->anchor->path, target);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // umask(022) returns the mask that was in force when the directory was created, and installs 022
  // as a side effect. With a previous mask of 022, 0750 & ~022 gives 0750.
  EXPECT_EQ(st.st_mode & 07777, 0750u & ~::umask(022));
  EXPECT_EQ(anchor->anchor->ino, static_cast<uint64_t>(st.st_ino));

  // An identity that is not the created directory's is refused, and the
  // selection is used up.
  EXPECT_ENDPOINT_ERROR(
      send(state_, req::RegisterDestination{anchor->anchor->dev, 1, target}),
      fmt::format("destination root changed identity (expected {}:1, found {}:{})",
                  anchor->anchor->dev, anchor->anchor->dev, anchor->anchor->ino));
  EXPECT_ENDPOINT_ERROR(
      send(state_, req::RegisterDestination{anchor->anchor->dev, anchor->anchor->ino, target}),
      "destination directory was not checked on this connection");

  // A missing directory cannot be registered before it is created.
  ASSERT_NE(send(state_, req::SelectDirectory{dst() + "/z", true, SymlinkPolicy::kRefuse})
                .as<resp::DirectorySelection>(),
            nullptr);
  // The z directory was selected but never created, so it cannot be registered.
  EXPECT_ENDPOINT_ERROR(send(state_, req::RegisterDestination{0, 0, dst() + "/z"}),
                        "destination directory has not been created");
  // A component that appears as a link while creating is never followed.
  ASSERT_NE(send(state_, req::SelectDirectory{dst() + "/w/v", true, SymlinkPolicy::kRefuse})
                .as<resp::DirectorySelection>(),
            nullptr);
  // The link is placed after the selection and before creation, so the create step meets w as a
  // symlink and refuses it.
  ASSERT_EQ(::symlink(src().c_str(), (dst() + "/w").c_str()), 0);
  EXPECT_ENDPOINT_ERROR(send(state_, req::CreateDestinationDirectory{0755, false}),
                        "destination path component \"w\" appeared with an unsafe type while "
                        "creating the destination");
  // The failed creation also consumed the selection.
  EXPECT_ENDPOINT_ERROR(send(state_, req::CreateDestinationDirectory{0755, false}),
                        "no checked destination directory to create");

  register_destination_root(state_, target);
  auto info = send(state_, req::InspectDestinationFilesystem{.want_empty = true});
  auto* fs = info.as<resp::DestinationFilesystemInfo>();
  ASSERT_NE(fs, nullptr) << info.describe();
  // The new y directory holds nothing, so a request with want_empty reports true.
  EXPECT_EQ(fs->info.empty, std::optional<bool>(true));
  EXPECT_GT(fs->info.available_bytes, 0u);
  EXPECT_EQ(fs->info.device, anchor->anchor->dev);
  ASSERT_TRUE(fs->info.filesystem.has_value());
  // A dot-file counts as an entry, so emptiness flips to false.
  write_file(target + "/.hidden", "");
  info = send(state_, req::InspectDestinationFilesystem{.want_empty = true});
  EXPECT_EQ(info.as<resp::DestinationFilesystemInfo>()->info.empty, std::optional<bool>(false));
  // The target "a/b" has two components and is refused.
  EXPECT_ENDPOINT_ERROR(
      send(state_, req::InspectDestinationFilesystem{.target = DirectoryAnchor{"a/b", 0, 0}}),
      "destination filesystem target is not one relative path component");
}

}  // namespace
}  // namespace vez

namespace vez {
namespace {

// The small-file requests and completion listings reach their modules
// through the dispatcher, served by the session's own state.
TEST_F(WorkerSourceTest, SmallFilesAndListingsAreServedThroughTheSession) {
  // This file's "kept" content matches what the copy sends for "same", which makes the second
  // result kContentMatched.
  write_file(dst() + "/same", "kept");
  SmallCopy copy;
  copy.directory = dst();
  copy.prefix = "dest/";
  copy.copy_id[0] = 3;
  copy.flags = metadata_flag::kPermissions;
  for (std::string name : {"a", "same"}) {
    std::string data = name == "a" ? "alpha" : "kept";
    copy.files.push_back(
        SmallCopyFile{"dest/" + name, std::vector<uint8_t>(data.begin(), data.end()),
                      digest_bytes(HashAlgorithm::kBlake3, data), Meta{.mode = 0640}});
  }
  // A single SmallCopy on a fresh session turns it into a destination session rooted at
  // copy.directory.
  auto copied = send(state_, req::SmallCopy{copy});
  auto* answer = copied.as<resp::SmallFilesCopied>();
  ASSERT_NE(answer, nullptr) << copied.describe();
  EXPECT_EQ(answer->response.anchor.path, dst());
  auto* published = std::get_if<SmallCopyPublished>(&answer->response.outcome);
  ASSERT_NE(published, nullptr);
  ASSERT_EQ(published->results.size(), 2u);
  EXPECT_EQ(published->results[0].disposition, SmallCopyDisposition::kCopied);
  EXPECT_EQ(published->results[1].disposition, SmallCopyDisposition::kContentMatched);
  EXPECT_EQ(testing::read_file(dst() + "/a"), "alpha");
  // The session is now a destination session under the request's prefix.
  EXPECT_ENDPOINT_ERROR(send(state_, req::SmallCopy{copy}),
                        "small copy is valid only on a fresh control session");
  req::WriteSmallFiles batch;
  for (std::string name : {"b", "a"}) {
    std::string data = "written " + name;
    batch.files.push_back(SmallFileWrite{.path = "dest/" + name,
                                         .data = std::vector<uint8_t>(data.begin(), data.end()),
                                         .hash = digest_bytes(HashAlgorithm::kBlake3, data),
                                         .meta = Meta{.mode = 0600},
                                         .flags = metadata_flag::kPermissions});
  }
  // A path outside the "dest/" prefix fails the batch with an endpoint error. It is then removed
  // and the batch is sent again.
  batch.files.push_back(SmallFileWrite{.path = "elsewhere/c"});
  auto written = send(state_, batch);
  EXPECT_ENDPOINT_ERROR(written, "destination path is outside the retained root");
  batch.files.pop_back();
  written = send(state_, batch);
  auto* applied = written.as<resp::Applied>();
  ASSERT_NE(applied, nullptr) << written.describe();
  // There is one result per remaining file, in order, and neither reports an error. "a" now holds
  // the batch's bytes in place of "alpha".
  EXPECT_EQ(applied->results, (std::vector<std::optional<WireError>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(testing::read_file(dst() + "/a"), "written a");
  EXPECT_EQ(testing::read_file(dst() + "/b"), "written b");

  // dst now holds a, b and same, so the prefix "s" matches only "same". That is well under the
  // limit of 10, so the listing is not truncated.
  auto listed =
      send(state_, req::CompleteDirectory{.directory = dst(), .prefix = "s", .limit = 10});
  auto* entries = listed.as<resp::DirectoryEntries>();
  ASSERT_NE(entries, nullptr) << listed.describe();
  ASSERT_EQ(entries->entries.size(), 1u);
  EXPECT_EQ(entries->entries[0].name, "same");
  EXPECT_FALSE(entries->truncated);
}

}  // namespace
}  // namespace vez
