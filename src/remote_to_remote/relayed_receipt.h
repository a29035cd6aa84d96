// The receipt of a copy between two hosts whose peer is a command-restricted
// receiver. The coordinating host's `vez cp` prints every receipt frame as
// one "vez-receipt:" line (standard Base64 without padding) among its
// ordinary output; this machine picks those lines out of the relayed
// output, keeps the frames still encrypted in an anonymous spool, then
// decrypts and verifies them with the grant's one-use key. The verified
// receipt, not the coordinator's word, decides the copy's exit status and
// its receiver-attested --results records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "attest/receipt_record.h"
#include "base/error.h"
#include "platform/unique_fd.h"

namespace vez {

class ResultsStream;
namespace restricted {
struct RestrictedCopyGrant;
}

inline constexpr std::string_view kReceiptLinePrefix = "vez-receipt:";
// The bytes after the prefix, line ending included.
inline constexpr size_t kMaxReceiptLineBytes = 196'608;
// The encrypted spool: 4 + L over all frames.
inline constexpr uint64_t kMaxReceiptCaptureBytes = 671'088'640;

// The frames relayed so far, in arrival order, each as a big-endian u32
// length and its bytes.
struct RelayedReceiptCapture {
  enum class State : unsigned char { kNone, kOpen, kTerminalSeen };
  uint64_t frames = 0;
  uint64_t bytes = 0;
  platform::UniqueFd spool;
  State state = State::kNone;
};

// One receipt line without its prefix: "decode a receipt frame relayed
// from the source host", "the relayed receipt contains a frame after its
// terminal frame", the frame decoder's errors, "the relayed receipt exceeds
// its local capture limit", "create encrypted receipt spool".
Status spool_relayed_receipt_frame(RelayedReceiptCapture& capture, std::string_view text);

// Splits relayed coordinator output into ordinary output (handed to
// `ordinary` as it arrives, a line's first bytes held back only until it is
// classified; `line_end` after each ordinary line) and receipt lines
// (spooled into `capture`). The first failure of `ordinary` is kept and
// later ordinary output dropped; reading and spooling go on.
class ReceiptLineRelay {
 public:
  using Sink = std::function<Status(std::string_view bytes, bool line_end)>;
  ReceiptLineRelay(RelayedReceiptCapture& capture, Sink ordinary)
      : capture_(capture), ordinary_(std::move(ordinary)) {}

  // "the relayed receipt line exceeds 196608 bytes" and the spool's errors.
  Status feed(std::string_view bytes);
  // The end of the output: an unfinished line is completed as if "\n"
  // followed.
  Status finish();
  const std::optional<Error>& output_error() const { return output_error_; }

 private:
  enum class Line : unsigned char { kUnclassified, kOrdinary, kReceipt };
  void emit(std::string_view bytes, bool line_end);
  Status end_line();

  RelayedReceiptCapture& capture_;
  Sink ordinary_;
  Line line_ = Line::kUnclassified;
  std::string held_;  // unclassified head, or the receipt line's text
  std::optional<Error> output_error_;
};

// Counts kept while verified receipt records become results records.
struct AttestedCounts {
  uint64_t directories = 0, symlinks = 0, specials = 0, errors = 0;
};

// One verified record as one or two results records marked
// "provenance":"receiver_attested" (an error record before or after the
// record it explains); counts what the closing record needs.
void write_receipt_results_record(AttestedCounts& counts, ResultsStream* stream,
                                  const attest::ReceiptRecord& record);

// What verify_relayed_receipt needs besides the capture.
struct RelayedReceiptContext {
  const restricted::RestrictedCopyGrant* grant = nullptr;
  std::string coordinator_host;
  std::string peer_host;
  int coordinator_status = 0;
  ResultsStream* results = nullptr;
  uint64_t elapsed_ms = 0;
  bool verbose = false;
  bool quiet = false;
};

// Checks the receipt (present, complete, decrypts and verifies for the
// grant), derives the receiver-attested status and reports it; returns the
// exit status or an error (the caller prints "vez: {}", exit 1).
Result<int> verify_relayed_receipt(const std::optional<RelayedReceiptCapture>& capture,
                                   const RelayedReceiptContext& context);

}  // namespace vez
