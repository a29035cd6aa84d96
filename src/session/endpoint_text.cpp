/*
 * Implements the shared session helpers: an endpoint's display text, turning helper refusals into
 * errors with context, the marker-kind tests, and draining a child's output pipe.
 */
#include "session/endpoint_text.h"

#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"
#include "wire/wire_error.h"

namespace vez {

std::string format_endpoint_text(bool loopback, std::optional<std::string_view> user,
                                 std::string_view host, std::optional<uint16_t> port) {
  if (loopback) return "local receiver";
  std::string text;
  if (user) {
    text.append(*user);
    text.push_back('@');
  }
  // Brackets keep an IPv6 host apart from the port: host "::1" with port 22 gives "[::1]:22".
  const bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) text.push_back('[');
  text.append(host);
  if (bracket) text.push_back(']');
  if (port) {
    text.push_back(':');
    text.append(std::to_string(*port));
  }
  return text;
}

Result<WireResponse> error_with_context_message(WireResponse reply, std::string_view context) {
  // The WireError's kind survives the added context, so the marker tests below still recognise it;
  // Err carries only text and becomes a plain error.
  if (const auto* e = std::get_if<resp::EndpointError>(&reply)) {
    return fail(error_from_wire(e->error).context(std::string(context)));
  }
  if (const auto* e = std::get_if<resp::Err>(&reply)) {
    return fail(std::string(context) + ": " + e->message);
  }
  return reply;
}

bool error_is_worker_initialization_failure(const Error& error) {
  return error.is(ErrorKind::kWorkerInitialization);
}

bool error_is_multiplexed_ssh_session_rejection(const Error& error) {
  return error.is(ErrorKind::kMultiplexedSshSession);
}

bool error_is_tcp_congestion_failure(const Error& error) {
  return error.is(ErrorKind::kTcpCongestion);
}

Result<ChildOutput> collect_child_pipe_output(int fd, size_t limit) {
  // Taking ownership first closes fd on every return, including the read-error path.
  platform::UniqueFd owned(fd);
  ChildOutput out;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(owned.get(), chunk, sizeof(chunk));
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return fail_last_os("read child output");
    }
    if (n == 0) return out;
    // Room saturates at zero, so reading continues to drain the pipe while nothing more is kept.
    // Example: limit 10, 8 bytes held, a read of 5 keeps 2 and sets cut.
    size_t room = limit - std::min(limit, out.bytes.size());
    size_t keep = std::min(room, static_cast<size_t>(n));
    out.bytes.append(chunk, keep);
    if (keep < static_cast<size_t>(n)) out.cut = true;
  }
}

}  // namespace vez
