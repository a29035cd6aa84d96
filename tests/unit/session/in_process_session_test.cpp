// What only the in-process session does: read streams served lazily one
// block per read, discipline breaches that fail the send itself, and the
// count-only completion of streaming writes.
#include "session/in_process_session.h"

#include "report/observation_report.h"
#include "session_fixture.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::describe;
using testing::register_roots;
using testing::TempDir;

class InProcessSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.write("file", std::string(10'000, 'x'));
    control_ = endpoint_->open(ControlRole{});
    auto roots = register_roots(*control_, tmp_.path(), {"file"});
    ASSERT_EQ(roots.size(), 1u);
    root_ = roots[0].selection;
    source_ = endpoint_->open(SourceRole{roots});
  }

  req::ReadStream stream(uint64_t start, uint64_t end, uint32_t block) const {
    req::ReadStream r;
    r.path = tmp_.join("file");
    r.source = root_;
    r.start = start;
    r.end = end;
    r.block_size = block;
    return r;
  }

  std::string next() {
    auto reply = source_->read_response();
    if (!reply) return "error: " + reply.error().to_string();
    return describe(*reply);
  }

  TempDir tmp_;
  std::unique_ptr<testing::WorkerEndpoint> endpoint_ = testing::in_process_endpoint();
  std::unique_ptr<RemoteSession> control_;
  std::unique_ptr<RemoteSession> source_;
  RegisteredPath root_;
};

TEST_F(InProcessSessionTest, ReadStreamEndsWithNoPendingResponse) {
  ASSERT_OK(source_->send_request(stream(0, 10'000, 4096)));
  EXPECT_EQ(next(), "Ok");
  EXPECT_EQ(next(), "Block 4096");
  EXPECT_EQ(next(), "Block 4096");
  EXPECT_EQ(next(), "Block 1808");
  EXPECT_EQ(next(), "ReadStreamDone");
  EXPECT_EQ(next(), "error: no pending response");
}

TEST_F(InProcessSessionTest, DisciplineBreachesFailTheSend) {
  ASSERT_OK(source_->send_request(stream(0, 10'000, 4096)));
  EXPECT_EQ(next(), "Ok");
  EXPECT_EQ(next(), "Block 4096");
  EXPECT_ERROR_TEXT(source_->send_request(req::Stat{{"a"}}),
                    "only stop and shrink requests are valid during a read stream");
  ASSERT_OK(source_->send_request(req::ShrinkReadStream{8192}));
  EXPECT_ERROR_TEXT(source_->send_request(req::ShrinkReadStream{10'000}),
                    "read stream limit cannot increase");
  EXPECT_EQ(next(), "Block 4096");
  EXPECT_EQ(next(), "ReadStreamDone");
}

TEST_F(InProcessSessionTest, StopReadStreamDrainsWhatIsLeft) {
  // Blocks are read lazily: a stop right after the open drains nothing.
  ASSERT_OK(source_->send_request(stream(0, 10'000, 4096)));
  EXPECT_EQ(next(), "Ok");
  auto drained = source_->stop_read_stream();
  ASSERT_OK(drained);
  EXPECT_EQ(*drained, 0u);
  // After ReadStreamDone was returned the stop queues nothing, so the drain
  // finds nothing to read.
  ASSERT_OK(source_->send_request(stream(0, 100, 4096)));
  EXPECT_EQ(next(), "Ok");
  EXPECT_EQ(next(), "Block 100");
  EXPECT_EQ(next(), "ReadStreamDone");
  EXPECT_ERROR_TEXT(source_->stop_read_stream(), "no pending response");
  // Without a stream the refusal is pending when the drain runs dry.
  EXPECT_ERROR_TEXT(source_->stop_read_stream(), "no pending response");
}

TEST_F(InProcessSessionTest, ReadStreamsNeedASourceWorker) {
  ASSERT_OK(control_->send_request(stream(0, 10, 512)));
  auto reply = control_->read_response();
  ASSERT_OK(reply);
  EXPECT_EQ(describe(*reply), "Err: read stream requires an idle source worker");
}

TEST_F(InProcessSessionTest, StreamingWritesNeedAnIdleSessionAndCountReplies) {
  ASSERT_OK(control_->send_request(req::Stat{{"a"}}));
  EXPECT_ERROR_TEXT(control_->begin_streaming_writes(),
                    "streaming writes require an idle connection");
  ASSERT_OK(control_->read_response());
  ASSERT_OK(control_->begin_streaming_writes());
  req::WriteRange write;
  write.path = "f";
  write.data = PayloadWindow(std::vector<uint8_t>(10, 1));
  ASSERT_OK(control_->send_request(std::move(write)));
  // The write's reply was folded, never queued.
  EXPECT_ERROR_TEXT(control_->read_response(), "no pending response");
  EXPECT_FALSE(control_->check_streaming_writes().has_value());
  EXPECT_ERROR_TEXT(control_->finish_streaming_writes(2, std::nullopt),
                    "streaming write completion count mismatch");
  EXPECT_FALSE(control_->transport_failed());
}

}  // namespace
}  // namespace vez

namespace vez {
namespace {

// The first observe_worker turns the session's own registry on and makes it
// a telemetry source of the copy; the worker's actor is switched around
// each exchange and the file layer's actor records the read.
TEST_F(InProcessSessionTest, ObservedWorkerAndServingSide) {
  TransferObservations observations;
  start_transfer_observation(observations);
  auto worker = register_observed_actor(observations.registry(), "worker");
  ASSERT_OK(source_->observe_worker(observations, worker, true, 3));
  ASSERT_OK(source_->observe_worker(observations, worker, true, 3));
  ASSERT_OK(source_->send_request(stream(0, 10'000, 4096)));
  while (next().rfind("error", 0) != 0) {
  }
  ObservationReport report = render_observation_text(observations);
  ASSERT_EQ(report.endpoints.size(), 1u) << "registered once";
  EXPECT_EQ(report.endpoints[0].label, "source worker 3");
  ASSERT_EQ(report.endpoints[0].cumulative_actors.size(), 1u);
  EXPECT_EQ(report.endpoints[0].cumulative_actors[0].role, "filesystem");
  EXPECT_EQ(report.endpoints[0].cumulative_actors[0].bytes.at("source_read"), 10'000u);
  EXPECT_EQ(worker->state(), ActorState::kInactive);
  EXPECT_GT(worker->nanos(ActorState::kSourceResponse) + worker->nanos(ActorState::kSourceRequest),
            0u);
}

}  // namespace
}  // namespace vez
