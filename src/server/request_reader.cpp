#include "server/request_reader.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <exception>
#include <thread>

#include "output/output.h"
#include "platform/threads.h"
#include "wire/frame.h"

namespace vez {

struct SessionRequestReader::Thread {
  std::thread thread;
};

Result<std::unique_ptr<SessionRequestReader>> SessionRequestReader::spawn(
    std::unique_ptr<FrameReader> reader, platform::UniqueFd input,
    platform::UniqueFd stats_socket) {
  std::unique_ptr<SessionRequestReader> self(new SessionRequestReader());
  self->channel_ = std::make_shared<BoundedChannel<RequestItem>>(kDepth);
  self->input_ = std::move(input);
  self->stats_socket_ = std::move(stats_socket);
  self->thread_ = std::make_unique<Thread>();
  try {
    self->thread_->thread =
        std::thread([reader = std::move(reader), channel = self->channel_]() mutable {
          platform::set_current_thread_name("vez-requests");
          try {
            for (;;) {
              Result<bool> more = reader->wait_next_frame();
              if (more && !*more) break;  // the client closed between frames
              Result<DecodedRequest> request =
                  more ? reader->read_request() : Result<DecodedRequest>(fail(more.error()));
              if (!request) {
                channel->push(RequestItem(std::move(request.error())));
                break;
              }
              if (!channel->push(RequestItem(std::move(*request)))) break;
            }
          } catch (const std::exception& e) {
            print_stderr_line(fmt::format("vez server: request reader panicked: {}", e.what()));
          } catch (...) {
            print_stderr_line("vez server: request reader panicked");
          }
          channel->close_sender();
        });
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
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
