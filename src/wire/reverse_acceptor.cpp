/*
 * Matches incoming reverse TCP connections to waiting workers by their 32-byte proofs. Each wait()
 * takes the mutex for one pass: it accepts whatever the non-blocking listeners have pending, reads
 * proof bytes from every unproven connection without blocking, and parks each matched socket in
 * its Waiting entry. The worker whose entry holds a socket takes it and leaves. The others release
 * the mutex, sleep and try again. Entries are keyed by increasing ids, and destroying an
 * Expectation erases its entry.
 */
#include "wire/reverse_acceptor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/mutex.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "platform/unix_socket.h"

namespace vez::wire {

ReverseConnectionAcceptor::ReverseConnectionAcceptor(ReverseAcceptorOptions options)
    : options_(std::move(options)) {}

// An injected clock lets tests drive deadlines without waiting.
uint64_t ReverseConnectionAcceptor::now() const {
  return options_.clock ? options_.clock() : platform::monotonic_nanos();
}

Status ReverseConnectionAcceptor::add_listener(platform::UniqueFd listener) {
  // The listener is made non-blocking before it is shared, so accept4 never blocks a worker
  // holding the mutex.
  VEZ_TRY(platform::set_nonblocking(listener.get(), true));
  MutexLock lock(mutex_);
  listeners_.push_back(std::move(listener));
  return {};
}

// The source gets a null acceptor, so only the new expectation withdraws on destruction.
ReverseConnectionAcceptor::Expectation::Expectation(Expectation&& other) noexcept
    : acceptor_(std::exchange(other.acceptor_, nullptr)),
      id_(other.id_),
      deadline_(other.deadline_) {}

ReverseConnectionAcceptor::Expectation::~Expectation() {
  if (acceptor_ != nullptr) acceptor_->withdraw(id_);
}

ReverseConnectionAcceptor::Expectation ReverseConnectionAcceptor::expect(
    std::span<const unsigned char, kReverseProofBytes> proof) {
  MutexLock lock(mutex_);
  // Ids start at 1 and only grow, so a withdrawn id is not handed out again.
  const uint64_t id = next_id_++;
  Waiting& w = waiting_[id];
  std::copy(proof.begin(), proof.end(), w.proof.begin());
  return Expectation(this, id);
}

void ReverseConnectionAcceptor::withdraw(uint64_t id) {
  MutexLock lock(mutex_);
  // Erasing the entry also drops any socket parked in it and not yet taken.
  waiting_.erase(id);
}

void ReverseConnectionAcceptor::accept_pending(uint64_t now) {
  for (const platform::UniqueFd& listener : listeners_) {
    for (;;) {
      // accept4 makes the socket non-blocking and close-on-exec in the same call.
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR) continue;
        break;  // nothing pending, or a failure that the next pass retries
      }
      // Example: with max_unproven 64 and 64 queued, the 65th accept closes the oldest.
      if (unproven_.size() >= options_.max_unproven) unproven_.pop_front();
      Unproven u;
      u.socket.reset(fd);
      // Each connection's proof deadline counts from the pass that accepted it.
      u.deadline = now + static_cast<uint64_t>(options_.proof_deadline.count());
      unproven_.push_back(std::move(u));
    }
  }
}

void ReverseConnectionAcceptor::sort_unproven(uint64_t now) {
  for (auto it = unproven_.begin(); it != unproven_.end();) {
    Unproven& u = *it;
    bool drop = false;
    bool complete = false;
    for (;;) {
      // Reading resumes at `have`, so a proof that arrives in several segments is assembled across
      // passes.
      ssize_t n = ::recv(u.socket.get(), u.received.data() + u.have, u.received.size() - u.have,
                         MSG_DONTWAIT);
      if (n > 0) {
        u.have += static_cast<size_t>(n);
        if (u.have == u.received.size()) {
          complete = true;
          break;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A zero return means the peer closed before finishing its proof. EAGAIN only means nothing
      // more is readable yet, so the connection stays.
      drop = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    if (complete) {
      // An entry that already holds a socket is skipped. A second connection with the same proof
      // therefore finds no match and is closed.
      for (auto& [id, w] : waiting_) {
        if (!w.handed && reverse_connection_proof_matches(u.received, w.proof)) {
          w.handed = std::move(u.socket);
          break;
        }
      }
      it = unproven_.erase(it);  // handed over, or closed for want of a match
    } else if (drop || now >= u.deadline) {
      it = unproven_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<ProvenConnection> ReverseConnectionAcceptor::wait(Expectation& expectation) {
  // Later waits on the same expectation keep the first deadline, so retrying does not extend it.
  if (!expectation.deadline_) {
    expectation.deadline_ = now() + static_cast<uint64_t>(options_.wait_deadline.count());
  }
  const uint64_t deadline = *expectation.deadline_;
  platform::UniqueFd socket;
  for (;;) {
    {
      // The lock covers a single pass of accepting and sorting, so workers take turns and none
      // sleeps while holding it.
      MutexLock lock(mutex_);
      const uint64_t t = now();
      accept_pending(t);
      sort_unproven(t);
      auto it = waiting_.find(expectation.id_);
      if (it != waiting_.end() && it->second.handed) {
        socket = std::move(it->second.handed);
        waiting_.erase(it);  // a proof admits one connection only
        break;
      }
    }
    // The deadline is checked after the pass, so a connection proven at the last moment is still
    // taken.
    if (now() >= deadline) {
      return fail("timed out accepting the receiving machine's TCP worker");
    }
    // A zero interval makes the loop poll without sleeping.
    if (options_.poll_interval.count() > 0) platform::sleep_for(options_.poll_interval);
  }
  const uint64_t t = now();
  // Example: with a deadline at 10 s and the hand-over at 10.002 s, no time is left, so the worker
  // fails instead of setting a zero timeout.
  if (t >= deadline) return fail("reverse TCP authentication deadline expired");
  const auto left = std::chrono::nanoseconds(deadline - t);
  VEZ_TRY(platform::set_nonblocking(socket.get(), false));
  // The socket timeouts equal the remaining time, so later blocking reads and writes stop by the
  // worker's deadline.
  VEZ_TRY(platform::set_socket_timeouts(socket.get(), left));
  int one = 1;
  if (::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return fail_last_os("TCP_NODELAY");
  return ProvenConnection{std::move(socket), left};
}

size_t ReverseConnectionAcceptor::unproven_count() {
  MutexLock lock(mutex_);
  return unproven_.size();
}

}  // namespace vez::wire
