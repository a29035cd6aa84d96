// The copying machine's handle of one approved storage authorization.
//
// The authorizing machine holds the S3 credentials; while it is connected
// (the preparation phase) every S3 request the command will send is signed
// there in advance and the signed URL kept in a cache. Finishing the session
// ends the exchange; from then on only cached requests can be served, and a
// request that was not prepared fails with a text asking for a fresh run.
// From the configuration's expiry on, nothing is served, cached or not.
//
// The exchange itself is a StorageSigningChannel: the return connection of a
// named destination in the program, a scripted authorizing side in tests.
// One mutex guards the channel and the cache and is held across each
// exchange, so concurrent callers never send overlapping batches and find
// what another caller just had signed. All calls block; any thread may make
// them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "s3/storage_authorization.h"

namespace vez {

// The signing exchange with an approving authorizing machine.
class StorageSigningChannel {
 public:
  virtual ~StorageSigningChannel() = default;
  // One signed URL text per request, in request order; the channel splits
  // the list into messages as it needs. An error leaves the channel unusable.
  virtual Result<std::vector<std::string>> sign(const std::vector<StorageRequest>& requests) = 0;
  // Ends the session (the authorizing machine may then disconnect).
  virtual Status finish() = 0;
};

// What an approval yields: the open channel and the signing configuration.
struct StorageAuthorizationSession {
  std::unique_ptr<StorageSigningChannel> channel;
  StorageConfiguration configuration;
};

// Asks the authorizing machine named `destination` to approve `request`
// and waits for its decision.
using StorageAuthorizationStarter = std::function<Result<StorageAuthorizationSession>(
    std::string_view destination, const StorageAuthorizationRequest& request)>;

// Seconds since the Unix epoch.
using StorageClock = std::function<uint64_t()>;
uint64_t storage_system_clock();

class StorageAuthorization {
 public:
  StorageAuthorization(StorageConfiguration configuration, std::string bucket,
                       std::unique_ptr<StorageSigningChannel> channel,
                       StorageClock clock = storage_system_clock);
  StorageAuthorization(const StorageAuthorization&) = delete;
  StorageAuthorization& operator=(const StorageAuthorization&) = delete;

  const StorageConfiguration& configuration() const { return configuration_; }
  // The request's bucket, against which unsigned_storage_request_with_bucket
  // compares.
  const std::string& bucket() const { return bucket_; }
  uint64_t now() const { return clock_(); }
  // "StorageAuthorization { expires_at: N, .. }".
  std::string describe() const;

 private:
  friend Status ensure_storage_requests_signed(StorageAuthorization&, std::vector<StorageRequest>);
  friend Result<std::string> authorized_storage_url(StorageAuthorization&, const StorageRequest&);
  friend Status finish_storage_session(StorageAuthorization&);
  friend bool storage_session_open(StorageAuthorization&);

  const StorageConfiguration configuration_;
  const std::string bucket_;
  const StorageClock clock_;
  Mutex mutex_;
  std::unique_ptr<StorageSigningChannel> channel_ GUARDED_BY(mutex_);
  std::map<StorageRequest, std::string> cache_ GUARDED_BY(mutex_);
};

// Starts the authorization through `starter` (which validates, asks the
// destination and waits for the owner) and, once approved, prints "vez:
// preparing storage authorization; keep the authorizing machine connected
// until preparation finishes".
Result<std::shared_ptr<StorageAuthorization>> begin_storage_authorization(
    const StorageAuthorizationRequest& request, std::string_view destination,
    const StorageAuthorizationStarter& starter, StorageClock clock = storage_system_clock);

// Makes sure every request of the list is cached: the ones not yet cached
// are signed in one exchange. Fails with "request {} was not prepared
// before storage authorization disconnected; rerun for fresh approval"
// (naming the first missing request by its message form) once the session
// is finished, "incomplete storage authorization response" when the count
// of URLs differs (nothing is cached then), or the channel's error.
Status ensure_storage_requests_signed(StorageAuthorization& authorization,
                                      std::vector<StorageRequest> requests);

// The signed URL of one request: "storage authorization expired; rerun the
// copy for fresh approval" from the expiry on, even for a cached request.
// A PUT prepared without its "content-md5" and "content-length" fields
// serves the real request that carries them. Otherwise the request is
// signed on demand (while the session lasts).
Result<std::string> authorized_storage_url(StorageAuthorization& authorization,
                                           const StorageRequest& request);

// Ends the session: the channel is taken out under the lock, finished and
// closed whatever the outcome. A second call does nothing.
Status finish_storage_session(StorageAuthorization& authorization);

// True while the authorizing machine is still connected (the session has
// not been finished).
bool storage_session_open(StorageAuthorization& authorization);

// Finishes the session, then prints "vez: storage authorization ready; the
// authorizing machine may disconnect. Authorization expires at {RFC 3339
// UTC}; provider policies or credential revocation may shorten it.". A
// failed finish prints nothing and is returned.
Status print_storage_authorization_ready(StorageAuthorization& authorization);

// "2026-01-02T03:04:05Z".
Result<std::string> format_storage_expiry(uint64_t unix_seconds);

}  // namespace vez
