// Receipts sealed by vez open with hpke-js under Node, and receipts whose
// pieces hpke-js sealed open in vez: the two HPKE implementations agree on
// the suite, the receipt's context and each frame's additional data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "attest/receipt_delivery.h"
#include "attest/receipt_frame.h"
#include "attest/receipt_record.h"
#include "attest/receipt_recorder.h"
#include "crypto/openssh_key.h"
#include "testing/grant_samples.h"
#include "testing/run_program.h"
#include "testing/test_util.h"

namespace vez::attest {
namespace {

using testing::from_hex;
using testing::to_hex;

// Hex of a raw byte span, used for keys and frame additional data passed to the Node script.
std::string hex_of(std::span<const uint8_t> b) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Splits program output into lines; the script prints one hex value per line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class HpkeJsTest : public ::testing::Test {
 protected:
  // Skips unless hpke-js is installed, either in VEZ_HPKE_JS_DIR or in the source tree's
  // .deps/hpke-js, and exports that path as HPKE_JS_DIR for the script. policy_ can read
  // local_.public_key here because member initializers ran at construction, before SetUp.
  void SetUp() override {
    const char* dir = std::getenv("VEZ_HPKE_JS_DIR");
    hpke_dir_ = dir && *dir ? dir : std::string(VEZ_TEST_SOURCE_DIR) + "/.deps/hpke-js";
    if (::access((hpke_dir_ + "/node_modules/hpke-js/package.json").c_str(), R_OK) != 0) {
      GTEST_SKIP() << "hpke-js is not installed in " << hpke_dir_ << " (scripts/setup installs it)";
    }
    ::setenv("HPKE_JS_DIR", hpke_dir_.c_str(), 1);
    key_.ed25519.emplace(crypto::Ed25519PrivateKey::generate());
    key_.public_key = crypto::ssh_public_key(key_.ed25519->public_key());
    policy_ = ReceiptPolicy{true, false, 1'000, 1'000'000,
                            AttachedEncrypted{.recipient_public_key = local_.public_key}};
    // Makes the grant digest nonzero; together with enrollment and request it forms the HPKE info.
    grant_digest_[0] = 0x42;
  }

  // Records two final states (two chunks of spool) and signs the terminal.
  SignedReceipt signed_receipt(std::string& spool_bytes) {
    // Each record holds a 40,000-byte path, so the two land in separate chunks. spool_bytes
    // receives each encoded record behind a 4-byte big-endian length, the exact plaintext the
    // chunks must carry.
    auto recorder = create_receiver_receipt_spool(policy_);
    EXPECT_TRUE(recorder.has_value());
    for (uint64_t i = 0; i < 2; ++i) {
      ReceiptRecord r = FinalStateRecord{i, 0, std::string(40'000, 'a' + i), FinalAbsent{}};
      std::string encoded;
      encode_receipt_record(r, encoded);
      const uint32_t n = static_cast<uint32_t>(encoded.size());
      spool_bytes += std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                 static_cast<char>(n >> 8), static_cast<char>(n)} +
                     encoded;
      append_receipt_record(*recorder, r);
    }
    ReceiptTerminalInputs in;
    in.signing_key = &key_;
    in.enrollment_id = grant_.enrollment_id;
    in.request_id = grant_.request_id;
    in.grant_digest = grant_digest_;
    in.issued_at = 1'700'000'000;
    in.touched_paths = 2;
    in.policy = policy_;
    // Signing consumes the recorder, and the signed terminal envelope becomes the last frame.
    auto out = sign_receipt_terminal(std::move(*recorder), in);
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
  std::vector<std::string> frames_of(SignedReceipt receipt) {
    std::vector<std::string> frames;
    // Collects each frame the sender emits; returning an empty Status lets the stream continue.
    auto sent = send_encrypted_receipt_stream(std::move(receipt), [&](std::string f) {
      frames.push_back(std::move(f));
      return Status{};
    });
    EXPECT_TRUE(sent.has_value());
    return frames;
  }
  // Both HPKE implementations must use this info string, which binds enrollment, request and grant
  // digest.
  std::string info() const {
    return encode_receipt_hpke_context(grant_.enrollment_id, grant_.request_id, grant_digest_);
  }
  // Runs tests/hpke/receipt_hpke.mjs under node with the given arguments and standard input.
  testing::ProgramRun node(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv{
        "node", std::string(VEZ_TEST_SOURCE_DIR) + "/tests/hpke/receipt_hpke.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_program(argv, input);
  }

  std::string hpke_dir_;
  crypto::OpenSshPrivateKey key_;
  crypto::X25519KeyPair local_ = generate_receipt_hpke_keypair();
  TransferGrant grant_ = testing::sample_grant().grant;
  Digest32 grant_digest_{};
  ReceiptPolicy policy_;
};

TEST_F(HpkeJsTest, ReceiptSealedByVezOpensInHpkeJs) {
  std::string spool;
  SignedReceipt receipt = signed_receipt(spool);
  const std::string envelope = receipt.envelope;
  const auto frames = frames_of(std::move(receipt));
  ASSERT_EQ(frames.size(), 4u);  // start, two chunks, terminal

  std::string enc;
  std::string input;
  for (const auto& bytes : frames) {
    auto frame = decode_receipt_frame(bytes);
    ASSERT_OK(frame);
    // The start frame carries the encapsulated key. Each chunk and the terminal become one line of
    // additional data and ciphertext, with the terminal flagged in its additional data.
    if (const auto* s = std::get_if<ReceiptStartFrame>(&*frame)) {
      enc = to_hex(s->encapsulated_key);
    } else if (const auto* c = std::get_if<ReceiptChunkFrame>(&*frame)) {
      input += hex_of(receipt_frame_aad(c->sequence, false)) + " " + to_hex(c->data) + "\n";
    } else {
      const auto& t = std::get<ReceiptTerminalFrame>(*frame);
      input += hex_of(receipt_frame_aad(t.sequence, true)) + " " + to_hex(t.data) + "\n";
    }
  }
  // Node opens the lines with the receiver's private key and prints one plaintext per line: the
  // two spool chunks, then the signed terminal envelope.
  auto run = node({"open", hex_of(local_.private_key), to_hex(info()), enc}, input);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto opened = lines_of(run.out);
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(from_hex(opened[0]) + from_hex(opened[1]), spool);
  EXPECT_EQ(from_hex(opened[2]), envelope);

  // A frame sealed for another grant does not open there either.
  std::string other_info = info();
  // Flipping one byte of the info must make the open fail.
  other_info.back() ^= 1;
  auto refused = node({"open", hex_of(local_.private_key), to_hex(other_info), enc}, input);
  EXPECT_NE(refused.exit_code, 0);
}

TEST_F(HpkeJsTest, ReceiptSealedByHpkeJsOpensInVez) {
  std::string spool;
  SignedReceipt receipt = signed_receipt(spool);
  // Plaintext delivery makes the frames carry the pieces unencrypted, ready for hpke-js to seal.
  receipt.delivery = DetachedSignedPlaintext{};  // frames carry the plaintext pieces
  const auto plain = frames_of(std::move(receipt));
  ASSERT_EQ(plain.size(), 4u);

  std::string input;
  // Frame 0 is the start frame. The others get sequence i - 1, so the chunks are 0 and 1 and the
  // terminal is 2.
  for (size_t i = 1; i < plain.size(); ++i) {
    auto frame = decode_receipt_frame(plain[i]);
    ASSERT_OK(frame);
    const bool terminal = std::holds_alternative<ReceiptTerminalFrame>(*frame);
    const auto& data = terminal ? std::get<ReceiptTerminalFrame>(*frame).data
                                : std::get<ReceiptChunkFrame>(*frame).data;
    input += hex_of(receipt_frame_aad(i - 1, terminal)) + " " + to_hex(data) + "\n";
  }
  // Node seals with the public key and prints the encapsulated key, then the three ciphertexts.
  auto run = node({"seal", hex_of(local_.public_key), to_hex(info())}, input);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto sealed = lines_of(run.out);
  ASSERT_EQ(sealed.size(), 4u);

  std::vector<std::string> frames;
  frames.push_back(
      *encode_receipt_frame(ReceiptStartFrame{ReceiptStartMode::kEncrypted, from_hex(sealed[0])}));
  frames.push_back(*encode_receipt_frame(ReceiptChunkFrame{0, from_hex(sealed[1])}));
  frames.push_back(*encode_receipt_frame(ReceiptChunkFrame{1, from_hex(sealed[2])}));
  frames.push_back(*encode_receipt_frame(ReceiptTerminalFrame{2, from_hex(sealed[3])}));
  size_t next = 0;
  // Yields the rebuilt frames in order, then an empty optional to end the stream.
  ReceiptFrameSource source = [&]() -> Result<std::optional<std::string>> {
    if (next == frames.size()) return std::optional<std::string>();
    return std::optional<std::string>(frames[next++]);
  };
  const std::string public_line = crypto::format_ssh_public_key_line(key_.public_key, "");
  // Opens the stream with the local private key and checks it against the signer's public key
  // line, the grant's identity and the policy. The record count and byte total then show that both
  // spool pieces arrived.
  auto verified =
      read_verified_receipt(source, local_.private_key, public_line, grant_.enrollment_id,
                            grant_.request_id, grant_digest_, policy_);
  ASSERT_OK(verified);
  EXPECT_EQ(verified->terminal.record_count, 2u);
  EXPECT_EQ(verified->terminal.plaintext_bytes, spool.size());
  auto first = read_receipt_record(verified->spool.get());
  ASSERT_OK(first);
  EXPECT_EQ(std::get<FinalStateRecord>(*first).path, std::string(40'000, 'a'));
}

}  // namespace
}  // namespace vez::attest
