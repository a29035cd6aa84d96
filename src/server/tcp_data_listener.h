// The helper's TCP data listeners and the admission of their connections.
//
// A control session asked to listen (TcpListen) binds listening sockets in
// the requested port range, applies the requested congestion control to
// them (accepted connections inherit it), and runs one accept thread per
// socket. Every accepted connection gets a handler thread of its own, at
// most 256 live per listener: it bounds the time to the Hello (10 s from
// accept), reads the 4-byte connection id, builds the record ciphers of the
// connection from the session's key and the id, and hands the connection to
// a server session. The session compares the Hello's token (on a plaintext
// listener, the token's proof bound to the id) and then calls back to use
// the id up for good; a second connection with an id already used up, or
// one whose token did not match, never gets a reply beyond the preamble.
//
// Failures of a connection end only that connection; with the session's
// debug flag they are printed as "vez server (tcp {number}): {error}".
//
// Ownership and threads: a TcpDataListeners belongs to one server session
// and is used by its thread; destroying it stops the accept threads (within
// one 25 ms poll), which close their sockets. Handlers already running keep
// their connections until their sessions end; they share the admission
// state, which lives as long as its last user.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wire/byte_stream.h"
#include "wire/messages.h"
#include "wire/tcp_records.h"

namespace vez {

// One admitted data connection, as its server session gets it.
struct TcpDataConnection {
  std::unique_ptr<ByteReader> reader;  // bounded by the Hello deadline until the Hello
  std::unique_ptr<ByteWriter> writer;
  // What the Hello's token must equal (compared in constant time).
  std::vector<uint8_t> expected_token;
  // Called once the token matched, before anything else is written; its
  // failure ("duplicate connection id {} (possible replay)") ends the
  // session without a reply.
  std::function<Status()> token_verified;
  // Called after HelloOk was written: lifts the Hello deadline and the
  // socket timeouts.
  std::function<Status()> hello_done;
  uint32_t connection_id = 0;
  uint32_t connection_number = 0;
  int socket = -1;  // the connection, borrowed for its statistics
};

// Runs a server session over one data connection; its error is printed with
// the session's debug flag.
using TcpSessionRunner = std::function<Status(TcpDataConnection)>;

struct TcpAdmissionTimings {
  std::chrono::nanoseconds hello_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds accept_poll = std::chrono::milliseconds(25);
  uint32_t live_limit = 256;
  uint64_t (*clock)() = nullptr;  // monotonic ns; the platform clock when null
};

struct TcpListenerSettings {
  std::vector<uint8_t> token;
  std::optional<wire::TcpRecordKey> key;  // none: plaintext records
  uint16_t first_port = 0;
  uint16_t last_port = 0;
  std::optional<std::string> congestion_control;
  bool debug = false;
  TcpSessionRunner run_session;
  std::function<void(std::string_view)> print;  // a diagnostic line
  TcpAdmissionTimings timings;
};

struct StartedTcpListener {
  uint16_t port = 0;
  bool want_ipv4 = false;
  bool want_ipv6 = false;
  // The algorithm the listening sockets apply: the requested one, else the
  // host's default (absent only when the kernel does not say).
  std::optional<std::string> congestion_control;
};

class TcpDataListeners {
 public:
  TcpDataListeners() = default;
  ~TcpDataListeners();
  TcpDataListeners(const TcpDataListeners&) = delete;
  TcpDataListeners& operator=(const TcpDataListeners&) = delete;

  // Binds, configures and starts one listener. Failures: "no free port in
  // ...", a congestion control the kernel refuses (kind kTcpCongestion;
  // every socket is closed), the errors of switching to non-blocking mode,
  // and "failed to spawn thread".
  Result<StartedTcpListener> start(TcpListenerSettings settings);

  // How many connections of all listeners are being handled now.
  uint32_t live_connections() const;

  // Stops accepting and waits up to `limit_nanos` for the connections
  // still being handled to end; whether they all did. The control session
  // calls it as it ends: by then every client of its data sessions has
  // closed, and a helper that exits at once would cut off what those
  // sessions still have to say.
  bool stop_and_drain(uint64_t limit_nanos);

  // The state one listener's accept threads and handlers share.
  struct Shared;

 private:
  std::vector<std::shared_ptr<Shared>> listeners_;
};

// The answer to TcpListen on a session that may listen: TcpListening with
// the port, the advertised addresses of the bound families and the applied
// congestion control; TcpCongestionRejected with the whole cause chain for
// a congestion-control failure; Err otherwise. A key of other than 32 bytes
// or a token of other than 16 is refused ("TCP data key must be 32 bytes",
// "TCP data token must be 16 bytes").
WireResponse answer_tcp_listen(TcpDataListeners& listeners, const req::TcpListen& request,
                               bool debug, TcpSessionRunner run_session,
                               std::function<void(std::string_view)> print,
                               const TcpAdmissionTimings& timings = {});

// The refusal of a session that may not listen.
inline constexpr std::string_view kTcpListenersDisabled =
    "named destinations carry data through SSH; TCP listeners are disabled";

}  // namespace vez
