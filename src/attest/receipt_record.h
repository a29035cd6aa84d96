// Receipt records: what a command-restricted receiver attests it did under a
// grant, one record per operation, refusal and final state, numbered from 0
// without gaps. This header holds the record model, the summary counters and
// status derived from records, the rules that make a record valid, and the
// one byte form of a record (primitives of canonical_codec.h; a reader
// encodes what it decoded again and refuses other bytes).
//
// A spool is the records one after another, each after its length as a
// big-endian u32 of 1..=98,304; its BLAKE3 hash (length prefixes included)
// is the stream hash a receipt terminal commits to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "wire/body_codec.h"

namespace vez::attest {

class SpoolReader;

inline constexpr size_t kMaxReceiptRecordBytes = 98'304;
inline constexpr size_t kMaxReceiptDiagnosticBytes = 1'027;

enum class OperationDisposition : uint8_t { kSucceeded, kFailed, kIncomplete, kObserved };
enum class ReceiptFailureCode : uint8_t {
  kNone,
  kExecutionFailed,
  kAuthorizationRefused,
  kFileLifecycleIncomplete,
  kObservationFailed,
};
enum class ReceiptFileKind : uint8_t {
  kDir,
  kFile,
  kSymlink,
  kFifo,
  kSocket,
  kCharacterDevice,
  kBlockDevice,
  kOther,
};

// ReceiptOperation variants, in index order.
struct PublishFile {
  uint64_t size = 0;
  bool inplace = false;
  friend bool operator==(const PublishFile&, const PublishFile&) = default;
};
struct EnsureDirectory {
  friend bool operator==(const EnsureDirectory&, const EnsureDirectory&) = default;
};
struct CreateSymlink {
  friend bool operator==(const CreateSymlink&, const CreateSymlink&) = default;
};
struct CreateSpecial {
  ReceiptFileKind kind = ReceiptFileKind::kFifo;
  friend bool operator==(const CreateSpecial&, const CreateSpecial&) = default;
};
struct SetMetadata {
  uint8_t flags = 0;
  friend bool operator==(const SetMetadata&, const SetMetadata&) = default;
};
struct DeleteFile {
  friend bool operator==(const DeleteFile&, const DeleteFile&) = default;
};
struct DeleteDirectory {
  friend bool operator==(const DeleteDirectory&, const DeleteDirectory&) = default;
};
struct ObserveFileHash {
  friend bool operator==(const ObserveFileHash&, const ObserveFileHash&) = default;
};
using ReceiptOperation = std::variant<PublishFile, EnsureDirectory, CreateSymlink, CreateSpecial,
                                      SetMetadata, DeleteFile, DeleteDirectory, ObserveFileHash>;

struct OperationRecord {
  uint64_t sequence = 0;
  uint32_t scope = 0;
  std::string path;  // relative to the scope, raw bytes
  ReceiptOperation operation;
  OperationDisposition disposition = OperationDisposition::kSucceeded;
  ReceiptFailureCode code = ReceiptFailureCode::kNone;
  std::optional<std::string> message;
  friend bool operator==(const OperationRecord&, const OperationRecord&) = default;
};

struct RefusalRecord {
  uint64_t sequence = 0;
  ReceiptFailureCode code = ReceiptFailureCode::kAuthorizationRefused;
  std::optional<std::string> message;
  friend bool operator==(const RefusalRecord&, const RefusalRecord&) = default;
};

struct FinalObject {
  ReceiptFileKind kind = ReceiptFileKind::kFile;
  uint64_t size = 0;
  std::optional<std::array<uint8_t, 32>> hash;
  std::optional<std::string> symlink_target;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t mtime = 0;
  uint32_t mtime_nsec = 0;
  uint64_t rdev = 0;
  std::optional<std::string> observation_error;
  friend bool operator==(const FinalObject&, const FinalObject&) = default;
};
struct FinalAbsent {
  friend bool operator==(const FinalAbsent&, const FinalAbsent&) = default;
};
struct FinalObservationFailed {
  ReceiptFailureCode code = ReceiptFailureCode::kObservationFailed;
  std::optional<std::string> message;
  friend bool operator==(const FinalObservationFailed&, const FinalObservationFailed&) = default;
};
using FinalState = std::variant<FinalAbsent, FinalObject, FinalObservationFailed>;

struct FinalStateRecord {
  uint64_t sequence = 0;
  uint32_t scope = 0;
  std::string path;
  FinalState state;
  friend bool operator==(const FinalStateRecord&, const FinalStateRecord&) = default;
};

using ReceiptRecord = std::variant<OperationRecord, RefusalRecord, FinalStateRecord>;

uint64_t receipt_record_sequence(const ReceiptRecord& record);

// The thirteen counters, in their order.
struct ReceiptSummary {
  uint64_t operations = 0;
  uint64_t operations_succeeded = 0;
  uint64_t operations_failed = 0;
  uint64_t operations_incomplete = 0;
  uint64_t refusals = 0;
  uint64_t final_states = 0;
  uint64_t final_states_unobserved = 0;
  uint64_t files_published = 0;
  uint64_t bytes_published = 0;  // saturates at 2^64 - 1
  uint64_t deletions_completed = 0;
  uint64_t hashes_observed = 0;
  uint64_t touched_paths = 0;   // supplied by the authority
  uint64_t receiver_bytes = 0;  // supplied by the authority
  friend bool operator==(const ReceiptSummary&, const ReceiptSummary&) = default;
};

enum class ReceiptStatus : uint8_t { kClean, kFailed, kIncomplete };
// Why recording stopped; the terminal carries none while it ran to the end.
enum class ReceiverRecordingState : uint8_t { kLimitExceeded, kFailed };

void update_receipt_summary(const ReceiptRecord& record, ReceiptSummary& summary);
ReceiptStatus derive_receipt_status(const ReceiptSummary& summary,
                                    std::optional<ReceiverRecordingState> recording);

// The rules of one record (the repeat of a final-state location is the
// stream check's): "receipt operation has an invalid path or diagnostic",
// "receipt operation code, disposition, and diagnostic are inconsistent",
// "receipt refusal is inconsistent", "receipt final state has an invalid
// relative path", "receipt final-state failure is inconsistent", "receipt
// final object is inconsistent with its kind or policy".
Status check_receipt_record_rules(const ReceiptRecord& record, bool hashed);

// Appends the record's encoding to `out`.
void encode_receipt_record(const ReceiptRecord& record, std::string& out);
// Decodes one record; bytes after the last field are left to the caller's
// canonical comparison.
WireRead<ReceiptRecord> decode_receipt_record(std::string_view bytes);
// Reads the next length-prefixed record of a spool at the descriptor's
// position: "failed to fill whole buffer", "receipt record length is
// outside the supported range", the codec's errors, "receipt record uses a
// noncanonical encoding".
Result<ReceiptRecord> read_receipt_record(int fd);
// The same from a reader that takes a buffer of the spool at a time.
Result<ReceiptRecord> read_receipt_record(SpoolReader& spool);

}  // namespace vez::attest
