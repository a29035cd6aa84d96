/*
 * Tests the function that pulls attached receipt frames out of a session. Sent uses the real
 * attest code to sign one refusal, encrypt it and split it into frames. The tests feed those
 * frames back as scripted Receipt replies and read them through receipt_frame_source. The first
 * test verifies the whole receipt and checks that the source stops at the terminal frame. The
 * second checks that an Err, a stray reply, an undecodable frame or a session failure is reported
 * once, and that the source then reports the end without reading again.
 */
#include "session/receipt_source.h"

#include <gtest/gtest.h>

#include <deque>

#include "attest/receipt_delivery.h"
#include "attest/receipt_frame.h"
#include "attest/receipt_recorder.h"
#include "crypto/openssh_key.h"
#include "session/remote_session.h"
#include "testing/quiet_session.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::ScriptedReplySession;

// Copies the frame string byte for byte into the Receipt reply that a session would return for it.
WireResponse receipt_reply(const std::string& frame) {
  return resp::Receipt{std::vector<uint8_t>(frame.begin(), frame.end())};
}

// A real attached receipt of one refusal, as a receiving server sends it.
struct Sent {
  crypto::OpenSshPrivateKey key;
  // The receiver's HPKE pair. The policy names its public half as the recipient, so only its
  // private half can decrypt the frames in read_verified_receipt.
  crypto::X25519KeyPair local = attest::generate_receipt_hpke_keypair();
  attest::ReceiptPolicy policy;
  // The tests pass these same identifiers, with the digest, to read_verified_receipt, so they must
  // match what was signed here.
  attest::EnrollmentId enrollment{0, 0, 0, 0, 0, 0, 0x40, 0, 0x80};
  attest::RequestId request{1};
  attest::Digest32 digest{2};
  // Every frame handed to the send callback, kept in send order. The tests expect exactly three
  // for this one refusal.
  std::vector<std::string> frames;

  // Builds a spool from the policy and records one authorization refusal. It then signs the spool
  // into a terminal receipt and sends it encrypted, capturing every frame.
  Sent() {
    key.ed25519.emplace(crypto::Ed25519PrivateKey::generate());
    key.public_key = crypto::ssh_public_key(key.ed25519->public_key());
    policy = {true, false, 10, 10'000, attest::AttachedEncrypted{.recipient_public_key = local.public_key}};
    auto recorder = attest::create_receiver_receipt_spool(policy);
    EXPECT_TRUE(recorder.has_value());
    attest::append_receipt_record(
        *recorder,
        attest::RefusalRecord{0, attest::ReceiptFailureCode::kAuthorizationRefused, std::nullopt});
    attest::ReceiptTerminalInputs in;
    // Passed as a pointer, so the key must stay alive while signing runs, and it does because it
    // is a member.
    in.signing_key = &key;
    in.enrollment_id = enrollment;
    in.request_id = request;
    in.grant_digest = digest;
    in.policy = policy;
    // The recorder is moved into signing and is not touched afterwards.
    auto signed_receipt = attest::sign_receipt_terminal(std::move(*recorder), in);
    EXPECT_TRUE(signed_receipt.has_value());
    // The callback returns an empty Status, which counts as success, so sending carries on through
    // every frame.
    auto sent = attest::send_encrypted_receipt_stream(std::move(*signed_receipt),
                                                      [&](std::string f) -> Status {
                                                        frames.push_back(std::move(f));
                                                        return {};
                                                      });
    EXPECT_TRUE(sent.has_value());
  }
};

TEST(ReceiptFrameSource, ReadsUntilTheTerminalFrame) {
  Sent sent;
  // Reading must take exactly these three frames, no more and no fewer.
  ASSERT_EQ(sent.frames.size(), 3u);
  ScriptedReplySession session;
  for (const auto& f : sent.frames) session.replies.push_back(receipt_reply(f));
  // This reply follows the terminal frame. Reads staying at 3 proves the source stopped at the
  // terminal frame and left this reply unread.
  session.replies.push_back(WireResponse(resp::Ok{}));  // never read
  // Verification gets the signer's public key as an OpenSSH line with an empty comment, plus the
  // ids, digest and policy that the receipt was signed with.
  auto verified =
      attest::read_verified_receipt(receipt_frame_source(session), sent.local.private_key,
                                    crypto::format_ssh_public_key_line(sent.key.public_key, ""),
                                    sent.enrollment, sent.request, sent.digest, sent.policy);
  ASSERT_OK(verified);
  // The recorded authorization refusal makes the verified terminal status kFailed.
  EXPECT_EQ(verified->terminal.status, attest::ReceiptStatus::kFailed);
  EXPECT_EQ(session.reads, 3);
}

TEST(ReceiptFrameSource, EndsOnErrorsAndOtherReplies) {
  Sent sent;
  struct Case {
    std::string name;
    Result<WireResponse> reply;
    std::string error;
  };
  const Case cases[] = {
      {"Err reply", WireResponse(resp::Err{"receipt refused"}), "receipt refused"},
      {"other reply", WireResponse(resp::Ok{}), "unexpected receipt response"},
      {"undecodable frame", receipt_reply("VEZRFRM"), "not a receipt frame"},
      {"session error", fail("connection lost"), "connection lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReplySession session;
    // The session is scripted as a valid frame, then the case's reply, then a second valid frame
    // that must never be read.
    session.replies.push_back(receipt_reply(sent.frames[0]));
    session.replies.push_back(c.reply);
    session.replies.push_back(receipt_reply(sent.frames[1]));
    auto source = receipt_frame_source(session);
    auto first = source();
    ASSERT_OK(first);
    EXPECT_EQ(**first, sent.frames[0]);
    // Each kind of failure surfaces once, carrying its own text.
    EXPECT_ERROR_TEXT(source(), c.error);
    // After the failure the source returns an empty optional, meaning the receipt has ended,
    // without reading. Reads stay at 2 and the third scripted reply is left.
    auto after = source();
    ASSERT_OK(after);
    EXPECT_FALSE(after->has_value()) << "the receipt has ended";
    EXPECT_EQ(session.reads, 2);
  }
}

}  // namespace
}  // namespace vez
