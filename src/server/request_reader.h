// The request reader of a server session: a thread that decodes requests
// up to four ahead of the session thread, through a bounded channel.
//
// Each item is one decoded request (holding its decode-budget
// reservation) or the read error that ended the reader. The session thread
// is the only receiver. Dropping the reader shuts down the connection's
// sockets (when there are any), drops the receiving end so that the
// thread's next hand-over fails, joins the thread when a socket was shut
// down (otherwise it is left to finish on its own, as it may be blocked on
// standard input) and closes the descriptors it was given.
#pragma once

#include <memory>
#include <variant>

#include "base/bounded_channel.h"
#include "base/error.h"
#include "platform/unique_fd.h"
#include "wire/message_codec.h"

namespace vez {

class FrameReader;

using RequestItem = std::variant<DecodedRequest, Error>;

class SessionRequestReader {
 public:
  // Starts the thread over `reader`. `input` and `stats_socket` (either may
  // be invalid) are shut down and closed at teardown. Fails with "failed to
  // spawn thread".
  static Result<std::unique_ptr<SessionRequestReader>> spawn(std::unique_ptr<FrameReader> reader,
                                                             platform::UniqueFd input,
                                                             platform::UniqueFd stats_socket);
  ~SessionRequestReader();
  SessionRequestReader(const SessionRequestReader&) = delete;
  SessionRequestReader& operator=(const SessionRequestReader&) = delete;

  // The next item; kClosed once the reader ended and everything was taken.
  ChannelPop recv(RequestItem& out);
  // Never waits (kEmpty when nothing is queued).
  ChannelPop try_recv(RequestItem& out);

  static constexpr size_t kDepth = 4;

 private:
  SessionRequestReader() = default;
  struct Thread;
  std::shared_ptr<BoundedChannel<RequestItem>> channel_;
  std::unique_ptr<Thread> thread_;
  platform::UniqueFd input_;
  platform::UniqueFd stats_socket_;
};

}  // namespace vez
