// Copies between two S3 locations that stay inside the service: one
// CopyObject for an object that fits one copy request, else UploadPartCopy
// ranges of a multipart upload (with the source's tags read and set on the
// new upload, since a multipart copy does not carry them by itself). No
// object byte passes through this program.
//
// prepare_s3_server_copy looks source and destination up again, refuses
// what changed since planning, applies the copy policy and the unchanged
// test and, for a multipart copy, creates the upload; its result is a final
// outcome or a prepared copy that execute_s3_server_copy sends (or
// abort_prepared_s3_server_copy drops). Every request holds one request slot
// of the tuning state. Failures are S3Failure values so the region
// explanation can read the service's facts; s3_copy_region_error turns one
// into the Error that is reported.
//
// Any thread; many copies run at once. The parts of one multipart copy run
// on up to s3_parts_per_object threads started by the executing task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "s3/copy_context.h"
#include "s3/download_plan.h"
#include "s3/object_requests.h"

namespace vez {

struct PreparedS3ServerCopy {
  HttpResponse source_head;
  HttpResponse destination_head;  // source_head with the program's metadata brought up to date
  S3ObjectInfo source;
  std::string destination_key;
  std::string copy_source;
  struct Multipart {
    std::string upload_id;
    uint64_t part_size = 0;
  };
  std::optional<Multipart> multipart;  // absent: one CopyObject
  bool create_only = false;
  bool replace_metadata = false;
};

struct S3ServerCopyPreparation {
  enum class Kind : unsigned char { kUnchanged, kWouldCopy, kPrepared };
  Kind kind = Kind::kUnchanged;
  uint64_t size = 0;  // kWouldCopy
  std::optional<PreparedS3ServerCopy> prepared;
};

// Prepares one planned entry; writes its `kind` and takes its `source_info`.
// Errors: "S3 key exceeds 1024 bytes", "S3 copy source disappeared",
// "metadata.mode cannot be applied to a symlink", "S3 source size changed
// after planning", "S3 copy cancelled", "object exceeds the S3 multipart
// size limit", "source has tags but S3 GetObjectTagging is unsupported;
// refusing to drop known tags", "S3 GetObjectTagging for multipart copy
// (reading source tags requires {} on AWS) failed …", "S3 omitted multipart
// upload ID", and the key, HEAD and CreateMultipartUpload errors.
S3Result<S3ServerCopyPreparation> prepare_s3_server_copy(S3CopyContext& context, S3CopyEntry& entry);

// Every request executing a prepared copy may send: its CopyObject, or its
// part copies, its completion and its abort.
std::vector<S3Call> s3_server_copy_calls(const S3CopyContext& context, const PreparedS3ServerCopy& p);

// Sends a prepared copy; a final outcome passes through (nullopt for
// unchanged, the size for copied or would-copy). Errors: "S3 server-side copy
// failed: {cause}", the first failed part, "S3 copy cancelled", the
// CompleteMultipartUpload failure. A failed multipart copy is aborted; a
// failed abort prints "S3 multipart cleanup failed for {key}, upload {id}:
// {cause}" and never replaces the error.
S3Result<std::optional<uint64_t>> execute_s3_server_copy(S3CopyContext& context,
                                                         S3ServerCopyPreparation preparation);

// Aborts the multipart upload of a prepared copy that will not run (nothing
// for a single copy); a failure prints "S3 multipart cleanup failed for {}: {}".
void abort_prepared_s3_server_copy(S3CopyContext& context, const PreparedS3ServerCopy& prepared);

// One lookup under a request slot, asking for checksums until the service
// refused that with 501: nothing for an absent object.
S3Result<std::optional<S3CopySourceHead>> head_s3_copy_source(S3CopyContext& context,
                                                               const std::string& bucket,
                                                               const std::string& key);

// One entry of the overlap lists: a key, or a prefix (subtree) ending in "/"
// or empty.
struct S3OverlapItem {
  std::string text;
  bool subtree = false;
};
// "S3 source and destination paths overlap in the same bucket".
Status check_s3_copy_overlap(const std::vector<S3OverlapItem>& sources,
                             const std::vector<S3OverlapItem>& destinations);

// A 301 failure that names the bucket's region gains the explanation of
// the S3-to-S3 route; anything else is returned as its error.
Error s3_copy_region_error(const S3CopyContext& context, S3Failure failure);

// "{bucket}/{key}[?versionId={v}]", each part percent-encoded.
std::string s3_copy_source_value(std::string_view source_bucket, const S3ObjectInfo& source);
// Keeps A-Z a-z 0-9 - _ . ~; every other byte as %XX (upper case).
std::string percent_encode_s3_copy_source(std::string_view bytes);

// User metadata, content headers, raw Expires and website redirect agree.
bool s3_heads_match(const HttpResponse& a, const HttpResponse& b);

enum class S3ChecksumComparison : unsigned char { kEqual, kDifferent, kUnknown };
S3ChecksumComparison compare_s3_full_object_checksums(const HttpResponse& a, const HttpResponse& b);

// The unchanged test of a copy without metadata overrides.
bool s3_server_copy_is_current(const S3CopySourceHead& source, const S3CopySourceHead& destination);

// The tag set of a GetObjectTagging answer as x-amz-tagging text (form
// encoding, "+" written as "%20"); empty for no tags. Error: "S3
// GetObjectTagging returned an unreadable answer".
Result<std::string> s3_tagging_header_from_answer(std::string_view body);

// The inclusive byte range of part `index` (from 0) of an object of `size`
// bytes cut in parts of `part_size`.
std::pair<uint64_t, uint64_t> s3_copy_part_range(uint64_t size, uint64_t part_size, uint64_t index);

// Whether an object of `size` bytes needs a multipart copy, and with which
// part size; "object exceeds the S3 multipart size limit".
struct S3CopySizing {
  bool multipart = false;
  uint64_t part_size = 0;
};
Result<S3CopySizing> s3_server_copy_sizing(uint64_t size, std::optional<uint64_t> configured_part_size);

}  // namespace vez
