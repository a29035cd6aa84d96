// The kernel's statistics of one connected TCP socket, as a TcpSocketStats
// record. Helpers attach them to telemetry samples, the coordinator samples
// its own data sockets, and the --stats block aggregates them.
//
// How to use: sample_tcp_connection_info(fd) on any thread, also while
// other threads read or write the socket; a failed query (not a TCP
// socket, closed descriptor) gives nullopt and is no error. No state, no
// lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "wire/records.h"

namespace vez {

std::optional<TcpSocketStats> sample_tcp_connection_info(int fd);

// The record for a kernel TCP information structure of which the kernel
// returned `length` bytes: each field only when `length` covers its
// member. `congestion_control` is passed through.
TcpSocketStats tcp_socket_stats_from_info(const void* info, size_t length,
                                          std::optional<std::string> congestion_control);

}  // namespace vez
