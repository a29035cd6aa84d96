// Receipt frames, the receipt terminal record and its signed envelope.
//
// A receipt travels as frames: "VEZRFRM\0", a big-endian u32 payload length
// of 1..=98,304, then the payload: a start frame (the mode, encrypted or
// plaintext, and the 32-byte encapsulated key or nothing), chunk frames
// (a sequence number and up to 65,552 bytes) and one terminal frame (a
// sequence number and up to 81,952 bytes).
//
// The terminal record commits to the spool (count, bytes, BLAKE3 hash,
// summary, status) and binds the receipt to one grant. Its envelope is
// "VEZRCPT\0", the terminal length T (1..=65,536), the signature length S
// (1..=16,384), the terminal and the armored SSHSIG of the first 12 + T
// bytes in the namespace RECEIPT_SIGNATURE_NAMESPACE.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "attest/grant.h"
#include "attest/receipt_record.h"
#include "base/error.h"

namespace vez::attest {

inline constexpr size_t kReceiptChunkPlainBytes = 65'536;
inline constexpr size_t kMaxReceiptChunkData = 65'552;
inline constexpr size_t kMaxReceiptTerminalData = 81'952;
inline constexpr size_t kMaxReceiptFramePayload = 98'304;
inline constexpr size_t kMaxReceiptTerminalBytes = 65'536;
inline constexpr size_t kMaxReceiptSignatureBytes = 16'384;

enum class ReceiptStartMode : uint8_t { kEncrypted, kPlaintext };

struct ReceiptStartFrame {
  ReceiptStartMode mode = ReceiptStartMode::kPlaintext;
  std::string encapsulated_key;
  friend bool operator==(const ReceiptStartFrame&, const ReceiptStartFrame&) = default;
};
struct ReceiptChunkFrame {
  uint64_t sequence = 0;
  std::string data;
  friend bool operator==(const ReceiptChunkFrame&, const ReceiptChunkFrame&) = default;
};
struct ReceiptTerminalFrame {
  uint64_t sequence = 0;
  std::string data;
  friend bool operator==(const ReceiptTerminalFrame&, const ReceiptTerminalFrame&) = default;
};
using ReceiptFrame = std::variant<ReceiptStartFrame, ReceiptChunkFrame, ReceiptTerminalFrame>;

// "receipt frame length overflow", "receipt frame exceeds size limit".
Result<std::string> encode_receipt_frame(const ReceiptFrame& frame);
// "not a receipt frame", "receipt frame length is noncanonical", "decode
// receipt frame: {codec error}", "receipt frame uses a noncanonical
// encoding", "receipt chunk payload exceeds size limit", "receipt terminal
// payload exceeds size limit", "plaintext receipt start frame carries an
// encapsulated key", "invalid HPKE encapsulated-key length".
Result<ReceiptFrame> decode_receipt_frame(std::string_view bytes);
// "vez-receipt-frame\0", the sequence (u64 BE), 1 for the terminal else 0.
std::array<uint8_t, 27> receipt_frame_aad(uint64_t sequence, bool terminal);
// Whether the frame is the terminal one, or its decoding error.
Result<bool> is_receipt_frame_terminal(std::string_view bytes);

struct ReceiptTerminal {
  EnrollmentId enrollment_id{};
  RequestId request_id{};
  Digest32 grant_digest{};
  int64_t issued_at = 0;
  ReceiptStatus status = ReceiptStatus::kClean;
  bool authority_closed = true;
  uint64_t pending_requests = 0;
  Digest32 stream_hash{};
  bool file_hashes = false;  // the optional file hash algorithm (BLAKE3) is present
  uint64_t record_count = 0;
  uint64_t plaintext_bytes = 0;
  ReceiptSummary summary;
  ReceiptPolicy policy;
  std::optional<ReceiverRecordingState> recording;
  std::optional<Digest32> expected_manifest;
  friend bool operator==(const ReceiptTerminal&, const ReceiptTerminal&) = default;
};

void encode_receipt_terminal(const ReceiptTerminal& terminal, std::string& out);
size_t receipt_terminal_length(const ReceiptTerminal& terminal);
// Decodes and compares again; a failure of the codec is "decode receipt
// terminal: {error}", other bytes "receipt terminal uses a noncanonical
// encoding".
Result<ReceiptTerminal> decode_receipt_terminal(std::string_view bytes);

// Checks the envelope's structure and signature against the enrollment's
// receipt public key (OpenSSH public-key text) and returns the terminal.
Result<ReceiptTerminal> verify_receipt_terminal(std::string_view envelope,
                                                std::string_view receipt_public_key);

}  // namespace vez::attest
