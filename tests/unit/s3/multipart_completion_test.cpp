/*
 * Tests the multipart ETag helpers, then runs send_s3_multipart_completion against a FakeTransport
 * whose answer lambda scripts each POST and HEAD. When the first completion POST gets no answer
 * and the retried POST reports failure, the client sends one HEAD. It accepts the upload only if
 * the stored object's ETag equals the expected multipart ETag. If the POST fails without a lost
 * answer, or no expected ETag is given, the failure stands and no HEAD is sent.
 */
#include "s3/multipart_completion.h"

#include <gtest/gtest.h>

#include "fake_s3.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::FakeTransport;
using testing::fake_client;
using testing::head_response;
using testing::xml_response;

constexpr const char* kPartA = "\"0cc175b9c0f1b6a831c399e269772661\"";  // MD5 of "a"
constexpr const char* kPartB = "\"92eb5ffee6ae2fec3ad71c777531578f\"";  // MD5 of "b"
// The expected object ETag for part A followed by part B: a digest, then "-2" for the two parts,
// just as the one-part case below ends in "-1".
constexpr const char* kObjectAB = "\"96e024ba2074fe77e8e965ba43a704be-2\"";

TEST(S3MultipartEtag, IsTheMd5OfThePartMd5s) {
  EXPECT_EQ(s3_multipart_etag({kPartA, kPartB}), kObjectAB);
  EXPECT_EQ(s3_multipart_etag({kPartA}), "\"b6ff9a06b7e20bcb2858c5b8ff744aea-1\"");
  // Unquoted and upper-case part ETags read the same.
  EXPECT_EQ(s3_multipart_etag({"0CC175B9C0F1B6A831C399E269772661", kPartB}), kObjectAB);
  // The order of the parts counts.
  EXPECT_NE(s3_multipart_etag({kPartB, kPartA}), kObjectAB);
}

TEST(S3MultipartEtag, NothingWithoutMd5Parts) {
  EXPECT_EQ(s3_multipart_etag({}), std::nullopt);
  // Each odd part voids the whole result rather than being skipped: empty, empty quotes, 31 hex
  // digits, 33 hex digits, a non-hex 'g', and an ETag that is itself multipart.
  for (const char* odd : {"", "\"\"", "\"0cc175b9c0f1b6a831c399e26977266\"",
                          "\"0cc175b9c0f1b6a831c399e2697726610\"", "\"0cc175b9c0f1b6a831c399e26977266g\"",
                          "\"0cc175b9c0f1b6a831c399e269772661-1\""}) {
    EXPECT_EQ(s3_multipart_etag({kPartA, odd}), std::nullopt) << odd;
  }
}

TEST(S3MultipartEtag, Equality) {
  EXPECT_TRUE(s3_etags_equal(kObjectAB, kObjectAB));
  EXPECT_TRUE(s3_etags_equal("\"96E024BA2074FE77E8E965BA43A704BE-2\"", kObjectAB));
  EXPECT_TRUE(s3_etags_equal("96e024ba2074fe77e8e965ba43a704be-2", kObjectAB));
  EXPECT_FALSE(s3_etags_equal("\"96e024ba2074fe77e8e965ba43a704be-3\"", kObjectAB));
  // Two empty ETags do not compare equal, so an empty value can never count as a match.
  EXPECT_FALSE(s3_etags_equal("\"\"", "\"\""));
}

// Builds the completion POST for key "big" in "bkt" under uploadId u1; the scripted answers below
// never read the body.
S3Call completion() {
  S3Call call;
  call.method = "POST";
  call.bucket = "bkt";
  call.key = "big";
  call.query = {{"uploadId", "u1"}};
  call.body = "<CompleteMultipartUpload/>";
  return call;
}

constexpr const char* kNoSuchUpload =
    "<Error><Code>NoSuchUpload</Code><Message>The specified upload does not exist.</Message></Error>";

struct Case {
  const char* name;
  bool first_lost;            // the first completion gets no answer
  int retry_status;           // the answer to the completion sent last
  const char* retry_body;
  std::optional<std::string> head_etag;  // nothing: HEAD answers 404
  bool succeeds;
  // How many HEAD requests the client must send for this case.
  size_t heads;
};

TEST(S3MultipartCompletion, ALostAnswerIsCheckedAgainstTheStoredObject) {
  // Only a lost first answer leads to a HEAD, because only then might the retry's failure mean an
  // earlier POST already succeeded. A 200 whose body is an Error document counts as a failure, and
  // the upper-case HEAD ETag still matches.
  const Case cases[] = {
      {"answered at once", false, 200, "<CompleteMultipartUploadResult/>", kObjectAB, true, 0},
      {"refused at once: no HEAD", false, 404, kNoSuchUpload, kObjectAB, false, 0},
      {"lost, then NoSuchUpload, our object", true, 404, kNoSuchUpload, kObjectAB, true, 1},
      {"lost, then an error document, our object", true, 200, kNoSuchUpload,
       "\"96E024BA2074FE77E8E965BA43A704BE-2\"", true, 1},
      {"lost, then NoSuchUpload, another writer's object", true, 404, kNoSuchUpload,
       "\"3858f62230ac3c915f300c664312c63f-2\"", false, 1},
      {"lost, then NoSuchUpload, no object", true, 404, kNoSuchUpload, std::nullopt, false, 1},
      {"lost, then precondition failed, another object", true, 412,
       "<Error><Code>PreconditionFailed</Code><Message>m</Message></Error>", "\"abc\"", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<FakeTransport>();
    int posts = 0;
    // posts is captured by reference so the count carries across the retry; HEAD requests never
    // touch it.
    transport->answer = [&](const HttpRequest& request, const testing::SeenRequest&) -> HttpResult {
      if (request.method == "HEAD") {
        if (!c.head_etag) return xml_response(404, "");
        return head_response({{"etag", *c.head_etag}, {"content-length", "2"}});
      }
      // posts++ == 0 holds only for the first POST, so with first_lost that POST times out and
      // every later POST gets retry_status.
      if (posts++ == 0 && c.first_lost) {
        return std::unexpected(HttpFailure{HttpFailureKind::kTimedOut, Error("stalled")});
      }
      return xml_response(c.retry_status, c.retry_body);
    };
    auto client = fake_client(transport);
    // The expected ETag is compared with the ETag the HEAD reports for the stored object.
    auto done = send_s3_multipart_completion(*client, completion(), std::string(kObjectAB));
    EXPECT_EQ(done.has_value(), c.succeeds);
    if (!done) {
      // The completion's own failure, not the HEAD's.
      const std::string text = done.error().error.to_string();
      // The 412 case must report PreconditionFailed and the others NoSuchUpload, even when the
      // HEAD itself answered 404.
      EXPECT_NE(text.find(c.retry_status == 412 ? "PreconditionFailed" : "NoSuchUpload"), std::string::npos) << text;
    }
    size_t heads = 0;
    // Each bool adds 0 or 1, so this counts the HEADs among all recorded requests.
    for (const auto& seen : transport->seen()) heads += seen.method == "HEAD";
    EXPECT_EQ(heads, c.heads);
  }
}

TEST(S3MultipartCompletion, NoExpectedEtagKeepsTheFailure) {
  auto transport = std::make_shared<FakeTransport>();
  int posts = 0;
  transport->answer = [&](const HttpRequest& request, const testing::SeenRequest&) -> HttpResult {
    if (request.method == "HEAD") return head_response({{"etag", kObjectAB}, {"content-length", "2"}});
    if (posts++ == 0) return std::unexpected(HttpFailure{HttpFailureKind::kTimedOut, Error("stalled")});
    return xml_response(404, kNoSuchUpload);
  };
  auto client = fake_client(transport);
  // With nullopt there is nothing to compare, so the lost answer followed by NoSuchUpload stays a
  // failure, even though a HEAD would have found kObjectAB.
  auto done = send_s3_multipart_completion(*client, completion(), std::nullopt);
  ASSERT_FALSE(done.has_value());
  for (const auto& seen : transport->seen()) EXPECT_NE(seen.method, "HEAD");
}

}  // namespace
}  // namespace vez
