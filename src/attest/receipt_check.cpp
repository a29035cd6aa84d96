/*
 * Checks a decrypted receipt spool against its signed terminal. After checks on the terminal
 * itself and on the spool's size, it reads exactly record_count records, each a 4-byte big-endian
 * length followed by the record's encoding. Each record must decode, re-encode to the same bytes,
 * carry its index as its sequence and pass the per-record rules. Every prefix and record feeds one
 * BLAKE3 hash and the running summary, and final-state locations go into a LocationSet so a repeat
 * is refused. Afterwards the stream must be exhausted, and its hash, summary, coverage and status
 * must match the terminal.
 */
#include "attest/receipt_check.h"

#include <blake3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "attest/receipt_io.h"
#include "wire/body_codec.h"

namespace vez::attest {
namespace {

// Compares the summary rebuilt from the records with the signed one; touched_paths is not among
// these fields and is checked against the location count instead.
bool first_eleven_equal(const ReceiptSummary& a, const ReceiptSummary& b) {
  return a.operations == b.operations && a.operations_succeeded == b.operations_succeeded &&
         a.operations_failed == b.operations_failed &&
         a.operations_incomplete == b.operations_incomplete && a.refusals == b.refusals &&
         a.final_states == b.final_states &&
         a.final_states_unobserved == b.final_states_unobserved &&
         a.files_published == b.files_published && a.bytes_published == b.bytes_published &&
         a.deletions_completed == b.deletions_completed && a.hashes_observed == b.hashes_observed;
}

// The final-state locations seen so far, each held as a 128-bit BLAKE3
// digest of its scope and path rather than the path itself, so that a
// receipt of millions of locations costs 16 bytes (at most twice that in
// empty slots) per location instead of its path. Open addressing, linear
// probing, grown at half full.
class LocationSet {
 public:
  // False when the location was seen before.
  bool insert(uint32_t scope, std::string_view path) {
    // The table grows before probing, even for a duplicate, so it stays at most half full and a
    // probe always reaches an empty slot.
    Key key = digest(scope, path);
    if ((count_ + 1) * 2 > slots_.size()) grow();
    if (insert_key(slots_, key)) {
      ++count_;
      return true;
    }
    return false;
  }
  uint64_t size() const { return count_; }

 private:
  // An all-zero key marks an empty slot; a digest that happens to be all
  // zero is stored with its first byte set to 1.
  using Key = std::array<uint8_t, 16>;

  // The scope is hashed as four big-endian bytes ahead of the path; its fixed width keeps
  // different (scope, path) pairs from producing the same input.
  static Key digest(uint32_t scope, std::string_view path) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    const uint8_t be[4] = {static_cast<uint8_t>(scope >> 24), static_cast<uint8_t>(scope >> 16),
                           static_cast<uint8_t>(scope >> 8), static_cast<uint8_t>(scope)};
    blake3_hasher_update(&h, be, sizeof be);
    blake3_hasher_update(&h, path.data(), path.size());
    Key key;
    blake3_hasher_finalize(&h, key.data(), key.size());
    if (key == Key{}) key[0] = 1;
    return key;
  }
  static bool insert_key(std::vector<Key>& slots, const Key& key) {
    uint64_t index = 0;
    // The first eight bytes of the digest, masked by the power-of-two table size, pick the
    // starting slot.
    std::memcpy(&index, key.data(), sizeof index);
    const size_t mask = slots.size() - 1;
    for (size_t i = index & mask;; i = (i + 1) & mask) {
      if (slots[i] == Key{}) {
        slots[i] = key;
        return true;
      }
      if (slots[i] == key) return false;
    }
  }
  void grow() {
    // The table starts at 1,024 slots and doubles, so its size stays a power of two for the mask.
    // For example, the 513th insert finds (512 + 1) * 2 = 1,026 > 1,024 and grows the table to
    // 2,048.
    std::vector<Key> bigger(slots_.empty() ? 1024 : slots_.size() * 2);
    for (const Key& k : slots_) {
      if (k != Key{}) insert_key(bigger, k);
    }
    slots_ = std::move(bigger);
  }

  std::vector<Key> slots_;
  uint64_t count_ = 0;
};

}  // namespace

Status check_receipt_stream(int fd, const ReceiptTerminal& t) {
  // The terminal's own consistency and limits are checked before any record is read.
  if (t.file_hashes != t.policy.hashed) {
    return fail("receipt schema or hash algorithms are inconsistent with its policy");
  }
  if (t.record_count > t.policy.max_records || t.plaintext_bytes > t.policy.max_plaintext_bytes) {
    return fail("receipt stream exceeds its signed policy limit");
  }
  if (t.expected_manifest) {
    return fail("receipt uses an expected-manifest result not supported by this version");
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_last_os("inspect decrypted receipt spool");
  // The spool's size must equal the signed plaintext length exactly; together with the end check
  // below, no extra bytes can follow the records.
  if (static_cast<uint64_t>(st.st_size) != t.plaintext_bytes) {
    return fail("receipt plaintext byte count does not match its stream");
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail_last_os();

  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  ReceiptSummary summary;
  LocationSet locations;
  std::string record_bytes;
  std::string again;
  SpoolReader spool(fd);
  for (uint64_t i = 0; i < t.record_count; ++i) {
    unsigned char prefix[4];
    VEZ_TRY(with_context(spool.read_exact(prefix, sizeof prefix),
                         "receipt stream ended before its signed record count"));
    // Example: the prefix 00 00 01 00 gives a 256-byte record.
    const uint32_t length = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                            (uint32_t{prefix[2]} << 8) | prefix[3];
    if (length == 0 || length > kMaxReceiptRecordBytes) {
      return fail("receipt record length is outside the supported range");
    }
    record_bytes.assign(length, '\0');
    VEZ_TRY(
        with_context(spool.read_exact(record_bytes.data(), length), "receipt record is truncated"));
    auto record = decode_receipt_record(record_bytes);
    if (!record) {
      Error e = wire_codec_error(record.error());
      e.context("decode receipt record");
      return fail(std::move(e));
    }
    again.clear();
    encode_receipt_record(*record, again);
    // Re-encoding and comparing the bytes refuses any other encoding of the same record.
    if (again != record_bytes) return fail("receipt record uses a noncanonical encoding");
    if (receipt_record_sequence(*record) != i) {
      return fail("receipt record sequence is not contiguous");
    }
    VEZ_TRY(check_receipt_record_rules(*record, t.policy.hashed));
    if (const auto* f = std::get_if<FinalStateRecord>(&*record)) {
      if (!locations.insert(f->scope, f->path)) {
        return fail("receipt repeats a final-state location");
      }
    }
    // The hash covers each prefix and record as stored, so it spans the spool's bytes in order.
    blake3_hasher_update(&hasher, prefix, sizeof prefix);
    blake3_hasher_update(&hasher, record_bytes.data(), record_bytes.size());
    update_receipt_summary(*record, summary);
  }
  VEZ_TRY(bool ended, spool.at_end());
  if (!ended) return fail("receipt stream has data after its signed record count");
  // Coverage is checked only when the terminal is not in recording mode.
  if (!t.recording && locations.size() != t.summary.touched_paths) {
    return fail("receipt final-state coverage does not match its touched-path count");
  }
  Digest32 hash;
  blake3_hasher_finalize(&hasher, hash.data(), hash.size());
  if (hash != t.stream_hash) return fail("receipt stream does not match its signed hash");
  if (!first_eleven_equal(summary, t.summary)) {
    return fail("receipt summary does not match its record stream");
  }
  if (!t.authority_closed || t.pending_requests != 0) {
    return fail("receipt was issued before receiver authority closed");
  }
  if (t.status != derive_receipt_status(summary, t.recording)) {
    return fail("receipt status is inconsistent with its records");
  }
  // The descriptor is rewound again so the caller reads the checked stream from its start.
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail_last_os();
  return {};
}

}  // namespace vez::attest
