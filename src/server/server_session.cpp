// One server session: the handshake, then requests served strictly in
// order. The session thread is the only writer of responses, so a response
// always answers the request before it; the request reader decodes ahead
// but never answers. A read stream is a sub-state of the loop in which the
// session pushes blocks without waiting and takes only the client's stop
// and shrink requests from the channel, so one request moves a whole range.
#include "server/server_session.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "crypto/random.h"
#include "output/output.h"
#include "observe/observations.h"
#include "report/observed_response.h"
#include "worker/source_roots.h"
#include "worker/stream_worker.h"
#include "worker/worker_dispatch.h"
#include "worker/worker_records.h"
#include "worker/native_removal.h"
#include "worker/worker_state.h"
#include "mapping/descriptor_session.h"
#include "platform/fd_io.h"
#include "platform/platform.h"
#include "platform/unix_socket.h"
#include "server/request_authority.h"
#include "server/request_reader.h"
#include "server/tcp_data_listener.h"
#include "session/local_scan.h"
#include "session/remote_session.h"
#include "wire/frame.h"
#include "wire/request_classes.h"
#include "wire/validators.h"

namespace vez {
namespace {

// How long an ending control session waits for its data sessions (whose
// clients have closed) to finish their last words.
constexpr uint64_t kDataSessionDrainNanos = 1'000'000'000;

// One session's serving state, used only on the session thread. run pulls each request from the
// reader, and serve passes it through the authority when there is one. serve_checked then applies
// the role checks and sends the request to a specialised server or to the worker handler. Every
// response goes through send, which keeps the last answer for settlement.
class Session {
 public:
  Session(FrameWriter& writer, WorkerSessionState& state, ConnectionKind role, bool debug,
          std::string label, int stats_fd, bool tcp_listeners_allowed,
          std::shared_ptr<RequestAuthority> authority, bool control_connection)
      : authority_(std::move(authority)),
        control_connection_(control_connection),
        writer_(writer),
        state_(state),
        role_(role),
        debug_(debug),
        tcp_listeners_allowed_(tcp_listeners_allowed),
        label_(std::move(label)),
        observed_(start_observed_connection(state.observations, stats_fd)) {}

  Status run(std::unique_ptr<SessionRequestReader> reader);

 private:
  // Writes one response, preceded by an unsolicited sample when one is due.
  Status send(const WireResponse& response);
  Status send_err(std::string text) { return send(resp::Err{std::move(text)}); }
  ObservationGuard enter(ActorState state) const {
    return observe_enter_operation(observed_.server, state);
  }

  // Serves one request; an error ends the session. Under an authority the
  // request is checked first and settled with its last answer.
  Status serve(WireRequest& request);
  Status serve_checked(WireRequest& request);
  Status serve_receipt();

  std::shared_ptr<RequestAuthority> authority_;
  bool control_connection_ = false;
  // The last answer sent, kept under an authority for the settlement (bulk
  // answers are kept as Ok: settlement reads only kinds and errors).
  WireResponse last_answer_;
  Status serve_scan(const req::Scan& request);
  Status serve_native_removal(const req::NativeRemove& request);
  Status serve_read_stream(req::ReadStream request);
  Status serve_tcp_listen(const req::TcpListen& request);
  // Continue (true), stop (false) or a failure, per the control requests
  // the client sent meanwhile.
  Result<bool> poll_read_stream_control(uint64_t offset, uint64_t& limit, bool done);

  FrameWriter& writer_;
  WorkerSessionState& state_;
  ConnectionKind role_;
  bool debug_;
  bool tcp_listeners_allowed_;
  std::string label_;
  ObservedConnection observed_;
  // Started by TcpListen; destroyed (accept threads stopped) with the session.
  std::unique_ptr<TcpDataListeners> tcp_listeners_;
  std::unique_ptr<SessionRequestReader> reader_;
  uint64_t blocks_ = 0;
  uint64_t bytes_ = 0;
};

Status Session::send(const WireResponse& response) {
  // Five kinds are stored whole; scan batches, blocks and every other kind collapse to Ok, so a
  // large payload is not copied into last_answer_.
  if (authority_) {
    if (std::holds_alternative<resp::Applied>(response) ||
        std::holds_alternative<resp::Err>(response) ||
        std::holds_alternative<resp::EndpointError>(response) ||
        std::holds_alternative<resp::FileHash>(response) ||
        std::holds_alternative<resp::Prepared>(response)) {
      last_answer_ = response;
    } else {
      last_answer_ = resp::Ok{};
    }
  }
  return send_observed_response(observed_, response, [this](const WireResponse& r) {
    return writer_.write_response(r);
  });
}

Status Session::run(std::unique_ptr<SessionRequestReader> reader) {
  reader_ = std::move(reader);
  for (;;) {
    RequestItem item;
    ChannelPop popped;
    {
      // The wait for the next request is observed as a state of its own.
      auto guard = observe_request_wait(observed_);
      popped = reader_->recv(item);
    }
    // The reader closes the channel when the client closed its side
    // between frames; an error item is a read failure (a frame cut short
    // included).
    if (popped != ChannelPop::kItem) break;
    // A read error ends the session with that error; nothing is written back.
    if (auto* error = std::get_if<Error>(&item)) return fail(std::move(*error));
    WireRequest& request = std::get<DecodedRequest>(item).message;
    // Shutdown gets no answer; it ends the loop just as a closed channel does.
    if (std::holds_alternative<req::Shutdown>(request)) break;
    // A refused request is answered with Err and serving goes on; only a failure returned here,
    // such as a write error, ends the session.
    VEZ_TRY(serve(request));
  }
  // Data sessions started by TcpListen get up to one second to finish; when some are still
  // running, only a debug session says so.
  if (tcp_listeners_ && !tcp_listeners_->stop_and_drain(kDataSessionDrainNanos) && debug_) {
    print_stderr_line(fmt::format("vez server: {} data sessions still running at exit",
                                  tcp_listeners_->live_connections()));
  }
  if (debug_) {
    print_stderr_line(
        fmt::format("vez server{}: {} blocks, {} MiB", label_, blocks_, bytes_ / 1'048'576));
  }
  return {};
}

Status Session::serve(WireRequest& request) {
  // Without an authority, nothing is checked or settled.
  if (!authority_) return serve_checked(request);
  const uint32_t tag = wire_tag(request);
  // Control-only requests are refused before the authority sees them, so it is never asked about a
  // request this connection cannot serve.
  if (role_ != ConnectionKind::kControl && is_control_only_request(tag)) {
    return send_err(std::string(kControlOnlyRequest));
  }
  // authorize may rewrite the request in place. A refused request is answered with Err and is
  // never settled.
  auto authorized = authority_->authorize(request, control_connection_);
  if (!authorized) return send_err(authorized.error().to_string());
  // Receipts are served only here, because serve_checked refuses them. Each authorized request is
  // settled exactly once after serving, whether or not serving failed.
  if (std::holds_alternative<req::IssueReceipt>(request)) {
    Status served = serve_receipt();
    authority_->settle(std::move(*authorized), last_answer_);
    return served;
  }
  // Reset so that this request is not settled with the previous request's answer when serving
  // fails before anything is sent.
  last_answer_ = resp::Ok{};
  // A mapping chunk is taken by the authority itself when it is accepted.
  if (std::holds_alternative<req::AdmitMapping>(request)) {
    Status served = send(resp::Ok{});
    authority_->settle(std::move(*authorized), last_answer_);
    return served;
  }
  Status served = serve_checked(request);
  authority_->settle(std::move(*authorized), last_answer_);
  return served;
}

Status Session::serve_receipt() {
  // A write failure is kept apart from the authority's own result: it ends the session, whereas a
  // failure to issue is answered as Err.
  std::optional<Error> write_failure;
  Status issued = authority_->issue_receipt([&](std::string frame) -> Status {
    // Each frame becomes the bytes of one Receipt response, and send records it as Ok for
    // settlement.
    Status sent = send(resp::Receipt{std::vector<uint8_t>(frame.begin(), frame.end())});
    if (!sent) write_failure = sent.error();
    return sent;
  });
  if (write_failure) return fail(std::move(*write_failure));
  if (!issued) return send_err(issued.error().to_string());
  return {};
}

Status Session::serve_checked(WireRequest& request) {
  const uint32_t tag = wire_tag(request);
  // The control-only check repeats here because the path without an authority reaches only this
  // function.
  if (role_ != ConnectionKind::kControl && is_control_only_request(tag)) {
    return send_err(std::string(kControlOnlyRequest));
  }
  if (role_ == ConnectionKind::kSourceWorker && !is_source_worker_request(tag)) {
    return send_err(std::string(kNotForSourceWorker));
  }
  // Requests are served strictly in order, so by this point every earlier write request has
  // already been handled and answered; the fence needs no work.
  if (std::holds_alternative<req::FenceWriteStream>(request)) {
    return send(resp::WriteStreamDone{});
  }
  // A request that reject_caller_guards refuses is answered with Err before its volume is counted.
  if (Status guards = reject_caller_guards(state_, request); !guards) {
    return send_err(guards.error().to_string());
  }
  // The volume is added before dispatch, so requests refused past this point still count toward
  // the debug totals.
  const DataVolume volume = request_data_volume(request);
  blocks_ += volume.blocks;
  bytes_ += volume.bytes;

  if (auto* listen = std::get_if<req::TcpListen>(&request)) return serve_tcp_listen(*listen);
  if (auto* scan = std::get_if<req::Scan>(&request)) return serve_scan(*scan);
  if (auto* remove = std::get_if<req::NativeRemove>(&request)) {
    return serve_native_removal(*remove);
  }
  if (std::holds_alternative<req::GetTransportStats>(request)) {
    return send(answer_transport_stats_request(observed_));
  }
  // Reaching here means no authority served the request, since serve handles receipts and mapping
  // admissions itself.
  if (std::holds_alternative<req::IssueReceipt>(request)) {
    return send_err("receipts are issued only by a command-restricted receiver");
  }
  if (std::holds_alternative<req::AdmitMapping>(request)) {
    return send_err("mapping admission requires a restricted receiver");
  }
  if (auto* stream = std::get_if<req::ReadStream>(&request)) {
    return serve_read_stream(std::move(*stream));
  }
  // Stream control outside a read stream is refused; inside one, poll_read_stream_control takes
  // these requests straight from the channel.
  if (std::holds_alternative<req::StopReadStream>(request) ||
      std::holds_alternative<req::ShrinkReadStream>(request)) {
    return send_err(std::string(kNoReadStream));
  }
  WireResponse reply;
  {
    // Time spent in the worker handler is observed as handling.
    auto guard = enter(ActorState::kHandling);
    reply = handle_worker_request(state_, request);
  }
  return send(reply);
}

Status Session::serve_scan(const req::Scan& request) {
  ScanTreeRequest scan{request.root, request.source, request.follow_root_symlink,
                       request.ignore_patterns, request.report_ignored};
  // Warnings are queued and written just before the next batch and at the end, so each ScanWarn
  // precedes the batch sent after it was raised.
  std::vector<std::string> warnings;
  // Holds the first write error. That error ends the session even when the scan reports some other
  // result, while a scan error alone is answered with Err.
  std::optional<Error> write_failure;
  auto flush_warnings = [&]() -> Status {
    for (std::string& w : warnings) {
      if (Status sent = send(resp::ScanWarn{std::move(w)}); !sent) {
        // The queue is cleared even when a write fails, so a later flush cannot resend those
        // warnings.
        warnings.clear();
        write_failure = sent.error();
        return sent;
      }
    }
    warnings.clear();
    return {};
  };
  ScanSinks sinks;
  sinks.batch = [&](std::vector<Entry> entries) -> Status {
    VEZ_TRY(flush_warnings());
    if (Status sent = send(resp::ScanBatch{std::move(entries)}); !sent) {
      write_failure = sent.error();
      return sent;
    }
    return {};
  };
  sinks.ignored = [&](std::vector<std::string> paths) -> Status {
    if (Status sent = send(resp::ScanIgnored{std::move(paths)}); !sent) {
      write_failure = sent.error();
      return sent;
    }
    return {};
  };
  // The warning sink only queues and cannot fail.
  sinks.warning = [&](std::string text) { warnings.push_back(std::move(text)); };
  Status scanned = run_local_scan(state_, scan, sinks);
  if (write_failure) return fail(std::move(*write_failure));
  // The answers end with any queued warnings, then Err or ScanDone.
  VEZ_TRY(flush_warnings());
  if (!scanned) return send_err(scanned.error().to_string());
  return send(resp::ScanDone{});
}

Status Session::serve_native_removal(const req::NativeRemove& request) {
  // Same shape as a scan: outcome batches and trace lines stream as they come, and a write failure
  // ends the session. An engine failure is answered as EndpointError carrying the wire form of its
  // error.
  std::optional<Error> write_failure;
  auto write = [&](WireResponse reply) -> Status {
    if (Status sent = send(reply); !sent) {
      write_failure = sent.error();
      return sent;
    }
    return {};
  };
  NativeRemovalSinks sinks;
  sinks.trace = [&](std::vector<std::string> lines) {
    return write(resp::NativeRemoveTrace{std::move(lines)});
  };
  sinks.batch = [&](std::vector<NativeRemoveOutcome> outcomes) {
    return write(resp::NativeRemoveBatch{std::move(outcomes)});
  };
  Status removed = run_native_removal(request, sinks);
  if (write_failure) return fail(std::move(*write_failure));
  if (!removed) return send(resp::EndpointError{wire_error_of(removed.error())});
  return send(resp::NativeRemoveDone{});
}

Status Session::serve_tcp_listen(const req::TcpListen& request) {
  // Refused when listeners are disallowed for this connection; the listener set is made on the
  // first TcpListen and reused by later ones.
  if (!tcp_listeners_allowed_) return send_err(std::string(kTcpListenersDisabled));
  if (!tcp_listeners_) tcp_listeners_ = std::make_unique<TcpDataListeners>();
  // Data sessions share the descriptor session of this one, never its
  // per-connection state or its observation registry: each data session
  // reports only its own actors. Handlers may outlive the session.
  TcpSessionRunner run = [descriptors = state_.descriptors,
                          authority = authority_](TcpDataConnection connection) {
    return run_server_session_tcp(std::move(connection), descriptors, authority);
  };
  auto print = [](std::string_view line) { print_stderr_line(line); };
  return send(answer_tcp_listen(*tcp_listeners_, request, debug_, std::move(run), print));
}

// Before offset reaches limit, only already queued requests are taken, and true comes back when
// none is queued; once offset reaches limit, the call blocks for a Stop or Shrink. Stop returns
// false. A shrink may only lower the limit, and any other request fails the session.
Result<bool> Session::poll_read_stream_control(uint64_t offset, uint64_t& limit, bool done) {
  for (;;) {
    RequestItem item;
    ChannelPop popped;
    if (offset < limit) {
      popped = reader_->try_recv(item);
      if (popped == ChannelPop::kEmpty) return true;
    } else {
      popped = reader_->recv(item);
    }
    if (popped != ChannelPop::kItem) return fail("read stream control channel closed");
    if (auto* error = std::get_if<Error>(&item)) return fail(std::move(*error));
    WireRequest& request = std::get<DecodedRequest>(item).message;
    if (std::holds_alternative<req::StopReadStream>(request)) return false;
    auto* shrink = std::get_if<req::ShrinkReadStream>(&request);
    if (!shrink) return fail(std::string(kOnlyStreamControl));
    if (shrink->new_end > limit) return fail(std::string(kReadStreamLimitIncrease));
    limit = shrink->new_end;
    // After a shrink to or below offset on a stream not yet done, true lets the caller send
    // ReadStreamDone. Example: limit 1000, offset 600, shrink to 500 returns true, and the next
    // poll blocks for Stop. A shrink to 800 leaves offset below limit, so the loop checks for more
    // queued requests.
    if (!done && offset >= limit) return true;
  }
}

Status Session::serve_read_stream(req::ReadStream request) {
  // Only a source worker serves read streams; a refused or invalid stream is answered with one Err
  // and nothing else.
  if (role_ != ConnectionKind::kSourceWorker) return send_err("read stream requires a source worker");
  if (Status checked = check_read_stream_request(request); !checked) {
    return send_err(checked.error().to_string());
  }
  // Ok accepts the stream; blocks follow without further requests.
  VEZ_TRY(send(resp::Ok{}));
  uint64_t offset = request.start;
  uint64_t limit = request.end;
  bool done = false;
  for (;;) {
    // ReadStreamDone is sent once, when offset first reaches limit; the stream then stays open
    // until the client stops it.
    if (!done && offset >= limit) {
      VEZ_TRY(send(resp::ReadStreamDone{}));
      done = true;
    }
    VEZ_TRY(bool go_on, poll_read_stream_control(offset, limit, done));
    if (!go_on) {
      // A Stop that arrives before the end still gets its ReadStreamDone.
      if (!done) VEZ_TRY(send(resp::ReadStreamDone{}));
      return {};
    }
    // Reached only after a shrink below offset; the loop goes round to send ReadStreamDone.
    if (offset >= limit) continue;
    // Each block is read as an ordinary block request starting at the current offset, with the
    // rest of the stream request unchanged.
    req::ReadStream at = request;
    at.start = offset;
    WireRequest block = read_stream_block_request(at);
    WireResponse reply;
    {
      auto guard = enter(ActorState::kHandling);
      reply = handle_worker_request(state_, block);
    }
    // Data advances the offset by its size. An empty block or any other reply, an error included,
    // moves offset to the requested end, which is at or past any shrunk limit, so the stream ends
    // after this reply.
    if (auto* data = std::get_if<resp::Block>(&reply); data && !data->data.empty()) {
      ++blocks_;
      bytes_ += data->data.size();
      offset += data->data.size();
    } else {
      offset = request.end;
    }
    // The reply is sent whatever its kind, so an error reply reaches the client as the stream's
    // last block answer.
    VEZ_TRY(send(reply));
  }
}

// Writes `err` as the answer to Hello and ends the session with `error`
// (or the write error).
Status refuse_hello(FrameWriter& writer, std::string err, Error error) {
  VEZ_TRY(writer.write_response(resp::Err{std::move(err)}));
  return fail(std::move(error));
}

Status clear_socket_timeouts(int fd) {
  return with_context(platform::clear_socket_timeouts(fd), "clear socket timeouts");
}

// Refuses a worker role: answers Hello with "{step}: {cause}" and ends
// the session with the cause under the step's context. The answer's text
// is taken before the cause is handed on.
Status refuse_role(FrameWriter& writer, std::string_view step, Error cause) {
  std::string answer = fmt::format("{}: {}", step, cause.to_string());
  return refuse_hello(writer, std::move(answer), std::move(cause).context(std::string(step)));
}

// Initialises the role Hello asks for; a refusal is answered and ends the
// session. Under a grant (`confined`) a destination worker needs no
// registered root: the grant's authority puts its enrolled root in every
// request's guard.
Result<ConnectionKind> initialise_role(FrameWriter& writer, WorkerSessionState& state,
                                       const WorkerRole& role, bool confined) {
  // Roles are tried in the order control, source, destination; anything else is taken as a
  // stream-file role.
  if (std::holds_alternative<ControlRole>(role)) return ConnectionKind::kControl;
  if (auto* source = std::get_if<SourceRole>(&role)) {
    if (Status installed = init_source_worker_roots(state, source->roots, true); !installed) {
      return fail(
          refuse_role(writer, "initialize source worker", std::move(installed.error())).error());
    }
    return ConnectionKind::kSourceWorker;
  }
  if (auto* destination = std::get_if<DestinationRole>(&role)) {
    // A destination without a root is accepted only under a grant and without local copy sources.
    if (!destination->root && confined && destination->local_sources.empty()) {
      return ConnectionKind::kDestinationWorker;
    }
    if (!destination->root) {
      return fail(refuse_hello(writer, "unrestricted destination worker requires a registered root",
                               Error("unrestricted destination worker has no registered root"))
                      .error());
    }
    // A named root must be found by lookup_registered_root in this session state.
    if (Status found = lookup_registered_root(state, *destination->root); !found) {
      return fail(
          refuse_role(writer, "initialize destination worker", std::move(found.error())).error());
    }
    if (!destination->local_sources.empty()) {
      if (Status accepted = init_local_copy_sources(state, destination->local_sources);
          !accepted) {
        return fail(
            refuse_role(writer, "initialize local copy sources", std::move(accepted.error()))
                .error());
      }
    }
    return ConnectionKind::kDestinationWorker;
  }
  const auto& stream = std::get<StreamFileRole>(role);
  // A stream worker is bound to the ticket its Hello carries; a failure is answered as "initialize
  // stream worker: {cause}".
  if (Status bound = open_stream_worker_ticket(state, stream.ticket); !bound) {
    Error e = std::move(bound.error());
    std::string answer = "initialize stream worker: " + e.to_string();
    return fail(refuse_hello(writer, std::move(answer), std::move(e)).error());
  }
  return ConnectionKind::kStreamWorker;
}

}  // namespace

Status run_server_session(ServerConnection connection, ServerSessionSettings settings,
                          WorkerSessionState& state) {
  using Kind = ServerConnection::Kind;
  // Handshake order: the preamble, then the first request, which must be Hello. A wrong first
  // request or a bad token ends the session without any answer.
  auto frames = std::make_unique<FrameReader>(std::move(connection.requests));
  FrameWriter writer(std::move(connection.responses), false);
  VEZ_TRY_CTX(writer.write_preamble(), "write wire preamble");
  VEZ_TRY(DecodedRequest first, frames->read_request());
  auto* hello_request = std::get_if<req::Hello>(&first.message);
  if (!hello_request) return fail("expected Hello");
  const Hello& hello = hello_request->hello;
  if (connection.expected_token) {
    // Tokens are compared in constant time; on TCP, token_verified is called once the token
    // matches.
    if (!crypto::constant_time_equal(*connection.expected_token, hello.token)) {
      return fail("bad token on data connection");
    }
    if (connection.kind == Kind::kTcp && connection.token_verified) {
      VEZ_TRY(connection.token_verified());
    }
  }
  // Both builds must be identical; the refusal names both identities.
  if (hello.build_identity != kBuildIdentity) {
    return refuse_hello(writer,
                        fmt::format("build identity mismatch (remote {}, client {})",
                                    kBuildIdentity, hello.build_identity),
                        Error("build identity mismatch"));
  }
  // Every TCP connection is a data connection, and so is a socket connection whose role forbids
  // control.
  const bool data_connection =
      connection.kind == Kind::kTcp || (connection.kind == Kind::kSocket && !connection.control_allowed);
  if (data_connection && std::holds_alternative<ControlRole>(hello.role)) {
    constexpr std::string_view kRefused = "control role is not allowed on a TCP data connection";
    return refuse_hello(writer, std::string(kRefused), Error(std::string(kRefused)));
  }
  VEZ_TRY(ConnectionKind role, initialise_role(writer, state, hello.role, settings.authority != nullptr));
  // Under a grant the connection holds one of its slots for its whole life.
  std::shared_ptr<void> admitted;
  if (settings.authority) {
    auto slot = settings.authority->admit_connection();
    if (!slot) {
      std::string text = slot.error().to_string();
      return refuse_hello(writer, std::move(text), std::move(slot.error()));
    }
    admitted = std::move(*slot);
    // The authority's root goes into the state so that guards naming it can be served.
    state.granted_root = settings.authority->granted_root();
    if (Status matches =
            settings.authority->check_transport_compression(hello.transport_compression);
        !matches) {
      std::string text = matches.error().to_string();
      return refuse_hello(writer, std::move(text), std::move(matches.error()));
    }
  }

  // Compression is switched on only after every possible refusal, so refusals are never
  // compressed.
  writer.set_compress(hello.transport_compression);
  resp::HelloOk ok;
  ok.identity = std::string(kBuildIdentity);
  ok.platform = std::string(platform::platform_name());
  ok.supports_confined_socket_nodes = platform::confined_socket_nodes_supported();
  // Only the control role learns the SSH worker ticket.
  if (role == ConnectionKind::kControl) ok.ssh_worker_ticket = settings.ssh_worker_ticket;
  VEZ_TRY(writer.write_response(ok));
  if (connection.kind == Kind::kTcp && connection.hello_done) VEZ_TRY(connection.hello_done());
  // Socket timeouts are cleared only after HelloOk is written.
  if (connection.kind == Kind::kTcp && connection.stats_socket) {
    VEZ_TRY(clear_socket_timeouts(connection.stats_socket.get()));
  }
  if (settings.socket_fd >= 0) VEZ_TRY(clear_socket_timeouts(settings.socket_fd));
  // Reports that Hello has been answered.
  if (settings.hello_pending) settings.hello_pending->store(false);

  // Larger frames are accepted only after the handshake.
  frames->raise_frame_limit();
  if (!state.observations) state.observations = make_observation_registry();
  // The stats descriptor is read before the socket moves into the reader, which owns it and closes
  // it.
  const int stats_fd = connection.stats_socket.get();
  VEZ_TRY(auto reader, SessionRequestReader::spawn(std::move(frames), std::move(connection.input),
                                                   std::move(connection.stats_socket)));
  std::string label = data_connection ? " (tcp)" : "";
  // Only a control role on a connection that allows control counts as the control connection; when
  // it ends, transfer control is closed on the authority.
  const bool control_connection = role == ConnectionKind::kControl && !data_connection;
  Session session(writer, state, role, hello.debug_output, std::move(label), stats_fd,
                  settings.tcp_listeners_allowed, settings.authority, control_connection);
  Status ran = session.run(std::move(reader));
  if (settings.authority && control_connection) settings.authority->close_transfer_control();
  return ran;
}

Status run_server_session_tcp(TcpDataConnection connection,
                              const mapping::DescriptorSession& descriptors,
                              std::shared_ptr<RequestAuthority> authority) {
  // Each TCP data session gets fresh per-connection state and its own observation registry over
  // the shared descriptor session.
  WorkerSessionState state = register_filesystem_observer(descriptors, make_observation_registry());
  ServerConnection tcp;
  tcp.kind = ServerConnection::Kind::kTcp;
  tcp.requests = std::move(connection.reader);
  tcp.responses = std::move(connection.writer);
  tcp.control_allowed = false;
  tcp.expected_token = std::move(connection.expected_token);
  tcp.token_verified = std::move(connection.token_verified);
  tcp.hello_done = std::move(connection.hello_done);
  // Two duplicates of the socket, one as input and one as stats socket; the request reader shuts
  // down and closes both when it goes.
  VEZ_TRY(tcp.input, platform::duplicate_cloexec(connection.socket));
  VEZ_TRY(tcp.stats_socket, platform::duplicate_cloexec(connection.socket));
  ServerSessionSettings settings;
  settings.authority = std::move(authority);
  return run_server_session(std::move(tcp), std::move(settings), state);
}

Status run_server_session_socket(platform::UniqueFd socket,
                                 const mapping::DescriptorSession& descriptors,
                                 std::shared_ptr<RequestAuthority> authority,
                                 SocketSessionRole role) {
  WorkerSessionState state = register_filesystem_observer(descriptors, make_observation_registry());
  ServerConnection connection;
  connection.kind = ServerConnection::Kind::kSocket;
  connection.control_allowed = role.control;
  // Separate duplicates serve reading and writing; the original becomes the input, so the reader's
  // teardown shuts the socket down.
  VEZ_TRY(platform::UniqueFd reading, platform::duplicate_cloexec(socket.get()));
  VEZ_TRY(platform::UniqueFd writing, platform::duplicate_cloexec(socket.get()));
  connection.requests = std::make_unique<FdReader>(reading.release(), true);
  connection.responses = std::make_unique<FdWriter>(writing.release(), true);
  ServerSessionSettings settings;
  settings.authority = std::move(authority);
  // The number is kept before the socket is moved; the descriptor stays open inside the
  // connection.
  settings.socket_fd = socket.get();
  settings.tcp_listeners_allowed = role.tcp_listeners;
  connection.input = std::move(socket);
  return run_server_session(std::move(connection), std::move(settings), state);
}

namespace {

// The pipe buffer asked for standard input (the largest an unprivileged
// process may ask for by default).
constexpr size_t kStdinPipeBytes = 1 << 20;

// The session on standard input and output, under `authority` when one is
// given; `start_workers` admits the SSH workers of a restricted copy.
Status run_stdio_server(std::shared_ptr<RequestAuthority> authority,
                        const WorkerAdmissionStarter* start_workers,
                        std::unique_ptr<ByteReader> requests = nullptr,
                        std::shared_ptr<std::atomic<bool>> hello_pending = nullptr) {
  // Each stdio server gets a fresh descriptor session, closed after the session and the SSH
  // workers are done.
  WorkerSessionState state = register_filesystem_observer(mapping::new_descriptor_session(),
                                                         make_observation_registry());
  mapping::DescriptorSession descriptors = state.descriptors;
  ServerConnection connection;
  connection.kind = ServerConnection::Kind::kStdio;
  // Over SSH, standard input is a pipe from sshd, which takes more of a
  // large request from the connection (and opens the channel's window
  // again) only as this side empties the pipe. With the default 64 KiB a
  // request of a few MiB crosses in many small turns of three processes,
  // each a wait for the scheduler on a busy machine; a wider pipe lets
  // sshd hand it over in a few.
  platform::widen_pipe(0, kStdinPipeBytes);
  // A reader given by the caller replaces fd 0, which is still widened above.
  connection.requests = requests ? std::move(requests) : std::make_unique<FdReader>(0, false);
  connection.responses = std::make_unique<FdWriter>(1, false);
  ServerSessionSettings settings;
  settings.authority = authority;
  settings.hello_pending = std::move(hello_pending);
  std::shared_ptr<void> workers;
  // Workers are admitted before the session starts, so their ticket can go out in HelloOk.
  if (start_workers && *start_workers) {
    WorkerAdmission admission = (*start_workers)(descriptors);
    settings.ssh_worker_ticket = std::move(admission.ticket);
    workers = std::move(admission.keep);
  }
  Status result = run_server_session(std::move(connection), std::move(settings), state);
  // Transfer control is closed here as well, because run_server_session can return before it gets
  // there. Then the workers are released, and only after them is the descriptor session they were
  // given closed.
  if (authority) authority->close_transfer_control();
  workers.reset();
  mapping::close_descriptor_session(descriptors);
  return result;
}

}  // namespace

Status run_restricted_server_mode(std::shared_ptr<RequestAuthority> authority,
                                  const WorkerAdmissionStarter& start_workers,
                                  std::unique_ptr<ByteReader> requests,
                                  std::shared_ptr<std::atomic<bool>> hello_pending) {
  return run_stdio_server(std::move(authority), &start_workers, std::move(requests),
                          std::move(hello_pending));
}

// Unrestricted mode: no authority and no SSH worker admission.
Status run_server_mode() { return run_stdio_server(nullptr, nullptr); }

}  // namespace vez
