/*
 * Tests the helpers that read replies still owed after a ranged transfer. Both helpers read every
 * owed reply so that the stream stays in step, keep the first refusal, and stop early only on a
 * failed transport or a read error. `ScriptedReplySession` hands out scripted replies in order and
 * counts reads.
 */
#include "session/range_drains.h"

#include <gtest/gtest.h>

#include <deque>

#include "session/remote_session.h"
#include "testing/quiet_session.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::ScriptedReplySession;

// Builds a peer-side error reply that carries an error class and an OS code.
WireResponse endpoint_error(const char* message, ErrorClass cls, int code) {
  return resp::EndpointError{WireError{message, cls, code}};
}

TEST(DrainFailedRangeTransport, ReadsEveryOwedReplyAndKeepsTheFirstRefusal) {
  ScriptedReplySession session;
  session.replies = {WireResponse(resp::Ok{}),
                     endpoint_error("disk full", ErrorClass::kNoSpace, 28),
                     WireResponse(resp::Err{"second"})};
  // All three owed replies are read, even after the refusal at index 1.
  auto result = drain_failed_range_transport(session, 3, "write");
  ASSERT_FALSE(result);
  EXPECT_EQ(session.reads, 3);
  EXPECT_EQ(result.error().to_string(), "write: disk full");
  // The last cause keeps the peer's error class and OS code.
  const ErrorCause& cause = result.error().chain().back();
  EXPECT_EQ(cause.peer_class, ErrorClass::kNoSpace);
  EXPECT_EQ(cause.os_code, 28);

  ScriptedReplySession err_first;
  // An `Err` refusal that comes first wins over a later endpoint error.
  err_first.replies = {WireResponse(resp::Err{"refused"}),
                       endpoint_error("x", ErrorClass::kOther, 5)};
  EXPECT_ERROR_TEXT(drain_failed_range_transport(err_first, 2, "read stream"),
                    "read stream: refused");

  ScriptedReplySession clean;
  clean.replies = {WireResponse(resp::Ok{}), WireResponse(resp::Ok{})};
  EXPECT_OK(drain_failed_range_transport(clean, 2, "write"));
  // Zero owed replies reads nothing, so the count stays at 2.
  EXPECT_OK(drain_failed_range_transport(clean, 0, "write"));
  EXPECT_EQ(clean.reads, 2);
}

TEST(DrainFailedRangeTransport, FailedTransportAndReadFailuresEndTheDrain) {
  ScriptedReplySession failed;
  // After one read the transport counts as failed, so the drain stops with that error instead of
  // the kept refusal.
  failed.fail_transport_after = 1;
  failed.replies = {WireResponse(resp::Err{"kept"}), WireResponse(resp::Ok{})};
  EXPECT_ERROR_TEXT(drain_failed_range_transport(failed, 2, "write"),
                    "cannot drain a failed range transport");
  EXPECT_EQ(failed.reads, 1);

  ScriptedReplySession broken;
  // A read error ends the drain after 2 of 3 reads and replaces the kept refusal.
  broken.replies = {WireResponse(resp::Err{"kept"}),
                    Result<WireResponse>(fail("connection reset"))};
  EXPECT_ERROR_TEXT(drain_failed_range_transport(broken, 3, "write"), "connection reset");
  EXPECT_EQ(broken.reads, 2);
}

TEST(DrainPendingRangeWrites, CompletesEveryAcknowledgedWriteInRingOrder) {
  ScriptedReplySession session;
  session.replies = {WireResponse(resp::Ok{}), WireResponse(resp::Err{"short write"}),
                     WireResponse(resp::Ok{}), endpoint_error("later", ErrorClass::kOther, 0)};
  std::vector<size_t> completed;
  auto result =
      drain_pending_range_writes(session, 4, "write", [&](size_t i) { completed.push_back(i); });
  EXPECT_ERROR_TEXT(result, "write: short write");
  // Only the `Ok` replies at 0 and 2 complete, in reply order. The refusal at 1 is the error kept,
  // and the later endpoint error is read but dropped.
  EXPECT_EQ(completed, (std::vector<size_t>{0, 2}));
  EXPECT_EQ(session.reads, 4);
}

}  // namespace
}  // namespace vez
