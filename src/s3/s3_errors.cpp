/*
 * Builds and classifies S3 failures. s3_plain_failure wraps an error with every other field left
 * default. s3_request_error_from_sdk prefixes a label and the HTTP status, adding a region hint
 * for a 301. s3_error_is_retryable decides retries from the failure's flags, group, status and
 * code, asking s3_throttling_code about the code.
 */
#include "s3/s3_errors.h"

#include <array>

namespace vez {

S3Failure s3_plain_failure(Error error) {
  S3Failure f;
  f.error = std::move(error);
  return f;
}

// Example: label "HeadObject", status 301, region "eu-west-1" gives "HeadObject failed (HTTP 301):
// the bucket is in region eu-west-1; pass --s3-region eu-west-1 or set AWS_REGION".
S3Failure s3_request_error_from_sdk(std::string_view label, S3Failure call, bool keep_cause) {
  std::string text = std::string(label) + " failed";
  if (call.status) {
    text += " (HTTP " + std::to_string(*call.status) + ")";
    if (*call.status == 301 && call.region) {
      text += ": the bucket is in region " + *call.region + "; pass --s3-region " + *call.region +
              " or set AWS_REGION";
    }
  }
  S3Failure out = call;
  // keep_cause adds the text as context over the original error; otherwise a new error of the same
  // kind replaces it, dropping the original text.
  if (keep_cause) {
    out.error = std::move(call.error);
    out.error.context(text);
  } else {
    ErrorKind kind = call.error.kind();
    out.error = Error(text, kind);
  }
  return out;
}

bool s3_throttling_code(std::string_view code) {
  static constexpr std::array<std::string_view, 16> kCodes = {
      "SlowDown",
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "RequestThrottled",
      "RequestThrottledException",
      "RequestLimitExceeded",
      "TooManyRequestsException",
      "ProvisionedThroughputExceededException",
      "TransactionInProgressException",
      "BandwidthLimitExceeded",
      "LimitExceededException",
      "EC2ThrottledException",
      "PriorRequestNotComplete",
      "RequestTimeout",
      "RequestTimeoutException",
  };
  // Exact, case-sensitive match against the listed codes.
  for (std::string_view c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

bool s3_error_is_retryable(const S3Failure& f) {
  // Cancelled and local failures are never retried, even with a retryable status.
  if (f.cancelled || f.local) return false;
  switch (f.group) {
    case S3FailureGroup::kNone:
      return false;
    case S3FailureGroup::kNoAnswer:
      return true;
    default:
      break;
  }
  if (f.status) {
    switch (*f.status) {
      case 500:
      case 502:
      case 503:
      case 504:
      case 408:
      case 429:
        return true;
      default:
        break;
    }
  }
  // Unreadable answers are retried only for the statuses above, never by code.
  if (f.group == S3FailureGroup::kUnreadable) return false;
  return f.code && s3_throttling_code(*f.code);
}

}  // namespace vez
