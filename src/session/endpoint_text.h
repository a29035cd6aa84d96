// Small helpers every layer of a session uses: the one display text of an
// endpoint (shown in messages and diagnostics and used in keys), the
// conversion of a helper's refusal into an error with a context, the tests
// for the marker errors that decide retries and fallbacks, and the
// collector of a child process's output pipe.
//
// Everything here is thread-safe and shares nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wire/messages.h"

namespace vez {

// "local receiver" for the loopback endpoint; otherwise the host (in
// square brackets when it contains a colon), "user@" before it when a user
// is given and ":port" after it when a port is given.
std::string format_endpoint_text(bool loopback, std::optional<std::string_view> user,
                                 std::string_view host, std::optional<uint16_t> port);

// EndpointError: the carried WireError as the error (its class and OS code
// kept), reading "{context}: {message}". Err: "{context}: {text}". Any
// other reply is returned unchanged.
Result<WireResponse> error_with_context_message(WireResponse reply, std::string_view context);

// Marker tests; only the kind decides, never the text.
bool error_is_worker_initialization_failure(const Error& error);
bool error_is_multiplexed_ssh_session_rejection(const Error& error);
bool error_is_tcp_congestion_failure(const Error& error);

// What a child wrote into a pipe: at most the limit, and whether more
// followed (and was read and discarded so the child never blocked).
struct ChildOutput {
  std::string bytes;
  bool cut = false;
};

// Reads `fd` to its end, keeping the first `limit` bytes; closes `fd` in
// every case. A read error is the result.
Result<ChildOutput> collect_child_pipe_output(int fd, size_t limit);

inline constexpr size_t kChildOutputLimit = 1'048'576;

}  // namespace vez
