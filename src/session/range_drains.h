// Bringing a worker session back into step after a range transfer failed
// with replies still in flight.
//
// A copy worker sends several range reads or writes before it reads their
// replies. When one of them fails the others are still owed; these drains
// read exactly the owed replies so that the session can serve the next
// request, and report the first refusal among them. A session whose
// transport has failed cannot be brought back: its replies can no longer
// be trusted.
//
// Threads: called by the session's owner thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace vez {

class RemoteSession;

// Reads `outstanding` replies. Before each, a session whose transport failed
// ends the drain with "cannot drain a failed range transport"; a read
// failure ends it with that failure. Of the replies, the first Err or
// EndpointError is kept as "{context}: {message}" (an EndpointError keeps
// its class and code) and returned after the last one; all other replies
// are dropped.
Status drain_failed_range_transport(RemoteSession& session, uint64_t outstanding,
                                    std::string_view context);

// The same over the caller's pending range writes, `count` entries in ring
// order from the head: `complete(i)` is called for the i-th entry (0 from
// the head) whose reply is not an error, so that its bytes count and a file
// whose writes are all acknowledged can be finished. The caller releases
// its ring afterwards.
Status drain_pending_range_writes(RemoteSession& session, size_t count, std::string_view context,
                                  const std::function<void(size_t)>& complete);

inline constexpr std::string_view kCannotDrainFailedTransport =
    "cannot drain a failed range transport";

}  // namespace vez
