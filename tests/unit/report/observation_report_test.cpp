/*
 * Tests for the transfer observation report. Hand-built server snapshots, local sessions and
 * worker states are fed through a TransferObservations that runs on a fake clock. Each test then
 * checks the rendered ObservationReport, its summary text and its JSON. Remote endpoints get
 * samples through record_peer_observation on a PeerObservation registered with
 * sample_local_tcp_connections, while local endpoints are read from a session registry at render
 * time. Each render closes an interval, so a second render over the same sample has no interval
 * figures but keeps the cumulative ones.
 */
#include "report/observation_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

namespace vez {
namespace {

// Nanoseconds per millisecond and per second; the fake clock and every snapshot's at_ns count
// nanoseconds.
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSec = 1'000'000'000;

// One clock shared by all tests in this file; the fixture only moves it forward, so values
// recorded by an earlier test never lie in a later test's future.
std::atomic<uint64_t> g_now{0};
uint64_t fake_clock() { return g_now.load(); }

// Builds one actor snapshot whose times and bytes are keyed by numeric state; a repeated key in a
// list overwrites the earlier value.
ActorSnapshot actor(std::string role, uint64_t state,
                    std::initializer_list<std::pair<int, uint64_t>> times,
                    std::initializer_list<std::pair<int, uint64_t>> bytes = {}) {
  ActorSnapshot a;
  a.role = std::move(role);
  a.state = state;
  for (auto [s, v] : times) a.times[s] = v;
  for (auto [s, v] : bytes) a.bytes[s] = v;
  return a;
}

// A helper-process snapshot with a 32-character process identifier and, by default, 2 s of user
// and 0.5 s of system CPU; pass std::nullopt to leave CPU out.
ServerSnapshot helper_sample(uint64_t at_ns, std::vector<ActorSnapshot> actors,
                             std::optional<CpuTimes> cpu = CpuTimes{2 * kSec, kSec / 2}) {
  ServerSnapshot s;
  s.process = std::string(32, 'a');
  s.at_ns = at_ns;
  s.actors = std::move(actors);
  s.cpu = cpu;
  return s;
}

class ObservationReportTest : public ::testing::Test {
 protected:
  // Moves the clock 100 s ahead rather than resetting it, because the atomic is shared with all
  // earlier tests.
  void SetUp() override { g_now += 100 * kSec; }
  TransferObservations observations_{fake_clock};
};

TEST_F(ObservationReportTest, PeerSampleLimits) {
  auto peer = std::make_shared<PeerObservation>(fake_clock);
  // A null sampler registers the peer with no local TCP source, so only peer samples feed this
  // endpoint.
  sample_local_tcp_connections(observations_, "destination worker 0:h", peer, nullptr);
  auto at_limits = helper_sample(10 * kSec, {});
  at_limits.process = std::string(96, 'b');
  // 96-byte identifier, 64 actors, 32-byte roles and state 17: every value sits exactly on the
  // accepted limit.
  for (int i = 0; i < 64; ++i) at_limits.actors.push_back(actor(std::string(32, 'r'), 17, {}));
  record_peer_observation(*peer, at_limits);
  struct Broken {
    const char* name;
    ServerSnapshot sample;
  };
  std::vector<Broken> broken;
  // Each broken case copies the accepted sample and pushes exactly one of those limits one step
  // past it.
  broken.push_back({"65 actors", at_limits});
  broken.back().sample.actors.push_back(actor("x", 0, {}));
  broken.push_back({"97-byte identifier", at_limits});
  broken.back().sample.process += "b";
  broken.push_back({"state 18", at_limits});
  broken.back().sample.actors[3].state = 18;
  broken.push_back({"33-byte role", at_limits});
  broken.back().sample.actors[63].role += "r";
  for (Broken& b : broken) {
    // Each broken sample is newer than the accepted one, so its timestamp is not what turns it
    // away.
    b.sample.at_ns += kSec;
    record_peer_observation(*peer, b.sample);
  }
  ObservationReport report = render_observation_text(observations_);
  ASSERT_EQ(report.endpoints.size(), 1u);
  EXPECT_EQ(report.endpoints[0].process, std::string(96, 'b'));
  EXPECT_EQ(report.endpoints[0].cumulative_actors.size(), 64u)
      << "the sample at the limits is kept, the broken ones are not";
  nlohmann::json json = observation_activity_json(report);
  // State 17 is rendered by name in the JSON.
  EXPECT_EQ(json["endpoints"][0]["cumulative_actors"][0]["state_at_sample"], "response_send");
}

TEST_F(ObservationReportTest, RemoteEndpointBeforeAndAfterItsFirstSample) {
  auto peer = std::make_shared<PeerObservation>(fake_clock);
  sample_local_tcp_connections(observations_, "destination worker 0:h", peer, nullptr);
  // Registered but never sampled: the endpoint is listed with null figures and empty actor lists,
  // and the summary leaves it out.
  ObservationReport before = render_observation_text(observations_);
  ASSERT_EQ(before.endpoints.size(), 1u);
  nlohmann::json e = observation_activity_json(before)["endpoints"][0];
  EXPECT_EQ(
      e.dump(),
      R"({"actors":[],"cumulative_actors":[],"elapsed_ms":null,"label":"destination worker 0:h",)"
      R"("peer_tcp":null,"peer_tcp_delta":null,"process":null,"sample_age_ms":null,"tcp":null,)"
      R"("tcp_delta":null})");
  EXPECT_EQ(before.summary.find("destination worker"), std::string::npos);

  TcpSocketStats helper_tcp{.bytes_sent = 1000, .rtt_us = 50};
  // Worked numbers: server state 15 grows 2 s to 3 s and state 17 grows 0 to 1 s, giving 1 s each
  // over 2 s observed (50%/50%). Filesystem state 9 grows 1 s to 2 s and state 11 grows 0 to 4 ns,
  // giving 1 s + 4 ns, which prints as source read 100%.
  ServerSnapshot first = helper_sample(
      10 * kSec, {actor("server", 15, {{15, 2 * kSec}}), actor("filesystem", 0, {{9, kSec}})});
  first.tcp = helper_tcp;
  record_peer_observation(*peer, first);
  ServerSnapshot second =
      helper_sample(12 * kSec,
                    {actor("server", 17, {{15, 3 * kSec}, {17, kSec}}),
                     actor("filesystem", 9, {{9, 2 * kSec}, {11, 4}}, {{9, 4096}})},
                    CpuTimes{3 * kSec, kSec});
  second.tcp = TcpSocketStats{.bytes_sent = 5000, .rtt_us = 40};
  // Time passing before the sample is recorded does not count toward its age; only the 7 ms after
  // it does.
  g_now += 40 * kMs;
  record_peer_observation(*peer, second);
  g_now += 7 * kMs;

  ObservationReport report = render_observation_text(observations_);
  const EndpointReport& r = report.endpoints[0];
  EXPECT_EQ(r.sample_age_ms, 7u);
  EXPECT_EQ(r.process, std::string(32, 'a'));
  // Elapsed comes from the two samples' at_ns (10 s to 12 s), not from the local clock.
  EXPECT_EQ(r.elapsed_ms, 2000u);
  ASSERT_EQ(r.actors.size(), 2u);
  EXPECT_EQ(r.actors[1].observed_ns, kSec + 4);
  EXPECT_EQ(r.actors[1].bytes, (std::map<std::string, uint64_t>{{"source_read", 4096}}));
  ASSERT_TRUE(r.peer_tcp_delta);
  // 5000 - 1000 bytes sent between the two samples.
  EXPECT_EQ(r.peer_tcp_delta->bytes_sent, 4000u);
  // Neither sample carries retransmissions, so the delta has none.
  EXPECT_EQ(r.peer_tcp_delta->retransmissions, std::nullopt);
  EXPECT_EQ(report.summary.substr(report.summary.find('\n') + 1),
            "  destination worker 0:h (process " + std::string(32, 'a') +
                "; sample age 7ms):\n"
                "    server: request wait 50%, response send 50% (2.000000s observed)\n"
                "    filesystem: source read 100% (1.000000s observed); source read 4096 bytes\n"
                "  Process " +
                std::string(32, 'a') + " CPU: user 1.000s, system 0.500s");
  // The helper's process: first seen with the first sample.
  ASSERT_EQ(report.processes.size(), 2u);
  // Report order between the coordinator and the helper is not fixed here, so the helper is picked
  // as the non-local entry.
  const ProcessReport& helper =
      report.processes[1].local ? report.processes[0] : report.processes[1];
  EXPECT_EQ(helper.process, std::string(32, 'a'));
  EXPECT_EQ(helper.sample_age_ms, 7u);
  // CPU runs from the first sample, when the helper's process was first seen: user 3 s - 2 s and
  // system 1 s - 0.5 s; the interval figure is the same over this single interval.
  EXPECT_EQ(helper.cumulative_cpu, (CpuTimes{kSec, kSec / 2}));
  EXPECT_EQ(helper.elapsed_ms, 2000u);
  EXPECT_EQ(helper.cpu, (CpuTimes{kSec, kSec / 2}));

  // Again on the same sample: no interval figures, the same cumulative ones.
  ObservationReport again = render_observation_text(observations_);
  const EndpointReport& a = again.endpoints[0];
  // The interval ended with the previous render and no new sample has arrived, so elapsed,
  // interval actors and TCP deltas are empty.
  EXPECT_EQ(a.elapsed_ms, std::nullopt);
  EXPECT_TRUE(a.actors.empty());
  EXPECT_EQ(a.peer_tcp_delta.has_value(), false);
  ASSERT_EQ(a.cumulative_actors.size(), 2u);
  EXPECT_EQ(a.cumulative_actors[0].observed_ns, r.cumulative_actors[0].observed_ns);
}

TEST_F(ObservationReportTest, LocalTcpFallsBackToTheSessionsOwnSample) {
  auto peer = std::make_shared<PeerObservation>(fake_clock);
  int calls = 0;
  std::optional<TcpSocketStats> live = TcpSocketStats{.bytes_sent = 10, .busy_time_us = 100};
  // The sampler stands in for the live data connection's socket; it returns whatever live holds at
  // the moment of each call.
  sample_local_tcp_connections(observations_, "source worker 1:h", peer, [&] {
    ++calls;
    return live;
  });
  // Registration takes a baseline sample of 10 bytes sent and 100 us busy.
  EXPECT_EQ(calls, 1) << "sampled once at registration";
  live->bytes_sent = 25;
  ObservationReport first = render_observation_text(observations_);
  ASSERT_TRUE(first.endpoints[0].tcp_delta);
  // 25 - 10 bytes, and busy time unchanged at 100 us.
  EXPECT_EQ(first.endpoints[0].tcp_delta->bytes_sent, 15u);
  EXPECT_EQ(first.endpoints[0].tcp_delta->busy_time_us, 0u);
  live.reset();  // the data connection is gone
  // With the live sampler returning nothing, the endpoint falls back to the figures the session
  // stored itself.
  peer->set_local_tcp(TcpSocketStats{.bytes_sent = 30});
  ObservationReport second = render_observation_text(observations_);
  ASSERT_TRUE(second.endpoints[0].tcp);
  EXPECT_EQ(second.endpoints[0].tcp->bytes_sent, 30u);
  // The delta is taken against the 25 bytes seen at the previous render: 30 - 25.
  EXPECT_EQ(second.endpoints[0].tcp_delta->bytes_sent, 5u);
  // The fallback sample has no busy time, so its delta is unknown rather than zero.
  EXPECT_EQ(second.endpoints[0].tcp_delta->busy_time_us, std::nullopt);
}

TEST_F(ObservationReportTest, WorkerSharesCountsAndTheCoordinator) {
  TransferObservations idle(fake_clock);
  // With nothing registered, the summary still prints its header with zero figures.
  ObservationReport none = render_observation_text(idle);
  EXPECT_TRUE(
      none.summary.starts_with("Observed worker time: no worker activity (0.000000s "
                               "observed; 0 workers; parking excluded: 0.000s; wait "
                               "states, not proven causes)"))
      << none.summary;

  start_transfer_observation(observations_);
  auto w0 = register_observed_actor(observations_.registry(), "worker");
  auto w1 = register_observed_actor(observations_.registry(), "worker");
  {
    auto read = observe_enter_operation(w0, ActorState::kSourceRead);
    auto park = observe_enter_operation(w1, ActorState::kParked);
    // Worker 0 spends 996 ms in source read and 4 ms in pacing; worker 1 is parked the whole 1000
    // ms, which goes into parked_ns and is kept out of observed_ns and fractions.
    g_now += 996 * kMs;
    auto pace = observe_enter_operation(w0, ActorState::kPacing);
    g_now += 4 * kMs;
    ObservationReport report = render_observation_text(observations_);
    EXPECT_EQ(report.workers.observed, 2u);
    EXPECT_EQ(report.workers.active, 1u);
    EXPECT_EQ(report.workers.parked, 1u);
    EXPECT_EQ(report.workers.awaiting_work, 0u);
    EXPECT_EQ(report.workers.observed_ns, 1000 * kMs);
    EXPECT_EQ(report.workers.parked_ns, 1000 * kMs);
    EXPECT_EQ(report.workers.fractions,
              (std::map<std::string, double>{{"pacing", 0.004}, {"source_read", 0.996}}));
    // 99.6% rounds to 100% and pacing's 0.4% rounds to 0%, so pacing does not appear in the text.
    EXPECT_TRUE(report.summary.starts_with(
        "Observed worker time: source read 100% (1.000000s observed; 2 workers; parking "
        "excluded: 1.000s; wait states, not proven causes)"))
        << report.summary;
    ASSERT_EQ(report.processes.size(), 1u);
    EXPECT_TRUE(report.processes[0].local);
    // The coordinator's own process is measured at render time, so its sample age is 0.
    EXPECT_EQ(report.processes[0].sample_age_ms, 0u);
    EXPECT_EQ(report.processes[0].process, observation_process_id());
    EXPECT_NE(report.summary.find("\n  Process " + observation_process_id() +
                                  " (coordinator) CPU: user "),
              std::string::npos);
    nlohmann::json json = observation_activity_json(report);
    EXPECT_EQ(
        json["workers"].dump(),
        R"({"active":1,"awaiting_work":0,"cumulative_fractions":{"pacing":0.004,"source_read":0.996},)"
        R"("cumulative_parked_ns":1000000000,"fractions":{"pacing":0.004,"source_read":0.996},)"
        R"("observed":2,"observed_ns":1000000000,"parked":1,"parked_ns":1000000000})");
    EXPECT_EQ(json["processes"][0]["local"], true);
    EXPECT_EQ(json["elapsed_ms"], 1000);
  }
  // The guards have ended, so both workers are idle for this whole second.
  g_now += kSec;
  ObservationReport next = render_observation_text(observations_);
  // Elapsed counts from the previous render, not from the start of the transfer.
  EXPECT_EQ(next.elapsed_ms, 1000u);
  EXPECT_EQ(next.workers.observed_ns, 0u) << "both workers are back in state 0";
  EXPECT_EQ(next.workers.active, 0u);
}

TEST_F(ObservationReportTest, LocalEndpointsAndOneWorker) {
  start_transfer_observation(observations_);
  auto worker = register_observed_actor(observations_.registry(), "worker");
  // The session has its own registry, which must be enabled separately before its actors record
  // anything.
  auto session = make_observation_registry(fake_clock);
  enable_observation(*session);
  auto filesystem = register_observed_actor(*session, "filesystem");
  observe_local_endpoint(observations_, "source worker 0", session);
  {
    auto guard = observe_enter_operation(worker, ActorState::kOtherWork);
    auto write = observe_enter_operation(filesystem, ActorState::kDestinationWrite);
    add_observed_bytes(write, 10);
    g_now += 2 * kSec;
  }
  ObservationReport report = render_observation_text(observations_);
  // With a single worker the text says "1 worker", in the singular.
  EXPECT_NE(report.summary.find("(2.000000s observed; 1 worker; "), std::string::npos);
  ASSERT_EQ(report.endpoints.size(), 1u);
  // A local endpoint is read at render time, so its age is 0 and it has no TCP figures.
  EXPECT_EQ(report.endpoints[0].sample_age_ms, 0u);
  EXPECT_EQ(report.endpoints[0].tcp, std::nullopt);
  EXPECT_NE(report.summary.find("\n  source worker 0 (process " + observation_process_id() +
                                "; sample age 0ms):\n    filesystem: destination write 100% "
                                "(2.000000s observed); destination write 10 bytes"),
            std::string::npos)
      << report.summary;
  EXPECT_EQ(report.processes.size(), 1u) << "the session runs in the coordinator";
}

TEST(ObservationRecords, MatchedByPositionWithExtraActorsWhole) {
  ServerSnapshot base = helper_sample(0, {actor("a", 1, {{1, 100}, {4, 50}}, {{9, 7}})});
  ServerSnapshot current = helper_sample(1, {actor("renamed", 4, {{1, 90}, {4, 150}}, {{9, 10}}),
                                             actor("b", 0, {{2, 30}}, {{11, 3}})});
  // Actors are paired with the base by position, not by role: "renamed" takes the base's "a"
  // counters, and "b" has no base, so its counters count in full.
  std::vector<ActorReport> records = collect_observation_records(current, &base);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].role, "renamed");
  // Worked numbers: state 1 goes from 100 to 90, a drop that counts as 0; state 4 goes from 50 to
  // 150, which is 100, so the share is entirely source_request. Bytes 7 to 10 give 3.
  EXPECT_EQ(records[0].state_at_sample, "source_request");
  EXPECT_EQ(records[0].observed_ns, 100u) << "a counter that went backwards counts as 0";
  EXPECT_EQ(records[0].fractions, (std::map<std::string, double>{{"source_request", 1.0}}));
  EXPECT_EQ(records[0].bytes, (std::map<std::string, uint64_t>{{"source_read", 3}}));
  EXPECT_EQ(records[1].observed_ns, 30u);
  EXPECT_EQ(records[1].bytes, (std::map<std::string, uint64_t>{{"destination_write", 3}}));
  EXPECT_FALSE(records[1].helper_cpu.has_value());
}

TEST(ObservationText, StateShares) {
  // Shares are sorted largest first, ties in name order, with underscores turned into spaces and
  // whole percents (0.496 becomes 50%). The 0.004 parked share is not printed.
  EXPECT_EQ(format_state_shares({}), "");
  EXPECT_EQ(format_state_shares({{"hashing", 0.25},
                                 {"source_read", 0.25},
                                 {"pacing", 0.496},
                                 {"parked", 0.004},
                                 {"other_work", 0.01}}),
            "pacing 50%, hashing 25%, source read 25%, other work 1%");
}

TEST(ObservationJson, TcpStatisticsAndDelta) {
  // Every field is present and sorted by name; fields that are not set come out as null.
  EXPECT_EQ(
      tcp_socket_stats_json(TcpSocketStats{.congestion_control = "cubic", .rtt_us = 3000}).dump(),
      R"({"busy_time_us":null,"bytes_retransmitted":null,"bytes_sent":null,)"
      R"("congestion_control":"cubic","delivery_rate":null,"ecn_ce_delivered":null,)"
      R"("min_rtt_us":null,"receive_window_limited_us":null,"retransmissions":null,)"
      R"("rtt_us":3000,"rtt_variance_us":null,"segments_received":null,"segments_sent":null,)"
      R"("send_buffer_limited_us":null,"send_cwnd_bytes":null})");
  // The first argument is the newer sample: bytes_sent dropping from 9 to 5 gives 0, and
  // retransmissions rising from 0 to 1 gives 1. Busy time is in neither sample, so its delta is
  // unknown.
  TcpCounterDelta delta = tcp_counter_delta(TcpSocketStats{.bytes_sent = 5, .retransmissions = 1},
                                            TcpSocketStats{.bytes_sent = 9, .retransmissions = 0});
  EXPECT_EQ(delta.bytes_sent, 0u);
  EXPECT_EQ(delta.retransmissions, 1u);
  EXPECT_EQ(delta.busy_time_us, std::nullopt);
}

}  // namespace
}  // namespace vez
