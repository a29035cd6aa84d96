// The helper-connection session against helpers that answer from a
// script: the handshake's answers, streaming writes and their fence, reply
// order with unsolicited and late telemetry, the checks of remote scans and
// removals, and how connection failures are worded.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "fake_helper.h"
#include "fsops/error_class.h"
#include "platform/network.h"
#include "platform/threads.h"
#include "session_fixture.h"
#include "testing/helper_process.h"
#include "testing/loopback.h"
#include "testing/test_thread.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::describe;
using testing::FakeHelper;
using testing::hello_ok;

// Wraps a single reply as the reply list that a HelperScript returns for one request.
std::vector<WireResponse> one(WireResponse r) {
  std::vector<WireResponse> v;
  v.push_back(std::move(r));
  return v;
}

// Answers Hello, and every Stat with one empty Stats entry per path.
std::vector<WireResponse> plain(const WireRequest& request) {
  if (std::holds_alternative<req::Hello>(request)) return one(hello_ok());
  if (auto* stat = std::get_if<req::Stat>(&request)) {
    // Gives one nullopt entry per requested path, so the reply count equals the request count and
    // passes round_trip's count check.
    return one(resp::Stats{std::vector<std::optional<Entry>>(stat->paths.size())});
  }
  // Any other request gets an empty list, which means the helper sends no reply at all.
  return {};
}

// Starts a session on a fake helper running script and sends Hello in the given role. It returns
// the error from Hello. If Hello unexpectedly succeeds it returns a default Error, so the caller's
// text check fails.
Error handshake_error(testing::HelperScript script, WorkerRole role = ControlRole{}) {
  FakeHelper helper(std::move(script));
  auto session = RemoteConnectionSession::start(helper.connection());
  EXPECT_TRUE(session.has_value());
  auto hello = send_hello(**session, false, {}, std::move(role));
  EXPECT_FALSE(hello.has_value());
  return hello ? Error() : hello.error();
}

TEST(RemoteHandshake, AnswersOtherThanThisBuildsHelloOkAreRefused) {
  // answer(r) builds a script that replies with r to every request, Hello included.
  auto answer = [](WireResponse reply) {
    return [reply](const WireRequest&) { return one(reply); };
  };
  // The local identity is v0.7.0, as HelloOkIsKept shows. A helper claiming v0.7.1 is refused with
  // both versions named, and the endpoint name "fake" prefixes the message.
  EXPECT_EQ(handshake_error(answer(hello_ok("v0.7.1"))).to_string(),
            "fake: build identity mismatch (remote v0.7.1, local v0.7.0)");
  // An Err to Hello under SourceRole is given the kind kWorkerInitialization. An Err of "no" under
  // the default ControlRole, checked next, is not given that kind.
  Error refused = handshake_error(answer(resp::Err{"initialize source worker: gone"}),
                                  SourceRole{});
  EXPECT_EQ(refused.to_string(), "fake: initialize source worker: gone");
  EXPECT_TRUE(refused.is(ErrorKind::kWorkerInitialization));
  EXPECT_FALSE(handshake_error(answer(resp::Err{"no"})).is(ErrorKind::kWorkerInitialization));
  // A reply to Hello that is neither HelloOk nor Err is reported by name, with a hint that the two
  // versions may differ.
  EXPECT_EQ(handshake_error(answer(resp::Ok{})).to_string(),
            "fake: unexpected handshake response Ok; remote vez may be a different version");
}

TEST(RemoteHandshake, AHelperThatHangsUpIsReportedAsSuch) {
  // This script never answers, so Hello waits until the helper hangs up.
  FakeHelper helper([](const WireRequest&) { return std::vector<WireResponse>{}; });
  auto session = RemoteConnectionSession::start(helper.connection());
  ASSERT_TRUE(session.has_value());
  // Hangs up from a second thread after 100 ms, so that send_hello is already waiting for the
  // reply when the connection closes.
  vez::testing::TestThread hang_up([&] {
    platform::sleep_for(std::chrono::milliseconds(100));
    helper.hang_up();
  });
  auto hello = send_hello(**session, false, {}, ControlRole{});
  hang_up.join();
  ASSERT_FALSE(hello.has_value());
  // The closed connection is wrapped in the "could not start" context, and the session is also
  // marked as a failed transport.
  EXPECT_EQ(hello.error().to_string(),
            "could not start the remote vez on fake: fake: connection closed by remote");
  EXPECT_TRUE((*session)->transport_failed());
}

TEST(RemoteHandshake, HelloOkIsKept) {
  FakeHelper helper(plain);
  auto session = helper.start();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->handshake().has_value());
  EXPECT_EQ(session->handshake()->identity, "v0.7.0");
  EXPECT_EQ(session->handshake()->platform, "linux-x86_64");
  EXPECT_TRUE(session->is_remote());
  // No data socket was measured for this session, so it has no round-trip time.
  EXPECT_FALSE(session->data_socket_rtt_us().has_value());
}

// Answers each range write from `answers` in turn and the fence with
// WriteStreamDone.
testing::HelperScript streaming(std::vector<WireResponse> answers) {
  // The counter is shared, so every copy of the script advances one position. Each range write
  // takes the next answer and the index wraps with modulo. For example, answers {Ok} with 5 writes
  // gives index 0 % 1 through 4 % 1, which is Ok every time.
  auto next = std::make_shared<size_t>(0);
  return [answers, next](const WireRequest& request) -> std::vector<WireResponse> {
    if (std::holds_alternative<req::Hello>(request)) return one(hello_ok());
    if (std::holds_alternative<req::WriteRange>(request)) {
      return one(answers.at((*next)++ % answers.size()));
    }
    // The fence is always answered with WriteStreamDone, whatever the writes were answered with.
    if (std::holds_alternative<req::FenceWriteStream>(request)) return one(resp::WriteStreamDone{});
    return plain(request);
  };
}

// Sends n range writes of 100 bytes each to the same path. Each call must return a buffer holding
// those 100 bytes.
void write_ranges(RemoteSession& session, int n) {
  for (int i = 0; i < n; ++i) {
    req::WriteRange write;
    write.path = "f";
    write.data = PayloadWindow(std::vector<uint8_t>(100, 1));
    auto buffer = session.send_request_returning_buffer(std::move(write));
    ASSERT_OK(buffer);
    ASSERT_TRUE(buffer->has_value());
    EXPECT_EQ((*buffer)->size(), 100u);
  }
}

TEST(RemoteStreamingWrites, ARefusedWriteIsReportedAndTheSessionStaysUsable) {
  // The three writes are answered, in order, with Ok, an EndpointError of class kNoSpace, and an
  // Err.
  FakeHelper helper(streaming({resp::Ok{},
                               resp::EndpointError{WireError{"no space", ErrorClass::kNoSpace, 28}},
                               resp::Err{"refused"}}));
  auto session = helper.start();
  ASSERT_NE(session, nullptr);
  ASSERT_OK(session->begin_streaming_writes());
  write_ranges(*session, 3);
  // The fence still succeeds. The refused writes are reported only by finish.
  ASSERT_OK(session->fence_streaming_writes());
  // The count 3 matches and there is no local error. The first failure, the EndpointError, is
  // returned with its class kept, and the later Err is not reported.
  auto finished = session->finish_streaming_writes(3, std::nullopt);
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().to_string(), "no space");
  EXPECT_EQ(classify_error_chain(finished.error()).io_kind, ErrorClass::kNoSpace);
  // A refusal by the peer leaves the transport usable, so an ordinary Stat round trip still works
  // afterwards.
  EXPECT_FALSE(session->transport_failed());
  auto stats = session->round_trip(req::Stat{{"a", "b"}});
  ASSERT_OK(stats);
  EXPECT_EQ(describe(*stats), "Stats");
}

TEST(RemoteStreamingWrites, ACountMismatchFailsTheTransport) {
  FakeHelper helper(streaming({resp::Ok{}}));
  auto session = helper.start();
  ASSERT_NE(session, nullptr);
  ASSERT_OK(session->begin_streaming_writes());
  write_ranges(*session, 3);
  ASSERT_OK(session->fence_streaming_writes());
  // finish is told 4 writes when 3 were sent. That mismatch fails the whole transport, not just
  // the writes.
  EXPECT_ERROR_TEXT(session->finish_streaming_writes(4, std::nullopt),
                    "streaming write completion fence/count mismatch");
  EXPECT_TRUE(session->transport_failed());
}

TEST(RemoteStreamingWrites, AnUnexpectedReplyFailsTheTransportEvenWhenCountsMatch) {
  // The second write is answered with Stats, which is not a valid answer to a streaming write.
  FakeHelper helper(streaming({resp::Ok{}, resp::Stats{}}));
  auto session = helper.start();
  ASSERT_NE(session, nullptr);
  ASSERT_OK(session->begin_streaming_writes());
  write_ranges(*session, 2);
  ASSERT_OK(session->fence_streaming_writes());
  // The counts agree at 2 and 2, yet the stray reply is treated as a transport failure rather than
  // as a refusal.
  EXPECT_ERROR_TEXT(session->finish_streaming_writes(2, std::nullopt),
                    "unexpected response to a streaming write");
  EXPECT_TRUE(session->transport_failed());
}

TEST(RemoteStreamingWrites, AHelperThatDiesStopsTheExchange) {
  FakeHelper helper(streaming({resp::Err{"refused"}}));
  auto session = helper.start();
  ASSERT_NE(session, nullptr);
  ASSERT_OK(session->begin_streaming_writes());
  write_ranges(*session, 1);
  // The helper hangs up after the Err for the single write has already been sent.
  helper.hang_up();
  // The reader notices the end of the stream; the transport failure
  // replaces the refusal recorded before it.
  Status checked;
  // Polls up to 200 times at 10 ms intervals, about two seconds in all. Until the reader notices
  // the close, a check may still report the earlier refusal.
  for (int i = 0; i < 200; ++i) {
    checked = session->check_streaming_writes();
    if (!checked && checked.error().to_string() == "streaming response reader stopped") break;
    platform::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().to_string(), "streaming response reader stopped");
  EXPECT_TRUE(session->transport_failed());
  // Once the transport has failed, the fence is refused outright. finish reports that the reader
  // stopped, not the refusal.
  EXPECT_ERROR_TEXT(session->fence_streaming_writes(), "streaming transport failed");
  EXPECT_ERROR_TEXT(session->finish_streaming_writes(1, std::nullopt),
                    "streaming response reader stopped");
}

TEST(RemoteStreamingWrites, GivingUpEarlyLeavesTheSessionFailed) {
  FakeHelper helper(streaming({resp::Ok{}}));
  auto session = helper.start();
  ASSERT_NE(session, nullptr);
  ASSERT_OK(session->begin_streaming_writes());
  write_ranges(*session, 5);
  // Passing a local error to finish gives up without a fence. That error is returned, the session
  // is marked failed, and no streaming writes remain active.
  EXPECT_ERROR_TEXT(session->finish_streaming_writes(5, Error("source changed")),
                    "source changed");
  EXPECT_TRUE(session->transport_failed());
  EXPECT_ERROR_TEXT(session->check_streaming_writes(), "no streaming writes are active");
}

TEST(RemoteReplies, UnsolicitedSamplesNeverAnswerARequest) {
  // Every request's replies begin with an unsolicited TransportStats sample. A Stat then gets its
  // Stats, and any other request gets Err "other".
  FakeHelper helper([](const WireRequest& request) -> std::vector<WireResponse> {
    if (std::holds_alternative<req::Hello>(request)) return one(hello_ok());
    std::vector<WireResponse> replies;
    TransportStatsReply sample;
    sample.solicited = false;
    replies.push_back(resp::TransportStats{Box<TransportStatsReply>(sample)});
    if (auto* stat = std::get_if<req::Stat>(&request)) {
      replies.push_back(resp::Stats{std::vector<std::optional<Entry>>(stat->paths.size())});
    } else {
      replies.push_back(resp::Err{"other"});
    }
    return replies;
  });
  auto session = helper.start();
  ASSERT_NE(session, nullptr);
  // Pipelined: three requests, then their three replies in order.
  ASSERT_OK(session->send_request(req::Stat{{"a"}}));
  ASSERT_OK(session->send_request(req::Canonicalize{"x"}));
  ASSERT_OK(session->send_request(req::Stat{{"a", "b"}}));
  // Each read skips the unsolicited sample and returns the real reply, in the order the requests
  // were sent. The Canonicalize request's Err therefore comes second.
  auto first = session->read_response();
  ASSERT_OK(first);
  EXPECT_EQ(describe(*first), "Stats");
  auto second = session->read_response();
  ASSERT_OK(second);
  EXPECT_EQ(describe(*second), "Err: other");
  // Give the helper time to answer the third request, however loaded the
  // machine: a reply that arrived before the call is read without waiting.
  platform::sleep_for(std::chrono::milliseconds(500));
  // The timed read also reports how long it waited. A wait of zero shows the reply was already
  // buffered.
  auto third = session->read_response_timed();
  ASSERT_OK(third);
  EXPECT_EQ(describe(third->response), "Stats");
  EXPECT_EQ(third->wait_ns, 0u);
}

TEST(RemoteReplies, ALateStatisticsAnswerIsDiscarded) {
  // Counts GetTransportStats requests. The test reads it while the script may still be running.
  std::atomic<int> asked{0};
  FakeHelper helper([&](const WireRequest& request) -> std::vector<WireResponse> {
    if (std::holds_alternative<req::GetTransportStats>(request)) {
      ++asked;
      // The solicited answer is held back for 300 ms, so that it arrives after the sample has
      // stopped waiting.
      platform::sleep_for(std::chrono::milliseconds(300));
      TransportStatsReply reply;
      reply.solicited = true;
      return one(resp::TransportStats{Box<TransportStatsReply>(reply)});
    }
    return plain(request);
  });
  auto session = helper.start();
  ASSERT_NE(session, nullptr);
  // Shortens how long a sample waits, so that it gives up before the delayed answer arrives.
  session->set_stats_wait_for_testing(20'000'000);
  // The sample ends without a value, and exactly one stats request was sent.
  EXPECT_FALSE(session->transport_stats_sample().has_value());
  EXPECT_EQ(asked.load(), 1);
  // The answer arrives after the sample gave up; it must not be taken as
  // the reply to the next request.
  auto stats = session->round_trip(req::Stat{{"a", "b", "c"}});
  ASSERT_OK(stats);
  // Three entries prove this is the Stat's own reply and not the late TransportStats answer.
  // Discarding the late answer leaves the transport working.
  auto* entries = std::get_if<resp::Stats>(&*stats);
  ASSERT_NE(entries, nullptr) << describe(*stats);
  EXPECT_EQ(entries->entries.size(), 3u);
  EXPECT_FALSE(session->transport_failed());
}

// Answers a scan with `replies`.
std::unique_ptr<FakeHelper> scanning(std::vector<WireResponse> replies) {
  return std::make_unique<FakeHelper>([replies](const WireRequest& request) {
    if (std::holds_alternative<req::Scan>(request)) return replies;
    return plain(request);
  });
}

// Makes a file entry; the scan checks below look only at its path.
Entry entry(std::string path) {
  Entry e;
  e.path = std::move(path);
  e.kind = EntryKind::kFile;
  return e;
}

TEST(RemoteScan, EntriesAreCheckedBeforeTheyReachTheCaller) {
  // Each case sends one ScanBatch with these paths, then ScanDone. An empty path is the root
  // entry: it must come first and appear only once. A path with "..", "./", a leading slash or a
  // trailing slash is rejected. A null error means the scan passes and delivers the paths
  // unchanged.
  const struct {
    std::vector<std::string> paths;
    bool done;
    const char* error;
  } cases[] = {
      {{"a"}, true, "fake: unsafe remote scan: scan response did not begin with the root entry"},
      {{"", "x", ""}, true,
       "fake: unsafe remote scan: scan response contained the root entry more than once"},
      {{"", "a/../b"}, true,
       "fake: unsafe remote scan: scan response contained unsafe relative path \"a/../b\""},
      {{"", "a/"}, true, "fake: unsafe remote scan: scan response contained unsafe relative path "
                         "\"a/\""},
      {{"", "/etc"}, true,
       "fake: unsafe remote scan: scan response contained unsafe relative path \"/etc\""},
      {{"", "./a"}, true,
       "fake: unsafe remote scan: scan response contained unsafe relative path \"./a\""},
      {{}, true, "fake: remote scan returned no root entry"},
      {{"", "a", "a/b"}, true, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<WireResponse> replies;
    // The case with no paths sends ScanDone alone, which gives the "no root entry" error.
    if (!c.paths.empty()) {
      std::vector<Entry> entries;
      for (const auto& p : c.paths) entries.push_back(entry(p));
      replies.push_back(resp::ScanBatch{entries});
    }
    replies.push_back(resp::ScanDone{});
    auto helper = scanning(replies);
    auto session = helper->start();
    ASSERT_NE(session, nullptr);
    std::vector<std::string> seen;
    ScanSinks sinks;
    // Collects every delivered path. It must stay empty on failure, showing that an unsafe batch
    // never reaches the sink.
    sinks.batch = [&](std::vector<Entry> batch) -> Status {
      for (auto& e : batch) seen.push_back(e.path);
      return {};
    };
    sinks.ignored = [](std::vector<std::string>) -> Status { return {}; };
    sinks.warning = [](std::string) {};
    auto scanned = session->scan_tree(ScanTreeRequest{"root"}, sinks);
    if (c.error) {
      ASSERT_FALSE(scanned.has_value()) << c.error;
      EXPECT_EQ(scanned.error().to_string(), c.error);
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_OK(scanned);
      EXPECT_EQ(seen, c.paths);
    }
    session.reset();
  }
}

TEST(RemoteScan, RefusalsAndStrayRepliesNameTheEndpoint) {
  {
    // The warning sent before the Err still reaches the warning sink. The Err then becomes a scan
    // refusal, prefixed with the endpoint name.
    auto helper = scanning({resp::ScanWarn{"w"}, resp::Err{"boom"}});
    auto session = helper->start();
    std::vector<std::string> warnings;
    // The sinks are given by position: batch, then ignored, then warning, the same fields the
    // previous test sets by name.
    ScanSinks sinks{[](std::vector<Entry>) -> Status { return {}; },
                    [](std::vector<std::string>) -> Status { return {}; },
                    [&](std::string w) { warnings.push_back(w); }};
    EXPECT_ERROR_TEXT(session->scan_tree(ScanTreeRequest{"root"}, sinks), "fake: scan: boom");
    EXPECT_EQ(warnings, std::vector<std::string>{"w"});
  }
  {
    // An Ok arriving during a scan is a stray reply and is named in the error.
    auto helper = scanning({resp::Ok{}});
    auto session = helper->start();
    ScanSinks sinks{[](std::vector<Entry>) -> Status { return {}; },
                    [](std::vector<std::string>) -> Status { return {}; }, [](std::string) {}};
    EXPECT_ERROR_TEXT(session->scan_tree(ScanTreeRequest{"root"}, sinks),
                      "fake: unexpected response during scan: Ok");
  }
}

TEST(RemoteNativeRemove, RepliesReachTheSinksAndRefusalsKeepTheirClass) {
  // The one outcome used by the success case; only its path is set.
  NativeRemoveOutcome outcome;
  outcome.path = "t";
  const struct {
    std::vector<WireResponse> replies;
    const char* error;
  } cases[] = {
      {{resp::NativeRemoveTrace{{"line"}}, resp::NativeRemoveBatch{{outcome}},
        resp::NativeRemoveDone{}},
       nullptr},
      {{resp::EndpointError{WireError{"denied", ErrorClass::kPermissionDenied, 13}}},
       "fake: remove: denied"},
      {{resp::Err{"no"}}, "fake: remove: no"},
      {{resp::Ok{}}, "fake: unexpected response during native removal: Ok"},
  };
  for (const auto& c : cases) {
    // The script captures c by reference and returns that case's replies to the NativeRemove
    // request.
    FakeHelper helper([&](const WireRequest& request) {
      if (std::holds_alternative<req::NativeRemove>(request)) return c.replies;
      return plain(request);
    });
    auto session = helper.start();
    ASSERT_NE(session, nullptr);
    std::vector<std::string> lines;
    size_t outcomes = 0;
    // The sinks are given by position: first the trace-line sink, then the outcome-batch sink.
    NativeRemoveSinks sinks{[&](std::vector<std::string> l) -> Status {
                              lines = l;
                              return {};
                            },
                            [&](std::vector<NativeRemoveOutcome> o) -> Status {
                              outcomes += o.size();
                              return {};
                            }};
    auto removed = session->native_remove(req::NativeRemove{}, sinks);
    // On success, the single trace line and the single outcome have both reached their sinks.
    if (!c.error) {
      ASSERT_OK(removed);
      EXPECT_EQ(lines, std::vector<std::string>{"line"});
      EXPECT_EQ(outcomes, 1u);
      continue;
    }
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().to_string(), c.error);
    // Only the EndpointError case carries a class, and that class must survive the "remove:"
    // context added to the text.
    if (std::string_view(c.error) == "fake: remove: denied") {
      EXPECT_EQ(classify_error_chain(removed.error()).io_kind, ErrorClass::kPermissionDenied);
    }
  }
}

// A TCP connection on the loopback standing in for a data connection's
// socket: the stall limit looks at what its peer's kernel sends.
struct MeasuredSocket {
  // Members are initialized in declaration order, so the listener exists before connect_loopback
  // and accept_loopback use its port.
  testing::LoopbackListener listener = testing::listen_loopback();
  platform::UniqueFd ours = testing::connect_loopback(listener.port);
  platform::UniqueFd theirs = testing::accept_loopback(listener);
};

TEST(RemoteStall, ABusyPeerWhoseKernelAnswersIsWaitedFor) {
  MeasuredSocket measured;
  // Keepalive probes after a second of silence, answered by the peer.
  ASSERT_OK(platform::set_tcp_stall_limit(measured.ours.get(), std::chrono::seconds(2)));
  // Every request except Hello waits 5 s before it is answered, longer than the 2 s stall limit.
  FakeHelper helper([](const WireRequest& request) -> std::vector<WireResponse> {
    if (std::holds_alternative<req::Hello>(request)) return one(hello_ok());
    platform::sleep_for(std::chrono::seconds(5));
    return one(resp::Stats{std::vector<std::optional<Entry>>(1)});
  });
  std::atomic<int> stalls{0};
  RemoteConnection connection = helper.connection();
  // The stall check watches this loopback socket, not the helper's replies. The keepalive answers
  // from its peer are what keep the session alive.
  connection.tcp_socket = measured.ours.get();
  connection.stall_limit = std::chrono::seconds(2);
  connection.on_stall = [&](const Error&) { ++stalls; };
  auto session = RemoteConnectionSession::start(std::move(connection));
  ASSERT_OK(session);
  ASSERT_OK(send_hello(**session, false, {}, ControlRole{}));
  auto reply = (*session)->round_trip(req::Stat{{"a"}});
  ASSERT_OK(reply);
  EXPECT_EQ(describe(*reply), "Stats");
  // The reply came after 5 s with no stall reported, and the transport is still up.
  EXPECT_EQ(stalls.load(), 0);
  EXPECT_FALSE((*session)->transport_failed());
}

TEST(RemoteStall, ASilentPeerIsDeclaredDeadOnce) {
  MeasuredSocket measured;  // no keepalive: its peer sends nothing at all
  FakeHelper helper([](const WireRequest& request) -> std::vector<WireResponse> {
    if (std::holds_alternative<req::Hello>(request)) return one(hello_ok());
    return {};  // never answers
  });
  std::vector<std::string> stalls;
  RemoteConnection connection = helper.connection();
  connection.endpoint = "peer";
  connection.tcp_socket = measured.ours.get();
  // The limit is one second, and this socket has no keepalive, so nothing arrives on it while the
  // Stat is outstanding.
  connection.stall_limit = std::chrono::seconds(1);
  connection.on_stall = [&](const Error& error) { stalls.push_back(error.to_string()); };
  auto session = RemoteConnectionSession::start(std::move(connection));
  ASSERT_OK(session);
  ASSERT_OK(send_hello(**session, false, {}, ControlRole{}));
  auto reply = (*session)->round_trip(req::Stat{{"a"}});
  ASSERT_FALSE(reply.has_value());
  // The endpoint name prefixes the timeout error, whose kind is kTimedOut. on_stall receives the
  // bare message exactly once.
  EXPECT_EQ(reply.error().to_string(), "peer: no byte for 1 s with a request outstanding");
  EXPECT_TRUE(reply.error().is(ErrorKind::kTimedOut));
  EXPECT_TRUE((*session)->transport_failed());
  EXPECT_EQ(stalls, std::vector<std::string>{"no byte for 1 s with a request outstanding"});
  // The measured socket was shut down: its peer sees the end.
  char byte;
  EXPECT_EQ(::recv(measured.theirs.get(), &byte, 1, 0), 0);
}

TEST(RemoteExit, AHelperThatExitsIsNamedByItsStatus) {
  testing::TempDir tmp;
  const struct {
    const char* script;
    bool multiplexed;
    const char* error;
  } cases[] = {
      {"sleep 0.3; exit 3", false, "child: remote vez exited (exit status: 3)"},
      {"sleep 0.3; exit 255", false, "child: remote vez exited (exit status: 255)"},
      {"sleep 0.3; exit 255", true, "child: multiplexed SSH session was rejected (exit status: 255)"},
      {"printf 'VEZWIRE\\0\\0\\6v0.7.1'; sleep 0.3; exit 126", false,
       "child: wire preamble protocol error: build identity mismatch (remote v0.7.1, local "
       "v0.7.0)"},
  };
  for (const auto& c : cases) {
    testing::HelperProcess child = testing::spawn_program(
        "/bin/sh", {"-c", c.script}, tmp.join("stderr"));
    ASSERT_GT(child.pid, 0);
    RemoteConnection connection;
    // release() hands the child's pipe descriptors over to the reader and the writer, so the
    // HelperProcess no longer holds them.
    connection.responses = std::make_unique<FdReader>(child.output.release(), true);
    connection.requests = std::make_unique<FdWriter>(child.input.release(), true);
    connection.endpoint = "child";
    // With the child's pid, the failed Hello names how the child exited.
    connection.child = child.pid;
    connection.multiplexed_client = c.multiplexed;
    auto session = RemoteConnectionSession::start(std::move(connection));
    ASSERT_TRUE(session.has_value());
    auto hello = send_hello(**session, false, {}, ControlRole{});
    ASSERT_FALSE(hello.has_value());
    EXPECT_EQ(hello.error().to_string(), std::string("could not start the remote vez on child: ") +
                                             c.error);
    // Only the multiplexed case has the kind kMultiplexedSshSession.
    EXPECT_EQ(hello.error().is(ErrorKind::kMultiplexedSshSession), c.multiplexed);
    EXPECT_TRUE((*session)->transport_failed());
  }
}

}  // namespace
}  // namespace vez
