// Stream workers: a worker connection bound to exactly one stream file of
// its endpoint session (a file a descriptor copy reads or writes), serving
// only ranges of it.
//
// A stream worker binds with a StreamRead or StreamWrite ticket, stays with
// the endpoint session of its first ticket for its whole life, may switch to
// another stream file of that session, and may release its active file.
#pragma once

#include <span>

#include "base/error.h"
#include "wire/messages.h"
#include "worker/worker_state.h"

namespace vez {

// Redeems `ticket` and makes its file the active stream entry: "stream
// worker cannot change endpoint sessions", "stream worker requires an exact
// stream file ticket", the redemption's errors, "stream worker needs a
// regular file", "invalid stream request size". On failure the previous
// entry stays.
Status open_stream_worker_ticket(WorkerSessionState& state, const StreamFileTicket& ticket);

// Validates a stream file and its options (the descriptor is closed on
// failure).
Result<ActiveStreamEntry> check_stream_worker_file(platform::UniqueFd fd, bool write,
                                                   const StreamOptions& options);

// The requests of a bound stream worker against its active entry: ReadBlock
// (read entries), WriteRange (write entries, digest compared first when
// the stream carries digests), Shutdown; anything else "request is not
// valid for this stream file capability".
Result<resp::Block> stream_read_block(WorkerSessionState& state, const req::ReadBlock& request);
Status stream_write_range(WorkerSessionState& state, const req::WriteRange& request,
                          std::span<const unsigned char> payload);
inline constexpr std::string_view kNotForStreamFile =
    "request is not valid for this stream file capability";

}  // namespace vez
