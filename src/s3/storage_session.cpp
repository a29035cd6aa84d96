/*
 * Implements the copying machine's authorization handle. begin_storage_authorization runs the
 * starter and wraps the approved channel and configuration in a shared StorageAuthorization.
 * ensure_storage_requests_signed fills the cache in batches through the channel, and
 * authorized_storage_url serves one URL from the cache or has it signed on demand.
 * finish_storage_session takes the channel away, so later calls can only read the cache. Every
 * access to channel_ and cache_ in this file holds mutex_, and expiry is read from the injected
 * clock.
 */
#include "s3/storage_session.h"

#include <chrono>
#include <ctime>
#include <utility>

#include "output/output.h"

namespace vez {

uint64_t storage_system_clock() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch reads as 0 and does not wrap around to a huge unsigned value.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

StorageAuthorization::StorageAuthorization(StorageConfiguration configuration, std::string bucket,
                                           std::unique_ptr<StorageSigningChannel> channel,
                                           StorageClock clock)
    : configuration_(std::move(configuration)),
      bucket_(std::move(bucket)),
      clock_(clock ? std::move(clock) : StorageClock(storage_system_clock)),
      channel_(std::move(channel)) {}

std::string StorageAuthorization::describe() const {
  return "StorageAuthorization { expires_at: " + std::to_string(configuration_.expires_at) +
         ", .. }";
}

Result<std::shared_ptr<StorageAuthorization>> begin_storage_authorization(
    const StorageAuthorizationRequest& request, std::string_view destination,
    const StorageAuthorizationStarter& starter, StorageClock clock) {
  VEZ_TRY(StorageAuthorizationSession session, starter(destination, request));
  print_stderr_line(
      "vez: preparing storage authorization; keep the authorizing machine connected until "
      "preparation finishes");
  return std::make_shared<StorageAuthorization>(std::move(session.configuration), request.bucket,
                                                std::move(session.channel), std::move(clock));
}

Status ensure_storage_requests_signed(StorageAuthorization& authorization,
                                      std::vector<StorageRequest> requests) {
  MutexLock lock(authorization.mutex_);
  // Requests already cached are dropped first, so only new ones reach the channel.
  std::erase_if(requests, [&](const StorageRequest& r) REQUIRES(authorization.mutex_) {
    return authorization.cache_.contains(r);
  });
  // When everything is cached the call returns without touching the channel, so it still succeeds
  // after the session is finished.
  if (requests.empty()) return {};
  if (!authorization.channel_) {
    return fail("request " + describe_storage_request(requests.front()) +
                " was not prepared before storage authorization disconnected; rerun for fresh "
                "approval");
  }
  VEZ_TRY(std::vector<std::string> urls, authorization.channel_->sign(requests));
  if (urls.size() != requests.size()) return fail("incomplete storage authorization response");
  // urls[i] belongs to requests[i]; the count was checked above, so the indexes pair up.
  for (size_t i = 0; i < requests.size(); ++i) {
    authorization.cache_.insert_or_assign(std::move(requests[i]), std::move(urls[i]));
  }
  return {};
}

Result<std::string> authorized_storage_url(StorageAuthorization& authorization,
                                           const StorageRequest& request) {
  // The expiry is checked before any cache lookup, so an expired authorization refuses cached URLs
  // too.
  if (authorization.now() >= authorization.configuration().expires_at) {
    return fail("storage authorization expired; rerun the copy for fresh approval");
  }
  // The bare form is what preparation signs; the lock is scoped to this block and released before
  // ensure_storage_requests_signed takes mutex_ again.
  if (request.method == "PUT") {
    StorageRequest bare = request;
    bare.header_fields.erase("content-md5");
    bare.header_fields.erase("content-length");
    MutexLock lock(authorization.mutex_);
    if (auto found = authorization.cache_.find(bare); found != authorization.cache_.end()) {
      return found->second;
    }
  }
  VEZ_TRY(ensure_storage_requests_signed(authorization, {request}));
  MutexLock lock(authorization.mutex_);
  auto found = authorization.cache_.find(request);
  if (found == authorization.cache_.end()) return fail("incomplete storage authorization response");
  return found->second;
}

Status finish_storage_session(StorageAuthorization& authorization) {
  std::unique_ptr<StorageSigningChannel> channel;
  {
    MutexLock lock(authorization.mutex_);
    // The channel is moved out under the lock and finished outside it; a second call then finds
    // null and returns success.
    channel = std::move(authorization.channel_);
  }
  if (!channel) return {};
  return channel->finish();  // the channel closes when it goes out of scope
}

bool storage_session_open(StorageAuthorization& authorization) {
  MutexLock lock(authorization.mutex_);
  return authorization.channel_ != nullptr;
}

Result<std::string> format_storage_expiry(uint64_t unix_seconds) {
  if (unix_seconds > static_cast<uint64_t>(253402300799)) {  // after 9999-12-31T23:59:59Z
    return fail("storage authorization expiry cannot be formatted");
  }
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return fail("storage authorization expiry cannot be formatted");
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (n == 0) return fail("storage authorization expiry cannot be formatted");
  return std::string(text, n);
}

Status print_storage_authorization_ready(StorageAuthorization& authorization) {
  VEZ_TRY(std::string expiry, format_storage_expiry(authorization.configuration().expires_at));
  // The expiry is formatted before finishing, so a formatting failure leaves the session open and
  // prints nothing.
  VEZ_TRY(finish_storage_session(authorization));
  print_stderr_line(
      "vez: storage authorization ready; the authorizing machine may disconnect. Authorization "
      "expires at " +
      expiry + "; provider policies or credential revocation may shorten it.");
  return {};
}

}  // namespace vez
