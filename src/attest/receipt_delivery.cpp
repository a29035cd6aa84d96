/*
 * Carries a signed receipt from receiver to sender as a sequence of frames, and turns such a
 * sequence back into a verified terminal plus a local spool. The sending side writes a start
 * frame, passes the spool through send_chunks and ends with a terminal frame; with an attached
 * key, each chunk and the terminal are sealed by one HPKE sender context. The receiving side opens
 * that context from the start frame's encapsulated key. It decrypts chunks in strict sequence into
 * an anonymous spool, then verifies the terminal's signature and grant binding. Only after that
 * does it check the spool against the terminal.
 */
#include "attest/receipt_delivery.h"

#include <unistd.h>

#include "attest/canonical_codec.h"
#include "attest/namespaces.h"
#include "attest/receipt_check.h"
#include "attest/receipt_io.h"
#include "platform/fd_io.h"

namespace vez::attest {
namespace {

// Views the string's bytes without copying, for the HPKE calls that take byte spans.
std::span<const uint8_t> info_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Attaches `context` to an error that is already failing and hands it back, so a caller can wrap a
// lower-level failure in one expression.
Error in_context(Error e, std::string_view context) {
  e.context(std::string(context));
  return e;
}

// Sends the spool in pieces, each through `seal` (identity when detached).
Result<uint64_t> send_chunks(
    SignedReceipt& receipt, const ReceiptFrameSink& sink,
    const std::function<Result<std::string>(uint64_t, std::string)>& seal) {
  // One buffer is reused for every piece; it is resized before each read because the previous
  // contents were moved into `seal`.
  std::string piece;
  // Reading starts at the spool descriptor's current offset, so the caller must have it positioned
  // at the first record byte.
  uint64_t remaining = receipt.spool_bytes;
  uint64_t sequence = 0;
  while (remaining > 0) {
    // Pieces are at most kReceiptChunkPlainBytes. For example, a 150,000-byte spool is sent as
    // 65,536 + 65,536 + 18,928 bytes with sequences 0, 1 and 2. An empty spool sends no chunk at
    // all.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, kReceiptChunkPlainBytes));
    piece.assign(n, '\0');
    if (auto read = read_exact(receipt.spool.get(), piece.data(), n); !read) {
      return fail(in_context(std::move(read.error()), "read receiver receipt spool"));
    }
    // `seal` sees the sequence before it is incremented, so chunk n is sealed and framed with the
    // same number n that the reader expects.
    VEZ_TRY(std::string data, seal(sequence, std::move(piece)));
    VEZ_TRY(std::string frame, encode_receipt_frame(ReceiptChunkFrame{sequence, std::move(data)}));
    VEZ_TRY(sink(std::move(frame)));
    remaining -= n;
    ++sequence;
  }
  // The chunk count doubles as the terminal frame's sequence: 3 in the 150,000-byte example, and 0
  // for an empty spool.
  return sequence;
}

}  // namespace

// Field order and widths fix the HPKE info bytes. The reader rebuilds them from the IDs it
// expects, so a receipt sealed for another grant fails at setup or on the first open.
std::string encode_receipt_hpke_context(const EnrollmentId& enrollment_id,
                                        const RequestId& request_id, const Digest32& grant_digest) {
  std::string out;
  CanonicalWriter w(out);
  w.bytes(RECEIPT_HPKE_NAMESPACE);
  w.fixed(enrollment_id);
  w.fixed(request_id);
  w.fixed(grant_digest);
  return out;
}

crypto::X25519KeyPair generate_receipt_hpke_keypair() { return crypto::hpke_generate_key_pair(); }

Status send_encrypted_receipt_stream(SignedReceipt receipt, const ReceiptFrameSink& sink) {
  const std::string info =
      encode_receipt_hpke_context(receipt.enrollment_id, receipt.request_id, receipt.grant_digest);
  // Any delivery other than AttachedEncrypted takes the plaintext path, where the start frame
  // carries no key.
  const auto* attached = std::get_if<AttachedEncrypted>(&receipt.delivery);
  if (!attached) {
    VEZ_TRY(std::string start,
            encode_receipt_frame(ReceiptStartFrame{ReceiptStartMode::kPlaintext, {}}));
    VEZ_TRY(sink(std::move(start)));
    // The identity seal passes each piece through unchanged.
    VEZ_TRY(uint64_t chunks,
            send_chunks(receipt, sink,
                        [](uint64_t, std::string piece) -> Result<std::string> { return piece; }));
    // The terminal frame carries the signed envelope as is; its signature is what the receiver
    // relies on in this mode.
    VEZ_TRY(std::string terminal,
            encode_receipt_frame(ReceiptTerminalFrame{chunks, std::move(receipt.envelope)}));
    return sink(std::move(terminal));
  }
  // A fresh key pair is generated on each call, so every delivery has its own encapsulated key.
  auto context = crypto::hpke_setup_sender(attached->recipient_public_key, info_bytes(info),
                                           crypto::hpke_generate_key_pair());
  if (!context) return fail(in_context(std::move(context.error()), "set up HPKE receipt sender"));
  const auto& enc = context->encapsulated_key();
  VEZ_TRY(std::string start,
          encode_receipt_frame(ReceiptStartFrame{
              ReceiptStartMode::kEncrypted,
              std::string(reinterpret_cast<const char*>(enc.data()), enc.size())}));
  VEZ_TRY(sink(std::move(start)));
  VEZ_TRY(
      uint64_t chunks,
      send_chunks(receipt, sink, [&](uint64_t sequence, std::string piece) -> Result<std::string> {
        // Chunks use the flag false in their additional data, so a chunk can never be opened as a
        // terminal.
        const auto aad = receipt_frame_aad(sequence, false);
        auto sealed = context->seal(aad, piece);
        if (!sealed) {
          return fail(in_context(std::move(sealed.error()), "encrypt receipt stream frame"));
        }
        return sealed;
      }));
  // The terminal is sealed under sequence = chunk count with the flag true. Dropping trailing
  // chunks or relabelling a chunk as the terminal therefore fails authentication at the reader.
  auto sealed = context->seal(receipt_frame_aad(chunks, true), receipt.envelope);
  if (!sealed) return fail(in_context(std::move(sealed.error()), "encrypt receipt terminal frame"));
  VEZ_TRY(std::string terminal,
          encode_receipt_frame(ReceiptTerminalFrame{chunks, std::move(*sealed)}));
  // `receipt` was taken by value, so its spool descriptor is released when this function returns.
  return sink(std::move(terminal));
}

// Frames are consumed strictly in order from `source`, and the first problem ends the read.
// Nothing is returned until the decrypted spool has been checked against the verified terminal.
Result<VerifiedReceipt> read_verified_receipt(
    const ReceiptFrameSource& source, const crypto::X25519Key& local_private_key,
    std::string_view receipt_public_key, const EnrollmentId& enrollment_id,
    const RequestId& request_id, const Digest32& grant_digest, const ReceiptPolicy& policy) {
  VEZ_TRY(std::optional<std::string> first, source());
  if (!first) return fail("receipt stream has no start frame");
  VEZ_TRY(ReceiptFrame start_frame, decode_receipt_frame(*first));
  const auto* start = std::get_if<ReceiptStartFrame>(&start_frame);
  if (!start) return fail("receipt stream does not begin with a start frame");
  // Only encrypted starts are accepted here; a detached plaintext stream is refused outright.
  if (start->mode != ReceiptStartMode::kEncrypted) {
    return fail("attached transfer received a detached plaintext receipt");
  }
  // Rejects a local private key from which no public key can be derived, before any HPKE setup.
  if (!crypto::x25519_public_key(local_private_key)) {
    return fail("invalid local HPKE receipt private key");
  }
  if (start->encapsulated_key.size() != crypto::kHpkeKeyBytes) {
    return fail("invalid HPKE receipt encapsulated key");
  }
  const std::string info = encode_receipt_hpke_context(enrollment_id, request_id, grant_digest);
  auto context = crypto::hpke_setup_receiver(info_bytes(start->encapsulated_key), local_private_key,
                                             info_bytes(info));
  if (!context) return fail(in_context(std::move(context.error()), "set up HPKE receipt receiver"));
  // Decrypted records go to an anonymous file, so memory use stays at one frame regardless of the
  // receipt's size.
  auto spool_fd = create_anonymous_spool();
  if (!spool_fd) {
    return fail(in_context(std::move(spool_fd.error()), "create local decrypted receipt spool"));
  }
  platform::UniqueFd spool(*spool_fd);

  std::string envelope;
  // `expected` counts the frames seen after the start frame. Each chunk must carry exactly that
  // number, and so must the terminal, which makes any gap, reorder or duplicate fail.
  for (uint64_t expected = 0;; ++expected) {
    VEZ_TRY(std::optional<std::string> next, source());
    if (!next) return fail("receipt stream has no terminal frame");
    VEZ_TRY(ReceiptFrame frame, decode_receipt_frame(*next));
    if (std::holds_alternative<ReceiptStartFrame>(frame)) {
      return fail("receipt stream contains a second start frame");
    }
    if (auto* chunk = std::get_if<ReceiptChunkFrame>(&frame)) {
      // The sequence is checked before decryption, and decryption also binds it through the
      // additional data.
      if (chunk->sequence != expected) return fail("receipt frame sequence is not contiguous");
      auto plain = context->open(receipt_frame_aad(expected, false), chunk->data);
      if (!plain) return fail("receipt stream frame failed authentication");
      if (auto w = platform::write_all(spool.get(), *plain); !w) {
        return fail(in_context(std::move(w.error()), "write local decrypted receipt spool"));
      }
      continue;
    }
    auto& terminal = std::get<ReceiptTerminalFrame>(frame);
    // The terminal must follow the last chunk immediately; for three chunks, its sequence must be
    // 3.
    if (terminal.sequence != expected) return fail("receipt terminal sequence is not contiguous");
    auto plain = context->open(receipt_frame_aad(expected, true), terminal.data);
    if (!plain) return fail("receipt terminal frame failed authentication");
    // One more pull from the source must report the end of the stream; any further frame is
    // refused even after a valid terminal.
    VEZ_TRY(std::optional<std::string> after, source());
    if (after) return fail("receipt stream contains data after its terminal frame");
    envelope = std::move(*plain);
    break;
  }
  // The signature is verified against the decrypted envelope with the enrollment's receipt key.
  // Only then are its IDs and policy compared with the expected grant.
  VEZ_TRY(ReceiptTerminal terminal, verify_receipt_terminal(envelope, receipt_public_key));
  if (terminal.enrollment_id != enrollment_id || terminal.request_id != request_id ||
      terminal.grant_digest != grant_digest) {
    return fail("receipt names a different signed grant");
  }
  if (terminal.policy != policy) return fail("receipt policy does not match the signed grant");
  // This checks count, bytes, hash and summary against the terminal, and on success leaves the
  // spool at offset 0 for the caller.
  VEZ_TRY(check_receipt_stream(spool.get(), terminal));
  return VerifiedReceipt{std::move(terminal), std::move(spool)};
}

}  // namespace vez::attest
