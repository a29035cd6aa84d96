// The sending side's acceptor of reverse data connections.
//
// A named receiving machine connects back to the sender's listening sockets
// for each reverse data connection the sender asks for, and proves that it
// holds the connection's fresh key by sending a 32-byte proof first
// (reverse_connection_proof). The acceptor holds the listeners, a queue of
// accepted connections that have not finished their proof (at most 64; the
// oldest is closed to make room), and the expected proofs, each with the
// worker waiting for it, all under one mutex. Waiting workers take turns at
// doing the acceptor's work for everyone; a worker never sleeps while it
// holds the mutex.
//
// A connection whose proof matches no expectation, or one already used, is
// closed; so is one that does not complete its proof within its deadline or
// whose peer goes away. Nobody is told: the worker only sees its own
// deadline. Safe for concurrent use by any number of workers.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/unique_fd.h"
#include "wire/tcp_records.h"

namespace vez::wire {

struct ReverseAcceptorOptions {
  std::chrono::nanoseconds wait_deadline = std::chrono::seconds(10);   // per worker request
  std::chrono::nanoseconds proof_deadline = std::chrono::seconds(10);  // per accepted connection
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(5);
  size_t max_unproven = 64;
  std::function<uint64_t()> clock;  // monotonic nanoseconds; the platform clock when empty
};

// A connection that delivered the expected proof.
struct ProvenConnection {
  platform::UniqueFd socket;             // blocking, TCP_NODELAY, timeouts of time_left
  std::chrono::nanoseconds time_left{};  // until the worker's deadline
};

class ReverseConnectionAcceptor {
 public:
  explicit ReverseConnectionAcceptor(ReverseAcceptorOptions options = {});
  ReverseConnectionAcceptor(const ReverseConnectionAcceptor&) = delete;
  ReverseConnectionAcceptor& operator=(const ReverseConnectionAcceptor&) = delete;

  // Adds a listening socket, switched to non-blocking; owned from now on.
  Status add_listener(platform::UniqueFd listener);

  // A worker's registration of the proof it waits for. Register before the
  // key goes to the receiving machine (which may connect at once); the wait
  // deadline starts with the first wait, once the receiving machine has
  // answered. Dropping the expectation withdraws the proof, and a
  // connection handed over to it but not yet taken is closed.
  class Expectation {
   public:
    Expectation(Expectation&& other) noexcept;
    Expectation& operator=(Expectation&&) = delete;
    ~Expectation();

   private:
    friend class ReverseConnectionAcceptor;
    Expectation(ReverseConnectionAcceptor* acceptor, uint64_t id) : acceptor_(acceptor), id_(id) {}
    ReverseConnectionAcceptor* acceptor_;
    uint64_t id_;
    std::optional<uint64_t> deadline_;  // set by the first wait
  };
  Expectation expect(std::span<const unsigned char, kReverseProofBytes> proof);

  // Accepts and sorts connections until the one proving `expectation`'s key
  // is handed over, at most wait_deadline after the first wait began. Fails
  // with "timed out accepting the receiving machine's TCP worker" when the
  // deadline passes first, or "reverse TCP authentication deadline expired"
  // when no time is left at the hand-over.
  Result<ProvenConnection> wait(Expectation& expectation);

  // How many accepted connections are still proving themselves.
  size_t unproven_count();

 private:
  struct Unproven {
    platform::UniqueFd socket;
    uint64_t deadline = 0;
    std::array<unsigned char, kReverseProofBytes> received{};
    size_t have = 0;
  };
  struct Waiting {
    std::array<unsigned char, kReverseProofBytes> proof{};
    platform::UniqueFd handed;
  };

  uint64_t now() const;
  void accept_pending(uint64_t now) REQUIRES(mutex_);
  void sort_unproven(uint64_t now) REQUIRES(mutex_);
  void withdraw(uint64_t id);

  ReverseAcceptorOptions options_;
  Mutex mutex_;
  std::vector<platform::UniqueFd> listeners_ GUARDED_BY(mutex_);
  std::deque<Unproven> unproven_ GUARDED_BY(mutex_);
  std::unordered_map<uint64_t, Waiting> waiting_ GUARDED_BY(mutex_);
  uint64_t next_id_ GUARDED_BY(mutex_) = 1;
};

}  // namespace vez::wire
