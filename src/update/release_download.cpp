/*
 * Fetches one release file into a staged temporary file. download_release_file makes one transport
 * and runs up to the purpose's number of attempts. Each attempt sends a GET naming the program
 * version, the purpose and the build target. Only when a head below 400 arrives does it reopen the
 * file for writing and create the capped sink. The body reaches that sink through a forwarding
 * sink fixed before the request starts, and each outcome is sorted into retryable or final.
 */
#include "update/release_download.h"

#include <chrono>
#include <memory>

#include "base/version.h"
#include "platform/threads.h"
#include "s3/cancel_state.h"
#include "s3/dns_resolver.h"
#include "s3/http_transport.h"
#include "update/platform_map.h"
#include "update/staging.h"

namespace vez {
namespace {

struct Limits {
  long total_ms;
  long connect_ms;
  int attempts;
};

Limits limits_for(DownloadPurpose purpose) {
  // A total of 0 is passed through unchanged for interactive downloads, which the header describes
  // as having no overall limit.
  if (purpose == DownloadPurpose::kCheck) return {5000, 2000, 1};
  return {0, 10000, 3};
}

// Writes the body into the staged file through an 8 KiB buffer and stops
// the exchange as soon as more than `cap` bytes arrived (nothing past the
// cap is written).
class CappedFileSink final : public HttpBodySink {
 public:
  CappedFileSink(int fd, uint64_t cap) : writer_(fd), cap_(cap) {}

  Status write(std::string_view bytes) override {
    // The chunk is compared against the room left rather than against received_ + size. cap_ -
    // received_ cannot underflow, because received_ never exceeds cap_. Example: with cap 100 and
    // 90 bytes received, a 20-byte chunk exceeds the 10 left, and none of it is written.
    if (bytes.size() > cap_ - received_) {
      over_cap_ = true;
      return fail("response exceeds the expected " + std::to_string(cap_) + " bytes");
    }
    received_ += bytes.size();
    return writer_.write(bytes);
  }
  Status flush() { return writer_.flush(); }
  bool over_cap() const { return over_cap_; }

 private:
  BufferedFileWriter writer_;
  uint64_t cap_;
  uint64_t received_ = 0;
  bool over_cap_ = false;
};

struct AttemptFailure {
  Error error;
  bool retryable = false;
};

std::expected<void, AttemptFailure> attempt(HttpTransport& transport, const std::string& url,
                                            const ReleaseTempFile& temp, DownloadPurpose purpose,
                                            const Limits& limits, uint64_t cap) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.push_back({"User-Agent", "vez/" + std::string(kVezVersion)});
  request.headers.push_back({"x-vez-purpose", std::string(download_purpose_name(purpose))});
  if (auto target = build_release_target())
    request.headers.push_back({"x-vez-target", target->target});
  request.connect_timeout_ms = limits.connect_ms;
  request.total_timeout_ms = limits.total_ms;
  request.follow_redirects = true;

  // The file is emptied when the answer's head arrives, before any of its
  // body is written.
  std::unique_ptr<CappedFileSink> sink;
  platform::UniqueFd out;
  request.on_head = [&](int status, const std::vector<HttpHeader>&) -> Status {
    if (status >= 400) return {};
    VEZ_TRY(out, temp.reopen_for_writing());
    sink = std::make_unique<CappedFileSink>(out.get(), cap);
    return {};
  };
  // The real sink is created only when the head arrives, but request.sink must be set before
  // perform. This forwarder stands in for it and reaches the sink through a pointer to the
  // unique_ptr.
  struct Forward final : HttpBodySink {
    std::unique_ptr<CappedFileSink>* target;
    Status write(std::string_view bytes) override {
      if (!*target) return fail("response body arrived before its head");
      return (*target)->write(bytes);
    }
  } forward;
  forward.target = &sink;
  request.sink = &forward;

  HttpResult result = transport.perform(request);
  if (!result) {
    const bool local = result.error().kind == HttpFailureKind::kLocal;
    // A body over the cap would exceed it again, so it is not retried; other local failures and
    // transport failures are.
    const bool over = sink && sink->over_cap();
    if (local && over)
      return std::unexpected(AttemptFailure{std::move(result.error().error), false});
    if (local) return std::unexpected(AttemptFailure{std::move(result.error().error), true});
    return std::unexpected(
        AttemptFailure{std::move(result.error().error).context("request " + url), true});
  }
  if (result->status >= 400) {
    const int status = result->status;
    // Example: 503, 408 and 429 are retried; 404 is final.
    const bool retryable = status >= 500 || status == 408 || status == 429;
    return std::unexpected(AttemptFailure{
        Error("HTTP status " + std::to_string(status)).context("request " + url), retryable});
  }
  if (!sink) {
    // An answer without a body still empties the file.
    auto emptied = temp.reopen_for_writing();
    if (!emptied) return std::unexpected(AttemptFailure{std::move(emptied.error()), false});
    return {};
  }
  if (auto flushed = sink->flush(); !flushed) {
    return std::unexpected(AttemptFailure{
        std::move(flushed.error()).context("flush downloaded file " + temp.path()), true});
  }
  return {};
}

}  // namespace

std::string_view download_purpose_name(DownloadPurpose purpose) {
  return purpose == DownloadPurpose::kCheck ? "check" : "interactive";
}

Status download_release_file(const std::string& url, const ReleaseTempFile& temp,
                             DownloadPurpose purpose, uint64_t cap) {
  const Limits limits = limits_for(purpose);
  auto transport =
      HttpTransport::create(std::make_shared<S3CancelState>(), std::make_shared<S3DnsResolver>());
  Error last;
  for (int k = 0; k < limits.attempts; ++k) {
    auto done = attempt(*transport, url, temp, purpose, limits, cap);
    if (done) return {};
    last = std::move(done.error().error);
    if (!done.error().retryable || k + 1 == limits.attempts) break;
    // Waits 250 ms after the first failure and 500 ms after the second. There is no wait after the
    // last attempt, and none for a check, which has only one attempt.
    platform::sleep_for(std::chrono::milliseconds(250 * (k + 1)));
  }
  return fail(std::move(last).context("download " + url));
}

}  // namespace vez
