// One upload to S3: preparation (what the destination holds, the part
// size, the content digest and part checksums, the object metadata, and for
// a large file a resumable multipart upload whose state lives in the
// recovery store) and execution (one PutObject, or the missing parts and
// CompleteMultipartUpload), with the program's own retries of data
// requests, bandwidth pacing and the identity re-checks of the source.
//
// File bodies are never read into memory beyond 1 MiB (small files) and
// never hashed twice: every PutObject and UploadPart of a file streams from
// its descriptor with UNSIGNED-PAYLOAD, the exact Content-Length and the
// part checksum header, and the source is checked again once the answer
// has come, so a file that changed while it was sent is reported, not
// recorded as copied.
//
// Preparation and execution of one entry run on the calling thread (an
// object task); the parts of one upload run on threads of their own, at
// most s3_parts_per_object at once. Everything shared lives in the
// S3CopyContext.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "s3/copy_context.h"
#include "s3/http_transport.h"
#include "s3/object_requests.h"
#include "s3/recovery_store.h"
#include "s3/storage_authorization.h"
#include "s3/upload_sources.h"

namespace vez {

// A file body sent straight from its descriptor: checks the signed request
// ("file body requires PUT", "file body length differs from signed
// request", "file body requires unsigned payload"), reopens and checks the
// source, reads exactly `length` bytes from `offset`, and re-checks the
// source after the answer ("source changed during S3 copy: {}").
class S3FileBody final : public HttpBodySource {
 public:
  S3FileBody(const S3LocalSource& source, uint64_t offset, uint64_t length)
      : source_(source), offset_(offset), length_(length) {}
  Status prepare(const HttpRequest& signed_request);
  Result<size_t> read(char* buffer, size_t capacity) override;
  bool rewind() override;
  Status recheck() const;

 private:
  const S3LocalSource& source_;
  uint64_t offset_;
  uint64_t length_;
  uint64_t remaining_ = 0;
  platform::UniqueFd fd_;
  platform::UniqueFd check_fd_;
};

struct ListedPart {
  std::string etag;
  std::optional<std::string> checksum;
  std::optional<uint64_t> length;
};

struct S3MultipartResume {
  std::string upload_id;
  UploadState upload_state;
  std::map<uint32_t, ListedPart> listed_parts;
};

// An in-memory body and the small-upload budget it holds.
struct S3InMemoryBody {
  std::string bytes;
  S3ByteBudget* budget = nullptr;
  uint64_t permits = 0;
  S3UploadBytesLease lease;
  ~S3InMemoryBody() {
    if (budget) budget->release(permits);
  }
};

struct PreparedS3Upload {
  S3LocalSource entry;
  uint64_t size = 0;
  uint64_t part_size = 0;
  std::vector<std::string> part_checksums;
  S3ObjectMetadata metadata;
  std::shared_ptr<S3InMemoryBody> body;
  bool r2_mode = false;
  bool create_only = false;
  std::optional<S3MultipartResume> multipart;
};

struct S3UploadPreparation {
  enum class Kind : unsigned char { kUnchanged, kWouldUpload, kPrepared };
  Kind kind = Kind::kUnchanged;
  uint64_t size = 0;
  std::shared_ptr<PreparedS3Upload> prepared;
};

Result<S3UploadPreparation> prepare_s3_upload(S3CopyContext& context, const S3LocalSource& entry);

// The requests a prepared upload sends, for signing in advance: the PUT of
// a single-part object, or each part of its multipart upload and the
// completion; each carries what a storage authorization must fix (the
// metadata, "if-none-match: *" when create-only, and on every PUT the
// body's length and checksum).
std::vector<StorageRequest> s3_upload_storage_requests(const PreparedS3Upload& prepared);

// The bytes sent (0 for unchanged or would-upload: see the preparation).
Result<uint64_t> execute_s3_upload(S3CopyContext& context, const S3UploadPreparation& prepared);

// "vez.s3.v1", endpoint or "AWS", region, bucket, key, extra-headers
// digest, operation: seven lines joined by "\n".
std::string s3_transfer_identity(const S3CopyContext& context, std::string_view key,
                                 std::string_view operation);
// "parts:" and the BLAKE3 hex of the part layout and its checksums.
std::string s3_native_parts_digest(bool r2_mode, uint64_t size, uint64_t part_size,
                                   const std::vector<std::string>& checksums);
// base and floor (ceil(size / 10,000) rounded up to MiB); above 5 GiB:
// "file exceeds the S3 multipart size limit".
Result<uint64_t> s3_upload_part_size(const S3CopyContext& context, uint64_t size);

// Waits for the bandwidth cap; "S3 copy cancelled".
Status pace_s3_transfer(S3CopyContext& context, uint64_t bytes);

// Reads a described object whole (If-Match its ETag) and digests it:
// "S3 response was truncated or exceeded its advertised size".
Result<std::string> hash_s3_object_body(S3CopyContext& context, const S3ObjectInfo& object,
                                        HashAlgorithm algorithm);

}  // namespace vez
