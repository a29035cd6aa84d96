// Endpoint display texts, helper refusals turned into errors, marker tests
// and the child output collector.
#include "session/endpoint_text.h"

#include <unistd.h>

#include "fsops/error_class.h"
#include "platform/threads.h"
#include "testing/test_thread.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// A user is joined with "@" and a port with ":"; a host containing colons, including one with a
// "%" zone, is bracketed once a port follows. Loopback ignores user, host and port.
TEST(FormatEndpointText, HostUserAndPort) {
  const struct {
    bool loopback;
    std::optional<std::string_view> user;
    std::string_view host;
    std::optional<uint16_t> port;
    const char* text;
  } cases[] = {
      {false, std::nullopt, "example", std::nullopt, "example"},
      {false, "ann", "example", std::nullopt, "ann@example"},
      {false, std::nullopt, "example", 2222, "example:2222"},
      {false, "ann", "::1", 22, "ann@[::1]:22"},
      {false, std::nullopt, "fe80::1%en0", 22, "[fe80::1%en0]:22"},
      {true, "ann", "127.0.0.1", 22, "local receiver"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_endpoint_text(c.loopback, c.user, c.host, c.port), c.text);
  }
}

TEST(ErrorWithContextMessage, RefusalsBecomeErrorsKeepingTheirClass) {
  // The refusal's text gets the context as a prefix, and its error class and raw OS error 2
  // survive in the error chain.
  auto refused = error_with_context_message(
      resp::EndpointError{WireError{"no such file", ErrorClass::kNotFound, 2}}, "tcp listen");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "tcp listen: no such file");
  EXPECT_EQ(classify_error_chain(refused.error()).io_kind, ErrorClass::kNotFound);
  EXPECT_EQ(classify_error_chain(refused.error()).raw_os_error, 2);
  EXPECT_ERROR_TEXT(error_with_context_message(resp::Err{"nope"}, "stat"), "stat: nope");
  // A reply that is not a refusal comes back as the value, unchanged.
  auto ok = error_with_context_message(resp::Ok{}, "stat");
  ASSERT_OK(ok);
  EXPECT_TRUE(std::holds_alternative<resp::Ok>(*ok));
}

TEST(MarkerErrors, AreFoundThroughContext) {
  Error e("refused", ErrorKind::kWorkerInitialization);
  // The marker is the kind given at construction, and it is still found after two context layers
  // wrap the error.
  e.context("first").context("second");
  EXPECT_TRUE(error_is_worker_initialization_failure(e));
  EXPECT_FALSE(error_is_multiplexed_ssh_session_rejection(e));
  EXPECT_TRUE(error_is_tcp_congestion_failure(Error("cc", ErrorKind::kTcpCongestion)));
}

TEST(CollectChildPipeOutput, KeepsTheLimitAndDrainsTheRest) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer sends 48 chunks of 65,536 bytes, 3 MiB in all, and stops early on any short write.
  vez::testing::TestThread writer([fd = fds[1]] {
    std::string chunk(65'536, 'x');
    for (int i = 0; i < 48; ++i) {  // 3 MiB
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
    }
    ::close(fd);
  });
  // Only the first 1,048,576 bytes are kept and cut is set, yet reading goes on to end of file;
  // otherwise the writer would block on a full pipe and join would not return.
  auto out = collect_child_pipe_output(fds[0], kChildOutputLimit);
  writer.join();
  ASSERT_OK(out);
  EXPECT_EQ(out->bytes.size(), 1'048'576u);
  EXPECT_TRUE(out->cut);
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  // Three bytes under the limit come back whole, with cut unset.
  auto small = collect_child_pipe_output(fds[0], kChildOutputLimit);
  ASSERT_OK(small);
  EXPECT_EQ(small->bytes, "abc");
  EXPECT_FALSE(small->cut);
}

}  // namespace
}  // namespace vez
