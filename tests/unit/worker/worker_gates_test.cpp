// The checks a request passes before its handler: session-level requests,
// destination changes before a destination root, caller guards on a source
// session, the protocol's size and count limits, paths under a retained
// destination prefix, and the stream-worker binding.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsops/hashing.h"
#include "fsops/partial_names.h"
#include "mapping/descriptor_session.h"
#include "testing/test_util.h"
#include "worker/destination_inspect.h"
#include "worker/source_roots.h"
#include "worker/stream_worker.h"
#include "worker_fixture.h"

namespace vez {
namespace {

using testing::register_destination_root;
using testing::register_sources;
using testing::send;
using testing::TempDir;

constexpr std::string_view kBeforeRoot =
    "destination mutation before a destination root was registered";
constexpr std::string_view kGuardsRefused =
    "an initialized source session rejects caller-supplied guards";

class WorkerGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dst().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(src().c_str(), 0755), 0);
  }
  std::string dst() const { return tmp_.join("dst"); }
  std::string src() const { return tmp_.join("src"); }
  ContainerGuard guard_of(const std::string& dir) {
    auto id = testing::identity_of(dir);
    return ContainerGuard{dir, id.dev, id.ino};
  }

  TempDir tmp_;
  WorkerSessionState state_ = testing::new_worker_state();
};

TEST_F(WorkerGateTest, SessionLevelRequestsAreUnexpected) {
  EXPECT_ENDPOINT_ERROR(send(state_, req::Hello{}), "unexpected request");
  EXPECT_ENDPOINT_ERROR(send(state_, req::Scan{}), "unexpected request");
  EXPECT_ENDPOINT_ERROR(send(state_, req::GetTransportStats{}), "unexpected request");
  EXPECT_ENDPOINT_ERROR(send(state_, req::Shutdown{}), "unexpected request");
  // Binding a stream file is the session's business on an unbound worker.
  EXPECT_ENDPOINT_ERROR(send(state_, req::BindStreamEntry{}), "unexpected request");
}

TEST_F(WorkerGateTest, DestinationChangesNeedARootOrAGuard) {
  std::string file = dst() + "/f";
  req::ApplyMutations apply;
  apply.mutations.push_back(mutation::CreateDirectory{file, 0755, NoPrecondition{}});
  req::PrepareFile prepare{.path = file, .size = 3};
  req::CommitBasis commit{.path = file};
  req::SeedBasis seed{.path = file, .block_size = 65536};
  req::WriteRange write{.path = file};
  req::FinalizeFile finalize{.path = file};
  req::CopyLocal copy{.source = RegisteredPath{1, "x"}, .destination = file};
  req::WriteSmallFiles small;
  small.files.push_back(SmallFileWrite{.path = file, .guard = guard_of(dst())});
  small.files.push_back(SmallFileWrite{.path = dst() + "/g"});

  EXPECT_ERR(send(state_, apply), kBeforeRoot);
  EXPECT_ERR(send(state_, prepare), kBeforeRoot);
  EXPECT_ERR(send(state_, commit), kBeforeRoot);
  EXPECT_ERR(send(state_, seed), kBeforeRoot);
  EXPECT_ERR(send(state_, write), kBeforeRoot);
  EXPECT_ERR(send(state_, finalize), kBeforeRoot);
  EXPECT_ERR(send(state_, copy), kBeforeRoot);
  // One unguarded file refuses the whole batch.
  EXPECT_ERR(send(state_, small), kBeforeRoot);

  // With its guard the same preparation reaches its handler and works.
  prepare.guard = guard_of(dst());
  auto prepared = send(state_, prepare);
  ASSERT_NE(prepared.as<resp::Prepared>(), nullptr) << prepared.describe();
  // CopyLocal carries no guard and stays refused.
  EXPECT_ERR(send(state_, copy), kBeforeRoot);
  // A guard whose directory was replaced is the handler's refusal.
  ASSERT_EQ(::rename(dst().c_str(), tmp_.join("old").c_str()), 0);
  ASSERT_EQ(::mkdir(dst().c_str(), 0755), 0);
  auto id = testing::identity_of(tmp_.join("old"));
  EXPECT_ENDPOINT_ERROR(
      send(state_, prepare),
      fmt::format("confined root {} changed identity (expected {}:{}, found {}:{})", dst(), id.dev,
                  id.ino, testing::identity_of(dst()).dev, testing::identity_of(dst()).ino));
}

// A session under a grant serves the guard that names its granted root
// through the descriptor the grant holds, never by opening the path again;
// every other guard still has its root opened and checked.
TEST_F(WorkerGateTest, AGuardNamingTheGrantedRootIsServedThroughItsHeldDescriptor) {
  testing::write_file(dst() + "/f", "held");
  auto held = open_confined_root(dst());
  ASSERT_TRUE(held);
  const ContainerGuard granted = guard_of(dst());
  state_.granted_root = GrantedRoot{dst(), std::make_shared<const ConfinedRoot>(std::move(*held))};
  ASSERT_EQ(::rename(dst().c_str(), tmp_.join("held").c_str()), 0);
  ASSERT_EQ(::mkdir(dst().c_str(), 0755), 0);
  auto found = [&](const ContainerGuard& guard) -> std::string {
    auto reply = send(state_, req::StatGuarded{.paths = {dst() + "/f"}, .guard = guard});
    if (auto* stats = reply.as<resp::Stats>()) {
      return stats->entries.size() == 1 && stats->entries[0] ? "found" : "absent";
    }
    return reply.describe();
  };
  EXPECT_EQ(found(granted), "found");
  // The same path with the identity it has now is opened again.
  EXPECT_EQ(found(guard_of(dst())), "absent");
}

TEST_F(WorkerGateTest, SourceSessionRefusesCallerGuardsFirst) {
  testing::write_file(src() + "/a", "alpha");
  auto roots = register_sources(state_, {src()});
  ASSERT_EQ(roots.size(), 1u);
  ContainerGuard g = guard_of(dst());
  std::string p = dst() + "/x";
  EXPECT_ERR(send(state_, req::Stat{.paths = {p}, .guard = g}), kGuardsRefused);
  EXPECT_ERR(send(state_, req::CheckPaths{.paths = {p}, .guard = g}), kGuardsRefused);
  EXPECT_ERR(send(state_, req::StatGuarded{.paths = {p}, .guard = g}), kGuardsRefused);
  EXPECT_ERR(send(state_, req::QueryPartialSize{.path = p, .guard = g}), kGuardsRefused);
  EXPECT_ERR(send(state_, req::HashFile{.path = p, .guard = g}), kGuardsRefused);
  EXPECT_ERR(send(state_, req::Canonicalize{.path = p, .guard = g}), kGuardsRefused);
  // Before the destination-root gate: a guarded write is refused for its guard.
  EXPECT_ERR(send(state_, req::WriteRange{.path = p, .guard = g}), kGuardsRefused);
  req::WriteSmallFiles small;
  small.files.push_back(SmallFileWrite{.path = p});
  small.files.push_back(SmallFileWrite{.path = p, .guard = g});
  EXPECT_ERR(send(state_, small), kGuardsRefused);
  // Without a guard the source session serves its own files.
  req::ReadBlock read{
      .path = "", .source = RegisteredPath{roots[0].selection.root, "a"}, .length = 5};
  auto block = send(state_, read);
  ASSERT_NE(block.as<resp::Block>(), nullptr) << block.describe();
  EXPECT_EQ(std::string(block.as<resp::Block>()->data.begin(), block.as<resp::Block>()->data.end()),
            "alpha");
  // Source roots are registered once per control connection.
  req::RegisterSourceRoots again;
  again.selections.push_back(SourceSelection{src(), false});
  EXPECT_ENDPOINT_ERROR(send(state_, again),
                        "source roots are already registered on this control connection");
  // A descriptor copy is refused on a source session.
  EXPECT_ENDPOINT_ERROR(send(state_, req::DescriptorStream{}),
                        "descriptor copies require a separate unrestricted control session");
}

TEST_F(WorkerGateTest, ReadSizeLimits) {
  // A read of exactly 64 MiB passes the limit (and reads a sparse file).
  std::string big = src() + "/sparse";
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 67'108'864), 0);
  ::close(fd);
  auto full = send(state_, req::ReadBlock{.path = big, .length = 67'108'864});
  ASSERT_NE(full.as<resp::Block>(), nullptr) << full.describe();
  EXPECT_EQ(full.as<resp::Block>()->data.size(), 67'108'864u);
  EXPECT_ENDPOINT_ERROR(
      send(state_, req::ReadBlock{.path = big, .offset = 0, .length = 67'108'865}),
      "read length 67108865 exceeds the 67108864-byte protocol limit");

  // ReadSmallBlocks: the lengths of the whole batch count; exactly 64 MiB is
  // served (here every item fails on its own), one byte more is refused
  // before anything is opened.
  req::ReadSmallBlocks batch;
  for (int i = 0; i < 4; ++i) {
    batch.reads.push_back(SmallBlockRead{.path = src() + "/missing", .len = 16'777'216});
  }
  auto served = send(state_, batch);
  auto* blocks = served.as<resp::SmallBlocks>();
  ASSERT_NE(blocks, nullptr) << served.describe();
  ASSERT_EQ(blocks->blocks.size(), 4u);
  EXPECT_EQ(blocks->blocks[0].error(),
            "open " + src() + "/missing: No such file or directory (os error 2)");
  batch.reads.back().len += 1;
  EXPECT_ENDPOINT_ERROR(send(state_, batch),
                        "small-file batch requests 67108865 bytes, exceeding the 67108864-byte "
                        "protocol limit");
  auto empty = send(state_, req::ReadSmallBlocks{});
  ASSERT_NE(empty.as<resp::SmallBlocks>(), nullptr);
  EXPECT_TRUE(empty.as<resp::SmallBlocks>()->blocks.empty());
}

TEST_F(WorkerGateTest, RootCountLimits) {
  // 257 selectors are refused before any of them is looked at.
  req::RegisterSourceRoots request;
  for (int i = 0; i < 257; ++i) {
    request.selections.push_back(SourceSelection{src() + "/none" + std::to_string(i), false});
  }
  EXPECT_ENDPOINT_ERROR(send(state_, request),
                        "source root count (257) exceeds the endpoint-session limit (256)");

  // 256 register, when the open-file limit leaves room for them.
  struct rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  request.selections.resize(256);
  for (int i = 0; i < 256; ++i) {
    std::string name = src() + "/f" + std::to_string(i);
    testing::write_file(name, "x");
    request.selections[i].path = name;
  }
  auto registered = send(state_, request);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_NE(registered.as<resp::SourceRootsRegistered>(), nullptr) << registered.describe();
  const auto& roots = registered.as<resp::SourceRootsRegistered>()->roots;
  ASSERT_EQ(roots.size(), 256u);
  EXPECT_EQ(roots[0].selection.relative, "f0");
  EXPECT_EQ(roots[0].expected_leaf->file_type, 0100000u);
  EXPECT_TRUE(roots[0].leaf_ticket.has_value());

  // A worker installs at most 256 roots.
  std::vector<RegisteredSourceRoot> too_many(roots.begin(), roots.end());
  too_many.push_back(roots.back());
  WorkerSessionState worker = testing::new_worker_state();
  EXPECT_ERROR_TEXT(init_source_worker_roots(worker, too_many, false),
                    "source worker root count (257) exceeds the endpoint-session limit (256)");
  // The same root twice.
  std::vector<RegisteredSourceRoot> twice{roots[0], roots[1], roots[0]};
  EXPECT_ERROR_TEXT(
      init_source_worker_roots(worker, twice, false),
      fmt::format("source worker received duplicate registered root {}", roots[0].selection.root));
  EXPECT_TRUE(worker.source_roots.empty());

  // Ancestry sources have the same limit, checked before any is claimed.
  register_destination_root(worker, dst());
  req::InspectDirectoryRelations relations;
  relations.sources.resize(257);
  EXPECT_ENDPOINT_ERROR(send(worker, relations),
                        "destination ancestry source count (257) exceeds the endpoint-session "
                        "limit (256)");
}

TEST_F(WorkerGateTest, PathsUnderTheRetainedPrefix) {
  ASSERT_EQ(::mkdir((dst() + "/a").c_str(), 0755), 0);
  // Before a root: canonical existing prefix plus the missing components.
  auto canonical = send(state_, req::Canonicalize{.path = dst() + "/a/../a/x/y"});
  ASSERT_NE(canonical.as<resp::Path>(), nullptr) << canonical.describe();
  EXPECT_EQ(canonical.as<resp::Path>()->path, dst() + "/a/x/y");

  register_destination_root(state_, dst());
  CopyId id{};
  id[0] = 7;
  auto name = build_partial_path(dst() + "/a/b", partial_identity_of(id), 255);
  ASSERT_OK(name);
  std::string partial_name = name->substr(name->rfind('/') + 1);
  // The handler sees a/b; the answer carries the prefix again.
  auto paths = send(state_, req::CheckPaths{.paths = {dst() + "/a/b", dst()}, .copy_id = id});
  auto* results = paths.as<resp::PathResults>();
  ASSERT_NE(results, nullptr) << paths.describe();
  ASSERT_EQ(results->results.size(), 2u);
  ASSERT_TRUE(results->results[0].has_value()) << results->results[0].error();
  EXPECT_EQ(*results->results[0], dst() + "/a/" + partial_name);
  EXPECT_EQ(results->results[1].error(), "operation requires a descendant path");

  auto prepared = send(state_, req::PrepareFile{.path = dst() + "/a/b", .size = 5, .copy_id = id});
  ASSERT_NE(prepared.as<resp::Prepared>(), nullptr) << prepared.describe();
  EXPECT_TRUE(testing::read_file(dst() + "/a/" + partial_name).size() == 5);
  auto size = send(state_, req::QueryPartialSize{.path = dst() + "/a/b", .copy_id = id});
  ASSERT_NE(size.as<resp::PartialSize>(), nullptr) << size.describe();
  EXPECT_EQ(size.as<resp::PartialSize>()->size, std::optional<uint64_t>(5));

  EXPECT_ENDPOINT_ERROR(send(state_, req::QueryPartialSize{.path = tmp_.join("other/x")}),
                        "destination path is outside the retained root");
  EXPECT_ENDPOINT_ERROR(send(state_, req::QueryPartialSize{.path = dst() + "x"}),
                        "destination path is outside the retained root");
  EXPECT_ENDPOINT_ERROR(send(state_, req::QueryPartialSize{.path = dst() + "/a/../b"}),
                        "destination path contains an unsafe relative component");
  EXPECT_ENDPOINT_ERROR(send(state_, req::Canonicalize{.path = dst() + "/a"}),
                        "canonicalize is not valid after destination capability activation");
  EXPECT_ENDPOINT_ERROR(send(state_, req::DescriptorStream{}),
                        "descriptor copies require a separate unrestricted control session");
}

TEST_F(WorkerGateTest, HashPolicyDecidesTheDigest) {
  testing::write_file(src() + "/f", "abc");
  auto first = send(state_, req::HashFile{.path = src() + "/f"});
  ASSERT_NE(first.as<resp::FileHash>(), nullptr) << first.describe();
  EXPECT_EQ(first.as<resp::FileHash>()->size, 3u);
  EXPECT_EQ(first.as<resp::FileHash>()->hash, digest_bytes(HashAlgorithm::kBlake3, "abc"));
  // Transfer digests are on until the client says otherwise.
  auto block = send(state_, req::ReadBlock{.path = src() + "/f", .length = 3});
  ASSERT_NE(block.as<resp::Block>(), nullptr);
  EXPECT_EQ(block.as<resp::Block>()->hash, digest_bytes(HashAlgorithm::kBlake3, "abc"));

  HashPolicy sha{HashAlgorithm::kSha256, false, std::nullopt};
  ASSERT_NE(send(state_, req::SetHashPolicy{sha}).as<resp::Ok>(), nullptr);
  auto second = send(state_, req::HashFile{.path = src() + "/f"});
  ASSERT_NE(second.as<resp::FileHash>(), nullptr);
  EXPECT_EQ(second.as<resp::FileHash>()->hash, digest_bytes(HashAlgorithm::kSha256, "abc"));
  auto plain = send(state_, req::ReadBlock{.path = src() + "/f", .file_tag = 1, .length = 3});
  ASSERT_NE(plain.as<resp::Block>(), nullptr);
  EXPECT_EQ(plain.as<resp::Block>()->hash, Digest32{});
}

TEST_F(WorkerGateTest, StreamWorkerServesOnlyItsFile) {
  testing::write_file(src() + "/stream", "0123456789");
  int fd = ::open((src() + "/stream").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto capability =
      mapping::open_stream_capability(state_.descriptors, platform::UniqueFd(fd), false);
  ASSERT_OK(capability);
  StreamFileTicket ticket{capability->ticket(), StreamOptions{512, HashAlgorithm::kBlake3, true}};

  StreamFileTicket directory = ticket;
  directory.ticket.kind = DescriptorTicketKind::kDirectory;
  EXPECT_ERROR_TEXT(open_stream_worker_ticket(state_, directory),
                    "stream worker requires an exact stream file ticket");
  ASSERT_OK(open_stream_worker_ticket(state_, ticket));

  EXPECT_ERR(send(state_, req::Stat{.paths = {"x"}}),
             "request is not valid for this stream file capability");
  auto block = send(state_, req::ReadBlock{.offset = 2, .length = 3});
  ASSERT_NE(block.as<resp::Block>(), nullptr) << block.describe();
  EXPECT_EQ(block.as<resp::Block>()->hash, digest_bytes(HashAlgorithm::kBlake3, "234"));
  EXPECT_ERR(send(state_, req::ReadBlock{.offset = 8, .length = 3}),
             "read complete stream range: failed to fill whole buffer");
  // A refused rebinding keeps the active entry.
  StreamFileTicket small = ticket;
  small.options.request_size = 511;
  EXPECT_ERROR_TEXT(open_stream_worker_ticket(state_, small), "invalid stream request size");
  EXPECT_NE(send(state_, req::ReadBlock{.length = 1}).as<resp::Block>(), nullptr);
  StreamFileTicket foreign = ticket;
  foreign.ticket.secret[0] ^= 1;
  EXPECT_ERROR_TEXT(open_stream_worker_ticket(state_, foreign),
                    "stream worker cannot change endpoint sessions");

  // Releasing the entry leaves a worker that answers nothing else.
  EXPECT_NE(send(state_, req::BindStreamEntry{}).as<resp::Ok>(), nullptr);
  EXPECT_ERR(send(state_, req::Stat{.paths = {"x"}}), "stream worker has no active entry");
  EXPECT_ERR(send(state_, req::ReadBlock{.length = 1}), "stream worker has no active entry");
}

}  // namespace
}  // namespace vez
