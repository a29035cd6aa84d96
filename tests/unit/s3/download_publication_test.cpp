// A download of an object larger than one part is published only when the
// object, asked again after its last part arrived, still has the ETag and
// size the parts were fetched under: an object replaced meanwhile leaves
// the destination name alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "fsops/rooted.h"
#include "report/progress.h"
#include "s3/cancel_state.h"
#include "s3/download.h"
#include "s3/download_plan.h"
#include "s3/http_transport.h"
#include "s3/s3_client.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez::download_publication {
namespace {

// Part size of 1 MiB; parts_body is 2.5 parts long, so the download spans three ranged GETs.
constexpr uint64_t kPart = 1048576;

// Serves one object "k": HEADs answer `etags` in turn (the last one from
// then on), GETs answer the asked range of `body` under the first ETag.
class OneObject final : public HttpTransport {
 public:
  // Full object content that ranged GETs slice from.
  std::string body;
  // ETags handed out to successive HEADs; the first one is also the ETag of every GET.
  std::vector<std::string> etags;

  // Reads the range header, picks an ETag under the lock, then answers either a HEAD with size and
  // ETag, or a GET with the requested slice streamed to the sink.
  HttpResult perform(const HttpRequest& request) override {
    std::string range;
    for (const HttpHeader& h : request.headers) {
      if (h.name == "range") range = h.value;
    }
    HttpResponse response;
    std::string etag;
    {
      MutexLock lock(mutex_);
      if (request.method == "HEAD") {
        // The index stops at the last ETag, so once the list is used up every later HEAD repeats
        // it. With {"e1","e2"}, the first HEAD sees e1 and all others see e2.
        etag = etags.at(std::min(heads_, etags.size() - 1));
        ++heads_;
      } else {
        // GETs always report the first ETag, so parts stay consistent with the planning HEAD.
        etag = etags.front();
      }
    }
    if (request.method == "HEAD") {
      response.status = 200;
      response.headers = {{"content-length", std::to_string(body.size())},
                          {"etag", etag},
                          {"last-modified", "Tue, 14 Nov 2023 22:13:20 GMT"}};
      return response;
    }
    // Without a range header the whole body is served.
    uint64_t from = 0;
    uint64_t to = body.size() - 1;
    if (!range.empty()) {
      std::sscanf(range.c_str(), "bytes=%lu-%lu", &from, &to);
    }
    // The end is clamped to the last byte, so a range running past the object returns what exists.
    to = std::min<uint64_t>(to, body.size() - 1);
    std::string slice = body.substr(from, to - from + 1);
    // A ranged request answers 206 with a content-range header; an unranged one answers 200.
    response.status = range.empty() ? 200 : 206;
    response.headers = {{"content-length", std::to_string(slice.size())},
                        {"etag", etag},
                        {"last-modified", "Tue, 14 Nov 2023 22:13:20 GMT"}};
    if (!range.empty()) {
      response.headers.push_back({"content-range", "bytes " + std::to_string(from) + "-" +
                                                       std::to_string(to) + "/" +
                                                       std::to_string(body.size())});
    }
    // on_head lets the client reject the head before any body byte. A rejection becomes a local
    // failure.
    if (request.on_head) {
      if (auto st = request.on_head(response.status, response.headers); !st) {
        return std::unexpected(HttpFailure{HttpFailureKind::kLocal, st.error()});
      }
    }
    // With a sink the slice is streamed; otherwise it is returned as the response body.
    if (request.sink) {
      if (auto st = request.sink->write(slice); !st) {
        return std::unexpected(HttpFailure{HttpFailureKind::kLocal, st.error()});
      }
    } else {
      response.body = slice;
    }
    return response;
  }

 private:
  Mutex mutex_;
  // Number of HEADs answered so far; it selects the ETag.
  size_t heads_ GUARDED_BY(mutex_) = 0;
};

class DownloadPublicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saves XDG_CACHE_HOME and points it into the temporary directory, so anything the download
    // keeps under the cache directory stays in the test. TearDown restores or unsets it.
    if (const char* saved = std::getenv("XDG_CACHE_HOME")) saved_ = saved;
    ::setenv("XDG_CACHE_HOME", dir_.join("cache").c_str(), 1);
    std::filesystem::create_directories(dir_.join("dst"));
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_CACHE_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
  }

  // Downloads "k" (2.5 parts of `body`) to dst/x while HEADs answer `etags`.
  Result<std::optional<uint64_t>> download(const std::string& body,
                                           std::vector<std::string> etags) {
    auto transport = std::make_shared<OneObject>();
    transport->body = body;
    transport->etags = std::move(etags);
    S3Client::Settings settings;
    settings.endpoint = "http://s3.test";
    settings.region = "us-east-1";
    // Automatic sizing is off and parts are kPart, so 2.5 MiB always splits into three parts.
    request_.s3.part_size_automatic = false;
    request_.s3.part_size = kPart;
    S3CopyContext context;
    context.request = &request_;
    context.client = std::make_shared<S3Client>(
        settings, SigningCredentials{"AK", "SK", std::nullopt}, transport,
        std::make_shared<S3CancelState>(), std::make_shared<S3LatencyCell>(kS3LatencyUnknown));
    context.tuning = std::make_shared<S3TuningState>(
        S3AdmissionSettings{}, std::make_shared<std::atomic<uint64_t>>(kS3LatencyUnknown));
    context.run = progress_reporter_new(false, false, std::nullopt);
    context.bucket = "b";
    context.retry_limit = 1;
    S3CopyEntry entry;
    entry.source_key = "k";
    entry.destination_key = "x";
    entry.size = body.size();
    // The destination is opened as a confined root. If that fails, the error is returned instead
    // of downloading.
    auto root = open_confined_root(dir_.join("dst"));
    EXPECT_TRUE(root.has_value());
    if (!root) return fail(std::move(root.error()));
    S3DeferredDirectories deferred;
    return download_s3_object(context, entry, *root, deferred);
  }

  // The names in dst/ that are not hidden.
  std::vector<std::string> published() const {
    // Names starting with "." are skipped, so hidden partial files left by a download are not
    // counted.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.join("dst"))) {
      std::string name = e.path().filename().string();
      if (!name.starts_with(".")) out.push_back(name);
    }
    return out;
  }

  testing::TempDir dir_;
  std::optional<std::string> saved_;
  S3CopyRequest request_;
};

std::string parts_body() {
  // Letters cycle with period 23, which does not divide the part size, so a part written at the
  // wrong offset would change the content.
  std::string body(2 * kPart + kPart / 2, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  return body;
}

TEST_F(DownloadPublicationTest, AnUnchangedObjectIsPublished) {
  std::string body = parts_body();
  auto got = download(body, {"\"e1\""});
  ASSERT_OK(got);
  // On success the result holds the object's size.
  EXPECT_EQ(*got, std::optional<uint64_t>(body.size()));
  EXPECT_EQ(published(), std::vector<std::string>{"x"});
  EXPECT_EQ(dir_.read("dst/x"), body);
}

TEST_F(DownloadPublicationTest, AnObjectReplacedDuringTheDownloadIsNotPublished) {
  struct Case {
    const char* what;
    bool old_file;
  };
  for (const Case& c : {Case{"new name", false}, Case{"over an old file", true}}) {
    SCOPED_TRACE(c.what);
    // The old file must survive unchanged when publication is refused.
    if (c.old_file) dir_.write("dst/x", "old");
    // The first HEAD plans the parts under "e1"; the one after the last
    // part finds another object under the key.
    auto got = download(parts_body(), {"\"e1\"", "\"e2\""});
    // The second ETag differs from the one the parts were planned under, so the final check
    // refuses publication.
    EXPECT_ERROR_TEXT(got, "source object changed during download");
    if (c.old_file) {
      EXPECT_EQ(published(), std::vector<std::string>{"x"});
      EXPECT_EQ(dir_.read("dst/x"), "old");
    } else {
      EXPECT_EQ(published(), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace vez::download_publication
