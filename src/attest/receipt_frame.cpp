/*
 * Encodes and decodes receipt frames, the per-frame additional data, and the receipt terminal
 * record, and verifies the signed terminal envelope. Each decoder parses with CanonicalReader,
 * re-encodes with the matching writer, and refuses input whose bytes differ. As a result, every
 * accepted value has exactly one byte form. Frame decoding then enforces per-kind size caps and
 * start-frame key rules. Envelope verification checks the layout and SSHSIG signature before the
 * terminal bytes are decoded and its policy validated.
 */
#include "attest/receipt_frame.h"

#include <fmt/format.h>

#include "attest/canonical_codec.h"
#include "attest/canonical_grant.h"
#include "attest/grant_rules.h"
#include "attest/namespaces.h"
#include "base/text.h"
#include "crypto/openssh_key.h"
#include "crypto/sshsig.h"

namespace vez::attest {
namespace {

constexpr std::string_view kFrameMagic{"VEZRFRM\0", 8};
constexpr std::string_view kEnvelopeMagic{"VEZRCPT\0", 8};
// 8 magic bytes followed by a 4-byte big-endian payload length.
constexpr size_t kFrameHeader = 12;

// Reads four bytes big-endian: 00 01 80 00 gives 98,304. The caller must have checked that at + 4
// is within `s`.
uint32_t be32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

void set_be32(std::string& s, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// The frame kind is written as the variant index, 0 for start, 1 for chunk and 2 for terminal.
// read_payload depends on that order.
void encode_payload(const ReceiptFrame& frame, std::string& out) {
  CanonicalWriter w(out);
  w.index(static_cast<uint32_t>(frame.index()));
  if (const auto* s = std::get_if<ReceiptStartFrame>(&frame)) {
    w.index(static_cast<uint32_t>(s->mode));
    w.bytes(s->encapsulated_key);
  } else if (const auto* c = std::get_if<ReceiptChunkFrame>(&frame)) {
    w.varint(c->sequence);
    w.bytes(c->data);
  } else {
    const auto& t = std::get<ReceiptTerminalFrame>(frame);
    w.varint(t.sequence);
    w.bytes(t.data);
  }
}

WireRead<ReceiptFrame> read_payload(CanonicalReader& r) {
  // index(3) bounds the kind to the three variants, so the terminal branch below is reached only
  // for kind 2.
  CANONICAL_READ(uint32_t kind, r.index(3));
  if (kind == 0) {
    ReceiptStartFrame s;
    CANONICAL_READ(uint32_t mode, r.index(2));
    s.mode = static_cast<ReceiptStartMode>(mode);
    CANONICAL_READ(s.encapsulated_key, r.bytes());
    return s;
  }
  uint64_t sequence = 0;
  // The sequence is written as a varint by encode_payload; the re-encoding check in
  // decode_receipt_frame rejects any form other than the one encode_payload produces.
  CANONICAL_READ(sequence, r.u64());
  CANONICAL_READ(std::string data, r.bytes());
  if (kind == 1) return ReceiptChunkFrame{sequence, std::move(data)};
  return ReceiptTerminalFrame{sequence, std::move(data)};
}

// The reads must follow encode_receipt_terminal field for field, because decode_receipt_terminal
// re-encodes the result and compares bytes. The ignored schema, algorithm and closing indices are
// pinned to the single value the encoder writes.
WireRead<ReceiptTerminal> read_terminal(CanonicalReader& r) {
  ReceiptTerminal t;
  CANONICAL_READ(uint32_t schema, r.index(1));
  (void)schema;
  CANONICAL_READ(t.enrollment_id, r.fixed<16>());
  CANONICAL_READ(t.request_id, r.fixed<32>());
  CANONICAL_READ(t.grant_digest, r.fixed<32>());
  CANONICAL_READ(t.issued_at, r.i64());
  CANONICAL_READ(uint32_t status, r.index(3));
  t.status = static_cast<ReceiptStatus>(status);
  CANONICAL_READ(t.authority_closed, r.boolean());
  CANONICAL_READ(t.pending_requests, r.u64());
  CANONICAL_READ(t.stream_hash, r.fixed<32>());
  CANONICAL_READ(uint32_t stream_algorithm, r.index(1));
  (void)stream_algorithm;
  CANONICAL_READ(t.file_hashes, r.present());
  if (t.file_hashes) {
    CANONICAL_READ(uint32_t file_algorithm, r.index(1));
    (void)file_algorithm;
  }
  CANONICAL_READ(t.record_count, r.u64());
  CANONICAL_READ(t.plaintext_bytes, r.u64());
  ReceiptSummary& s = t.summary;
  // The thirteen counters are read in the same order as the encoder's list; swapping two entries
  // in either list would silently mis-assign counts.
  for (uint64_t* counter :
       {&s.operations, &s.operations_succeeded, &s.operations_failed, &s.operations_incomplete,
        &s.refusals, &s.final_states, &s.final_states_unobserved, &s.files_published,
        &s.bytes_published, &s.deletions_completed, &s.hashes_observed, &s.touched_paths,
        &s.receiver_bytes}) {
    CANONICAL_READ(*counter, r.u64());
  }
  CANONICAL_READ(t.policy, read_receipt_policy(r));
  CANONICAL_READ(bool has_recording, r.present());
  if (has_recording) {
    CANONICAL_READ(uint32_t recording, r.index(2));
    t.recording = static_cast<ReceiverRecordingState>(recording);
  }
  CANONICAL_READ(bool has_manifest, r.present());
  if (has_manifest) {
    CANONICAL_READ(t.expected_manifest, r.fixed<32>());
  }
  CANONICAL_READ(uint32_t closing, r.index(1));
  (void)closing;
  return t;
}

std::span<const unsigned char> frame_bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

Error with(Error e, std::string context) {
  e.context(std::move(context));
  return e;
}

}  // namespace

Result<std::string> encode_receipt_frame(const ReceiptFrame& frame) {
  // Measures the variable field, the key or the data, only to size the reservation.
  size_t data = std::visit(
      [](const auto& f) -> size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, ReceiptStartFrame>) {
          return f.encapsulated_key.size();
        } else {
          return f.data.size();
        }
      },
      frame);
  size_t room = 0;
  // Guards the reservation arithmetic against size_t wraparound before reserve is called.
  if (__builtin_add_overflow(data, size_t{44}, &room)) return fail("receipt frame length overflow");
  std::string out;
  out.reserve(room);
  out.assign(kFrameMagic);
  // Zero placeholder for the length, patched once the payload size is known.
  out.append(4, '\0');
  encode_payload(frame, out);
  // Enforces the 1..kMaxReceiptFramePayload range that decode_receipt_frame checks, so the encoder
  // never emits a frame the decoder would refuse.
  if (out.size() < kFrameHeader + 1 || out.size() > kFrameHeader + kMaxReceiptFramePayload) {
    return fail("receipt frame exceeds size limit");
  }
  // The length covers the payload only. A 100-byte payload makes a 112-byte frame with 00 00 00 64
  // at offsets 8 to 11.
  set_be32(out, 8, static_cast<uint32_t>(out.size() - kFrameHeader));
  return out;
}

Result<ReceiptFrame> decode_receipt_frame(std::string_view bytes) {
  if (bytes.size() < kFrameHeader || bytes.substr(0, 8) != kFrameMagic) {
    return fail("not a receipt frame");
  }
  const uint32_t length = be32(bytes, 8);
  // The declared length must equal the bytes actually present, so a frame with trailing or missing
  // bytes is refused before parsing.
  if (length == 0 || length > kMaxReceiptFramePayload || bytes.size() != kFrameHeader + length) {
    return fail("receipt frame length is noncanonical");
  }
  const std::string_view payload = bytes.substr(kFrameHeader);
  CanonicalReader r(payload);
  auto frame = read_payload(r);
  if (!frame) return fail(with(wire_codec_error(frame.error()), "decode receipt frame"));
  std::string again;
  encode_payload(*frame, again);
  // Re-encoding and comparing rejects any alternate byte form of the same values, including unread
  // trailing payload bytes.
  if (again != payload) return fail("receipt frame uses a noncanonical encoding");
  // The per-kind data caps are tighter than the overall payload limit; they are checked after
  // decoding because the kind is known only then.
  if (const auto* c = std::get_if<ReceiptChunkFrame>(&*frame);
      c && c->data.size() > kMaxReceiptChunkData) {
    return fail("receipt chunk payload exceeds size limit");
  }
  if (const auto* t = std::get_if<ReceiptTerminalFrame>(&*frame);
      t && t->data.size() > kMaxReceiptTerminalData) {
    return fail("receipt terminal payload exceeds size limit");
  }
  // The start key must be empty for plaintext and exactly 32 bytes for encrypted, so the reader
  // can rely on the mode alone.
  if (const auto* s = std::get_if<ReceiptStartFrame>(&*frame)) {
    if (s->mode == ReceiptStartMode::kPlaintext && !s->encapsulated_key.empty()) {
      return fail("plaintext receipt start frame carries an encapsulated key");
    }
    if (s->mode == ReceiptStartMode::kEncrypted && s->encapsulated_key.size() != 32) {
      return fail("invalid HPKE encapsulated-key length");
    }
  }
  return std::move(*frame);
}

// Layout: bytes 0–16 hold the 17-byte label, byte 17 stays zero from the initialiser, bytes 18–25
// hold the big-endian sequence and byte 26 holds the terminal flag. For sequence 3 of the
// terminal, byte 25 is 3 and byte 26 is 1.
std::array<uint8_t, 27> receipt_frame_aad(uint64_t sequence, bool terminal) {
  std::array<uint8_t, 27> aad{};
  constexpr std::string_view kLabel = "vez-receipt-frame";
  std::copy(kLabel.begin(), kLabel.end(), aad.begin());
  for (int i = 0; i < 8; ++i) aad[18 + i] = static_cast<uint8_t>(sequence >> (56 - 8 * i));
  aad[26] = terminal ? 1 : 0;
  return aad;
}

// Performs a full decode, so a malformed frame reports its decoding error rather than false.
Result<bool> is_receipt_frame_terminal(std::string_view bytes) {
  VEZ_TRY(ReceiptFrame frame, decode_receipt_frame(bytes));
  return std::holds_alternative<ReceiptTerminalFrame>(frame);
}

// Defines the canonical terminal bytes that the envelope signature covers; read_terminal must
// mirror every field, in this order.
void encode_receipt_terminal(const ReceiptTerminal& t, std::string& out) {
  CanonicalWriter w(out);
  w.index(0);  // schema
  w.fixed(t.enrollment_id);
  w.fixed(t.request_id);
  w.fixed(t.grant_digest);
  w.zigzag(t.issued_at);
  w.index(static_cast<uint32_t>(t.status));
  w.boolean(t.authority_closed);
  w.varint(t.pending_requests);
  w.fixed(t.stream_hash);
  w.index(0);  // BLAKE3
  w.present(t.file_hashes);
  if (t.file_hashes) w.index(0);
  w.varint(t.record_count);
  w.varint(t.plaintext_bytes);
  const ReceiptSummary& s = t.summary;
  for (uint64_t counter :
       {s.operations, s.operations_succeeded, s.operations_failed, s.operations_incomplete,
        s.refusals, s.final_states, s.final_states_unobserved, s.files_published, s.bytes_published,
        s.deletions_completed, s.hashes_observed, s.touched_paths, s.receiver_bytes}) {
    w.varint(counter);
  }
  write_receipt_policy(w, t.policy);
  w.present(t.recording.has_value());
  if (t.recording) w.index(static_cast<uint32_t>(*t.recording));
  w.present(t.expected_manifest.has_value());
  if (t.expected_manifest) w.fixed(*t.expected_manifest);
  w.index(0);  // closing marker
}

// Measures by encoding into a scratch string, so the result always agrees with
// encode_receipt_terminal.
size_t receipt_terminal_length(const ReceiptTerminal& terminal) {
  std::string scratch;
  encode_receipt_terminal(terminal, scratch);
  return scratch.size();
}

Result<ReceiptTerminal> decode_receipt_terminal(std::string_view bytes) {
  CanonicalReader r(bytes);
  auto terminal = read_terminal(r);
  if (!terminal) return fail(with(wire_codec_error(terminal.error()), "decode receipt terminal"));
  std::string again;
  encode_receipt_terminal(*terminal, again);
  // A byte-for-byte comparison also catches trailing bytes after the closing marker.
  if (again != bytes) return fail("receipt terminal uses a noncanonical encoding");
  return std::move(*terminal);
}

// Envelope layout: 8 magic bytes, then T and S as big-endian u32, then T terminal bytes and S
// bytes of armored signature.
Result<ReceiptTerminal> verify_receipt_terminal(std::string_view envelope,
                                                std::string_view receipt_public_key) {
  if (envelope.size() < 16 || envelope.substr(0, 8) != kEnvelopeMagic) {
    return fail("not a receipt terminal envelope");
  }
  const uint32_t t = be32(envelope, 8);
  const uint32_t s = be32(envelope, 12);
  if (t == 0 || t > kMaxReceiptTerminalBytes) {
    return fail("receipt terminal length is outside the supported range");
  }
  if (s == 0 || s > kMaxReceiptSignatureBytes) {
    return fail("receipt terminal signature length is outside the supported range");
  }
  // The lengths must account for every byte. For example, T = 300 and S = 700 require exactly
  // 1,016 bytes.
  if (envelope.size() != 16 + static_cast<size_t>(t) + s) {
    return fail("receipt terminal envelope length is noncanonical");
  }
  const std::string_view armor = envelope.substr(16 + t, s);
  // The armor must be valid UTF-8 before any SSHSIG parsing is attempted.
  if (!is_valid_utf8(armor)) {
    return fail(
        with(Error(describe_invalid_utf8(armor)), "receipt terminal signature is not text"));
  }
  auto blob = crypto::check_sshsig_armor(armor);
  if (!blob) return fail(with(std::move(blob.error()), "parse receipt terminal signature"));
  auto parsed = crypto::parse_sshsig(*blob);
  if (!parsed) return fail(with(std::move(parsed.error()), "parse receipt terminal signature"));
  auto key = crypto::parse_ssh_public_key_line(receipt_public_key);
  if (!key) return fail(with(std::move(key.error()), "parse enrollment receipt public key"));
  // The signed message is the magic and T (the first 12 bytes) followed by the terminal. S lies
  // outside it and is instead pinned by the exact-length check. For T = 300, that message is 312
  // bytes.
  std::string message(envelope.substr(0, 12));
  message += envelope.substr(16, t);
  if (auto ok =
          crypto::verify_sshsig(*blob, *key, RECEIPT_SIGNATURE_NAMESPACE, frame_bytes(message));
      !ok) {
    return fail(with(std::move(ok.error()), "receipt terminal signature does not verify"));
  }
  // The terminal is decoded only after the signature verifies, so unsigned bytes never reach the
  // terminal decoder or the policy validator.
  VEZ_TRY(ReceiptTerminal terminal, decode_receipt_terminal(envelope.substr(16, t)));
  VEZ_TRY(validate_receipt_policy(terminal.policy));
  return terminal;
}

}  // namespace vez::attest
