/*
 * Tests an acceptor that takes incoming TCP connections, reads a proof derived from a record key
 * from each one, and returns to the waiter the socket whose proof matches a registered
 * expectation. The fixture opens one loopback listener per test and gives each acceptor a
 * duplicate of its descriptor. Time comes only from an injected clock that moves a fixed step on
 * every reading, so a deadline passes after a known number of readings rather than after real
 * seconds. A test registers proofs with expect, connects clients that may send bytes, calls wait,
 * and then checks the returned socket, the error text, and which clients the acceptor closed.
 */
#include "wire/reverse_acceptor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "testing/loopback.h"
#include "testing/test_util.h"

namespace vez::wire {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A loopback listener and connections to it.
class ReverseAcceptorTest : public ::testing::Test {
 protected:
  void SetUp() override { listener_ = testing::listen_loopback(); }

  // An acceptor on a clock that moves `step` on every reading.
  std::unique_ptr<ReverseConnectionAcceptor> make_acceptor(milliseconds step,
                                                           seconds proof_deadline = seconds(10)) {
    ReverseAcceptorOptions options;
    // The poll interval is left at its zero value, so the clock below is the only source of time
    // in these tests.
    options.poll_interval = {};
    options.proof_deadline = proof_deadline;
    // The counter is shared with the fixture through clock_, so a test can move time forward
    // between calls, as TheWaitDeadlineStartsWhenTheWorkerBeginsToWait does.
    auto clock = std::make_shared<std::atomic<uint64_t>>(0);
    clock_ = clock;
    const auto step_ns = static_cast<uint64_t>(std::chrono::nanoseconds(step).count());
    // Each reading returns the counter after the step is added. With a 250 ms step the readings
    // are 250 ms, 500 ms, 750 ms and so on, so a 10 s deadline passes on about the 40th reading.
    options.clock = [clock, step_ns] { return clock->fetch_add(step_ns) + step_ns; };
    auto acceptor = std::make_unique<ReverseConnectionAcceptor>(std::move(options));
    // add_listener takes ownership of its descriptor, so a dup is passed. listener_ keeps its own
    // descriptor, and a second acceptor (as in WorkerDeadlines) can listen on the same socket.
    EXPECT_OK(acceptor->add_listener(platform::UniqueFd(::dup(listener_.fd.get()))));
    return acceptor;
  }

  platform::UniqueFd connect_client(std::span<const unsigned char> first_bytes = {}) {
    platform::UniqueFd fd = testing::connect_loopback(listener_.port);
    if (!first_bytes.empty()) {
      // MSG_NOSIGNAL makes a send on a connection that has already been reset fail with an error
      // instead of raising SIGPIPE.
      EXPECT_EQ(::send(fd.get(), first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(first_bytes.size()));
    }
    return fd;
  }

  // Whether the acceptor closed the client's connection (end of stream).
  static bool closed_by_peer(int fd) {
    unsigned char b;
    for (;;) {
      // MSG_DONTWAIT makes the check return at once: EAGAIN means the connection is still open and
      // empty; 0 (orderly close) or ECONNRESET count as closed.
      ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      return n == 0 || (n < 0 && errno == ECONNRESET);
    }
  }

  testing::LoopbackListener listener_;
  std::shared_ptr<std::atomic<uint64_t>> clock_;
};

// Every byte of the key equals b, so different values of b give different keys and therefore
// different proofs.
TcpRecordKey key_of(unsigned char b) {
  TcpRecordKey k;
  k.fill(b);
  return k;
}

TEST_F(ReverseAcceptorTest, HandsOverTheConnectionThatProvesTheKey) {
  auto acceptor = make_acceptor(milliseconds(1));
  const auto proof_a = reverse_connection_proof(key_of(1));
  const auto proof_b = reverse_connection_proof(key_of(2));
  auto a = acceptor->expect(proof_a);
  auto b = acceptor->expect(proof_b);
  // This is a proof for a key that was never passed to expect, so the acceptor has no waiter to
  // give it to and must close the connection.
  platform::UniqueFd stranger = connect_client(reverse_connection_proof(key_of(3)));
  // client_b sends its proof and then, separately, two more bytes. The test checks that the
  // acceptor consumes only the proof bytes.
  platform::UniqueFd client_b = connect_client(proof_b);
  const unsigned char hello[] = {'h', 'i'};
  ASSERT_EQ(::send(client_b.get(), hello, 2, MSG_NOSIGNAL), 2);

  auto got = acceptor->wait(b);
  ASSERT_OK(got);
  // With a 1 ms step only a few milliseconds pass on the clock, so most of the deadline is still
  // left when the socket is handed over.
  EXPECT_GT(got->time_left.count(), 0);
  // What follows the proof is left for the record layer.
  unsigned char buf[2];
  ASSERT_EQ(::recv(got->socket.get(), buf, 2, MSG_WAITALL), 2);
  EXPECT_EQ(buf[0], 'h');
  EXPECT_TRUE(closed_by_peer(stranger.get()));

  // The same proof does not admit a second connection.
  platform::UniqueFd replay = connect_client(proof_b);
  platform::UniqueFd client_a = connect_client(proof_a);
  auto got_a = acceptor->wait(a);
  ASSERT_OK(got_a);
  EXPECT_TRUE(closed_by_peer(replay.get()));
}

TEST_F(ReverseAcceptorTest, WorkerDeadlines) {
  // No client connects here, so each 250 ms reading brings the deadline closer until wait reports
  // the accept timeout.
  auto acceptor = make_acceptor(milliseconds(250));
  const auto proof = reverse_connection_proof(key_of(1));
  auto e = acceptor->expect(proof);
  EXPECT_ERROR_TEXT(acceptor->wait(e), "timed out accepting the receiving machine's TCP worker");

  // Handed over exactly as the deadline passes: nothing left to authenticate in.
  platform::UniqueFd client = connect_client(proof);
  ReverseAcceptorOptions options;
  options.poll_interval = {};
  auto readings = std::make_shared<std::atomic<int>>(0);
  // The first reading starts the wait; every later one is 10 s on.
  options.clock = [readings]() -> uint64_t {
    // Only two values ever come back: 0 for the reading that starts the wait and 10 s for every
    // later one. So the matching connection is seen at a moment 10 s past the start, and wait
    // reports the authentication deadline rather than the accept timeout.
    return readings->fetch_add(1) == 0 ? 0 : 10'000'000'000;
  };
  ReverseConnectionAcceptor jumping(std::move(options));
  ASSERT_OK(jumping.add_listener(platform::UniqueFd(::dup(listener_.fd.get()))));
  auto handed_late = jumping.expect(proof);
  EXPECT_ERROR_TEXT(jumping.wait(handed_late), "reverse TCP authentication deadline expired");
}

TEST_F(ReverseAcceptorTest, TheWaitDeadlineStartsWhenTheWorkerBeginsToWait) {
  // A slow answer from the receiving machine (here: 30 s between the
  // registration and the wait) does not eat into the 10 s of the wait.
  auto acceptor = make_acceptor(milliseconds(1));
  const auto proof = reverse_connection_proof(key_of(1));
  auto e = acceptor->expect(proof);
  // The clock moves 30 s between expect and wait. Because the deadline is measured from the wait's
  // first reading, at least 9 of its 10 s remain.
  clock_->fetch_add(30'000'000'000);
  platform::UniqueFd client = connect_client(proof);
  auto got = acceptor->wait(e);
  ASSERT_OK(got);
  EXPECT_GT(got->time_left, seconds(9));
}

TEST_F(ReverseAcceptorTest, IncompleteProofIsClosedAtItsDeadline) {
  auto acceptor = make_acceptor(milliseconds(100), seconds(1));
  const auto proof = reverse_connection_proof(key_of(1));
  // The client sends all but the last byte of the proof, and does so before expect is called. With
  // a 1 s proof deadline and 100 ms steps, the partial connection runs out after about ten
  // readings; it is closed and no longer counted as unproven.
  platform::UniqueFd client = connect_client(std::span(proof).subspan(0, 31));
  auto e = acceptor->expect(proof);
  EXPECT_ERROR_TEXT(acceptor->wait(e), "timed out accepting the receiving machine's TCP worker");
  EXPECT_TRUE(closed_by_peer(client.get()));
  EXPECT_EQ(acceptor->unproven_count(), 0u);
}

TEST_F(ReverseAcceptorTest, AtMost64ConnectionsWaitForTheirProof) {
  auto acceptor = make_acceptor(milliseconds(500));
  std::vector<platform::UniqueFd> clients;
  // The 65 clients send nothing. The acceptor keeps at most 64 of them waiting for a proof; the
  // checks below expect the first one to connect to be the one dropped, and the other 64 to stay
  // open.
  for (int i = 0; i < 65; ++i) clients.push_back(connect_client());
  auto e = acceptor->expect(reverse_connection_proof(key_of(9)));
  EXPECT_FALSE(acceptor->wait(e).has_value());
  EXPECT_EQ(acceptor->unproven_count(), 64u);
  EXPECT_TRUE(closed_by_peer(clients[0].get()));
  for (int i = 1; i < 65; ++i)
    EXPECT_FALSE(closed_by_peer(clients[static_cast<size_t>(i)].get())) << i;
}

}  // namespace
}  // namespace vez::wire
