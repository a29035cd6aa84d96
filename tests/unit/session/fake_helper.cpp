/*
 * Runs a scripted helper on a test thread over one end of a Unix socket pair, while the session
 * under test gets the other end. The thread writes the preamble, then reads requests until the
 * stream ends or a Shutdown arrives, and writes the script's replies to each request in order.
 * connection() hands the session duplicated descriptors, start() builds a session on them and
 * sends Hello, and the destructor hangs up before it joins the thread and closes both ends.
 */
#include "fake_helper.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/test_thread.h"
#include "wire/frame.h"

namespace vez::testing {

FakeHelper::FakeHelper(HelperScript script) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  session_fd_ = pair[0];
  helper_fd_ = pair[1];
  thread_ = vez::testing::TestThread([fd = helper_fd_, script = std::move(script)] {
    FrameReader reader(std::make_unique<FdReader>(fd, false));
    FrameWriter writer(std::make_unique<FdWriter>(fd, false), false);
    if (!writer.write_preamble()) return;
    for (;;) {
      auto request = reader.read_request();
      if (!request) return;
      if (std::holds_alternative<req::Shutdown>(request->message)) return;
      if (std::holds_alternative<req::Hello>(request->message)) reader.raise_frame_limit();
      for (const WireResponse& reply : script(request->message)) {
        if (!writer.write_response(reply)) return;
      }
    }
  });
}

FakeHelper::~FakeHelper() {
  // Shutting the socket down ends the thread's blocking read; joining before closing keeps the
  // descriptor open while the thread still uses it.
  hang_up();
  if (thread_.joinable()) thread_.join();
  if (helper_fd_ >= 0) ::close(helper_fd_);
  if (session_fd_ >= 0) ::close(session_fd_);
}

void FakeHelper::hang_up() {
  if (helper_fd_ >= 0) ::shutdown(helper_fd_, SHUT_RDWR);
}

RemoteConnection FakeHelper::connection() {
  RemoteConnection c;
  // Each of the three owners gets its own duplicate, numbered 3 or higher with close-on-exec set,
  // while session_fd_ itself stays with the fake and is closed in its destructor.
  c.responses = std::make_unique<FdReader>(::fcntl(session_fd_, F_DUPFD_CLOEXEC, 3), true);
  c.requests = std::make_unique<FdWriter>(::fcntl(session_fd_, F_DUPFD_CLOEXEC, 3), true);
  c.session_socket = platform::UniqueFd(::fcntl(session_fd_, F_DUPFD_CLOEXEC, 3));
  c.endpoint = "fake";
  return c;
}

std::unique_ptr<RemoteConnectionSession> FakeHelper::start(WorkerRole role) {
  auto session = RemoteConnectionSession::start(connection());
  // EXPECT rather than ASSERT because this function returns a value; a failed Hello is reported
  // but the session is still returned, and the error text is built only when the check fails.
  EXPECT_TRUE(session.has_value());
  if (!session) return nullptr;
  auto hello = send_hello(**session, false, {}, std::move(role));
  EXPECT_TRUE(hello.has_value()) << hello.error().to_string();
  return std::move(*session);
}

WireResponse hello_ok(std::string identity) {
  resp::HelloOk ok;
  ok.identity = std::move(identity);
  ok.platform = "linux-x86_64";
  return ok;
}

}  // namespace vez::testing
