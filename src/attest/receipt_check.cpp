#include "attest/receipt_check.h"

#include <blake3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "attest/receipt_io.h"
#include "wire/body_codec.h"

namespace vez::attest {
namespace {

bool first_eleven_equal(const ReceiptSummary& a, const ReceiptSummary& b) {
  return a.operations == b.operations && a.operations_succeeded == b.operations_succeeded &&
         a.operations_failed == b.operations_failed &&
         a.operations_incomplete == b.operations_incomplete && a.refusals == b.refusals &&
         a.final_states == b.final_states &&
         a.final_states_unobserved == b.final_states_unobserved &&
         a.files_published == b.files_published && a.bytes_published == b.bytes_published &&
         a.deletions_completed == b.deletions_completed && a.hashes_observed == b.hashes_observed;
}

}  // namespace

Status check_receipt_stream(int fd, const ReceiptTerminal& t) {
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
  if (static_cast<uint64_t>(st.st_size) != t.plaintext_bytes) {
    return fail("receipt plaintext byte count does not match its stream");
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail_last_os();

  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  ReceiptSummary summary;
  std::set<std::pair<uint32_t, std::string>> locations;
  std::string record_bytes;
  std::string again;
  for (uint64_t i = 0; i < t.record_count; ++i) {
    unsigned char prefix[4];
    VEZ_TRY(with_context(read_exact(fd, prefix, sizeof prefix),
                         "receipt stream ended before its signed record count"));
    const uint32_t length = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                            (uint32_t{prefix[2]} << 8) | prefix[3];
    if (length == 0 || length > kMaxReceiptRecordBytes) {
      return fail("receipt record length is outside the supported range");
    }
    record_bytes.assign(length, '\0');
    VEZ_TRY(
        with_context(read_exact(fd, record_bytes.data(), length), "receipt record is truncated"));
    auto record = decode_receipt_record(record_bytes);
    if (!record) {
      Error e = wire_codec_error(record.error());
      e.context("decode receipt record");
      return fail(std::move(e));
    }
    again.clear();
    encode_receipt_record(*record, again);
    if (again != record_bytes) return fail("receipt record uses a noncanonical encoding");
    if (receipt_record_sequence(*record) != i) {
      return fail("receipt record sequence is not contiguous");
    }
    VEZ_TRY(check_receipt_record_rules(*record, t.policy.hashed));
    if (const auto* f = std::get_if<FinalStateRecord>(&*record)) {
      if (!locations.emplace(f->scope, f->path).second) {
        return fail("receipt repeats a final-state location");
      }
    }
    blake3_hasher_update(&hasher, prefix, sizeof prefix);
    blake3_hasher_update(&hasher, record_bytes.data(), record_bytes.size());
    update_receipt_summary(*record, summary);
  }
  char extra;
  ssize_t got;
  do {
    got = ::read(fd, &extra, 1);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail_last_os();
  if (got > 0) return fail("receipt stream has data after its signed record count");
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
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail_last_os();
  return {};
}

}  // namespace vez::attest
