// The pieces every session shares: the reply-count check of round_trip,
// the drain of a stopped read stream and the fold of streaming-write
// replies, against a session that answers from a script.
#include <deque>

#include "session/remote_session.h"

#include "fsops/error_class.h"
#include "testing/quiet_session.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::ScriptedReplySession;

// A Block reply of n bytes, each equal to 7. Only its size matters when a read stream is drained.
resp::Block block(size_t n) {
  resp::Block b;
  b.data.assign(n, 7);
  return b;
}

TEST(RoundTrip, ListRepliesMustMatchTheRequestItemForItem) {
  // A list reply must have one item per requested item: Stats for Stat and StatGuarded,
  // PathResults for CheckPaths, Applied for ApplyMutations. For example, Stat of three paths
  // answered with two entries fails with "count 2 ... count 3". An Err, or any reply to
  // Canonicalize, is returned unchecked.
  const struct {
    WireRequest request;
    WireResponse reply;
    const char* error;  // nullptr: the reply comes back
  } cases[] = {
      {req::Stat{{"a", "b", "c"}}, resp::Stats{{std::nullopt, std::nullopt}},
       "stat reply count 2 does not match request count 3"},
      {req::StatGuarded{{"a"}}, resp::Stats{{}}, "stat reply count 0 does not match request count 1"},
      {req::CheckPaths{{"a", "b"}}, resp::PathResults{{std::string("x")}},
       "partial paths reply count 1 does not match request count 2"},
      {req::ApplyMutations{}, resp::Applied{{std::nullopt}},
       "apply reply count 1 does not match request count 0"},
      {req::Stat{{"a", "b", "c"}}, resp::Err{"refused"}, nullptr},
      {req::Stat{{"a"}}, resp::Stats{{std::nullopt}}, nullptr},
      {req::Canonicalize{"x"}, resp::Stats{{}}, nullptr},
  };
  for (const auto& c : cases) {
    // Each case scripts a single reply. left() being 0 afterwards shows that round_trip consumed
    // that reply, even when it rejected it.
    ScriptedReplySession session({c.reply});
    auto reply = session.round_trip(c.request);
    if (c.error) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().to_string(), c.error);
    } else {
      ASSERT_OK(reply);
      EXPECT_EQ(*reply, c.reply);
    }
    EXPECT_EQ(session.left(), 0u);
  }
}

TEST(DrainReadStream, CountsBlocksAndKeepsTheFirstRefusal) {
  {
    // Two 4096-byte blocks, then done, give 4096 + 4096 = 8192 drained bytes. StopReadStream is
    // the only request sent.
    ScriptedReplySession session({block(4096), block(4096), resp::ReadStreamDone{}});
    auto drained = session.stop_read_stream();
    ASSERT_OK(drained);
    EXPECT_EQ(*drained, 8192u);
    EXPECT_EQ(session.sent, std::vector<uint32_t>{kRequestTag<req::StopReadStream>});
  }
  {
    // After a failure the drain keeps reading until ReadStreamDone, leaving no replies behind. The
    // first refusal is reported, not "later".
    ScriptedReplySession session({block(4096), resp::Err{"read failed"}, block(10),
                             resp::EndpointError{WireError{"later", std::nullopt, std::nullopt}},
                             resp::ReadStreamDone{}});
    EXPECT_ERROR_TEXT(session.stop_read_stream(), "read failed");
    EXPECT_EQ(session.left(), 0u);
  }
  {
    // An EndpointError keeps both its OS code and its class in the returned error.
    ScriptedReplySession session({resp::EndpointError{WireError{"gone", ErrorClass::kNotFound, 2}},
                             resp::ReadStreamDone{}});
    auto drained = session.stop_read_stream();
    ASSERT_FALSE(drained.has_value());
    EXPECT_EQ(drained.error().to_string(), "gone");
    EXPECT_EQ(classify_error_chain(drained.error()).raw_os_error, 2);
    EXPECT_EQ(classify_error_chain(drained.error()).io_kind, ErrorClass::kNotFound);
  }
  {
    ScriptedReplySession session({resp::Err{"pending"}, resp::Ok{}});
    // A reply other than a block, an error or ReadStreamDone ends the drain with its own error,
    // replacing the earlier Err.
    EXPECT_ERROR_TEXT(session.stop_read_stream(),
                      "unexpected response while stopping a read stream");
  }
  {
    ScriptedReplySession session({resp::Err{"pending"}});
    // When the script runs out before ReadStreamDone, the session's read error is reported instead
    // of the earlier Err.
    EXPECT_ERROR_TEXT(session.stop_read_stream(), "no pending response");
  }
}

TEST(StreamingWriteFold, FirstFailureWinsAndEveryReplyCounts) {
  StreamingWriteFold fold;
  // Ok leaves the status empty (monostate), but it is still counted.
  accumulate_streaming_write_reply(fold, resp::Ok{});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(fold.status));
  accumulate_streaming_write_reply(
      fold, resp::EndpointError{WireError{"disk full", ErrorClass::kNoSpace, 28}});
  accumulate_streaming_write_reply(fold, resp::Err{"refused"});
  accumulate_streaming_write_reply(fold, resp::Stats{});
  // All four replies are counted. The first failure, the EndpointError, remains the status despite
  // the Err and the Stats after it.
  EXPECT_EQ(fold.replies, 4u);
  ASSERT_TRUE(std::holds_alternative<WireError>(fold.status));
  Error e = streaming_write_status_error(fold.status);
  EXPECT_EQ(e.to_string(), "disk full");
  EXPECT_EQ(classify_error_chain(e).raw_os_error, 28);
  EXPECT_EQ(classify_error_chain(e).io_kind, ErrorClass::kNoSpace);

  StreamingWriteFold peer;
  // An Err on its own becomes StreamingPeerText, which carries the peer's text.
  accumulate_streaming_write_reply(peer, resp::Err{"refused"});
  EXPECT_EQ(streaming_write_status_error(peer.status).to_string(), "refused");
  EXPECT_TRUE(std::holds_alternative<StreamingPeerText>(peer.status));

  StreamingWriteFold odd;
  // A reply that is not an answer to a write, such as Stats, becomes StreamingTransportFailure.
  accumulate_streaming_write_reply(odd, resp::Stats{});
  ASSERT_TRUE(std::holds_alternative<StreamingTransportFailure>(odd.status));
  EXPECT_EQ(streaming_write_status_error(odd.status).to_string(),
            "unexpected response to a streaming write");
}

}  // namespace
}  // namespace vez
