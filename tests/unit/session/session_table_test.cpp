// One table of requests through every kind of worker session: the request
// gates by connection kind, read streams, and the rules of streaming
// writes give the same replies and texts in process and from the helper.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "session_fixture.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::describe;
using testing::register_roots;
using testing::TempDir;
using testing::WorkerEndpoint;

using EndpointFactory = std::function<std::unique_ptr<WorkerEndpoint>()>;

// Pairs an endpoint kind with its factory; name becomes the suffix of each instantiated test, and
// make builds a fresh endpoint for every test.
struct EndpointParam {
  const char* name;
  EndpointFactory make;
};

// Fixture run once per endpoint kind. SetUp writes the test file and opens the control session
// every test starts from; source_worker must be called before stream(), since it sets root_, which
// stream() and the Stat requests use.
class SessionTable : public ::testing::TestWithParam<EndpointParam> {
 protected:
  void SetUp() override {
    endpoint_ = GetParam().make();
    // 10,000 bytes of repeating a..z, so that 4096-byte blocks split the file as 4096 + 4096 +
    // 1808 (10,000 - 2 * 4096 = 1808).
    std::string data(10'000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    tmp_.write("file", data);
    control_ = endpoint_->open(ControlRole{});
    // A fatal failure here stops the test before its body runs, so tests may use control_ without
    // checking it.
    ASSERT_NE(control_, nullptr);
  }

  // Registers the one file through the control session and opens a source session over the
  // returned roots.
  std::unique_ptr<RemoteSession> source_worker() {
    auto roots = register_roots(*control_, tmp_.path(), {"file"});
    EXPECT_EQ(roots.size(), 1u);
    // If registration returned nothing, root_ is an empty RegisteredPath so later requests still
    // build, and the EXPECT above reports the failure.
    root_ = roots.empty() ? RegisteredPath{} : roots[0].selection;
    return endpoint_->open(SourceRole{roots});
  }

  // The end is excluded: start 0 and end 10,000 read the whole file, and start == end is refused
  // as empty.
  req::ReadStream stream(uint64_t start, uint64_t end, uint32_t block) const {
    req::ReadStream r;
    r.path = tmp_.join("file");
    r.source = root_;
    r.start = start;
    r.end = end;
    r.block_size = block;
    return r;
  }

  // A failed read becomes "error: ..." text instead of aborting, so the mismatch shows up in the
  // caller's EXPECT.
  std::string next(RemoteSession& session) {
    auto reply = session.read_response();
    if (!reply) return "error: " + reply.error().to_string();
    return describe(*reply);
  }

  TempDir tmp_;
  std::unique_ptr<WorkerEndpoint> endpoint_;
  std::unique_ptr<RemoteSession> control_;
  RegisteredPath root_;
};

TEST_P(SessionTable, RequestsRefusedByConnectionKind) {
  auto source = source_worker();
  ASSERT_NE(source, nullptr);
  req::WriteRange write;
  write.path = "x";
  write.data = PayloadWindow(std::vector<uint8_t>{1, 2, 3});
  // Sending succeeds; the refusal comes back later as an ordinary Err reply, not as a send
  // failure.
  ASSERT_OK(source->send_request(std::move(write)));
  EXPECT_EQ(next(*source), "Err: request is not valid on a source worker");
  // A different refusal: registering roots belongs to the control connection only.
  ASSERT_OK(source->send_request(req::RegisterSourceRoots{}));
  EXPECT_EQ(next(*source), "Err: request is allowed only on the control connection");
  // The session still serves after its refusals.
  auto stats = source->round_trip(req::Stat{{"a", "b"}, std::vector<RegisteredPath>{root_, root_}});
  ASSERT_OK(stats);
  EXPECT_EQ(describe(*stats), "Stats");
}

TEST_P(SessionTable, ReadStreamServesBlocksUpToItsEnd) {
  auto source = source_worker();
  ASSERT_NE(source, nullptr);
  // Ok acknowledges the stream, then the blocks follow unasked until the end is reached and
  // ReadStreamDone is sent.
  ASSERT_OK(source->send_request(stream(0, 10'000, 4096)));
  EXPECT_EQ(next(*source), "Ok");
  EXPECT_EQ(next(*source), "Block 4096");
  EXPECT_EQ(next(*source), "Block 4096");
  EXPECT_EQ(next(*source), "Block 1808");
  EXPECT_EQ(next(*source), "ReadStreamDone");
  // No reply is read for the stop; the next reply read, the Stat reply below, must be Stats.
  ASSERT_OK(source->send_request(req::StopReadStream{}));
  // After the stop the session takes ordinary requests again.
  auto stats = source->round_trip(req::Stat{{"x"}, std::vector<RegisteredPath>{root_}});
  ASSERT_OK(stats);
  auto* entries = std::get_if<resp::Stats>(&*stats);
  ASSERT_NE(entries, nullptr) << describe(*stats);
  ASSERT_EQ(entries->entries.size(), 1u);
  ASSERT_TRUE(entries->entries[0].has_value());
  EXPECT_EQ(entries->entries[0]->size, 10'000u);
}

TEST_P(SessionTable, ReadStreamRequestsAreChecked) {
  auto source = source_worker();
  ASSERT_NE(source, nullptr);
  // Each case breaks one rule: an empty interval, a block one byte under 512 or one over 64 MiB
  // (67,108,864), and an end of 2^63, past the signed 64-bit offset range.
  const struct {
    uint64_t start, end;
    uint32_t block;
    const char* reply;
  } cases[] = {
      {10, 10, 4096, "Err: read stream requires a nonempty increasing interval"},
      {0, 10, 511, "Err: read stream block must be between 512 bytes and 64 MiB"},
      {0, 10, 67'108'865, "Err: read stream block must be between 512 bytes and 64 MiB"},
      {0, 9'223'372'036'854'775'808ull, 512,
       "Err: read stream offset exceeds the file offset limit"},
  };
  for (const auto& c : cases) {
    ASSERT_OK(source->send_request(stream(c.start, c.end, c.block)));
    EXPECT_EQ(next(*source), c.reply) << c.start << " " << c.end << " " << c.block;
  }
  // The boundary sizes are accepted. With 512 the 600 bytes come as 512 + 88; with 64 MiB the
  // stream's end caps the single block at 600.
  for (uint32_t block : {512u, 67'108'864u}) {
    ASSERT_OK(source->send_request(stream(0, 600, block)));
    EXPECT_EQ(next(*source), "Ok");
    EXPECT_EQ(next(*source), block == 512 ? "Block 512" : "Block 600");
    if (block == 512) {
      EXPECT_EQ(next(*source), "Block 88");
    }
    EXPECT_EQ(next(*source), "ReadStreamDone");
    ASSERT_OK(source->send_request(req::StopReadStream{}));
  }
}

TEST_P(SessionTable, ShrinkingTheLimitEndsTheStreamEarly) {
  auto source = source_worker();
  ASSERT_NE(source, nullptr);
  ASSERT_OK(source->send_request(stream(0, 10'000, 4096)));
  EXPECT_EQ(next(*source), "Ok");
  EXPECT_EQ(next(*source), "Block 4096");
  // Lowers the stream's end to 4096, which the first block already reached, so the in-process
  // session ends the stream at once.
  ASSERT_OK(source->send_request(req::ShrinkReadStream{4096}));
  if (source->is_remote()) {
    // The helper pushes blocks without waiting; those sent before the
    // shrink arrived still come, then the stream ends.
    std::string reply = next(*source);
    // At most two more blocks are allowed, the two the original 10,000-byte stream had left after
    // the first.
    for (int i = 0; i < 2 && reply.starts_with("Block"); ++i) reply = next(*source);
    EXPECT_EQ(reply, "ReadStreamDone");
  } else {
    EXPECT_EQ(next(*source), "ReadStreamDone");
  }
  // The ended stream still needs its stop before the Stat round trip below.
  ASSERT_OK(source->send_request(req::StopReadStream{}));
  auto stats = source->round_trip(req::Stat{{"x"}, std::vector<RegisteredPath>{root_}});
  ASSERT_OK(stats);
  EXPECT_EQ(describe(*stats), "Stats");
}

TEST_P(SessionTable, StopWithoutAStreamIsRefused) {
  auto source = source_worker();
  ASSERT_NE(source, nullptr);
  // Stop and shrink both need an active stream; each refusal arrives as a reply.
  ASSERT_OK(source->send_request(req::StopReadStream{}));
  EXPECT_EQ(next(*source), "Err: no read stream is active");
  ASSERT_OK(source->send_request(req::ShrinkReadStream{1}));
  EXPECT_EQ(next(*source), "Err: no read stream is active");
}

TEST_P(SessionTable, StreamingWritesAllowOnlyRangeWrites) {
  // Puts the control session in streaming-write mode, which lasts until finish; the calls go
  // begin, fence, finish.
  ASSERT_OK(control_->begin_streaming_writes());
  EXPECT_ERROR_TEXT(control_->begin_streaming_writes(),
                    control_->is_remote() ? "streaming writes already active"
                                          : "streaming writes require an idle connection");
  // Here the refusal is the send's own failure, unlike the source worker's refusals, which arrive
  // as replies.
  auto refused = control_->send_request(req::Stat{{"a"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            control_->is_remote() ? "only writes and their fence are valid during streaming writes"
                                  : "only range writes are valid during streaming writes");
  ASSERT_OK(control_->fence_streaming_writes());
  // Finishing with 0 writes and no caller error succeeds and leaves the transport up.
  ASSERT_OK(control_->finish_streaming_writes(0, std::nullopt));
  EXPECT_FALSE(control_->transport_failed());
  // After finish, each streaming-write call reports that none are active.
  EXPECT_ERROR_TEXT(control_->check_streaming_writes(), "no streaming writes are active");
  EXPECT_ERROR_TEXT(control_->fence_streaming_writes(), "no streaming writes are active");
  EXPECT_ERROR_TEXT(control_->finish_streaming_writes(0, std::nullopt),
                    "no streaming writes are active");
}

TEST_P(SessionTable, RefusedRangeWritesAreFoldedAndTheSessionStaysUsable) {
  // No destination root: every unguarded range write is refused by the
  // file layer with an EndpointError.
  ASSERT_OK(control_->begin_streaming_writes());
  for (int i = 0; i < 3; ++i) {
    req::WriteRange write;
    write.path = "f";
    write.offset = static_cast<uint64_t>(i) * 4;
    write.data = PayloadWindow(std::vector<uint8_t>{1, 2, 3, 4});
    // Each write hands back its 4-byte payload buffer, even though the write is refused later.
    auto buffer = control_->send_request_returning_buffer(std::move(write));
    ASSERT_OK(buffer);
    ASSERT_TRUE(buffer->has_value());
    EXPECT_EQ((*buffer)->size(), 4u);
  }
  ASSERT_OK(control_->fence_streaming_writes());
  // Told that 3 writes were sent, finish returns one error, whose text names the destination.
  auto finished = control_->finish_streaming_writes(3, std::nullopt);
  ASSERT_FALSE(finished.has_value());
  EXPECT_NE(finished.error().to_string().find("destination"), std::string::npos)
      << finished.error().to_string();
  // The refusals did not fail the transport, so ordinary requests are served again.
  EXPECT_FALSE(control_->transport_failed());
  auto stats = control_->round_trip(req::Stat{{tmp_.join("file")}});
  ASSERT_OK(stats);
  EXPECT_EQ(describe(*stats), "Stats");
}

TEST_P(SessionTable, FinishingWithACallerErrorReturnsIt) {
  ASSERT_OK(control_->begin_streaming_writes());
  // The caller's error comes back with its text unchanged.
  EXPECT_ERROR_TEXT(control_->finish_streaming_writes(5, Error("worker gave up")),
                    "worker gave up");
  // A helper's write replies may still be in flight: its session can no
  // longer be trusted. The in-process session folded every reply already.
  EXPECT_EQ(control_->transport_failed(), control_->is_remote());
  // A remote session whose transport failed is not used again.
  if (control_->is_remote()) return;
  auto stats = control_->round_trip(req::Stat{{tmp_.join("file")}});
  ASSERT_OK(stats);
  EXPECT_EQ(describe(*stats), "Stats");
}

TEST_P(SessionTable, RoundTripPassesRefusalsThrough) {
  auto source = source_worker();
  ASSERT_NE(source, nullptr);
  // round_trip returns an Err reply as a successful reply; the caller must inspect its kind.
  auto reply = source->round_trip(req::ApplyMutations{});
  ASSERT_OK(reply);
  EXPECT_EQ(describe(*reply), "Err: request is not valid on a source worker");
  // The call succeeds but hands back an empty optional for this Stat.
  auto none = source->send_request_returning_buffer(req::Stat{});
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

TEST_P(SessionTable, NativeRemovalOnlyOnTheControlConnection) {
  auto source = source_worker();
  ASSERT_NE(source, nullptr);
  // Sinks that accept everything and record nothing.
  NativeRemoveSinks sinks{[](std::vector<std::string>) -> Status { return {}; },
                          [](std::vector<NativeRemoveOutcome>) -> Status { return {}; }};
  req::NativeRemove request;
  request.selectors.push_back(RemoveSelector{"nosuch", RemoveSelectorKind::kNonDirectory});
  // A helper prefixes the connection-kind refusal with its endpoint text; the in-process text
  // differs.
  EXPECT_ERROR_TEXT(source->native_remove(request, sinks),
                    source->is_remote()
                        ? "test helper: remove: request is allowed only on the control connection"
                        : "native removal is allowed only on the control connection");
}

TEST_P(SessionTable, NativeRemovalRemovesATreeAndReportsEachEntry) {
  ASSERT_EQ(::mkdir(tmp_.join("t").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp_.join("t/d").c_str(), 0755), 0);
  tmp_.write("t/a", "a");
  tmp_.write("t/d/c", "c");
  std::vector<std::string> trace;
  std::vector<std::pair<std::string, NativeRemoveDisposition>> seen;
  // The first sink keeps the last batch of trace lines; the second records each outcome's path and
  // disposition in order.
  NativeRemoveSinks sinks{[&](std::vector<std::string> lines) -> Status {
                            trace = lines;
                            return {};
                          },
                          [&](std::vector<NativeRemoveOutcome> outcomes) -> Status {
                            for (auto& o : outcomes) seen.emplace_back(o.path, o.disposition);
                            return {};
                          }};
  req::NativeRemove request;
  request.working_directory = tmp_.path();
  request.selectors.push_back(RemoveSelector{"t", RemoveSelectorKind::kTree});
  request.workers = 2;
  ASSERT_OK(control_->native_remove(request, sinks));
  // Five outcomes for the tree t, t/a, t/d, t/d/c: t first as resolved and last as removed, with
  // the three entries inside between.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.front(), std::make_pair(std::string("t"), NativeRemoveDisposition::kResolved));
  EXPECT_EQ(seen.back(), std::make_pair(std::string("t"), NativeRemoveDisposition::kRemoved));
  // Two trace lines, the first giving the working directory.
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_TRUE(trace[0].starts_with("--cwd ")) << trace[0];
  struct stat st;
  // lstat fails because t no longer exists.
  EXPECT_NE(::lstat(tmp_.join("t").c_str(), &st), 0);
  // Planning refusals end the request; a helper's come back under its
  // endpoint text.
  request.selectors = {RemoveSelector{".", RemoveSelectorKind::kTree}};
  const std::string refusal =
      "selector . resolves to a directory without a removable name; select its contents "
      "explicitly instead";
  EXPECT_ERROR_TEXT(control_->native_remove(request, sinks),
                    control_->is_remote() ? "test helper: remove: " + refusal : refusal);
  // The session goes on serving.
  auto stats = control_->round_trip(req::Stat{{tmp_.join("file")}});
  ASSERT_OK(stats);
  EXPECT_EQ(describe(*stats), "Stats");
}

// Every TEST_P runs once per entry, in process and through the helper, named by the entry's name.
std::vector<EndpointParam> endpoints() {
  return {{"InProcess", testing::in_process_endpoint}, {"Helper", testing::helper_endpoint}};
}

INSTANTIATE_TEST_SUITE_P(Sessions, SessionTable, ::testing::ValuesIn(endpoints()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vez
