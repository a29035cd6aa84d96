// The failure of an S3 call, with the facts that callers classify it by.
//
// An S3Failure is an Error (its printed chain) plus what the service told:
// whether an answer arrived at all (the group), its HTTP status, the error
// code of its error document and its "x-amz-bucket-region" header. Request
// layers wrap a failure in an S3 request error ("{label} failed", the
// status and the wrong-region hint) and keep the facts, so code far above
// (the listing's HTTP 403 fallback, the retry rule) still reads them.
// Failures that are not S3 calls (page checks, local files) have group
// kNone. Plain values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vez {

enum class S3FailureGroup : unsigned char {
  kNone,        // not a failed S3 call
  kNoAnswer,    // the request could not be built, timed out or found no answer
  kUnreadable,  // an answer arrived that is not a readable service error
  kService,     // a service error: status and, when the document had one, a code
};

// The failure of an S3 call. It becomes the program's plain Error (its
// `error`, the S3 details dropped) by conversion, so a function returning
// Result<T> passes an S3Result's failure up with VEZ_TRY or
// fail(std::move(result.error())).
struct S3Failure {
  Error error;
  S3FailureGroup group = S3FailureGroup::kNone;
  std::optional<uint16_t> status;
  std::optional<std::string> code;
  std::optional<std::string> region;  // x-amz-bucket-region of the answer
  bool cancelled = false;             // the client was cancelled
  bool local = false;                 // a local body source or sink failed

  operator Error() const& { return error; }
  operator Error() && { return std::move(error); }
};

template <typename T>
using S3Result = std::expected<T, S3Failure>;
using S3Status = std::expected<void, S3Failure>;

// A failure that is no S3 call.
S3Failure s3_plain_failure(Error error);
inline std::unexpected<S3Failure> s3_fail(std::string message) {
  return std::unexpected(s3_plain_failure(Error(std::move(message))));
}
inline std::unexpected<S3Failure> s3_fail(Error error) {
  return std::unexpected(s3_plain_failure(std::move(error)));
}

// "{label} failed", then " (HTTP {status})" when an answer came, then for
// status 301 with a known region ": the bucket is in region {r}; pass
// --s3-region {r} or set AWS_REGION". With `keep_cause` the call's own error
// follows as the cause; without, the text stands alone.
S3Failure s3_request_error_from_sdk(std::string_view label, S3Failure call, bool keep_cause = true);

// Whether a failed data request may be sent again: no answer (but not a
// cancellation or a local failure), HTTP 500, 502, 503, 504, 408, 429, or
// one of the throttling and transient error codes.
bool s3_error_is_retryable(const S3Failure& failure);

// The throttling and transient codes, compared exactly.
bool s3_throttling_code(std::string_view code);

}  // namespace vez
