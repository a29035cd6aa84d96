// Receipt delivery: the receiver sends its receipt as frames, a start
// frame, the spool in chunks of 65,536 bytes and the terminal envelope;
// attached and encrypted, every chunk and the terminal are sealed with HPKE
// to the one-use X25519 key the sender put into the grant, under an info
// that names the grant (RECEIPT_HPKE_NAMESPACE, enrollment ID, request ID,
// grant digest) and with each frame's sequence in its additional data. The
// sender takes the frames in order, decrypts them into a local spool,
// refuses any gap, reordering, truncation or addition, verifies the
// terminal and checks the spool against it.
//
// Both sides stream: one 64 KiB piece is held at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "attest/grant.h"
#include "attest/receipt_frame.h"
#include "attest/receipt_recorder.h"
#include "base/error.h"
#include "crypto/hpke.h"
#include "platform/unique_fd.h"

namespace vez::attest {

inline constexpr size_t kReceiptHpkeContextBytes = 112;

// The HPKE info of one receipt (112 bytes).
std::string encode_receipt_hpke_context(const EnrollmentId& enrollment_id,
                                        const RequestId& request_id, const Digest32& grant_digest);

// A one-use key pair for one grant's receipt.
crypto::X25519KeyPair generate_receipt_hpke_keypair();

// Takes one encoded frame; a failure ends the delivery.
using ReceiptFrameSink = std::function<Status(std::string frame)>;
// Yields the next frame's bytes, nullopt at the end of the receipt, or an
// error.
using ReceiptFrameSource = std::function<Result<std::optional<std::string>>()>;

// Sends the receipt, detached or attached as its policy says, and closes
// the spool. Errors: "set up HPKE receipt sender: ...", "read receiver
// receipt spool: ...", and the sink's.
Status send_encrypted_receipt_stream(SignedReceipt receipt, const ReceiptFrameSink& sink);

struct VerifiedReceipt {
  ReceiptTerminal terminal;
  platform::UniqueFd spool;  // the decrypted records, at offset 0
};

// Reads, decrypts and verifies an attached receipt for the expected grant.
Result<VerifiedReceipt> read_verified_receipt(
    const ReceiptFrameSource& source, const crypto::X25519Key& local_private_key,
    std::string_view receipt_public_key, const EnrollmentId& enrollment_id,
    const RequestId& request_id, const Digest32& grant_digest, const ReceiptPolicy& policy);

}  // namespace vez::attest
