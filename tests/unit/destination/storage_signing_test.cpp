// Storage signing on a real socket pair: batch plans, a whole session
// against the real authorizing side, and the copying side's answers to a
// scripted authorizing side that misbehaves.
#include "destination/storage_signing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "destination/frames.h"
#include "platform/threads.h"
#include "s3/storage_authorization_json.h"
#include "testing/test_util.h"

namespace vez::destination {
namespace {

// A fixed signing clock, so expiry values can be checked exactly: the configuration expects kNow +
// 3600, and a serving clock of kNow + 10 gives X-Amz-Expires=3590.
constexpr uint64_t kNow = 1767323045;

// A connected Unix stream socket pair, one end for each side. Resetting one UniqueFd closes that
// end, and the peer then reads end of stream. SOCK_CLOEXEC keeps both ends out of child processes.
struct Channel {
  platform::UniqueFd copying;
  platform::UniqueFd authorizing;
  Channel() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    copying = platform::UniqueFd(fds[0]);
    authorizing = platform::UniqueFd(fds[1]);
  }
};

// A signer approved for uploads in bucket bkt at a local endpoint, with the single scope "in" and
// a one-hour lifetime. value() fails the test if setup is rejected.
StorageSigner test_signer() {
  StorageAuthorizationRequest approved;
  approved.bucket = "bkt";
  approved.endpoint = "http://127.0.0.1:9000";
  approved.scopes = {{"in", true}};
  approved.upload = true;
  approved.lifetime = 3600;
  StorageSignerSetup setup{StorageSignerCredentials{{"AKID", "SECRET", std::nullopt}, {}}, "us-east-1", kNow};
  return make_storage_signer(approved, std::move(setup)).value();
}

// Each text is a JSON string literal of exactly `size` bytes, with two quotes around size - 2 'x'
// characters. size must be at least 2, or the subtraction wraps around.
std::vector<std::string> texts(size_t count, size_t size) {
  return std::vector<std::string>(count, "\"" + std::string(size - 2, 'x') + "\"");
}

// Checks that the plan's ranges start at 0 and follow each other with no gap or overlap. It
// returns only their lengths, so whole plans can be compared as short vectors.
std::vector<size_t> counts(const std::vector<StorageSigningRange>& plan) {
  std::vector<size_t> out;
  size_t next = 0;
  for (StorageSigningRange r : plan) {
    EXPECT_EQ(r.first, next);
    next += r.count;
    out.push_back(r.count);
  }
  return out;
}

// Worked cases: 300 small texts give batches of at most 128 (128 + 128 + 44). With 3000-byte texts
// the expected batches drop to 64, and the last 108 come as 54 + 54. A single 262,144-byte text
// cannot fit in any batch, so the plan fails.
TEST(StorageSigningPlan, BatchesOf128HalvedToFitAFrame) {
  EXPECT_EQ(counts(plan_storage_sign_batches(texts(300, 40)).value()), (std::vector<size_t>{128, 128, 44}));
  EXPECT_EQ(counts(plan_storage_sign_batches(texts(300, 3000)).value()),
            (std::vector<size_t>{64, 64, 64, 54, 54}));
  EXPECT_EQ(counts(plan_storage_signed_replies(texts(200, 3000)).value()),
            (std::vector<size_t>{64, 64, 72}));
  EXPECT_TRUE(plan_storage_sign_batches({}).value().empty());
  auto alone = plan_storage_sign_batches(texts(1, 262'144));
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().to_string(), "storage request exceeds the signing message limit");
  EXPECT_EQ(plan_storage_signed_replies(texts(2, 300'000)).error().to_string(),
            "storage request exceeds the signing message limit");
}

// The authorizing side serves on its own thread. The copying side must first read the
// configuration message, then ask for 300 signatures (more than one batch), then make an empty
// request, and then finish. `served` is written on the server thread, so it is checked only after
// join.
TEST(StorageSigningSession, SignsEveryRequestAgainstTheAuthorizingSide) {
  Channel channel;
  Status served;
  // The serving clock is ten seconds past kNow, so the remaining lifetime is 3600 - 10 = 3590.
  // That is the value checked in the first URL.
  auto authorizer = platform::start_thread("test-authorizer", [&] {
    served = serve_storage_signing(channel.authorizing.get(), test_signer(), {},
                                   [] { return kNow + 10; });
  });
  ASSERT_TRUE(authorizer.has_value());
  auto first = read_json_frame<StorageSigningReply>(channel.copying.get(), kNamedMessageLimit,
                                                    kNamedMessageLabel);
  ASSERT_TRUE(first.has_value());
  // The first message must hold the SigningConfiguration alternative. Any other reply leaves the
  // pointer null.
  const auto* configuration = std::get_if<SigningConfiguration>(&*first);
  ASSERT_NE(configuration, nullptr);
  EXPECT_EQ(decode_storage_configuration(configuration->json).value(),
            (StorageConfiguration{"http://127.0.0.1:9000", "us-east-1", kNow + 3600, 3600}));

  std::vector<StorageRequest> requests;
  for (int i = 0; i < 300; ++i) {
    requests.push_back(new_unsigned_storage_request("GET", "in/" + std::to_string(i)));
  }
  auto urls = request_storage_signatures(channel.copying.get(), requests);
  ASSERT_TRUE(urls.has_value()) << urls.error().to_string();
  ASSERT_EQ(urls->size(), 300u);
  EXPECT_TRUE((*urls)[299].starts_with("http://127.0.0.1:9000/bkt/in/299?X-Amz-Algorithm=")) << (*urls)[299];
  EXPECT_NE((*urls)[0].find("X-Amz-Expires=3590&"), std::string::npos) << (*urls)[0];
  // An empty request list yields an empty result. The session still finishes normally afterwards.
  EXPECT_TRUE(request_storage_signatures(channel.copying.get(), {}).value().empty());
  ASSERT_OK(finish_storage_authorization(channel.copying.get()));
  ASSERT_TRUE(authorizer->join());
  ASSERT_OK(served);
}

// The batch mixes an approved GET under in/ with a PUT under out/. The whole call fails with the
// authorizer's text behind an "authorizing machine: " prefix, while the serving side itself still
// returns success.
TEST(StorageSigningSession, RefusedBatchEndsTheSessionWithItsText) {
  Channel channel;
  Status served;
  auto authorizer = platform::start_thread("test-authorizer", [&] {
    served = serve_storage_signing(channel.authorizing.get(), test_signer(), {},
                                   [] { return kNow; });
  });
  ASSERT_TRUE(authorizer.has_value());
  ASSERT_TRUE(read_frame(channel.copying.get(), kNamedMessageLimit, kNamedMessageLabel).has_value());
  auto urls = request_storage_signatures(
      channel.copying.get(),
      {new_unsigned_storage_request("GET", "in/a"), new_unsigned_storage_request("PUT", "out/b")});
  ASSERT_FALSE(urls.has_value());
  EXPECT_EQ(urls.error().to_string(), "authorizing machine: storage request is outside the approved paths");
  ASSERT_TRUE(authorizer->join());
  ASSERT_OK(served);

  // 129 items is one more than the 128-item batch size, so signing refuses the batch as a whole.
  SignBatch oversized{texts(129, 10)};
  EXPECT_EQ(sign_storage_signing_batch(oversized, test_signer(), kNow).error().to_string(),
            "oversized storage signing batch");
}

// The signer is a failure here, so the serving side sends its text as a ReplyError in place of the
// configuration message.
TEST(StorageSigningSession, FailedSignerIsReportedToTheCopyingSide) {
  Channel channel;
  auto authorizer = platform::start_thread("test-authorizer", [&] {
    (void)serve_storage_signing(channel.authorizing.get(), fail("no storage credential provider configured on authorizing machine"), {});
  });
  auto reply = read_json_frame<StorageSigningReply>(channel.copying.get(), kNamedMessageLimit, kNamedMessageLabel);
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(std::holds_alternative<ReplyError>(*reply));
  EXPECT_EQ(std::get<ReplyError>(*reply).text, "no storage credential provider configured on authorizing machine");
  ASSERT_TRUE(authorizer->join());
}

// An authorizing side that reads one message and answers with `replies`
// (then closes when `close` is set).
struct ScriptedCase {
  // Printed with each failed expectation, so the failing case can be identified.
  const char* name;
  // Written in order after the script reads the one request. An empty list means the authorizing
  // side answers nothing.
  std::vector<StorageSigningReply> replies;
  bool finish = false;  // the copying side finishes instead of signing
  // The full text the copying side's call must fail with.
  std::string error;
};

TEST(StorageSigningSession, CopyingSideRefusesWrongAnswers) {
  // Each case sends two requests, so a Signed reply with three URLs or with none has the wrong
  // length. "gone" closes the socket without answering, and the read fails at end of stream.
  // "signed to finish" answers a finish with a Signed reply.
  const std::vector<ScriptedCase> cases = {
      {"too many", {Signed{{"a", "b", "c"}}}, false, "invalid storage signing response length"},
      {"empty", {Signed{{}}}, false, "invalid storage signing response length"},
      {"too many later", {Signed{{"a"}}, Signed{{"b", "c"}}}, false, "invalid storage signing response length"},
      {"finished to sign", {Finished{}}, false, "invalid storage signing response"},
      {"error", {ReplyError{"denied"}}, false, "authorizing machine: denied"},
      {"gone", {}, false,
       "authorizing machine disconnected during preparation; reconnect and rerun the copy: failed to "
       "fill whole buffer"},
      {"signed to finish", {Signed{{"a"}}}, true, "storage authorization did not finish"},
  };
  for (const ScriptedCase& c : cases) {
    Channel channel;
    auto authorizer = platform::start_thread("test-authorizer", [&] {
      (void)read_frame(channel.authorizing.get(), kNamedMessageLimit, kNamedMessageLabel);
      for (const StorageSigningReply& reply : c.replies) {
        (void)write_frame(channel.authorizing.get(), write_storage_signing_reply(reply), kNamedMessageLimit,
                          kNamedMessageLabel);
      }
      // Closing the authorizing end after the script means any further read by the copying side
      // meets end of stream and does not block.
      channel.authorizing.reset();
    });
    ASSERT_TRUE(authorizer.has_value());
    // In finish cases the copying side sends the finish message instead of a signing request.
    // Otherwise the lambda reduces the signing result to a Status.
    Status outcome = c.finish ? finish_storage_authorization(channel.copying.get())
                              : [&]() -> Status {
      VEZ_TRY(request_storage_signatures(channel.copying.get(),
                                         {new_unsigned_storage_request("GET", "a"),
                                          new_unsigned_storage_request("GET", "b")}));
      return {};
    }();
    ASSERT_TRUE(authorizer->join());
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error().to_string(), c.error) << c.name;
  }
}

// A single 270,000-byte header value makes one request exceed the message limit. The call fails
// before writing anything, so the authorizing end sees no activity, even though the first request
// was small.
TEST(StorageSigningSession, OversizedRequestSendsNothing) {
  Channel channel;
  StorageRequest huge = new_unsigned_storage_request("PUT", "k");
  huge = unsigned_storage_request_with_header(std::move(huge), "x-amz-meta-a", std::string(270'000, 'v'));
  auto urls = request_storage_signatures(channel.copying.get(), {new_unsigned_storage_request("GET", "a"), huge});
  ASSERT_FALSE(urls.has_value());
  EXPECT_EQ(urls.error().to_string(), "storage request exceeds the signing message limit");
  EXPECT_FALSE(peek_connection_activity(channel.authorizing.get()));
}

}  // namespace
}  // namespace vez::destination
