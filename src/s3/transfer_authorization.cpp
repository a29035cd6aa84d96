#include "s3/transfer_authorization.h"

#include <utility>

#include "s3/authorized_connector.h"
#include "s3/storage_session.h"

namespace vez {

namespace {

const std::shared_ptr<StorageAuthorization>& authorization_of(const S3CopyContext& context) {
  static const std::shared_ptr<StorageAuthorization> kNone;
  return context.client ? context.client->authorization() : kNone;
}

}  // namespace

Result<S3ObjectInfo> authorize_s3_copy_source(const S3CopyContext& context, const std::string& key) {
  if (context.cancelled.load()) return fail("S3 copy cancelled");
  auto answer = s3_head_object(*context.client, context.bucket, key, nullptr);
  if (!answer) return fail(std::move(answer.error().error));
  if (!*answer) return fail("S3 source disappeared during authorization");
  return s3_object_info_from_head(key, **answer);
}

StorageRequest s3_pinned_read_request(const S3ObjectInfo& info) {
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
  std::string name = algorithm == PartChecksumAlgorithm::kMd5 ? "content-md5" : "x-amz-checksum-sha256";
  return unsigned_storage_request_with_header(std::move(request), std::move(name), checksums[part_index]);
}

Status authorize_s3_transfer_request(std::vector<StorageRequest> requests, const S3CopyContext& context) {
  const auto& authorization = authorization_of(context);
  if (!authorization) return {};
  for (StorageRequest& request : requests) {
    for (const S3Header& header : context.request->s3.headers) {
      if (is_authorized_storage_header(header.name, request.method)) {
        request = unsigned_storage_request_with_header(std::move(request), header.name, header.value);
      }
    }
  }
  return ensure_storage_requests_signed(*authorization, std::move(requests));
}

Status await_transfer_storage_authorization(const S3CopyContext& context) {
  const auto& authorization = authorization_of(context);
  if (!authorization) return {};
  return print_storage_authorization_ready(*authorization);
}

}  // namespace vez
