// Feeds arbitrary bytes to the readers of storage authorization records
// that travel between machines (the authorization request, the signing
// configuration and an unsigned request) and sends every unsigned request
// that reads to the authorizing machine's signer.
//
// A record that was read must be written back to a text that reads as the
// same record; the signer must either refuse a request or sign it with a
// URL below its endpoint.
#include <cstdint>
#include <string>
#include <string_view>

#include "s3/storage_authorization_json.h"
#include "s3/storage_signer.h"

namespace {

using namespace vez;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

const StorageSigner& fuzz_signer() {
  static const StorageSigner signer = [] {
    StorageAuthorizationRequest approved;
    approved.bucket = "bkt";
    approved.endpoint = "http://127.0.0.1:9000/base";
    approved.scopes = {{"photos", true}, {"single", false}};
    approved.source = StorageReadAccess{"src", {{"in", true}}};
    approved.removal = StorageVersionSelector{StorageVersionSelector::Kind::kAllVersions, ""};
    approved.acl = {{"x-amz-acl", "private"}};
    approved.upload = true;
    approved.delete_objects = true;
    approved.create_only = true;
    approved.lifetime = 3600;
    StorageSignerSetup setup{StorageSignerCredentials{{"AKID", "SECRET", std::string("TOKEN")}, {}},
                             "us-east-1", 1767323045};
    return make_storage_signer(approved, std::move(setup)).value();
  }();
  return signer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = decode_storage_authorization_request(text)) {
    auto again = decode_storage_authorization_request(encode_storage_authorization_request(*request));
    require(again.has_value() && *again == *request);
    (void)validate_storage_authorization_request(*request);
  }
  if (auto configuration = decode_storage_configuration(text)) {
    auto again = decode_storage_configuration(encode_storage_configuration(*configuration));
    require(again.has_value() && *again == *configuration);
  }
  if (auto request = decode_unsigned_storage_request(text)) {
    auto again = decode_unsigned_storage_request(encode_unsigned_storage_request(*request));
    require(again.has_value() && *again == *request);
    if (auto url = sign_storage_request(fuzz_signer(), *request, 1767323045)) {
      require(url->starts_with("http://127.0.0.1:9000/base/"));
      require(url->find("X-Amz-Signature=") != std::string::npos);
    }
  }
  return 0;
}
