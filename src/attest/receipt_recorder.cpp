/*
 * Keeps the receiver's receipt spool. Each appended record is encoded and checked against the
 * sequence and the policy's limits, then buffered behind its length prefix in a block. The block
 * is written to an anonymous spool file and fed to BLAKE3 only after the write succeeds. Two sets
 * of counters and summaries are kept: one for what was appended and one for what reached the
 * spool, so a failed write rolls the recorder back to the written set. Signing flushes the last
 * block, rewinds the spool and builds the terminal from the counters and the hash. It signs an
 * envelope of magic, length and terminal, and hands the envelope and the spool on for delivery.
 */
#include "attest/receipt_recorder.h"

#include <blake3.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "attest/grant_rules.h"
#include "attest/namespaces.h"
#include "attest/receipt_frame.h"
#include "attest/receipt_io.h"
#include "crypto/openssh_key.h"
#include "crypto/sshsig.h"
#include "platform/fd_io.h"

namespace vez::attest {
namespace {

constexpr size_t kDiagnosticTextBytes = 1'024;
constexpr size_t kSpoolBlockBytes = 65'536;
constexpr std::string_view kEllipsis = "\xe2\x80\xa6";
constexpr std::string_view kReceiptEnvelopeMagic{"VEZRCPT\0", 8};

}  // namespace

// Wraps the BLAKE3 state so the header only declares Hasher; holding it through unique_ptr keeps
// the state at one address while the recorder is moved.
struct ReceiptRecorder::Hasher {
  blake3_hasher state;
};

ReceiptRecorder::ReceiptRecorder() : hasher_(std::make_unique<Hasher>()) {
  blake3_hasher_init(&hasher_->state);
}
ReceiptRecorder::ReceiptRecorder(ReceiptRecorder&&) noexcept = default;
ReceiptRecorder& ReceiptRecorder::operator=(ReceiptRecorder&&) noexcept = default;
ReceiptRecorder::~ReceiptRecorder() = default;

// The signer reaches into the recorder it consumes.
struct RecorderAccess {
  // The spool and hasher have no public accessors; the signer uses these to move the descriptor
  // out and finalize the hash.
  static platform::UniqueFd& spool(ReceiptRecorder& r) { return r.spool_; }
  static ReceiptRecorder::Hasher& hasher(ReceiptRecorder& r) { return *r.hasher_; }
};

Result<ReceiptRecorder> create_receiver_receipt_spool(const ReceiptPolicy& policy) {
  // The policy is checked before any spool file is created, so a refused policy leaves nothing
  // open.
  VEZ_TRY(validate_receipt_policy(policy));
  auto fd = create_anonymous_spool();
  if (!fd) {
    Error e = std::move(fd.error());
    e.context("create receiver receipt spool");
    return fail(std::move(e));
  }
  ReceiptRecorder recorder;
  recorder.spool_ = platform::UniqueFd(*fd);
  recorder.max_records_ = policy.max_records;
  recorder.max_plaintext_bytes_ = policy.max_plaintext_bytes;
  return recorder;
}

void append_receipt_record(ReceiptRecorder& r, const ReceiptRecord& record) {
  // Once Failed or LimitExceeded, every later record is dropped, so the stream stays a gapless
  // prefix.
  if (r.state_) return;
  // Records are numbered from 0 without gaps: with three records appended, only sequence 3 is
  // accepted; any other number fails the recorder.
  if (receipt_record_sequence(record) != r.record_count_) {
    r.state_ = ReceiverRecordingState::kFailed;
    return;
  }
  r.scratch_.clear();
  encode_receipt_record(record, r.scratch_);
  const uint64_t n = r.scratch_.size();
  uint64_t total = 0;
  // Every limit is checked before anything changes, so a refused record leaves counters, summary
  // and block untouched. The 4 is the length prefix: with a 1,000-byte limit and 900 bytes used, a
  // 97-byte record needs 1,001 and is refused.
  if (__builtin_add_overflow(r.plaintext_bytes_, 4 + n, &total) ||
      r.record_count_ >= r.max_records_ || total > r.max_plaintext_bytes_ ||
      n > kMaxReceiptRecordBytes) {
    // A record no reader would accept is as much past the limit as one the
    // policy forbids: the receipt stays verifiable and says Incomplete.
    r.state_ = ReceiverRecordingState::kLimitExceeded;
    return;
  }
  // Big-endian u32 length; n is at most 98,304 here, so the top byte is always zero.
  const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  r.block_.append(prefix, sizeof prefix);
  r.block_.append(r.scratch_);
  ++r.record_count_;
  r.plaintext_bytes_ = total;
  // The summary counts the record when it is appended; a failed flush later restores
  // written_summary_.
  update_receipt_summary(record, r.summary_);
  // The block is written once it holds at least 64 KiB; a smaller tail waits for a later append or
  // for signing.
  if (r.block_.size() >= kSpoolBlockBytes) flush_receipt_records(r);
}

// Writes the appended block to the spool; what it held counts as written
// only once it is there.
void flush_receipt_records(ReceiptRecorder& r) {
  if (r.block_.empty()) return;
  // On a failed write the recorder turns Failed, and the unwritten records are taken back out of
  // the counters and summary. The hash never saw them, so all three again describe only earlier
  // written blocks.
  if (!platform::write_all(r.spool_.get(), r.block_)) {
    r.state_ = ReceiverRecordingState::kFailed;
    r.record_count_ = r.written_count_;
    r.plaintext_bytes_ = r.written_bytes_;
    r.summary_ = r.written_summary_;
  } else {
    // The hash is fed the same bytes, length prefixes included, only after they are in the spool.
    blake3_hasher_update(&r.hasher_->state, r.block_.data(), r.block_.size());
    r.written_count_ = r.record_count_;
    r.written_bytes_ = r.plaintext_bytes_;
    r.written_summary_ = r.summary_;
  }
  r.block_.clear();
}

std::optional<std::string> format_receipt_diagnostic(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Texts up to 1,024 bytes pass unchanged. Longer ones are cut at byte 1,024, moved back over
  // UTF-8 continuation bytes (10xxxxxx). A 3-byte character at bytes 1,023..1,025 puts the cut at
  // 1,023.
  if (text.size() <= kDiagnosticTextBytes) return std::string(text);
  size_t cut = kDiagnosticTextBytes;
  // Back up to the start of the character the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += kEllipsis;
  return out;
}

Result<SignedReceipt> sign_receipt_terminal(ReceiptRecorder recorder,
                                            const ReceiptTerminalInputs& in) {
  // Flushing first makes the counts, summary and hash final; if this write fails, the terminal
  // carries the rolled-back counters and a Failed recording.
  flush_receipt_records(recorder);
  platform::UniqueFd& spool = RecorderAccess::spool(recorder);
  // Delivery reads the spool from its start.
  if (::lseek(spool.get(), 0, SEEK_SET) < 0) return fail_last_os("rewind receiver receipt spool");
  ReceiptSummary summary = recorder.summary();
  // These two counters come from the caller, not from any record.
  summary.touched_paths = in.touched_paths;
  summary.receiver_bytes = in.receiver_bytes;

  ReceiptTerminal t;
  t.enrollment_id = in.enrollment_id;
  t.request_id = in.request_id;
  t.grant_digest = in.grant_digest;
  t.issued_at = in.issued_at;
  t.status = derive_receipt_status(summary, recorder.state());
  t.authority_closed = true;
  t.pending_requests = 0;
  // The hash covers only blocks that reached the spool, length prefixes included.
  blake3_hasher_finalize(&RecorderAccess::hasher(recorder).state, t.stream_hash.data(),
                         t.stream_hash.size());
  t.file_hashes = in.policy.hashed;
  t.record_count = recorder.record_count();
  t.plaintext_bytes = recorder.plaintext_bytes();
  t.summary = summary;
  t.policy = in.policy;
  t.recording = recorder.state();

  // Key checks come after the terminal is built; a refusal here drops the recorder together with
  // its spool, since it was taken by value.
  if (in.signing_key == nullptr) return fail("sign receipt terminal: no receipt signing key");
  if (in.signing_key->encrypted) return fail("cannot sign a receipt with an encrypted key");
  if (receipt_terminal_length(t) > kMaxReceiptTerminalBytes) {
    return fail("receipt terminal exceeds size limit");
  }
  // Layout being built: the 8-byte magic, a 4-byte terminal length filled in after encoding, then
  // the terminal.
  std::string envelope;
  envelope.reserve(receipt_terminal_length(t) + 16'400);
  envelope.assign(kReceiptEnvelopeMagic);
  envelope.append(4, '\0');
  encode_receipt_terminal(t, envelope);
  // 12 is the magic plus the length field; the limit is checked again on the bytes actually
  // encoded.
  const size_t terminal_bytes = envelope.size() - 12;
  if (terminal_bytes > kMaxReceiptTerminalBytes) return fail("receipt terminal exceeds size limit");
  // Writes terminal_bytes big-endian into bytes 8..11; a 300-byte terminal gives 00 00 01 2C.
  for (size_t i = 0; i < 4; ++i) {
    envelope[8 + i] = static_cast<char>(terminal_bytes >> (24 - 8 * i));
  }
  if (!in.signing_key->ed25519) {
    return fail(
        Error(fmt::format("unsupported receipt key type {}", in.signing_key->public_key.algorithm))
            .context("sign receipt terminal"));
  }
  // The signature covers magic, terminal length and terminal, before the signature length is
  // inserted.
  const std::string blob = crypto::sign_sshsig(
      *in.signing_key->ed25519, RECEIPT_SIGNATURE_NAMESPACE,
      {reinterpret_cast<const unsigned char*>(envelope.data()), envelope.size()},
      crypto::SshSigHash::kSha256);
  const std::string armor = crypto::armor_sshsig(blob);
  if (armor.size() > kMaxReceiptSignatureBytes) {
    return fail("receipt terminal signature exceeds size limit");
  }
  std::string length(4, '\0');
  for (size_t i = 0; i < 4; ++i) length[i] = static_cast<char>(armor.size() >> (24 - 8 * i));
  // Final layout: magic, terminal length, signature length at offset 12, terminal, then the
  // armored signature.
  envelope.insert(12, length);
  envelope += armor;

  SignedReceipt out;
  out.envelope = std::move(envelope);
  out.spool = std::move(spool);
  // The spool size includes each record's 4-byte length prefix.
  out.spool_bytes = recorder.plaintext_bytes();
  out.enrollment_id = in.enrollment_id;
  out.request_id = in.request_id;
  out.grant_digest = in.grant_digest;
  out.delivery = in.policy.delivery;
  return out;
}

}  // namespace vez::attest
