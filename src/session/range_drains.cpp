/*
 * Both public drains run one loop that reads a fixed count of replies from the session, keeps the
 * first refusal and, for the write drain, reports each accepted reply by its position. The
 * transport is checked before every read, so a failed session ends the drain at once rather than
 * reading replies out of step. A read failure also ends the drain early, leaving later replies
 * unread.
 */
#include "session/range_drains.h"

#include <optional>
#include <string>
#include <variant>

#include "session/remote_session.h"
#include "wire/wire_error.h"

namespace vez {
namespace {

// The error a refusal reply stands for, under `context`; none for any other
// reply.
std::optional<Error> refusal(const WireResponse& reply, std::string_view context) {
  if (const auto* e = std::get_if<resp::EndpointError>(&reply)) {
    return error_from_wire(e->error).context(std::string(context));
  }
  if (const auto* e = std::get_if<resp::Err>(&reply)) {
    return Error(std::string(context) + ": " + e->message);
  }
  return std::nullopt;
}

Status drain(RemoteSession& session, uint64_t count, std::string_view context,
             const std::function<void(size_t)>* complete) {
  std::optional<Error> kept;
  for (uint64_t i = 0; i < count; ++i) {
    if (session.transport_failed()) return fail(std::string(kCannotDrainFailedTransport));
    VEZ_TRY(WireResponse reply, session.read_response());
    if (auto error = refusal(reply, context)) {
      // Later refusals are dropped so that the error names the first failing request, but the loop
      // still reads on so every owed reply leaves the queue.
      if (!kept) kept = std::move(error);
    } else if (complete) {
      (*complete)(static_cast<size_t>(i));
    }
  }
  if (kept) return fail(std::move(*kept));
  return {};
}

}  // namespace

Status drain_failed_range_transport(RemoteSession& session, uint64_t outstanding,
                                    std::string_view context) {
  return drain(session, outstanding, context, nullptr);
}

Status drain_pending_range_writes(RemoteSession& session, size_t count, std::string_view context,
                                  const std::function<void(size_t)>& complete) {
  return drain(session, count, context, &complete);
}

}  // namespace vez
