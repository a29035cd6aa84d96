/*
 * Decodes a session's requests on a thread of its own. The thread pulls frames from the
 * FrameReader and pushes each decoded request, or the one error that stops it, into a bounded
 * channel of kDepth items. recv and try_recv drain that channel on the session thread. The
 * destructor unblocks and ends that thread before the descriptors are closed.
 */
#include "server/request_reader.h"

#include <sys/socket.h>

#include "platform/threads.h"
#include "wire/frame.h"

namespace vez {

struct SessionRequestReader::Thread {
  platform::Thread thread;
};

Result<std::unique_ptr<SessionRequestReader>> SessionRequestReader::spawn(
    std::unique_ptr<FrameReader> reader, platform::UniqueFd input,
    platform::UniqueFd stats_socket) {
  std::unique_ptr<SessionRequestReader> self(new SessionRequestReader());
  self->channel_ = std::make_shared<BoundedChannel<RequestItem>>(kDepth);
  self->input_ = std::move(input);
  self->stats_socket_ = std::move(stats_socket);
  self->thread_ = std::make_unique<Thread>();
  // The thread holds its own reference to the channel, so a detached thread can still push after
  // the reader object is gone.
  auto thread = platform::start_thread(
      "vez-requests", [reader = std::move(reader), channel = self->channel_]() mutable {
        // Closed however the loop ends, a panic included, so that the
        // session sees the end of its requests.
        struct CloseSender {
          BoundedChannel<RequestItem>& channel;
          ~CloseSender() { channel.close_sender(); }
        } close{*channel};
        for (;;) {
          Result<bool> more = reader->wait_next_frame();
          if (more && !*more) break;  // the client closed between frames
          Result<DecodedRequest> request =
              more ? reader->read_request() : Result<DecodedRequest>(fail(more.error()));
          if (!request) {
            channel->push(RequestItem(std::move(request.error())));
            break;
          }
          // A refused push means the destructor closed the receiving end.
          if (!channel->push(RequestItem(std::move(*request)))) break;
        }
      });
  if (!thread) return fail("failed to spawn thread");
  self->thread_->thread = std::move(*thread);
  return self;
}

SessionRequestReader::~SessionRequestReader() {
  if (input_) ::shutdown(input_.get(), SHUT_RDWR);
  if (stats_socket_) ::shutdown(stats_socket_.get(), SHUT_RDWR);
  channel_->close_receiver();
  if (thread_->thread.joinable()) {
    if (input_ || stats_socket_) {
      thread_->thread.join();
    } else {
      thread_->thread.detach();
    }
  }
  stats_socket_.reset();
  input_.reset();
}

ChannelPop SessionRequestReader::recv(RequestItem& out) { return channel_->pop(out); }

ChannelPop SessionRequestReader::try_recv(RequestItem& out) { return channel_->try_pop(out); }

}  // namespace vez
