/*
 * Prepares an S3 copy's requests to be signed on an authorizing machine. It re-reads a source
 * object with a HEAD and builds unsigned storage requests: a pinned GET, part length and checksum
 * headers, and a stream upload's PUT, parts, completion and abort. It adds the caller's fixed
 * headers and hands each whole list to ensure_storage_requests_signed in one exchange.
 * authorize_s3_transfer_request, authorize_s3_calls and await_transfer_storage_authorization first
 * look up the client's authorization and return success without doing anything when there is none.
 * The stream variant is given the authorization directly and also rewrites each request's bucket
 * before signing.
 */
#include "s3/transfer_authorization.h"

#include <algorithm>
#include <utility>

#include "s3/authorized_connector.h"
#include "s3/storage_session.h"

namespace vez {

namespace {

// Yields the client's authorization, or an empty pointer when the context has no client. The
// function returns a reference, so the empty case needs the function-local static to refer to;
// callers bind the result with const auto& and test it before dereferencing.
const std::shared_ptr<StorageAuthorization>& authorization_of(const S3CopyContext& context) {
  static const std::shared_ptr<StorageAuthorization> kNone;
  return context.client ? context.client->authorization() : kNone;
}

// The custom headers the authorization must fix, in their order: a later
// header of a name replaces an earlier one.
StorageRequest with_fixed_headers(StorageRequest request, std::span<const S3Header> headers) {
  // Only names that is_authorized_storage_header accepts for this request's method are stamped on;
  // every other --s3-header is skipped, so the signed request carries just the headers the
  // authorization must fix.
  for (const S3Header& header : headers) {
    if (is_authorized_storage_header(header.name, request.method)) {
      request = unsigned_storage_request_with_header(std::move(request), header.name, header.value);
    }
  }
  return request;
}

}  // namespace

Result<S3ObjectInfo> authorize_s3_copy_source(const S3CopyContext& context, const std::string& key) {
  // Checked before the HEAD so that a cancelled copy sends no further request to the service.
  if (context.cancelled.load()) return fail("S3 copy cancelled");
  auto answer = s3_head_object(*context.client, context.bucket, key, nullptr);
  if (!answer) return fail(std::move(answer.error().error));
  // The HEAD's outer result holds transport or service failures; an empty inner value means the
  // object no longer exists.
  if (!*answer) return fail("S3 source disappeared during authorization");
  return s3_object_info_from_head(key, **answer);
}

StorageRequest s3_pinned_read_request(const S3ObjectInfo& info) {
  // The etag in "if-match" makes the signed GET fail if the object was replaced after inspection;
  // a version ID, when the HEAD reported one, narrows the read to that exact version.
  StorageRequest request = new_unsigned_storage_request("GET", info.key);
  request = unsigned_storage_request_with_header(std::move(request), "if-match", info.etag);
  if (info.version_id) {
    request = unsigned_storage_request_with_query(std::move(request), "versionId", *info.version_id);
  }
  return request;
}

StorageRequest s3_presigned_header_set(StorageRequest request, PartChecksumAlgorithm algorithm,
                                       std::span<const std::string> checksums, size_t part_index,
                                       uint64_t part_length) {
  request = unsigned_storage_request_with_header(std::move(request), "content-length",
                                                 std::to_string(part_length));
  // Every algorithm other than kMd5 takes the SHA-256 header. The length is written as decimal
  // text, so an 8 MiB part gives "content-length: 8388608".
  std::string name = algorithm == PartChecksumAlgorithm::kMd5 ? "content-md5" : "x-amz-checksum-sha256";
  return unsigned_storage_request_with_header(std::move(request), std::move(name), checksums[part_index]);
}

Status authorize_s3_transfer_request(std::vector<StorageRequest> requests, const S3CopyContext& context) {
  const auto& authorization = authorization_of(context);
  // Without an authorization the requests are simply dropped and success is returned.
  if (!authorization) return {};
  for (StorageRequest& request : requests) {
    // context.request must point to the copy request here, because its header list is read for
    // every request.
    request = with_fixed_headers(std::move(request), context.request->s3.headers);
  }
  return ensure_storage_requests_signed(*authorization, std::move(requests));
}

Result<uint32_t> s3_stream_signed_part_count(std::optional<uint64_t> promised, uint64_t part_size) {
  constexpr uint32_t kMaxParts = 10'000;
  if (!promised) return kMaxParts;
  // A zero part size is raised to 1 so that the division below cannot divide by zero.
  part_size = std::max<uint64_t>(part_size, 1);
  // A promised size equal to the part size is not below it and gives one part, not zero.
  if (*promised < part_size) return 0;
  // Ceiling division without overflow. With 8 MiB parts, 20 MiB gives (20971519 / 8388608) + 1 =
  // 3, and exactly 16 MiB gives 1 + 1 = 2.
  const uint64_t count = (*promised - 1) / part_size + 1;
  if (count > kMaxParts) {
    return fail("stream exceeds 10,000 multipart parts; choose a larger s3-part-size");
  }
  return static_cast<uint32_t>(count);
}

std::vector<StorageRequest> s3_stream_upload_requests(const std::string& key,
                                                      std::span<const HttpHeader> metadata,
                                                      bool create_only,
                                                      const std::optional<std::string>& upload_id,
                                                      uint32_t part_count) {
  std::vector<StorageRequest> out;
  StorageRequest put = new_unsigned_storage_request("PUT", key);
  for (const HttpHeader& header : metadata) {
    put = unsigned_storage_request_with_header(std::move(put), header.name, header.value);
  }
  if (create_only) put = unsigned_storage_request_with_header(std::move(put), "if-none-match", "*");
  // The whole-object PUT is always first, so a list built without an upload ID holds that one
  // request.
  out.push_back(std::move(put));
  if (!upload_id) return out;
  // One request is already in; part_count parts plus the completion make part_count + 2 in all.
  out.reserve(part_count + 2);
  // Part numbers start at 1. A part_count of 0 with an upload ID yields the PUT followed directly
  // by the completion.
  for (uint32_t number = 1; number <= part_count; ++number) {
    StorageRequest part = new_unsigned_storage_request("PUT", key);
    part = unsigned_storage_request_with_query(std::move(part), "uploadId", *upload_id);
    part = unsigned_storage_request_with_query(std::move(part), "partNumber", std::to_string(number));
    out.push_back(std::move(part));
  }
  StorageRequest complete = new_unsigned_storage_request("POST", key);
  complete = unsigned_storage_request_with_query(std::move(complete), "uploadId", *upload_id);
  if (create_only) {
    complete = unsigned_storage_request_with_header(std::move(complete), "if-none-match", "*");
  }
  out.push_back(std::move(complete));
  return out;
}

StorageRequest s3_stream_abort_request(const std::string& key, const std::string& upload_id) {
  return unsigned_storage_request_with_query(new_unsigned_storage_request("DELETE", key), "uploadId",
                                             upload_id);
}

Status authorize_s3_stream_requests(std::vector<StorageRequest> requests,
                                    StorageAuthorization& authorization, const std::string& bucket,
                                    std::span<const S3Header> headers) {
  for (StorageRequest& request : requests) {
    // The bucket is set before the headers, so every request is named against the authorization's
    // bucket before signing.
    request = unsigned_storage_request_with_bucket(std::move(request), bucket, authorization.bucket());
    request = with_fixed_headers(std::move(request), headers);
  }
  return ensure_storage_requests_signed(authorization, std::move(requests));
}

Status authorize_s3_calls(const S3CopyContext& context, std::span<const S3Call> calls) {
  const auto& authorization = authorization_of(context);
  if (!authorization) return {};
  std::vector<StorageRequest> requests;
  requests.reserve(calls.size());
  for (const S3Call& call : calls) {
    // The first call that cannot be turned into a storage request ends the function with its
    // error, and nothing from the list is signed.
    VEZ_TRY(StorageRequest request, context.client->storage_request_for(call));
    requests.push_back(std::move(request));
  }
  return ensure_storage_requests_signed(*authorization, std::move(requests));
}

Status await_transfer_storage_authorization(const S3CopyContext& context) {
  const auto& authorization = authorization_of(context);
  if (!authorization) return {};
  // The preparation phase ends here only when an authorization exists; without one this is a
  // successful no-op.
  return print_storage_authorization_ready(*authorization);
}

}  // namespace vez
