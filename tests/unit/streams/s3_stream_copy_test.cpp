// The S3 stream copy driven through its typed request against an in-memory
// bucket: the requests each copy sends, the object it leaves (or does not
// leave), the bytes it writes out, and its refusals. Copies under a storage
// authorization are the end-to-end suite's.
#include "streams/s3_stream_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../s3/fake_s3.h"
#include "base/mutex.h"
#include "platform/unique_fd.h"
#include "report/progress.h"
#include "s3/sigv4.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::FakeTransport;
using testing::SeenRequest;
using testing::xml_response;

// Every request URL starts with this prefix. describe and serve_locked cut it off to get the key,
// so a listing of the bucket itself has an empty key and reads as "GET ?list prefix=…".
constexpr std::string_view kBucketUrl = "http://s3.test/b";
constexpr const char* kLastModified = "Wed, 21 Oct 2015 07:28:00 GMT";  // 1445412480
// The Last-Modified time every HEAD reports, in Unix seconds. The skip-newer cases set source
// times 100 seconds either side of it.
constexpr int64_t kLastModifiedSeconds = 1445412480;

// An absent query parameter reads as the empty string.
std::string query_value(const SeenRequest& r, const char* name) {
  auto it = r.query.find(name);
  return it == r.query.end() ? std::string() : it->second;
}

// Returns the first header whose name matches exactly; the bucket and the tests look up lowercase
// names.
std::optional<std::string> header_value(const std::vector<HttpHeader>& headers,
                                        std::string_view name) {
  for (const HttpHeader& h : headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

// One request as the cases list them: "METHOD key" and what tells it apart
// ("?uploads", "?part=N", "?complete", "?abort", "?list prefix=P", a range).
std::string describe(const SeenRequest& r) {
  std::string key = r.url.substr(kBucketUrl.size());
  key = key.substr(0, key.find('?'));
  if (key.starts_with("/")) key.erase(0, 1);
  std::string text = r.method + " " + key;
  if (r.query.contains("list-type")) return text + "?list prefix=" + query_value(r, "prefix");
  if (r.query.contains("uploads")) return text + "?uploads";
  // partNumber is tested before uploadId because a part PUT carries both. A request with uploadId
  // alone is the completion POST, or otherwise the abort DELETE.
  if (r.query.contains("partNumber")) return text + "?part=" + query_value(r, "partNumber");
  if (r.query.contains("uploadId")) return text + (r.method == "POST" ? "?complete" : "?abort");
  // Only a request with none of those queries shows its Range header, for example "GET k
  // bytes=8-15".
  if (auto range = header_value(r.headers, "range")) text += " " + *range;
  return text;
}

// Bucket "b" of an S3 that keeps objects and multipart uploads in memory
// and answers as the service does, If-Match and If-None-Match included.
class MemoryBucket {
 public:
  struct Object {
    std::string bytes;
    std::string etag;
    std::vector<HttpHeader> metadata;  // x-amz-meta-*
  };
  // Looks at every object GET first (the how-manyth, from 0); an answer
  // returned goes out instead of the object's.
  using GetHook = std::function<std::optional<HttpResponse>(const SeenRequest&, int)>;

  // Installs itself as the transport's answer and captures this, so the bucket must live as long
  // as the transport may be asked. reset keeps this true by replacing both together.
  explicit MemoryBucket(const std::shared_ptr<FakeTransport>& transport) : transport_(transport) {
    transport->answer = [this](const HttpRequest& request, const SeenRequest& seen) {
      return serve(request, seen);
    };
  }

  // Overwrites any object at key. The default ETag "e1" is the one the download tests expect every
  // ranged GET to send in If-Match.
  void put(const std::string& key, std::string bytes, std::string etag = "\"e1\"") {
    MutexLock lock(mutex_);
    objects_[key] = Object{std::move(bytes), std::move(etag), {}};
  }
  std::optional<Object> object(const std::string& key) const {
    MutexLock lock(mutex_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  size_t object_count() const {
    MutexLock lock(mutex_);
    return objects_.size();
  }
  size_t open_uploads() const {
    MutexLock lock(mutex_);
    return uploads_.size();
  }
  // Replaces any earlier hook; a null hook leaves every GET to the bucket.
  void on_get(GetHook hook) {
    MutexLock lock(mutex_);
    get_hook_ = std::move(hook);
  }

 private:
  struct Upload {
    std::vector<HttpHeader> metadata;
    std::map<uint32_t, std::string> parts;
  };

  static HttpResponse error(int status, const std::string& code) {
    return xml_response(
        status, "<Error><Code>" + code + "</Code><Message>" + code + " here</Message></Error>");
  }
  static HttpResponse answer(int status, std::vector<HttpHeader> headers, std::string body = "") {
    HttpResponse r = xml_response(status, std::move(body));
    r.headers = std::move(headers);
    return r;
  }

  // Only object GETs, not listings, are counted and offered to the hook. The counter advances even
  // when the hook answers, so index 1 is always the second object GET, whoever served the first.
  HttpResult serve(const HttpRequest& request, const SeenRequest& seen) {
    std::optional<HttpResponse> scripted;
    GetHook hook;
    int get_index = 0;
    {
      MutexLock lock(mutex_);
      if (seen.method == "GET" && !seen.query.contains("list-type")) {
        hook = get_hook_;
        get_index = gets_++;
      }
    }
    // Outside the lock: a hook may change the bucket.
    if (hook) scripted = hook(seen, get_index);
    HttpResponse response;
    if (scripted) {
      response = std::move(*scripted);
    } else {
      MutexLock lock(mutex_);
      response = serve_locked(request, seen);
    }
    // As the transport does: the head is shown before any of the body.
    if (request.on_head) {
      Status head = request.on_head(response.status, response.headers);
      // A refusal from on_head is reported as a local failure rather than as an HTTP response.
      if (!head)
        return std::unexpected(HttpFailure{HttpFailureKind::kLocal, std::move(head.error())});
    }
    return response;
  }

  HttpResponse serve_locked(const HttpRequest& request, const SeenRequest& seen) REQUIRES(mutex_) {
    std::string key = seen.url.substr(kBucketUrl.size());
    key = key.substr(0, key.find('?'));
    if (key.starts_with("/")) key.erase(0, 1);
    const std::string body(request.body);
    // If-None-Match: * makes a PUT or a completion create-only: it fails with 412 when an object
    // already sits at the key.
    const bool create_only = header_value(seen.headers, "if-none-match") == "*";
    auto found = objects_.find(key);
    // Listings are handed to FakeTransport after each object's key and size are copied into its
    // key table, so a listing shows the bucket as it is at that moment.
    if (seen.method == "GET" && seen.query.contains("list-type")) {
      transport_->keys.clear();
      for (const auto& [k, o] : objects_) transport_->keys[k] = o.bytes.size();
      auto listed = transport_->list(seen);
      return listed ? *listed : error(500, "InternalError");
    }
    // HEAD answers 404 with no body for a missing key. Otherwise it returns the size, the ETag,
    // the fixed Last-Modified and any stored x-amz-meta-* headers.
    if (seen.method == "HEAD") {
      if (found == objects_.end()) return answer(404, {});
      std::vector<HttpHeader> headers = {
          {"content-length", std::to_string(found->second.bytes.size())},
          {"etag", found->second.etag},
          {"last-modified", kLastModified}};
      for (const HttpHeader& h : found->second.metadata) headers.push_back(h);
      return answer(200, std::move(headers));
    }
    if (seen.method == "GET") {
      if (found == objects_.end()) return error(404, "NoSuchKey");
      const Object& o = found->second;
      // A GET whose If-Match names a different ETag fails with 412, the way the service refuses a
      // part of a replaced object.
      if (auto match = header_value(seen.headers, "if-match"); match && *match != o.etag) {
        return error(412, "PreconditionFailed");
      }
      uint64_t first = 0, last = o.bytes.size() - 1;
      if (auto range = header_value(seen.headers, "range")) {
        EXPECT_EQ(std::sscanf(range->c_str(), "bytes=%lu-%lu", &first, &last), 2) << *range;
        // The end is clamped to the object: "bytes=16-23" on 20 bytes serves 16-19, with
        // Content-Range "bytes 16-19/20" and length 4. Every GET answers 206, ranged or not.
        last = std::min<uint64_t>(last, o.bytes.size() - 1);
      }
      return answer(
          206,
          {{"content-length", std::to_string(last - first + 1)},
           {"content-range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                 std::to_string(o.bytes.size())},
           {"etag", o.etag}},
          o.bytes.substr(first, last - first + 1));
    }
    if (seen.method == "POST" && seen.query.contains("uploads")) {
      // Upload ids run upload-1, upload-2 and so on. The x-amz-meta-* headers of the initiating
      // POST are kept for the object made on completion.
      const std::string id = "upload-" + std::to_string(++upload_ids_);
      uploads_[id].metadata = metadata_of(seen);
      return answer(200, {},
                    "<InitiateMultipartUploadResult><UploadId>" + id +
                        "</UploadId></InitiateMultipartUploadResult>");
    }
    if (seen.query.contains("uploadId")) {
      auto upload = uploads_.find(query_value(seen, "uploadId"));
      if (upload == uploads_.end()) return error(404, "NoSuchUpload");
      // An abort removes the upload and its parts; any later request with that id gets
      // NoSuchUpload.
      if (seen.method == "DELETE") {
        uploads_.erase(upload);
        return answer(204, {});
      }
      if (seen.method == "PUT") {
        const uint32_t number = static_cast<uint32_t>(std::stoul(query_value(seen, "partNumber")));
        // A part sent again under the same number replaces the earlier bytes.
        upload->second.parts[number] = body;
        return answer(200, {{"etag", "\"part-" + std::to_string(number) + "\""}});
      }
      // Completion: every part listed, in order.
      if (create_only && found != objects_.end()) return error(412, "PreconditionFailed");
      std::string bytes;
      size_t at = 0;
      // Parts are joined in ascending number, and each must be named in the body after the
      // previous one's position. A stored part the body omits, or lists out of order, fails the
      // completion with InvalidPart.
      for (const auto& [number, part] : upload->second.parts) {
        const std::string listed = "<PartNumber>" + std::to_string(number) + "</PartNumber>";
        at = body.find(listed, at);
        if (at == std::string::npos) return error(400, "InvalidPart");
        bytes += part;
      }
      // The finished object gets ETag "multipart" and the upload is erased. A completion refused
      // with 412 above skips this erase, so the upload stays open until it is aborted.
      objects_[key] = Object{std::move(bytes), "\"multipart\"", upload->second.metadata};
      uploads_.erase(upload);
      return answer(200, {}, "<CompleteMultipartUploadResult/>");
    }
    if (seen.method == "PUT") {
      if (create_only && found != objects_.end()) return error(412, "PreconditionFailed");
      // A plain PUT stores the body with ETag "single" and the request's own metadata headers.
      objects_[key] = Object{body, "\"single\"", metadata_of(seen)};
      return answer(200, {{"etag", "\"single\""}});
    }
    return error(400, "NotImplemented");
  }

  static std::vector<HttpHeader> metadata_of(const SeenRequest& seen) {
    std::vector<HttpHeader> out;
    for (const HttpHeader& h : seen.headers) {
      if (h.name.starts_with("x-amz-meta-")) out.push_back(h);
    }
    return out;
  }

  std::shared_ptr<FakeTransport> transport_;
  mutable Mutex mutex_;
  // serve may run on several threads at once when the copy has more than one part worker, while
  // tests read the maps from their own thread; that is why the maps are guarded by the lock.
  std::map<std::string, Object> objects_ GUARDED_BY(mutex_);
  std::map<std::string, Upload> uploads_ GUARDED_BY(mutex_);
  int upload_ids_ GUARDED_BY(mutex_) = 0;
  // Counts object GETs from 0 for the hook. It is never reset, because each case builds a new
  // bucket.
  int gets_ GUARDED_BY(mutex_) = 0;
  GetHook get_hook_ GUARDED_BY(mutex_);
};

// SHA-256 of `bytes` as an expected digest; `wrong` gives one the bytes do
// not have.
DigestInput sha256_of(std::string_view bytes) {
  return {HashAlgorithm::kSha256, sha256_hex(bytes)};
}
const DigestInput kWrongDigest{HashAlgorithm::kSha256, std::string(64, '0')};

// With 8-byte parts these twenty bytes split into 8, 8 and 4, which several tests rely on.
const std::string kTwentyBytes = "abcdefghijklmnopqrst";

class S3StreamCopyTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  // The copy of object "k" in bucket "b", parts of `part_size` bytes sent
  // or fetched one at a time (so that the requests come in order).
  S3StreamCopy request(bool upload, uint64_t part_size = 1 << 20) {
    S3StreamCopy copy;
    copy.s3.bucket = "b";
    copy.s3.part_size = part_size;
    copy.s3.part_workers = 1;
    copy.s3.retries = 2;
    copy.key = "k";
    copy.upload = upload;
    copy.progress = progress_reporter_new(false, false, std::nullopt);
    copy.cancel = mapping::new_stream_cancel_flag();
    copy.report_ready = [this] { ready_ = true; };
    copy.skipped = &skipped_;
    copy.client = client_;
    return copy;
  }

  // Uploads `bytes` from a file.
  Status upload(const S3StreamCopy& copy, const std::string& bytes,
                std::optional<DigestInput> expected = std::nullopt,
                std::optional<FileMetadata> source_meta = std::nullopt) {
    // The source is a regular file that ends after `bytes`, adopted as an owned stream. Output and
    // commit stay empty for an upload.
    dir_.write("src", bytes);
    std::optional<mapping::StreamEndpoint> source, output, commit;
    auto adopted = mapping::adopt_owned_stream(
        platform::UniqueFd(::open(dir_.join("src").c_str(), O_RDONLY | O_CLOEXEC)), true,
        copy.cancel);
    if (!adopted) return fail(std::move(adopted.error()));
    source.emplace(std::move(*adopted));
    return run(copy, source, output, commit, expected, source_meta);
  }

  // Downloads into a file; its bytes when the copy succeeded.
  Result<std::string> download(const S3StreamCopy& copy,
                               std::optional<DigestInput> expected = std::nullopt) {
    // The local "out" file is created or truncated and adopted as the output. Source and commit
    // stay empty, so the object is the source.
    std::optional<mapping::StreamEndpoint> source, output, commit;
    const std::string path = dir_.join("out");
    auto adopted = mapping::adopt_owned_stream(
        platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)),
        false, copy.cancel);
    if (!adopted) return fail(std::move(adopted.error()));
    output.emplace(std::move(*adopted));
    VEZ_TRY(run(copy, source, output, commit, expected, std::nullopt));
    // The endpoint, which owns the file's descriptor, is dropped before the file is read back.
    output.reset();
    return dir_.read("out");
  }

  Status run(const S3StreamCopy& copy, std::optional<mapping::StreamEndpoint>& source,
             std::optional<mapping::StreamEndpoint>& output,
             std::optional<mapping::StreamEndpoint>& commit, std::optional<DigestInput> expected,
             std::optional<FileMetadata> source_meta) {
    // The ends hold pointers to the caller's optionals, so those must outlive run_s3_stream_copy.
    S3StreamEnds ends;
    ends.source = &source;
    ends.output = &output;
    ends.commit = &commit;
    ends.expected = std::move(expected);
    ends.source_meta = std::move(source_meta);
    return run_s3_stream_copy(copy, ends);
  }

  // Returns the requests in the order the transport saw them, in describe's form.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const SeenRequest& r : transport_->seen()) out.push_back(describe(r));
    return out;
  }

  std::optional<std::string> stored(const std::string& key = "k") const {
    auto o = bucket_->object(key);
    if (!o) return std::nullopt;
    return o->bytes;
  }

  // An empty bucket, nothing sent yet (for each case of a table).
  void reset() {
    transport_ = std::make_shared<FakeTransport>();
    bucket_ = std::make_unique<MemoryBucket>(transport_);
    client_ = testing::fake_client(transport_);
    skipped_ = false;
    ready_ = false;
  }
  MemoryBucket& bucket() { return *bucket_; }

  testing::TempDir dir_;
  std::shared_ptr<FakeTransport> transport_;
  std::unique_ptr<MemoryBucket> bucket_;
  std::shared_ptr<S3Client> client_;
  std::atomic<bool> skipped_{false};
  bool ready_ = false;
};

using S3StreamUpload = S3StreamCopyTest;
using S3StreamDownload = S3StreamCopyTest;
using S3StreamCancel = S3StreamCopyTest;

TEST_F(S3StreamUpload, OnePutWhenTheStreamFitsOnePartElseAMultipartUpload) {
  struct Case {
    const char* what;
    std::string bytes;
    uint64_t part_size;
    std::vector<std::string> requests;
  };
  // With 8-byte parts, 7 bytes and the empty stream each go in one PUT. Exactly 8 bytes already
  // open a multipart upload of one part, and 20 bytes make parts of 8, 8 and 4. So a stream that
  // reaches a full part is uploaded in parts.
  const std::vector<Case> cases = {
      {"a short stream", "payload", 1 << 20, {"PUT k"}},
      {"an empty stream", "", 8, {"PUT k"}},
      {"a stream one byte short of a part", kTwentyBytes.substr(0, 7), 8, {"PUT k"}},
      {"a stream of exactly one part",
       kTwentyBytes.substr(0, 8),
       8,
       {"POST k?uploads", "PUT k?part=1", "POST k?complete"}},
      {"a stream of two full parts and a short one",
       kTwentyBytes,
       8,
       {"POST k?uploads", "PUT k?part=1", "PUT k?part=2", "PUT k?part=3", "POST k?complete"}},
      {"a stream of two full parts",
       kTwentyBytes.substr(0, 16),
       8,
       {"POST k?uploads", "PUT k?part=1", "PUT k?part=2", "POST k?complete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    EXPECT_OK(upload(request(true, c.part_size), c.bytes, sha256_of(c.bytes)));
    EXPECT_EQ(requests(), c.requests);
    EXPECT_EQ(stored(), c.bytes);
    EXPECT_EQ(bucket().open_uploads(), 0u);
    EXPECT_TRUE(ready_);
  }
}

TEST_F(S3StreamUpload, ManyPartsOnSeveralThreadsMakeTheObjectInOrder) {
  std::string bytes;
  // 200 pieces, each a letter followed by the index: 10 pieces of 2 chars, 90 of 3 and 100 of 4,
  // so 690 bytes in all. With 16-byte parts, (690+15)/16 gives 44 parts, plus the initiation and
  // completion makes 46 requests.
  for (int i = 0; i < 200; ++i) bytes += static_cast<char>('a' + i % 26) + std::to_string(i);
  S3StreamCopy copy = request(true, 16);
  // With four workers the part PUTs may arrive in any order, so only the first and last requests
  // are checked by position.
  copy.s3.part_workers = 4;
  // The fourth field is the mtime that reaches the object as x-amz-meta-vez-mtime.
  FileMetadata meta{0640, 0, 0, 1234567890, 5};
  ASSERT_OK(upload(copy, bytes, std::nullopt, meta));
  EXPECT_EQ(stored(), bytes);
  const std::vector<std::string> seen = requests();
  const size_t parts = (bytes.size() + 15) / 16;
  ASSERT_EQ(seen.size(), parts + 2);
  EXPECT_EQ(seen.front(), "POST k?uploads");
  EXPECT_EQ(seen.back(), "POST k?complete");
  // The source's metadata travels with the upload's creation.
  auto o = bucket().object("k");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(header_value(o->metadata, "x-amz-meta-vez-mtime"), "1234567890");
  // Progress must count the stream's full length.
  EXPECT_EQ(copy.progress->bytes_done(), bytes.size());
}

TEST_F(S3StreamUpload, BytesWithoutTheExpectedDigestLeaveNoObject) {
  struct Case {
    const char* what;
    uint64_t part_size;
    std::vector<std::string> requests;
  };
  // The digest is compared only after the whole stream is read. A single part is therefore never
  // sent, while a multipart upload has already sent all three parts and must be aborted instead of
  // completed.
  const std::vector<Case> cases = {
      {"one part: nothing is sent", 1 << 20, {}},
      {"multipart: the upload is aborted, never completed",
       8,
       {"POST k?uploads", "PUT k?part=1", "PUT k?part=2", "PUT k?part=3", "DELETE k?abort"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    EXPECT_ERROR_TEXT(
        upload(request(true, c.part_size), kTwentyBytes, kWrongDigest),
        "expected sha256 hash " + kWrongDigest.value + ", got " + sha256_hex(kTwentyBytes));
    EXPECT_EQ(requests(), c.requests);
    EXPECT_EQ(bucket().object_count(), 0u);
    EXPECT_EQ(bucket().open_uploads(), 0u);
  }
}

TEST_F(S3StreamUpload, ExistenceConditionsRefuseSkipOrUpload) {
  enum class Outcome { kUploaded, kSkipped, kRefused };
  struct Case {
    const char* what;
    std::function<void(S3StreamCopy&)> set;
    std::vector<std::pair<std::string, std::string>> objects;  // in the bucket before
    Outcome outcome;
    std::string error;
    std::vector<std::string> requests;
    std::optional<FileMetadata> source_meta = std::nullopt;
  };
  // Source times 100 seconds before and after the Last-Modified that every HEAD reports.
  const FileMetadata older{0644, 0, 0, kLastModifiedSeconds - 100, 0};
  const FileMetadata newer{0644, 0, 0, kLastModifiedSeconds + 100, 0};
  const std::string kFailed = "S3 destination existence condition failed";
  const std::string kPrefix = "S3 destination is a prefix, not an object";
  const auto condition = [](PlacementCondition c) {
    return [c](S3StreamCopy& s) { s.condition = c; };
  };
  // Placing into a container makes the key "d/k", or plain "k" at the bucket root when the
  // container is empty.
  const auto into = [](PlacementCondition c, std::string container) {
    return [c, container](S3StreamCopy& s) {
      s.condition = c;
      s.container = container;
      s.key = container.empty() ? "k" : container + "/k";
    };
  };
  // The request lists show how far the inspection goes. A key that must be new needs a HEAD miss
  // and an empty listing under "k/", while a HEAD hit alone proves the object exists. A container
  // that must exist is checked by listing alone, and a skip or refusal sends no PUT.
  const std::vector<Case> cases = {
      {"must be new, and is",
       condition(PlacementCondition::kNew),
       {},
       Outcome::kUploaded,
       "",
       {"HEAD k", "GET ?list prefix=k/", "PUT k"}},
      {"must be new, but the object exists",
       condition(PlacementCondition::kNew),
       {{"k", "old"}},
       Outcome::kRefused,
       kFailed,
       {"HEAD k"}},
      {"must be new, but objects lie below it",
       condition(PlacementCondition::kNew),
       {{"k/x", "old"}},
       Outcome::kRefused,
       kFailed,
       {"HEAD k", "GET ?list prefix=k/"}},
      {"must exist, and does",
       condition(PlacementCondition::kExisting),
       {{"k", "old"}},
       Outcome::kUploaded,
       "",
       {"HEAD k", "PUT k"}},
      {"must exist, but is absent",
       condition(PlacementCondition::kExisting),
       {},
       Outcome::kRefused,
       kFailed,
       {"HEAD k", "GET ?list prefix=k/"}},
      {"must exist, and is a prefix",
       condition(PlacementCondition::kExisting),
       {{"k/x", "old"}},
       Outcome::kRefused,
       kPrefix,
       {"HEAD k", "GET ?list prefix=k/"}},
      {"into a new directory that holds objects",
       into(PlacementCondition::kNew, "d"),
       {{"d/x", "old"}},
       Outcome::kRefused,
       kFailed,
       {"HEAD d", "GET ?list prefix=d/"}},
      {"into a new directory",
       into(PlacementCondition::kNew, "d"),
       {},
       Outcome::kUploaded,
       "",
       {"HEAD d", "GET ?list prefix=d/", "PUT d/k"}},
      {"into an existing directory",
       into(PlacementCondition::kExisting, "d"),
       {{"d/x", "old"}},
       Outcome::kUploaded,
       "",
       {"GET ?list prefix=d/", "PUT d/k"}},
      {"into an existing directory that is absent",
       into(PlacementCondition::kExisting, "d"),
       {},
       Outcome::kRefused,
       kFailed,
       {"GET ?list prefix=d/"}},
      {"into the existing bucket root",
       into(PlacementCondition::kExisting, ""),
       {{"x", "old"}},
       Outcome::kUploaded,
       "",
       {"GET ?list prefix=", "PUT k"}},
      {"only new, the object exists",
       [](S3StreamCopy& s) { s.only_new = true; },
       {{"k", "old"}},
       Outcome::kSkipped,
       "",
       {"HEAD k"}},
      {"only new, the object is absent",
       [](S3StreamCopy& s) { s.only_new = true; },
       {},
       Outcome::kUploaded,
       "",
       {"HEAD k", "GET ?list prefix=k/", "PUT k"}},
      {"only existing, the object is absent",
       [](S3StreamCopy& s) { s.only_existing = true; },
       {},
       Outcome::kSkipped,
       "",
       {"HEAD k", "GET ?list prefix=k/"}},
      {"only existing, the object exists",
       [](S3StreamCopy& s) { s.only_existing = true; },
       {{"k", "old"}},
       Outcome::kUploaded,
       "",
       {"HEAD k", "PUT k"}},
      {"skip newer, the destination is newer",
       [](S3StreamCopy& s) { s.skip_newer = true; },
       {{"k", "old"}},
       Outcome::kSkipped,
       "",
       {"HEAD k"},
       older},
      {"skip newer, the destination is older",
       [](S3StreamCopy& s) { s.skip_newer = true; },
       {{"k", "old"}},
       Outcome::kUploaded,
       "",
       {"HEAD k", "PUT k"},
       newer},
      {"skip newer, nothing there",
       [](S3StreamCopy& s) { s.skip_newer = true; },
       {},
       Outcome::kUploaded,
       "",
       {"HEAD k", "GET ?list prefix=k/", "PUT k"},
       older},
      {"skip newer without a source time",
       [](S3StreamCopy& s) { s.skip_newer = true; },
       {{"k", "old"}},
       Outcome::kRefused,
       "missing source timestamp",
       {"HEAD k"}},
      {"a dry run", [](S3StreamCopy& s) { s.dry_run = true; }, {}, Outcome::kUploaded, "", {}},
      {"a dry run that must be new, of an existing object",
       [](S3StreamCopy& s) {
         // A dry run with no condition sends nothing. One that must be new still sends the HEAD,
         // and is refused when the object exists.
         s.dry_run = true;
         s.condition = PlacementCondition::kNew;
       },
       {{"k", "old"}},
       Outcome::kRefused,
       kFailed,
       {"HEAD k"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // Seeds the bucket with this case's objects, each with ETag "e1".
    for (const auto& [key, bytes] : c.objects) bucket().put(key, bytes);
    S3StreamCopy copy = request(true);
    c.set(copy);
    // Three bytes, so any upload is a single PUT.
    Status status = upload(copy, "new", std::nullopt, c.source_meta);
    EXPECT_EQ(requests(), c.requests);
    auto o = bucket().object(copy.key);
    if (c.outcome == Outcome::kRefused) {
      EXPECT_ERROR_TEXT(status, c.error);
    } else {
      EXPECT_OK(status);
    }
    EXPECT_EQ(skipped_.load(), c.outcome == Outcome::kSkipped);
    // A dry run counts as uploaded for skipped_, but it writes nothing and never reports ready.
    const bool written = c.outcome == Outcome::kUploaded && !copy.dry_run;
    EXPECT_EQ(ready_, written);
    EXPECT_EQ(o && o->bytes == "new", written);
    if (written) {
      // A copy that must create sends its PUT create-only.
      const SeenRequest put = transport_->seen().back();
      // The last request seen is the PUT itself, since every written case ends with it.
      EXPECT_EQ(header_value(put.headers, "if-none-match"),
                copy.condition == PlacementCondition::kNew || copy.only_new
                    ? std::optional<std::string>("*")
                    : std::nullopt);
    }
  }
}

// An object written while the copy inspected the destination fails the
// create-only PUT or completion: the copy reports it, keeps the other
// writer's object and leaves no upload open.
TEST_F(S3StreamUpload, ACreateOnlyUploadDoesNotReplaceAnObjectThatAppearedMeanwhile) {
  for (uint64_t part_size : {uint64_t{1} << 20, uint64_t{8}}) {
    SCOPED_TRACE(part_size);
    reset();
    // Wraps the bucket's own answer, copied before it is replaced. When the listing arrives, after
    // the HEAD found nothing, another writer's "theirs" is put at k. The create-only PUT or
    // completion that follows then gets 412.
    transport_->answer = [this, serve = transport_->answer](const HttpRequest& request,
                                                            const SeenRequest& seen) {
      if (seen.method == "GET" && seen.query.contains("list-type")) bucket().put("k", "theirs");
      return serve(request, seen);
    };
    S3StreamCopy copy = request(true, part_size);
    copy.condition = PlacementCondition::kNew;
    // With 8-byte parts the 20 bytes go multipart and the completion fails; with 1 MiB parts the
    // single PUT fails.
    EXPECT_ERROR_TEXT(
        upload(copy, kTwentyBytes),
        std::string(part_size == 8 ? "complete multipart upload (destination may have "
                                     "completed if the response was lost)"
                                   : "upload object") +
            ": service error: PreconditionFailed: PreconditionFailed here");
    EXPECT_EQ(bucket().object("k")->bytes, "theirs");
    // For the multipart run this needs an abort, because a completion refused with 412 leaves its
    // upload open in the bucket.
    EXPECT_EQ(bucket().open_uploads(), 0u);
  }
}

TEST_F(S3StreamDownload, WritesTheObjectInOffsetOrder) {
  struct Case {
    const char* what;
    std::string bytes;
    uint64_t part_size;
    uint64_t workers;
    std::vector<std::string> requests;  // the GETs sorted
  };
  // Requests are compared sorted as text, since several workers fetch parts in any order.
  // "bytes=12-14" sorts before "bytes=3-5", and HEAD after every GET. 20 bytes in 3-byte parts
  // make seven GETs, the last one being 18-19.
  const std::vector<Case> cases = {
      {"a small object in one GET", kTwentyBytes, 1 << 20, 1, {"GET k bytes=0-19", "HEAD k"}},
      {"a range split across parts",
       kTwentyBytes,
       8,
       1,
       {"GET k bytes=0-7", "GET k bytes=16-19", "GET k bytes=8-15", "HEAD k"}},
      {"parts fetched on several threads",
       kTwentyBytes,
       3,
       4,
       {"GET k bytes=0-2", "GET k bytes=12-14", "GET k bytes=15-17", "GET k bytes=18-19",
        "GET k bytes=3-5", "GET k bytes=6-8", "GET k bytes=9-11", "HEAD k"}},
      {"an empty object", "", 8, 1, {"HEAD k"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    bucket().put("k", c.bytes);
    S3StreamCopy copy = request(false, c.part_size);
    copy.s3.part_workers = c.workers;
    auto out = download(copy, sha256_of(c.bytes));
    ASSERT_OK(out);
    EXPECT_EQ(*out, c.bytes);
    std::vector<std::string> seen = requests();
    ASSERT_FALSE(seen.empty());
    // The HEAD must still come first, which is checked before sorting.
    EXPECT_EQ(seen.front(), "HEAD k");
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.requests);
    // Every ranged GET is pinned to the ETag the HEAD answered.
    for (const SeenRequest& r : transport_->seen()) {
      if (r.method == "GET") EXPECT_EQ(header_value(r.headers, "if-match"), "\"e1\"");
    }
  }
}

// Answers the second GET (bytes 8-15 of a 20-byte object) with eight bytes
// described by `range` and `etag`.
MemoryBucket::GetHook second_part_answered(std::string body, std::string range, std::string etag) {
  // n counts object GETs only, so with 8-byte parts n == 1 is the GET of bytes 8-15; the HEAD
  // before it is not counted.
  return [=](const SeenRequest&, int n) -> std::optional<HttpResponse> {
    if (n != 1) return std::nullopt;
    HttpResponse r = xml_response(206, body);
    r.headers = {{"content-length", "8"}, {"content-range", range}, {"etag", etag}};
    return r;
  };
}

TEST_F(S3StreamDownload, RefusesChangedMissingOrFailingObjects) {
  const std::string kChanged = "S3 object changed or returned an unexpected range";
  struct Case {
    const char* what;
    bool present;
    MemoryBucket::GetHook on_get;
    std::string error;
    std::optional<DigestInput> expected = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"the object is replaced after the first part (the service honours If-Match)", true,
       [this](const SeenRequest&, int n) -> std::optional<HttpResponse> {
         // The object is replaced with ETag "e2" before the second GET is served, so the bucket
         // refuses that GET's If-Match "e1" with 412.
         if (n == 1) bucket().put("k", "ABCDEFGHIJKLMNOPQRST", "\"e2\"");
         return std::nullopt;
       },
       kChanged},
      {"a part answered from another version (If-Match ignored)", true,
       second_part_answered("ABCDEFGH", "bytes 8-15/20", "\"e2\""), kChanged},
      {"a part answered with another range", true,
       second_part_answered("abcdefgh", "bytes 0-7/20", "\"e1\""), kChanged},
      {"a missing object", false, nullptr, "inspect source object: S3 object k does not exist"},
      {"a part refused with 503 on every attempt", true,
       [](const SeenRequest&, int n) -> std::optional<HttpResponse> {
         // The first GET is served and every later one answers 503, so the second part fails on
         // every attempt.
         if (n == 0) return std::nullopt;
         return xml_response(503,
                             "<Error><Code>SlowDown</Code><Message>Reduce your request rate."
                             "</Message></Error>");
       },
       "download stream part: service error: SlowDown: Reduce your request rate."},
      {"bytes without the expected digest", true, nullptr,
       "expected sha256 hash " + kWrongDigest.value + ", got " + sha256_hex(kTwentyBytes),
       kWrongDigest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // When absent, the object makes the HEAD answer 404, which the missing-object case expects.
    if (c.present) bucket().put("k", kTwentyBytes);
    bucket().on_get(c.on_get);
    // 8-byte parts, so the 20-byte object is fetched in three GETs and the hooks can target the
    // second.
    EXPECT_ERROR_TEXT(download(request(false, 8), c.expected), c.error);
  }
}

TEST_F(S3StreamDownload, APartRefusedOnceIsFetchedAgain) {
  bucket().put("k", kTwentyBytes);
  // Only the second GET, bytes 8-15, is refused. With one worker the retry follows at once, so the
  // request list shows that range twice in a row.
  bucket().on_get([](const SeenRequest&, int n) -> std::optional<HttpResponse> {
    if (n != 1) return std::nullopt;
    return xml_response(503, "<Error><Code>SlowDown</Code><Message>slow</Message></Error>");
  });
  auto out = download(request(false, 8), sha256_of(kTwentyBytes));
  ASSERT_OK(out);
  EXPECT_EQ(*out, kTwentyBytes);
  EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD k", "GET k bytes=0-7", "GET k bytes=8-15",
                                                  "GET k bytes=8-15", "GET k bytes=16-19"}));
}

TEST_F(S3StreamDownload, OnlyNewSkipsAndADryRunFetchesNothing) {
  for (bool only_new : {true, false}) {
    SCOPED_TRACE(only_new ? "only new" : "dry run");
    reset();
    bucket().put("k", kTwentyBytes);
    S3StreamCopy copy = request(false);
    (only_new ? copy.only_new : copy.dry_run) = true;
    auto out = download(copy);
    ASSERT_OK(out);
    EXPECT_EQ(*out, "");
    EXPECT_EQ(skipped_.load(), only_new);
    EXPECT_FALSE(ready_);
    EXPECT_EQ(requests(), std::vector<std::string>{"HEAD k"});
  }
}

TEST_F(S3StreamCancel, ACancelledCopyStopsAndAbortsItsUpload) {
  // Cancelled before it starts: nothing is sent.
  for (bool upload_side : {true, false}) {
    S3StreamCopy copy = request(upload_side);
    copy.cancel->store(true);
    if (upload_side) {
      EXPECT_ERROR_TEXT(upload(copy, "payload"), "stream cancelled");
    } else {
      bucket().put("k", kTwentyBytes);
      EXPECT_ERROR_TEXT(download(copy), "stream cancelled");
    }
  }
  EXPECT_EQ(requests(), std::vector<std::string>{});
  reset();

  // Cancelled while the producer holds its pipe open after the first part:
  // the multipart upload opened for it is aborted.
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  // The write end stays open for the whole test, so the source never reaches end of stream. The 10
  // bytes fill one 8-byte part, which opens a multipart upload, and the reader then waits for
  // more.
  platform::UniqueFd write_end(pipe[1]);
  ASSERT_EQ(::write(pipe[1], "0123456789", 10), 10);
  S3StreamCopy copy = request(true, 8);
  // Sets the cancel flag once a part PUT has been answered; copy is captured by reference and
  // outlives the run.
  transport_->answer = [&copy, serve = transport_->answer](const HttpRequest& request,
                                                           const SeenRequest& seen) {
    HttpResult answer = serve(request, seen);
    if (seen.query.contains("partNumber")) copy.cancel->store(true);
    return answer;
  };
  std::optional<mapping::StreamEndpoint> source, output, commit;
  auto adopted = mapping::adopt_owned_stream(platform::UniqueFd(pipe[0]), true, copy.cancel);
  ASSERT_OK(adopted);
  source.emplace(std::move(*adopted));
  EXPECT_ERROR_TEXT(run(copy, source, output, commit, std::nullopt, std::nullopt),
                    "stream cancelled");
  // The upload opened for the first part must be aborted, leaving no object and no open upload.
  EXPECT_EQ(requests(),
            (std::vector<std::string>{"POST k?uploads", "PUT k?part=1", "DELETE k?abort"}));
  EXPECT_FALSE(stored().has_value());
  EXPECT_EQ(bucket().open_uploads(), 0u);
}

}  // namespace
}  // namespace vez
