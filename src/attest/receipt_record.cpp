/*
 * Defines the receipt record codec, the per-record consistency rules, and the running summary that
 * records feed. Records are written as a 4-byte big-endian length followed by a canonical body.
 * read_record_with reads that body, decodes it, and refuses any record whose re-encoding differs.
 * update_receipt_summary adds one record at a time to the counters. derive_receipt_status reduces
 * the counters, plus any receiver recording state, to clean, failed or incomplete.
 * check_receipt_record_rules ties each record's code, disposition, diagnostic and object fields
 * together, and applies the policy's hashing flag.
 */
#include "attest/receipt_record.h"

#include <unistd.h>

#include <cerrno>

#include "attest/canonical_codec.h"
#include "attest/receipt_io.h"

namespace vez::attest {
namespace {

// Merges lambdas into one overloaded visitor for std::visit.
template <class... Fs>
struct RecordOverload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
RecordOverload(Fs...) -> RecordOverload<Fs...>;

// An empty path is accepted. Otherwise the path is refused if it is absolute, contains a NUL, or
// has an empty, "." or ".." component: "a/b" passes, while "a//b", "a/" and "a/../b" fail.
bool valid_relative_path(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  while (true) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

bool diagnostic_ok(const std::optional<std::string>& m) {
  return !m || m->size() <= kMaxReceiptDiagnosticBytes;
}

void put_optional_text(CanonicalWriter& w, const std::optional<std::string>& t) {
  w.present(t.has_value());
  if (t) w.bytes(*t);
}

// as_text selects the reader's text form for diagnostics, while symlink targets are read as raw
// bytes. The writer emits both with put_optional_text.
WireRead<std::optional<std::string>> read_optional(CanonicalReader& r, bool as_text) {
  CANONICAL_READ(bool present, r.present());
  if (!present) return std::optional<std::string>();
  CANONICAL_READ(std::string s, as_text ? r.text() : r.bytes());
  return std::optional<std::string>(std::move(s));
}

WireRead<ReceiptOperation> read_operation(CanonicalReader& r) {
  // The index order must match the ReceiptOperation variant order that encode_receipt_record
  // writes through operation.index().
  CANONICAL_READ(uint32_t index, r.index(8));
  switch (index) {
    case 0: {
      PublishFile p;
      CANONICAL_READ(p.size, r.u64());
      CANONICAL_READ(p.inplace, r.boolean());
      return p;
    }
    case 1:
      return EnsureDirectory{};
    case 2:
      return CreateSymlink{};
    case 3: {
      CANONICAL_READ(uint32_t kind, r.index(8));
      return CreateSpecial{static_cast<ReceiptFileKind>(kind)};
    }
    case 4: {
      CANONICAL_READ(uint8_t flags, r.u8());
      return SetMetadata{flags};
    }
    case 5:
      return DeleteFile{};
    case 6:
      return DeleteDirectory{};
    // Only index 7 reaches here, since index(8) bounds the value.
    default:
      return ObserveFileHash{};
  }
}

WireRead<FinalObject> read_final_object(CanonicalReader& r) {
  FinalObject o;
  CANONICAL_READ(uint32_t kind, r.index(8));
  o.kind = static_cast<ReceiptFileKind>(kind);
  CANONICAL_READ(o.size, r.u64());
  CANONICAL_READ(bool has_hash, r.present());
  if (has_hash) {
    CANONICAL_READ(o.hash, r.fixed<32>());
  }
  CANONICAL_READ(o.symlink_target, read_optional(r, false));
  CANONICAL_READ(o.mode, r.u32());
  CANONICAL_READ(o.uid, r.u32());
  CANONICAL_READ(o.gid, r.u32());
  CANONICAL_READ(o.mtime, r.i64());
  CANONICAL_READ(o.mtime_nsec, r.u32());
  CANONICAL_READ(o.rdev, r.u64());
  CANONICAL_READ(o.observation_error, read_optional(r, true));
  return o;
}

WireRead<ReceiptRecord> read_record(CanonicalReader& r) {
  // The kinds are 0 for operation, 1 for refusal and 2 for final state, matching the indices
  // written by encode_receipt_record.
  CANONICAL_READ(uint32_t kind, r.index(3));
  if (kind == 0) {
    OperationRecord o;
    CANONICAL_READ(o.sequence, r.u64());
    CANONICAL_READ(o.scope, r.u32());
    CANONICAL_READ(o.path, r.bytes());
    CANONICAL_READ(o.operation, read_operation(r));
    CANONICAL_READ(uint32_t disposition, r.index(4));
    o.disposition = static_cast<OperationDisposition>(disposition);
    CANONICAL_READ(uint32_t code, r.index(5));
    o.code = static_cast<ReceiptFailureCode>(code);
    CANONICAL_READ(o.message, read_optional(r, true));
    return o;
  }
  if (kind == 1) {
    RefusalRecord f;
    CANONICAL_READ(f.sequence, r.u64());
    CANONICAL_READ(uint32_t code, r.index(5));
    f.code = static_cast<ReceiptFailureCode>(code);
    CANONICAL_READ(f.message, read_optional(r, true));
    return f;
  }
  FinalStateRecord s;
  CANONICAL_READ(s.sequence, r.u64());
  CANONICAL_READ(s.scope, r.u32());
  CANONICAL_READ(s.path, r.bytes());
  // The states are 0 for absent, 1 for an object and 2 for observation failed; only the last two
  // carry further fields.
  CANONICAL_READ(uint32_t state, r.index(3));
  if (state == 0) {
    s.state = FinalAbsent{};
  } else if (state == 1) {
    CANONICAL_READ(FinalObject object, read_final_object(r));
    s.state = std::move(object);
  } else {
    FinalObservationFailed f;
    CANONICAL_READ(uint32_t code, r.index(5));
    f.code = static_cast<ReceiptFailureCode>(code);
    CANONICAL_READ(f.message, read_optional(r, true));
    s.state = std::move(f);
  }
  return s;
}

}  // namespace

uint64_t receipt_record_sequence(const ReceiptRecord& record) {
  return std::visit([](const auto& r) { return r.sequence; }, record);
}

// Adds one record to the counters; touched_paths and receiver_bytes are left as they are here.
void update_receipt_summary(const ReceiptRecord& record, ReceiptSummary& s) {
  std::visit(RecordOverload{
                 [&](const OperationRecord& o) {
                   ++s.operations;
                   // Observed counts as succeeded in the totals, but only kSucceeded counts for
                   // publication and deletion below.
                   const bool succeeded = o.disposition == OperationDisposition::kSucceeded;
                   switch (o.disposition) {
                     case OperationDisposition::kSucceeded:
                     case OperationDisposition::kObserved:
                       ++s.operations_succeeded;
                       break;
                     case OperationDisposition::kFailed:
                       ++s.operations_failed;
                       break;
                     case OperationDisposition::kIncomplete:
                       ++s.operations_incomplete;
                       break;
                   }
                   if (const auto* p = std::get_if<PublishFile>(&o.operation); p && succeeded) {
                     ++s.files_published;
                     // bytes_published saturates instead of wrapping: UINT64_MAX − 10 plus a size
                     // of 100 yields UINT64_MAX.
                     if (__builtin_add_overflow(s.bytes_published, p->size, &s.bytes_published)) {
                       s.bytes_published = UINT64_MAX;
                     }
                   } else if ((std::holds_alternative<DeleteFile>(o.operation) ||
                               std::holds_alternative<DeleteDirectory>(o.operation)) &&
                              succeeded) {
                     ++s.deletions_completed;
                   } else if (std::holds_alternative<ObserveFileHash>(o.operation) &&
                              o.disposition == OperationDisposition::kObserved) {
                     ++s.hashes_observed;
                   }
                 },
                 [&](const RefusalRecord&) { ++s.refusals; },
                 [&](const FinalStateRecord& f) {
                   ++s.final_states;
                   const auto* object = std::get_if<FinalObject>(&f.state);
                   // A final state counts as unobserved if it failed outright or if its object
                   // carries an observation error.
                   if (std::holds_alternative<FinalObservationFailed>(f.state) ||
                       (object && object->observation_error)) {
                     ++s.final_states_unobserved;
                   }
                 },
             },
             record);
}

ReceiptStatus derive_receipt_status(const ReceiptSummary& s,
                                    std::optional<ReceiverRecordingState> recording) {
  // Incompleteness takes precedence over failure: a summary with 2 failed operations and 1
  // unobserved final state yields kIncomplete. Any recording state does the same.
  if (recording || s.final_states_unobserved != 0) return ReceiptStatus::kIncomplete;
  if (s.operations_failed != 0 || s.operations_incomplete != 0 || s.refusals != 0) {
    return ReceiptStatus::kFailed;
  }
  return ReceiptStatus::kClean;
}

// `hashed` says whether the policy requires file hashes; it decides when a final file object must
// or may carry one.
Status check_receipt_record_rules(const ReceiptRecord& record, bool hashed) {
  if (const auto* o = std::get_if<OperationRecord>(&record)) {
    if (!valid_relative_path(o->path) || !diagnostic_ok(o->message)) {
      return fail("receipt operation has an invalid path or diagnostic");
    }
    constexpr const char* kInconsistent =
        "receipt operation code, disposition, and diagnostic are inconsistent";
    // Each disposition maps to one code: failed requires kExecutionFailed, incomplete requires
    // kFileLifecycleIncomplete, and succeeded or observed require kNone.
    ReceiptFailureCode required = ReceiptFailureCode::kNone;
    if (o->disposition == OperationDisposition::kFailed) {
      required = ReceiptFailureCode::kExecutionFailed;
    } else if (o->disposition == OperationDisposition::kIncomplete) {
      required = ReceiptFailureCode::kFileLifecycleIncomplete;
    }
    if (o->code != required) return fail(kInconsistent);
    const bool observe = std::holds_alternative<ObserveFileHash>(o->operation);
    // kObserved is reserved for ObserveFileHash and never carries a message.
    if (o->disposition == OperationDisposition::kObserved && (!observe || o->message)) {
      return fail(kInconsistent);
    }
    // kSucceeded cannot be used for ObserveFileHash and never carries a message; only failed or
    // incomplete operations may explain themselves.
    if (o->disposition == OperationDisposition::kSucceeded && (observe || o->message)) {
      return fail(kInconsistent);
    }
    return {};
  }
  if (const auto* f = std::get_if<RefusalRecord>(&record)) {
    // A refusal must use kAuthorizationRefused and keep its diagnostic within the size limit.
    if (f->code != ReceiptFailureCode::kAuthorizationRefused || !diagnostic_ok(f->message)) {
      return fail("receipt refusal is inconsistent");
    }
    return {};
  }
  const auto& s = std::get<FinalStateRecord>(record);
  if (!valid_relative_path(s.path)) return fail("receipt final state has an invalid relative path");
  if (const auto* failed = std::get_if<FinalObservationFailed>(&s.state)) {
    if (failed->code != ReceiptFailureCode::kObservationFailed || !diagnostic_ok(failed->message)) {
      return fail("receipt final-state failure is inconsistent");
    }
    return {};
  }
  if (const auto* o = std::get_if<FinalObject>(&s.state)) {
    const bool file = o->kind == ReceiptFileKind::kFile;
    const bool link = o->kind == ReceiptFileKind::kSymlink;
    const bool partial = o->observation_error.has_value();
    // A hash is allowed only on files under a hashing policy, and is required on such files unless
    // observation was partial. A symlink target is allowed only on symlinks, and is required on
    // them unless observation was partial. A FinalAbsent state needs only the path check.
    if (!diagnostic_ok(o->observation_error) || (o->hash && !file) || (o->hash && !hashed) ||
        (hashed && file && !partial && !o->hash) || (o->symlink_target && !link) ||
        (link && !partial && !o->symlink_target)) {
      return fail("receipt final object is inconsistent with its kind or policy");
    }
  }
  return {};
}

// Field order and integer forms must mirror read_record, read_operation and read_final_object,
// because readers compare their re-encoding against the input.
void encode_receipt_record(const ReceiptRecord& record, std::string& out) {
  CanonicalWriter w(out);
  std::visit(RecordOverload{
                 [&](const OperationRecord& o) {
                   w.index(0);
                   w.varint(o.sequence);
                   w.varint(o.scope);
                   w.bytes(o.path);
                   // The operation kind is written as its variant index. Only PublishFile,
                   // CreateSpecial and SetMetadata add fields after it.
                   w.index(static_cast<uint32_t>(o.operation.index()));
                   std::visit(
                       RecordOverload{
                           [&](const PublishFile& p) {
                             w.varint(p.size);
                             w.boolean(p.inplace);
                           },
                           [&](const CreateSpecial& c) { w.index(static_cast<uint32_t>(c.kind)); },
                           [&](const SetMetadata& m) { w.u8(m.flags); }, [](const auto&) {}},
                       o.operation);
                   w.index(static_cast<uint32_t>(o.disposition));
                   w.index(static_cast<uint32_t>(o.code));
                   put_optional_text(w, o.message);
                 },
                 [&](const RefusalRecord& f) {
                   w.index(1);
                   w.varint(f.sequence);
                   w.index(static_cast<uint32_t>(f.code));
                   put_optional_text(w, f.message);
                 },
                 [&](const FinalStateRecord& s) {
                   w.index(2);
                   w.varint(s.sequence);
                   w.varint(s.scope);
                   w.bytes(s.path);
                   // FinalAbsent writes only this index.
                   w.index(static_cast<uint32_t>(s.state.index()));
                   if (const auto* o = std::get_if<FinalObject>(&s.state)) {
                     w.index(static_cast<uint32_t>(o->kind));
                     w.varint(o->size);
                     w.present(o->hash.has_value());
                     if (o->hash) w.fixed(*o->hash);
                     put_optional_text(w, o->symlink_target);
                     w.varint(o->mode);
                     w.varint(o->uid);
                     w.varint(o->gid);
                     w.zigzag(o->mtime);
                     w.varint(o->mtime_nsec);
                     w.varint(o->rdev);
                     put_optional_text(w, o->observation_error);
                   } else if (const auto* f = std::get_if<FinalObservationFailed>(&s.state)) {
                     w.index(static_cast<uint32_t>(f->code));
                     put_optional_text(w, f->message);
                   }
                 },
             },
             record);
}

// Parses without checking that all bytes were consumed; read_record_with adds that check through
// re-encoding.
WireRead<ReceiptRecord> decode_receipt_record(std::string_view bytes) {
  CanonicalReader r(bytes);
  return read_record(r);
}

namespace {

// Reads one length-prefixed record through `read_exact_bytes`. End of file before the prefix
// surfaces as that reader's kUnexpectedEof error.
template <class Read>
Result<ReceiptRecord> read_record_with(Read&& read_exact_bytes) {
  unsigned char prefix[4];
  VEZ_TRY(read_exact_bytes(prefix, sizeof prefix));
  const uint32_t length = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                          (uint32_t{prefix[2]} << 8) | prefix[3];
  // The length is checked before anything is allocated, so a corrupt prefix cannot request an
  // oversized buffer.
  if (length == 0 || length > kMaxReceiptRecordBytes) {
    return fail("receipt record length is outside the supported range");
  }
  std::string bytes(length, '\0');
  VEZ_TRY(read_exact_bytes(bytes.data(), bytes.size()));
  auto record = decode_receipt_record(bytes);
  if (!record) return fail(wire_codec_error(record.error()));
  std::string again;
  encode_receipt_record(*record, again);
  // Re-encoding also rejects trailing bytes inside the declared length, because the canonical form
  // would be shorter.
  if (again != bytes) return fail("receipt record uses a noncanonical encoding");
  return std::move(*record);
}

}  // namespace

// Reads straight from the descriptor, which costs at least two reads per record.
Result<ReceiptRecord> read_receipt_record(int fd) {
  return read_record_with([fd](void* buf, size_t n) { return read_exact(fd, buf, n); });
}

// Reads through the spool's buffer, for long runs of small records.
Result<ReceiptRecord> read_receipt_record(SpoolReader& spool) {
  return read_record_with([&spool](void* buf, size_t n) { return spool.read_exact(buf, n); });
}

}  // namespace vez::attest
