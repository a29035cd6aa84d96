// The receiver's record of everything it does under one grant.
//
// The grant authority owns one recorder per grant and appends a record for
// every operation, refusal and final state as it happens; records go to an
// anonymous spool file, not to memory, and a BLAKE3 hash over the spool and
// two counters let the signed terminal commit to the whole stream. A record
// that arrives out of sequence or cannot be written turns the recorder to
// Failed; one that would pass the policy's record or byte limit, or whose
// encoding is longer than a reader accepts (98,304 bytes), turns it to
// LimitExceeded. Both are final, and the terminal then says Incomplete, so
// the receipt still verifies. Records reach the spool in blocks of up to
// 64 KiB (one write a block, not two a record); a block that cannot be
// written takes its records back out of the counters, the summary and the
// stream hash, which always describe exactly what the spool holds once the
// terminal is signed.
//
// No lock of its own: the authority serialises every use under its mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "attest/grant.h"
#include "attest/receipt_record.h"
#include "base/error.h"
#include "platform/unique_fd.h"

namespace vez::crypto {
struct OpenSshPrivateKey;
}

namespace vez::attest {

class ReceiptRecorder {
 public:
  ReceiptRecorder(ReceiptRecorder&&) noexcept;
  ReceiptRecorder& operator=(ReceiptRecorder&&) noexcept;
  ~ReceiptRecorder();

  // nullopt while recording.
  std::optional<ReceiverRecordingState> state() const { return state_; }
  uint64_t record_count() const { return record_count_; }
  uint64_t plaintext_bytes() const { return plaintext_bytes_; }
  const ReceiptSummary& summary() const { return summary_; }

 private:
  friend Result<ReceiptRecorder> create_receiver_receipt_spool(const ReceiptPolicy& policy);
  friend void append_receipt_record(ReceiptRecorder& recorder, const ReceiptRecord& record);
  friend struct RecorderAccess;
  ReceiptRecorder();

  friend void flush_receipt_records(ReceiptRecorder& recorder);

  std::string scratch_;
  struct Hasher;
  std::unique_ptr<Hasher> hasher_;
  // Appended so far, and of those, written to the spool.
  uint64_t record_count_ = 0;
  uint64_t plaintext_bytes_ = 0;
  ReceiptSummary summary_;
  std::string block_;  // appended, not written yet
  uint64_t written_count_ = 0;
  uint64_t written_bytes_ = 0;
  ReceiptSummary written_summary_;
  uint64_t max_records_ = 0;
  uint64_t max_plaintext_bytes_ = 0;
  platform::UniqueFd spool_;
  std::optional<ReceiverRecordingState> state_;
};

// Checks the policy and opens the anonymous spool: the policy's refusals,
// "create receiver receipt spool: {os error}".
Result<ReceiptRecorder> create_receiver_receipt_spool(const ReceiptPolicy& policy);
// Appends one record; failures only change the recorder's state.
void append_receipt_record(ReceiptRecorder& recorder, const ReceiptRecord& record);

// A record's diagnostic: at most 1,024 bytes of `text`, cut at a character
// boundary and followed by "…" when cut; nothing for an empty text.
std::optional<std::string> format_receipt_diagnostic(std::string_view text);

struct ReceiptTerminalInputs {
  const crypto::OpenSshPrivateKey* signing_key = nullptr;
  EnrollmentId enrollment_id{};
  RequestId request_id{};
  Digest32 grant_digest{};  // the grant's transcript digest
  int64_t issued_at = 0;
  uint64_t touched_paths = 0;
  uint64_t receiver_bytes = 0;
  ReceiptPolicy policy;
};

// What delivery needs: the envelope, the spool rewound, and the binding.
struct SignedReceipt {
  std::string envelope;
  platform::UniqueFd spool;
  uint64_t spool_bytes = 0;
  EnrollmentId enrollment_id{};
  RequestId request_id{};
  Digest32 grant_digest{};
  ReceiptDelivery delivery;
};

// Closes the recorder into a signed terminal. Refusals: "rewind receiver
// receipt spool: {os error}", "cannot sign a receipt with an encrypted
// key", "receipt terminal exceeds size limit", "sign receipt terminal:
// ...", "receipt terminal signature exceeds size limit".
Result<SignedReceipt> sign_receipt_terminal(ReceiptRecorder recorder,
                                            const ReceiptTerminalInputs& inputs);

}  // namespace vez::attest
