/*
 * Tests for send_observed_response. Once telemetry has been asked for through
 * answer_transport_stats_request, it puts an unsolicited TransportStats sample ahead of a response
 * whenever at least a second has passed since the last sample. Real frames go through a
 * FrameWriter into a socketpair and are read back with a FrameReader. The fixture's write function
 * records the server actor's state at each write. A separate test checks that samples from a
 * loopback TCP connection carry the socket's statistics.
 */
#include "report/observed_response.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>

#include "testing/loopback.h"
#include "testing/test_util.h"
#include "wire/frame.h"

namespace vez {
namespace {

constexpr uint64_t kMs = 1'000'000;

std::atomic<uint64_t> g_now{0};
uint64_t fake_clock() { return g_now.load(); }

// The serving side writes real frames into one end of a socketpair; the
// test reads them as the client would.
class ObservedResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts 1000 s later on the shared fake clock, so the session's start is always
    // well in the past of any earlier timestamp.
    g_now += 1000 * 1000 * kMs;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    writer_ = std::make_unique<FrameWriter>(std::make_unique<FdWriter>(fds[0], true), false);
    reader_ = std::make_unique<FrameReader>(std::make_unique<FdReader>(fds[1], true));
    registry_ = make_observation_registry(fake_clock);
    filesystem_ = register_observed_actor(*registry_, "filesystem");
    // Descriptor -1 gives the connection no socket to query, so its samples carry no TCP
    // statistics.
    connection_ = start_observed_connection(registry_, -1, fake_clock);
    // Records the server actor's state before each frame, which shows whether a write came from
    // the sample or from the response itself.
    write_ = [this](const WireResponse& response) {
      states_.push_back(connection_.server->state());
      return writer_->write_response(response);
    };
  }
  Status send(const WireResponse& response) {
    return send_observed_response(connection_, response, write_);
  }
  WireResponse next() {
    auto received = reader_->read_response();
    EXPECT_TRUE(received.has_value());
    // Falls back to Ok after the failed expectation so the test can keep going.
    if (!received) return resp::Ok{};
    return std::move(received->decoded).take();
  }
  static bool is_ok(const WireResponse& response) {
    return std::holds_alternative<resp::Ok>(response);
  }
  const TransportStatsReply* stats(const WireResponse& response) {
    auto* s = std::get_if<resp::TransportStats>(&response);
    return s ? &*s->reply : nullptr;
  }

  std::unique_ptr<FrameWriter> writer_;
  std::unique_ptr<FrameReader> reader_;
  std::shared_ptr<ObservationRegistry> registry_;
  std::shared_ptr<ObservedActor> filesystem_;
  ObservedConnection connection_;
  ResponseFrameWriter write_;
  std::vector<ActorState> states_;  // the session actor's state at each write
};

TEST_F(ObservedResponseTest, SamplesOnlyAfterTheRequestAtMostOnceASecond) {
  ASSERT_OK(send(resp::Ok{}));
  // Five seconds pass, but nothing has requested telemetry yet, so no sample goes out.
  g_now += 5000 * kMs;
  ASSERT_OK(send(resp::Ok{}));
  EXPECT_TRUE(is_ok(next()));
  EXPECT_TRUE(is_ok(next())) << "no samples before telemetry was asked";
  EXPECT_FALSE(filesystem_->enabled());

  {
    // The guard ends at once and records nothing while observation is off.
    auto wait = observe_request_wait(connection_);  // inert: observation is still off
  }
  // The first request turns observation on and is answered with a solicited reply carrying the
  // current snapshot.
  ASSERT_OK(send(answer_transport_stats_request(connection_)));
  WireResponse solicited = next();
  ASSERT_NE(stats(solicited), nullptr);
  EXPECT_TRUE(stats(solicited)->solicited);
  EXPECT_FALSE(stats(solicited)->tcp.has_value()) << "a socketpair has no TCP statistics";
  ASSERT_TRUE(stats(solicited)->observation.has_value());
  const ServerSnapshot& first = *stats(solicited)->observation;
  ASSERT_EQ(first.actors.size(), 2u);
  EXPECT_EQ(first.actors[0].role, "filesystem");
  EXPECT_EQ(first.actors[1].role, "server");
  EXPECT_TRUE(filesystem_->enabled()) << "the request turns the session's actors on";

  // The solicited reply did not move the sample clock, which started with
  // the session more than a second ago: the next response gets a sample.
  {
    // This 30 ms request wait is what shows up as the server actor's state-15 time in the next
    // sample.
    auto wait = observe_request_wait(connection_);
    g_now += 30 * kMs;
  }
  ASSERT_OK(send(resp::Ok{}));
  WireResponse sample = next();
  ASSERT_NE(stats(sample), nullptr);
  EXPECT_FALSE(stats(sample)->solicited);
  EXPECT_FALSE(stats(sample)->tcp.has_value());
  EXPECT_EQ(stats(sample)->observation->actors[1].times[15], 30 * kMs);
  EXPECT_TRUE(is_ok(next()));

  // 999 ms after the last sample is still within the one-second gap.
  g_now += 999 * kMs;
  ASSERT_OK(send(resp::Ok{}));
  EXPECT_TRUE(is_ok(next())) << "within the second: no sample";
  g_now += 1 * kMs;
  // At exactly one second the solicited reply goes out alone and leaves the sample clock where it
  // was, so the following Ok still gets a sample.
  ASSERT_OK(send(answer_transport_stats_request(connection_)));
  WireResponse alone = next();
  ASSERT_NE(stats(alone), nullptr);
  EXPECT_TRUE(stats(alone)->solicited) << "a TransportStats response goes out alone";
  states_.clear();
  ASSERT_OK(send(resp::Ok{}));
  WireResponse second = next();
  ASSERT_NE(stats(second), nullptr);
  EXPECT_FALSE(stats(second)->solicited);
  EXPECT_TRUE(is_ok(next()));
  // The sample is written while the server actor is still inactive; the response is written in
  // response_send, and afterwards the actor is back to inactive.
  EXPECT_EQ(states_, (std::vector<ActorState>{ActorState::kInactive, ActorState::kResponseSend}))
      << "the sample goes out first; the response is written in response_send";
  EXPECT_EQ(connection_.server->state(), ActorState::kInactive);
}

TEST_F(ObservedResponseTest, FailedSampleWriteKeepsTheResponseBack) {
  (void)answer_transport_stats_request(connection_);
  g_now += 2000 * kMs;
  int calls = 0;
  ResponseFrameWriter failing = [&](const WireResponse&) -> Status {
    ++calls;
    return fail_os(EPIPE, "write response frame");
  };
  auto result = send_observed_response(connection_, resp::Ok{}, failing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "write response frame: Broken pipe (os error 32)");
  // The sample write fails first, and the response behind it is never attempted; the error is
  // returned unchanged.
  EXPECT_EQ(calls, 1) << "only the sample was attempted";
}

TEST(ObservedResponseTcp, SamplesCarryTheSocketsStatistics) {
  testing::LoopbackListener listener = testing::listen_loopback();
  platform::UniqueFd client = testing::connect_loopback(listener.port);
  platform::UniqueFd server = testing::accept_loopback(listener);
  // Real clock and a real TCP socket, so only the presence of fields is checked, not their values.
  auto registry = make_observation_registry();
  ObservedConnection connection = start_observed_connection(registry, server.get());
  WireResponse reply = answer_transport_stats_request(connection);
  const auto& stats = *std::get<resp::TransportStats>(reply).reply;
  ASSERT_TRUE(stats.tcp.has_value());
  EXPECT_TRUE(stats.tcp->segments_sent.has_value());
  EXPECT_TRUE(stats.tcp->congestion_control.has_value());
}

}  // namespace
}  // namespace vez
