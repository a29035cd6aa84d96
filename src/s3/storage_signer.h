// The authorizing machine's side of storage authorization: a signer built
// from an approved request and this machine's credentials, which checks each
// unsigned request of the copying machine against what was approved and
// presigns it (Signature Version 4 in the query string, path-style URL).
//
// The credentials stay in the signer; only signed URLs leave it. A signer is
// read-only after it is built; any thread may sign with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "s3/sigv4.h"
#include "s3/storage_authorization.h"

namespace vez {

struct StorageSignerCredentials {
  SigningCredentials keys;
  std::optional<uint64_t> expires_at;  // seconds since the epoch, fractions dropped
};

// What the authorizing machine settled before the signer is made: the
// credentials as resolved (or why none were), the signing region (request,
// configured or discovered; absent when none is known) and the clock.
struct StorageSignerSetup {
  Result<StorageSignerCredentials> credentials;
  std::optional<std::string> region;
  uint64_t now = 0;  // seconds since the epoch
  // The endpoint this machine's own configuration names, used when the
  // request names none (the provider's regional default otherwise).
  std::optional<std::string> configured_endpoint;
};

class StorageSigner {
 public:
  const StorageAuthorizationRequest& request() const { return request_; }
  const StorageConfiguration& configuration() const { return configuration_; }
  const SigningCredentials& credentials() const { return credentials_; }

  // "StorageAuthorization { configuration: ..., .. }": never the credentials.
  std::string describe() const;

 private:
  friend Result<StorageSigner> make_storage_signer(const StorageAuthorizationRequest&,
                                                   StorageSignerSetup);
  StorageAuthorizationRequest request_;
  StorageConfiguration configuration_;
  SigningCredentials credentials_;
};

// The provider's default endpoint for `region`.
std::string default_storage_endpoint(std::string_view region);

// Validates the approved request and builds its signer: expiry is now plus
// the lifetime, or the credentials' own expiry when that is earlier.
Result<StorageSigner> make_storage_signer(const StorageAuthorizationRequest& request,
                                          StorageSignerSetup setup);

// On the authorizing machine, after the owner approved `request`: validates
// it, settles region and endpoint the way this machine's S3 client would
// (profile, environment and configuration files; one HeadBucket when
// neither the request nor the configuration names a region), loads the
// credentials once and builds the signer. Blocks while it loads.
Result<StorageSigner> build_storage_signer(const StorageAuthorizationRequest& request);

// Checks `request` against the approval and presigns it at time `now`
// (seconds since the epoch); the URL expires with the authorization. A
// refusal is one fixed text naming no key, bucket or value.
Result<std::string> sign_storage_request(const StorageSigner& signer, const StorageRequest& request,
                                         uint64_t now);

}  // namespace vez
