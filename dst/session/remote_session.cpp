/*
 * Provides the RemoteSession helpers built on send_request_returning_buffer and read_response.
 * round_trip sends one request, reads one reply and checks list replies against the request's list
 * length. accumulate_streaming_write_reply folds streaming-write replies into a count and the
 * first failure. streaming_write_status_error turns that failure into an Error. stop_read_stream
 * and drain_read_stream consume a read stream up to its ReadStreamDone, summing the bytes of the
 * blocks they pass over.
 */
#include "session/remote_session.h"

#include <fmt/format.h>

#include "wire/wire_error.h"

namespace vez {
namespace {

// The label used in the mismatch message and the number of list items the request carried.
struct CountedRequest {
  std::string_view kind;
  size_t count = 0;
};

// The requests whose list reply must match their own list item for item.
std::optional<CountedRequest> counted_request(const WireRequest& request) {
  // Stat and StatGuarded share the "stat" label, so their mismatch messages read alike.
  if (const auto* r = std::get_if<req::Stat>(&request)) {
    return CountedRequest{"stat", r->paths.size()};
  }
  if (const auto* r = std::get_if<req::StatGuarded>(&request)) {
    return CountedRequest{"stat", r->paths.size()};
  }
  if (const auto* r = std::get_if<req::CheckPaths>(&request)) {
    return CountedRequest{"partial paths", r->paths.size()};
  }
  if (const auto* r = std::get_if<req::ApplyMutations>(&request)) {
    return CountedRequest{"apply", r->mutations.size()};
  }
  return std::nullopt;
}

// Gives the list length of a list reply and nullopt for any other kind, so an Err reply to a
// counted request is passed through unchecked.
std::optional<size_t> counted_reply(const WireResponse& reply) {
  if (const auto* r = std::get_if<resp::Stats>(&reply)) return r->entries.size();
  if (const auto* r = std::get_if<resp::PathResults>(&reply)) return r->results.size();
  if (const auto* r = std::get_if<resp::Applied>(&reply)) return r->results.size();
  return std::nullopt;
}

}  // namespace

void accumulate_streaming_write_reply(StreamingWriteFold& fold, const WireResponse& reply) {
  ++fold.replies;
  // The fold's status stays monostate until the first failing reply, so this records whether no
  // failure has been kept yet.
  const bool first = std::holds_alternative<std::monostate>(fold.status);
  if (std::holds_alternative<resp::Ok>(reply)) return;
  // Only the first failure is kept: replies Ok, Err "a", Err "b" leave replies at 3 and the status
  // text "a".
  if (!first) return;
  if (const auto* e = std::get_if<resp::EndpointError>(&reply)) {
    fold.status = e->error;
  } else if (const auto* e = std::get_if<resp::Err>(&reply)) {
    fold.status = StreamingPeerText{e->message};
  } else {
    // Any reply that is neither Ok nor an error is kept as a transport failure.
    fold.status = StreamingTransportFailure{"unexpected response to a streaming write"};
  }
}

Error streaming_write_status_error(const StreamingWriteStatus& status) {
  if (const auto* e = std::get_if<WireError>(&status)) return error_from_wire(*e);
  if (const auto* t = std::get_if<StreamingPeerText>(&status)) return Error(t->text);
  if (const auto* t = std::get_if<StreamingTransportFailure>(&status)) return Error(t->text);
  // A monostate status still converts, to a generic text, rather than failing.
  return Error("streaming writes recorded no failure");
}

Status RemoteSession::send_request(WireRequest request) {
  VEZ_TRY(send_request_returning_buffer(std::move(request)));
  return {};
}

Result<uint64_t> RemoteSession::stop_read_stream() {
  // The stop request has no reply of its own here; the drain reads the remaining blocks and the
  // final ReadStreamDone.
  VEZ_TRY(send_request_returning_buffer(req::StopReadStream{}));
  return drain_read_stream(*this);
}

Result<WireResponse> RemoteSession::round_trip(WireRequest request) {
  // The count is taken before the request is moved into the send.
  const std::optional<CountedRequest> counted = counted_request(request);
  VEZ_TRY(send_request_returning_buffer(std::move(request)));
  VEZ_TRY(WireResponse reply, read_response());
  if (counted) {
    // The check applies only when both sides are counted: three stat paths answered with two
    // entries fails with "stat reply count 2 does not match request count 3".
    if (std::optional<size_t> replied = counted_reply(reply); replied && *replied != counted->count) {
      return fail(fmt::format("{} reply count {} does not match request count {}", counted->kind,
                              *replied, counted->count));
    }
  }
  return reply;
}

Result<uint64_t> drain_read_stream(RemoteSession& session) {
  uint64_t drained = 0;
  std::optional<Error> pending;
  for (;;) {
    // A failed read ends the drain at once, without waiting for ReadStreamDone.
    VEZ_TRY(WireResponse reply, session.read_response());
    if (const auto* block = std::get_if<resp::Block>(&reply)) {
      drained += block->data.size();
    } else if (const auto* e = std::get_if<resp::EndpointError>(&reply)) {
      // An error reply is remembered but draining continues, so the stream is consumed up to its
      // end; later errors are dropped.
      if (!pending) pending = error_from_wire(e->error);
    } else if (const auto* e = std::get_if<resp::Err>(&reply)) {
      if (!pending) pending = Error(e->message);
    } else if (std::holds_alternative<resp::ReadStreamDone>(reply)) {
      // A remembered error outranks the drained byte count.
      if (pending) return fail(std::move(*pending));
      return drained;
    } else {
      return fail("unexpected response while stopping a read stream");
    }
  }
}

}  // namespace vez
