/*
 * Copies one stream to or from an S3 object. An upload reads the source in part-sized chunks and
 * sends either one PUT or a multipart upload whose parts go out on worker threads. A download
 * fetches the object as ranged GETs on worker threads and writes them out strictly in offset
 * order. Both directions share a Pacer for the bandwidth limit and the copy's cancel flag, through
 * which a failure seen after cancellation is reported as the cancellation. With a storage
 * authorization, prepare_authorized_stream signs every request in advance and may create the
 * multipart upload early. The PreparedS3Stream it returns then steers run_upload and run_download.
 */
#include "streams/s3_stream_copy.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <pugixml.hpp>
#include <vector>

#include "base/mutex.h"
#include "output/output.h"
#include "platform/threads.h"
#include "report/progress.h"
#include "s3/cancel_state.h"
#include "s3/multipart_completion.h"
#include "s3/object_metadata.h"
#include "s3/object_requests.h"
#include "s3/s3_client.h"
#include "s3/storage_session.h"
#include "s3/transfer_authorization.h"
#include "s3/wire_text.h"

namespace vez {

// What the preparation of a stream under a storage authorization settled.
struct PreparedS3Stream {
  // Set only by prepare_authorized_stream. run_upload then skips its own destination inspection
  // and dry-run exit, because preparation already did both.
  bool authorized = false;
  bool finished = false;  // skipped or a dry run: nothing moves
  // The destination inspection chose to skip. Callers copy this into copy.skipped before
  // returning.
  bool skipped = false;
  // Once set, the upload must be completed or aborted. run_upload, abort_open_upload and
  // abort_prepared_s3_stream are the paths that end it.
  std::optional<std::string> upload_id;  // created in advance
  // Kept so run_download reuses the HEAD whose ETag and version the signed pinned read covers,
  // instead of asking again.
  std::optional<S3ObjectInfo> head;      // a download's source
};

namespace {

using mapping::StreamEndpoint;
using mapping::StreamReadMode;

// upload_stream fails before handing part 10,001. With 8 MiB parts this caps a stream at 10,000 ×
// 8 MiB = 80,000 MiB, about 78 GiB.
constexpr uint32_t kMaxParts = 10'000;
// How long abort_open_upload waits for its abort thread before cancelling that thread's requests.
constexpr auto kAbortLimit = std::chrono::seconds(5);

// Every wait loop here polls this flag once per round, so cancellation is noticed within one
// kStreamWaitRound.
bool is_cancelled(const S3StreamCopy& copy) { return copy.cancel->load(); }

// A failure seen after the copy was cancelled is the cancellation.
Status settle(const S3StreamCopy& copy, Status status) {
  // For example, a read that broke because cancellation closed its connection becomes the
  // cancellation error. A success passes through unchanged even when the copy is cancelled.
  if (!status && is_cancelled(copy)) return fail(mapping::stream_cancelled_error());
  return status;
}

// Holds the stream to the bandwidth limit: each chunk may start no earlier
// than the bytes before it allow since the first one.
class Pacer {
 public:
  // The rate is in bytes per second. Zero turns pacing off. One Pacer is shared by all part or
  // range threads of a stream.
  explicit Pacer(uint64_t rate) : rate_(rate) {}
  Status pace(uint64_t bytes, const S3StreamCopy& copy) {
    // Zero-byte chunks reserve no time. An empty single PUT is therefore never delayed.
    if (rate_ == 0 || bytes == 0) return {};
    std::chrono::steady_clock::time_point due;
    {
      MutexLock lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      // After an idle spell the schedule restarts from now, so idle time builds up no credit for a
      // burst.
      if (next_ < now) next_ = now;
      // The reservation ends after this chunk's own bytes at the rate. For example, 8,388,608
      // bytes at 1,000,000 B/s pushes next_ 8.39 s later. long double keeps bytes × 1e9 from
      // overflowing 64 bits.
      next_ += std::chrono::nanoseconds(
          static_cast<int64_t>(static_cast<long double>(bytes) * 1e9L / rate_));
      due = next_;
    }
    // The wait happens outside the lock, so other threads can reserve later slots meanwhile.
    // Sleeps last at most one wait round, so cancellation ends the wait early.
    while (std::chrono::steady_clock::now() < due) {
      if (is_cancelled(copy)) return fail(mapping::stream_cancelled_error());
      platform::sleep_for(std::min<std::chrono::steady_clock::duration>(
          mapping::kStreamWaitRound, due - std::chrono::steady_clock::now()));
    }
    return {};
  }

 private:
  uint64_t rate_;
  Mutex mutex_;
  std::chrono::steady_clock::time_point next_ GUARDED_BY(mutex_){};
};

// A view without a copy. It is valid only while the vector lives and is not resized.
std::string_view as_text(const std::vector<unsigned char>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A 2xx answer holding an error document did not store anything.
Status check_answer_document(const HttpResponse& answer) {
  if (std::optional<S3Failure> f = s3_failure_in_answer(answer)) return fail(std::move(f->error));
  return {};
}

// ---- Destination inspection (upload) ----

struct Found {
  // The exact key's object, if any. below is only looked up when this is absent.
  std::optional<S3ObjectInfo> object;
  bool below = false;  // objects lie below key + "/"
  bool exists() const { return object.has_value() || below; }
};

Result<Found> look_up(const S3Client& client, const std::string& bucket, std::string key) {
  Found found;
  // The exact key is checked first. Only when it is absent are trailing slashes stripped and the
  // prefix asked. For example, "dir//" is stated as "dir//" and then probed as "dir/".
  VEZ_TRY(found.object, s3_stat_object(client, bucket, key));
  if (!found.object) {
    while (key.ends_with("/")) key.pop_back();
    VEZ_TRY(found.below, s3_prefix_has_objects(client, bucket, key + "/"));
  }
  return found;
}

// Applies the placement's existence condition, --ignore-existing,
// --existing and --skip-newer. True: the stream is skipped.
Result<bool> inspect_destination(const S3StreamCopy& copy, const S3Client& client,
                                 const std::optional<FileMetadata>& source_meta) {
  const std::string& bucket = copy.s3.bucket;
  // The placement condition applies to the container when one is given, otherwise to the object
  // key itself.
  const bool condition = copy.condition != PlacementCondition::kNone;
  std::optional<Found> object;  // the object key, once looked up
  if (condition) {
    bool exists = false;
    // In the container branch `object` stays empty, so the later flag checks look up the key
    // themselves.
    if (copy.container) {
      std::string container = *copy.container;
      while (container.ends_with("/")) container.pop_back();
      // For kExisting, an empty container (the bucket root) asks whether the bucket holds any
      // object at all.
      if (copy.condition == PlacementCondition::kExisting) {
        // A directory exists through what lies below it.
        VEZ_TRY(exists,
                s3_prefix_has_objects(client, bucket, container.empty() ? "" : container + "/"));
      } else if (!container.empty()) {
        VEZ_TRY(Found found, look_up(client, bucket, container));
        exists = found.exists();
      }
    } else {
      VEZ_TRY(object, look_up(client, bucket, copy.key));
      exists = object->exists();
    }
    if ((copy.condition == PlacementCondition::kNew && exists) ||
        (copy.condition == PlacementCondition::kExisting && !exists)) {
      // A failed placement condition is an error. The flag conditions below only skip.
      return fail("S3 destination existence condition failed");
    }
  }
  // The lookup is reused when the condition branch already made it, so the key is stated at most
  // once per call.
  if (copy.only_new || copy.only_existing) {
    if (!object) {
      VEZ_TRY(object, look_up(client, bucket, copy.key));
    }
    if ((copy.only_new && object->exists()) || (copy.only_existing && !object->exists())) {
      return true;
    }
  }
  // Applies only when the key was looked up above. A key that names nothing but a prefix cannot
  // take an object write without a container.
  if (object && !object->object && object->below && !copy.container) {
    return fail("S3 destination is a prefix, not an object");
  }
  if (copy.skip_newer) {
    if (!object) {
      VEZ_TRY(object, look_up(client, bucket, copy.key));
    }
    // With nothing at the key there is no newer object, so the copy proceeds.
    if (!object->object) return false;
    if (!source_meta) return fail("missing source timestamp");
    const S3ObjectInfo& info = *object->object;
    // The mtime recorded in the object's metadata wins over the service's last-modified time. For
    // example, a destination at 1700 against a source at 1600 skips, and equal times copy.
    const int64_t destination = info.metadata ? info.metadata->mtime : info.last_modified;
    return destination > source_meta->mtime;
  }
  return false;
}

// ---- Upload ----

S3MetadataMap upload_metadata(const std::optional<FileMetadata>& source) {
  if (!source) return {};
  S3ObjectMetadata m;
  m.kind = S3ObjectKind::kFile;
  // Keeps permission, setuid, setgid and sticky bits, and drops the file type. For example,
  // 0100644 becomes 0644.
  m.mode = source->mode & 07777u;
  m.uid = source->uid;
  m.gid = source->gid;
  m.mtime = source->mtime;
  m.nsec = source->mtime_nsec;
  return s3_object_metadata_headers(m);
}

std::vector<HttpHeader> metadata_headers(const S3MetadataMap& map) {
  std::vector<HttpHeader> out;
  // Each metadata entry becomes a user-metadata header, for example "mode" becomes
  // "x-amz-meta-mode".
  for (const auto& [k, v] : map) out.push_back({"x-amz-meta-" + k, v});
  return out;
}

// Both the placement condition kNew and --ignore-existing turn the creating request into an
// If-None-Match: * write. The write is then conditional on the key still being absent when it
// lands.
bool create_only(const S3StreamCopy& copy) {
  return copy.condition == PlacementCondition::kNew || copy.only_new;
}

struct CompletedPart {
  std::string etag;
  std::optional<std::string> checksum;
};

// The parts of one multipart upload in flight: the reader adds parts while
// fewer than `limit` are held, threads upload them, the first failure
// stops everything.
class PartUploads {
 public:
  PartUploads(const S3StreamCopy& copy, const S3Client& client, std::string upload_id,
              PartChecksumAlgorithm algorithm, Pacer& pacer)
      : copy_(copy),
        client_(client),
        upload_id_(std::move(upload_id)),
        algorithm_(algorithm),
        pacer_(pacer) {}

  // Leaving early (a read failed, the copy was cancelled): the parts not
  // yet sent are dropped, the ones being sent are waited for.
  ~PartUploads() {
    {
      MutexLock lock(mutex_);
      // Reached without finish(): a failure is recorded so workers quit after their current part,
      // and queued parts are dropped. After finish(), closed_ is set and nothing is marked.
      if (!closed_ && !failure_) failure_ = mapping::stream_cancelled_error();
      queue_.clear();
    }
    (void)finish();
  }

  // Waits for room, then hands the part to a thread. False when the upload
  // already failed (see finish()).
  Result<bool> add(uint32_t number, std::vector<unsigned char> bytes) {
    {
      MutexLock lock(mutex_);
      // Back-pressure: the reader blocks while `limit` parts are queued or in flight. Memory then
      // stays near limit parts plus the one being read.
      while (held_ >= limit() && !failure_) {
        if (is_cancelled(copy_)) return fail(mapping::stream_cancelled_error());
        (void)changed_.wait_for(mutex_, mapping::kStreamWaitRound);
      }
      // The result is false rather than an error: the reader stops reading and finish() returns
      // the stored failure.
      if (failure_) return false;
      ++held_;
      queue_.push_back({number, std::move(bytes)});
      // A thread starts only when none is waiting and fewer than limit exist. For example, with
      // part_workers 4, a busy first thread makes part 2 start a second.
      if (threads_.size() < limit() && idle_ == 0) {
        auto body = [this] { upload_loop(); };
        VEZ_TRY(platform::Thread thread, platform::start_thread("vez-s3-part", body));
        threads_.push_back(std::move(thread));
      }
    }
    changed_.notify_all();
    return true;
  }

  // Waits for every part; the completed parts in number order or the first
  // failure.
  Result<std::map<uint32_t, CompletedPart>> finish() {
    {
      MutexLock lock(mutex_);
      // closed_ lets waiting workers leave once the queue is empty. Workers still drain parts
      // queued before it.
      closed_ = true;
    }
    changed_.notify_all();
    // Joined without the lock, which workers need in order to finish.
    for (platform::Thread& thread : threads_) (void)thread.join();
    threads_.clear();
    MutexLock lock(mutex_);
    // The first failure wins. Parts that completed are then discarded, and the caller aborts the
    // upload.
    if (failure_) return fail(*failure_);
    return completed_;
  }

 private:
  struct Part {
    uint32_t number;
    std::vector<unsigned char> bytes;
  };

  // At least one, even when part_workers is 0.
  size_t limit() const { return static_cast<size_t>(std::max<uint64_t>(copy_.s3.part_workers, 1)); }

  void upload_loop() {
    for (;;) {
      Part part;
      {
        MutexLock lock(mutex_);
        // Counted as idle only while waiting. add() uses this to decide whether a new thread is
        // needed.
        ++idle_;
        while (queue_.empty() && !closed_ && !failure_) changed_.wait(mutex_);
        --idle_;
        // After a failure, a worker leaves even with parts still queued. An empty queue here means
        // the set was closed.
        if (failure_ || queue_.empty()) return;
        part = std::move(queue_.front());
        // Parts start in number order but may finish out of order. completed_, keyed by number,
        // restores the order.
        queue_.erase(queue_.begin());
      }
      Result<CompletedPart> done = upload_one(part);
      {
        MutexLock lock(mutex_);
        // A part stops counting against the limit once its request is over, whether it succeeded
        // or not.
        --held_;
        if (!done) {
          if (!failure_) failure_ = done.error();
        } else {
          completed_[part.number] = std::move(*done);
        }
      }
      changed_.notify_all();
    }
  }

  // Sends one part. Its bytes are released once the request holds its
  // copy, so a part in flight is in memory once.
  Result<CompletedPart> upload_one(Part& part) {
    const uint64_t length = part.bytes.size();
    // Pacing happens before the checksum and the request, so a cancelled wait sends nothing.
    VEZ_TRY(pacer_.pace(length, copy_));
    // Computed before the bytes are released below, since the body copy is what gets sent.
    const std::string checksum = part_checksum_base64(algorithm_, as_text(part.bytes));
    S3Call call;
    call.method = "PUT";
    call.bucket = copy_.s3.bucket;
    call.key = copy_.key;
    call.query = {{"partNumber", std::to_string(part.number)}, {"uploadId", upload_id_}};
    // One try per part. A failed part fails the whole upload instead of being resent here.
    call.max_attempts = 1;
    call.body.assign(as_text(part.bytes));
    // Swapping with an empty vector frees the capacity, which clear() would keep.
    std::vector<unsigned char>().swap(part.bytes);
    const bool md5 = algorithm_ == PartChecksumAlgorithm::kMd5;
    // Content-MD5 when parts use MD5, otherwise the SHA-256 checksum header that create_upload
    // announced.
    call.headers.push_back({md5 ? "content-md5" : "x-amz-checksum-sha256", checksum});
    auto answer = client_.send(call);
    if (!answer) return fail(std::move(answer.error().error).context("upload stream part"));
    VEZ_TRY(with_context(check_answer_document(*answer), "upload stream part"));
    // Progress counts a part only after the service accepted it and its answer held no error
    // document.
    copy_.progress->add_bytes_done(length);
    auto etag = answer->header("etag");
    if (!etag || etag->empty()) return fail("S3 part omitted ETag");
    CompletedPart done{std::string(*etag), std::nullopt};
    // Only SHA-256 checksums are repeated in the completion document. MD5 parts are listed by ETag
    // alone.
    if (!md5) done.checksum = checksum;
    return done;
  }

  const S3StreamCopy& copy_;
  const S3Client& client_;
  const std::string upload_id_;
  const PartChecksumAlgorithm algorithm_;
  Pacer& pacer_;
  std::vector<platform::Thread> threads_;  // touched by the reader only
  Mutex mutex_;
  CondVar changed_;
  std::vector<Part> queue_ GUARDED_BY(mutex_);
  size_t held_ GUARDED_BY(mutex_) = 0;
  size_t idle_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::optional<Error> failure_ GUARDED_BY(mutex_);
  std::map<uint32_t, CompletedPart> completed_ GUARDED_BY(mutex_);
};

Status read_part(const S3StreamCopy& copy, StreamEndpoint& source, mapping::StreamCheck& check,
                 std::vector<unsigned char>& part) {
  // Callers treat a part shorter than part_size as the stream's end. check.account then tallies
  // the bytes against the promised and expected sizes.
  VEZ_TRY(source.read_part(part, static_cast<size_t>(copy.s3.part_size), StreamReadMode::kFill));
  return check.account(part);
}

Status put_single(const S3StreamCopy& copy, const S3Client& client,
                  const std::vector<unsigned char>& body, const S3MetadataMap& metadata,
                  PartChecksumAlgorithm algorithm) {
  S3Call call;
  call.method = "PUT";
  call.bucket = copy.s3.bucket;
  call.key = copy.key;
  call.max_attempts = 1;
  // The body is copied into the call. The checksum below is computed over that copy.
  call.body.assign(as_text(body));
  call.headers = metadata_headers(metadata);
  call.headers.push_back(
      {algorithm == PartChecksumAlgorithm::kMd5 ? "content-md5" : "x-amz-checksum-sha256",
       part_checksum_base64(algorithm, call.body)});
  // With a create-only copy, the whole-object PUT only lands on an absent key.
  if (create_only(copy)) call.headers.push_back({"if-none-match", "*"});
  auto answer = client.send(call);
  if (!answer) return fail(std::move(answer.error().error).context("upload object"));
  VEZ_TRY(with_context(check_answer_document(*answer), "upload object"));
  copy.progress->add_bytes_done(body.size());
  return {};
}

Result<std::string> create_upload(const S3StreamCopy& copy, const S3Client& client,
                                  const S3MetadataMap& metadata, PartChecksumAlgorithm algorithm,
                                  const char* context = "create multipart upload") {
  S3Call call;
  call.method = "POST";
  call.bucket = copy.s3.bucket;
  call.key = copy.key;
  // The bare "uploads" query parameter asks the service to start a multipart upload.
  call.query = {{"uploads", ""}};
  call.headers = metadata_headers(metadata);
  // SHA-256 must be declared when the upload is created for parts to carry it. MD5 needs no
  // declaration.
  if (algorithm == PartChecksumAlgorithm::kSha256) {
    call.headers.push_back({"x-amz-checksum-algorithm", "SHA256"});
  }
  auto answer = client.send(call);
  if (!answer) return fail(std::move(answer.error().error).context(context));
  pugi::xml_document doc;
  std::string upload_id;
  // A body that fails to parse and one lacking UploadId both end as "omitted upload ID".
  if (doc.load_buffer(answer->body.data(), answer->body.size())) {
    upload_id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  }
  if (upload_id.empty()) return fail("S3 omitted upload ID");
  return upload_id;
}
Status complete_upload(const S3StreamCopy& copy, const S3Client& client,
                       const std::string& upload_id,
                       const std::map<uint32_t, CompletedPart>& parts) {
  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // The map iterates in ascending part number, which the completion document lists in order.
  for (const auto& [number, part] : parts) {
    body += "<Part><ETag>";
    // The ETag is escaped for XML. A base64 checksum holds no XML special characters.
    append_xml_text(body, part.etag);
    body += "</ETag>";
    if (part.checksum) body += "<ChecksumSHA256>" + *part.checksum + "</ChecksumSHA256>";
    body += "<PartNumber>" + std::to_string(number) + "</PartNumber></Part>";
  }
  body += "</CompleteMultipartUpload>";
  S3Call call;
  call.method = "POST";
  call.bucket = copy.s3.bucket;
  call.key = copy.key;
  call.query = {{"uploadId", upload_id}};
  call.body = std::move(body);
  // Completion creates the object, so a create-only copy puts its condition here too.
  if (create_only(copy)) call.headers.push_back({"if-none-match", "*"});
  constexpr const char* kContext =
      "complete multipart upload (destination may have completed if the response was lost)";
  std::vector<std::string> part_etags;
  part_etags.reserve(parts.size());
  for (const auto& [number, part] : parts) part_etags.push_back(part.etag);
  // The expected ETag is built from the part ETags in part-number order, the same order as the
  // document.
  auto completed = send_s3_multipart_completion(client, std::move(call), s3_multipart_etag(part_etags));
  if (!completed) return fail(std::move(completed.error().error).context(kContext));
  return {};
}

Status abort_upload(const S3StreamCopy& copy, const S3Client& client,
                    const std::string& upload_id) {
  S3Call call;
  call.method = "DELETE";
  call.bucket = copy.s3.bucket;
  call.key = copy.key;
  call.query = {{"uploadId", upload_id}};
  // A single try. Callers on cleanup paths only warn on failure or ignore it.
  call.max_attempts = 1;
  auto answer = client.send(call);
  // An upload the service no longer knows holds no parts: it was aborted
  // or completed already, and there is nothing left to clean up.
  if (!answer && answer.error().code != "NoSuchUpload") return fail(std::move(answer.error().error));
  return {};
}

// Aborts the open upload through a client the cancellation does not reach,
// giving up after 5 s.
void abort_open_upload(const S3StreamCopy& copy, const S3Client& client,
                       const std::string& upload_id) {
  // This client ignores the copy's cancel state, so a cancelled copy can still abort its upload.
  std::shared_ptr<S3Client> cleanup = client.cleanup_client();
  struct Outcome {
    Mutex mutex;
    CondVar changed;
    bool done GUARDED_BY(mutex) = false;
    bool ok GUARDED_BY(mutex) = false;
  };
  // Shared between this function and the abort thread. The thread publishes done and ok under the
  // mutex.
  auto outcome = std::make_shared<Outcome>();
  auto started = platform::start_thread("vez-s3-abort", [cleanup, outcome, &copy, upload_id] {
    const bool ok = abort_upload(copy, *cleanup, upload_id).has_value();
    {
      MutexLock lock(outcome->mutex);
      outcome->done = true;
      outcome->ok = ok;
    }
    outcome->changed.notify_all();
  });
  bool ok = false;
  if (started) {
    {
      MutexLock lock(outcome->mutex);
      const auto deadline = std::chrono::steady_clock::now() + kAbortLimit;
      // Leaves once the abort reports or the wait gives up at the deadline, whichever comes first.
      while (!outcome->done && outcome->changed.wait_until(outcome->mutex, deadline)) {
      }
      ok = outcome->done && outcome->ok;
    }
    // Cancelling the cleanup client's requests makes a stalled abort return, so the join below
    // cannot hang past the deadline.
    cancel_s3_requests(cleanup->cancel_state());
    (void)started->join();
  }
  // A failed start, a failed abort or a timeout only warns. The copy's status is left as it was.
  if (!ok) print_stderr_line(std::string(kMultipartCleanupWarning));
}

Status upload_stream(const S3StreamCopy& copy, const S3Client& client, StreamEndpoint& source,
                     S3StreamEnds& ends, std::optional<std::string>& open_upload) {
  // An upload checks both the promised size and the expected size.
  mapping::StreamCheck check(ends.promised, ends.expected);
  const S3MetadataMap metadata = upload_metadata(ends.source_meta);
  // Signed part URLs cover no x-amz-checksum-sha256: parts then carry
  // Content-MD5, which they leave open.
  const PartChecksumAlgorithm algorithm =
      client.authorization() || s3_endpoint_is_r2(client.settings().endpoint)
          ? PartChecksumAlgorithm::kMd5
          : PartChecksumAlgorithm::kSha256;
  Pacer pacer(copy.bandwidth);
  std::vector<unsigned char> part;
  VEZ_TRY(read_part(copy, source, check, part));
  // The first read decides the shape. With 8 MiB parts, a 3 MiB stream or an empty one goes as a
  // single PUT. An exactly 8 MiB stream goes multipart: part 1 is full and the next read is empty.
  if (part.size() < copy.s3.part_size) {
    // The size check runs before the PUT, so a short or long stream stores nothing.
    VEZ_TRY(check.complete());
    if (open_upload) {
      // Created in advance for a stream that turned out to fit one part.
      VEZ_TRY(abort_upload(copy, client, *open_upload));
      open_upload.reset();
    }
    VEZ_TRY(pacer.pace(part.size(), copy));
    // When the stream carries a producer commit, the object is only made visible after it. The
    // multipart path waits the same way before completing.
    if (*ends.commit) VEZ_TRY(mapping::await_producer_commit(**ends.commit));
    return put_single(copy, client, part, metadata, algorithm);
  }
  if (!open_upload) {
    // Created only once the first part is full, unless preparation already created it.
    VEZ_TRY(open_upload, create_upload(copy, client, metadata, algorithm));
  }
  const std::string upload_id = *open_upload;
  std::map<uint32_t, CompletedPart> completed;
  {
    // Scoped so the PartUploads destructor joins its threads before completion. An early return
    // inside drops queued parts and waits for those in flight.
    PartUploads uploads(copy, client, upload_id, algorithm, pacer);
    uint32_t number = 1;
    while (!part.empty()) {
      // The limit check only runs for a non-empty part, so a stream of exactly 10,000 full parts
      // passes.
      if (number > kMaxParts) {
        return fail(
            "stream exceeds 10,000 multipart parts; rerun with a larger --performance-tuning "
            "s3-part-size=SIZE");
      }
      const bool last = part.size() < copy.s3.part_size;
      VEZ_TRY(bool added, uploads.add(number++, std::move(part)));
      // Resets the moved-from vector before it is read into again.
      part = {};
      // added is false once a part upload failed; finish() reports why. A short part was the last
      // one.
      if (!added || last) break;
      VEZ_TRY(read_part(copy, source, check, part));
    }
    VEZ_TRY(completed, uploads.finish());
  }
  VEZ_TRY(check.complete());
  if (*ends.commit) VEZ_TRY(mapping::await_producer_commit(**ends.commit));
  VEZ_TRY(complete_upload(copy, client, upload_id, completed));
  // Cleared only after completion, so run_upload aborts the upload whenever completion or anything
  // before it failed.
  open_upload.reset();
  return {};
}

Status open_upload_source(S3StreamEnds& ends) {
  // The source is opened lazily, only once the copy passed its skip and dry-run decisions.
  if (*ends.source) return {};
  if (!ends.open_source) return fail("missing stream input");
  VEZ_TRY(StreamEndpoint opened, ends.open_source());
  ends.source->emplace(std::move(opened));
  return {};
}

Status run_upload(const S3StreamCopy& copy, const S3Client& client, S3StreamEnds& ends,
                  const PreparedS3Stream& prepared) {
  // Without preparation, the destination checks run here on the unsigned client.
  if (!prepared.authorized) {
    VEZ_TRY(bool skip, inspect_destination(copy, client, ends.source_meta));
    if (skip) {
      copy.skipped->store(true);
      return {};
    }
    if (copy.dry_run) return {};
  }
  std::optional<std::string> open_upload = prepared.upload_id;
  // Ready is reported only after the skip and dry-run exits, just before the source is opened.
  copy.report_ready();
  Status uploaded = settle(copy, open_upload_source(ends));
  if (uploaded) {
    uploaded = settle(copy, upload_stream(copy, client, **ends.source, ends, open_upload));
  }
  // An upload still open here was never completed. It is aborted, and the upload's own status is
  // returned unchanged.
  if (open_upload) abort_open_upload(copy, client, *open_upload);
  return uploaded;
}

// ---- Download ----

struct ObjectVersion {
  std::string key, etag;
  std::optional<std::string> version_id;
  uint64_t size = 0;
};

// The ranged GETs of one object, at most `window` parts fetched or waiting
// to be written at once, handed out strictly in offset order.
class RangeReader {
 public:
  RangeReader(const S3StreamCopy& copy, const S3Client& client, ObjectVersion object, Pacer& pacer)
      : copy_(copy), client_(client), object_(std::move(object)), pacer_(pacer) {
    part_size_ = std::max<uint64_t>(copy.s3.part_size, 1);
    // count_ is ceil(size / part_size). For example, a 20 MiB object with 8 MiB parts gives
    // (20,971,520 − 1) / 8,388,608 + 1 = 3 parts of 8, 8 and 4 MiB. An empty object gives 0 parts
    // and no GET.
    count_ = object_.size == 0 ? 0 : (object_.size - 1) / part_size_ + 1;
    window_ = std::max<uint64_t>(copy.s3.part_workers, 1);
  }

  // Waiting fetchers leave on stopping_. A fetch already under way finishes before its thread is
  // joined.
  ~RangeReader() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (platform::Thread& thread : threads_) (void)thread.join();
  }

  uint64_t count() const { return count_; }

  Status start() {
    // No more threads than parts. An empty object starts none.
    const uint64_t threads = std::min(window_, count_);
    for (uint64_t i = 0; i < threads; ++i) {
      auto body = [this] { fetch_loop(); };
      VEZ_TRY(platform::Thread thread, platform::start_thread("vez-s3-range", body));
      threads_.push_back(std::move(thread));
    }
    return {};
  }

  // The next part in order. It counts against the window until done().
  Result<std::string> next() {
    MutexLock lock(mutex_);
    for (;;) {
      // Only part taken_ can be returned. Later parts wait in finished_, so a failed part's error
      // also surfaces in offset order.
      auto found = finished_.find(taken_);
      if (found != finished_.end()) {
        Result<std::string> part = std::move(found->second);
        finished_.erase(found);
        ++taken_;
        return part;
      }
      if (is_cancelled(copy_)) return fail(mapping::stream_cancelled_error());
      (void)changed_.wait_for(mutex_, mapping::kStreamWaitRound);
    }
  }

  // The part taken last has been written out: its room goes to the next.
  void done() {
    {
      MutexLock lock(mutex_);
      // Writing part n out lets one more index past the window be fetched.
      ++released_;
    }
    changed_.notify_all();
  }

 private:
  void fetch_loop() {
    for (;;) {
      uint64_t index;
      {
        MutexLock lock(mutex_);
        // An index may start only below released_ + window_. For example, with a window of 4 and
        // nothing written, parts 0–3 may be fetched, and part 4 waits until part 0 is written.
        while (!stopping_ && next_start_ < count_ && next_start_ >= released_ + window_) {
          changed_.wait(mutex_);
        }
        if (stopping_ || next_start_ >= count_) return;
        index = next_start_++;
      }
      Result<std::string> part = fetch(index);
      {
        MutexLock lock(mutex_);
        finished_.emplace(index, std::move(part));
      }
      changed_.notify_all();
    }
  }

  Result<std::string> fetch(uint64_t index) {
    const uint64_t offset = index * part_size_;
    // Only the last part is shorter. Offsets stay below the size because index < count_.
    const uint64_t length = std::min(part_size_, object_.size - offset);
    VEZ_TRY(pacer_.pace(length, copy_));
    // The range end is inclusive. For example, part 2 of a 20 MiB object with 8 MiB parts asks
    // "bytes=16777216-20971519" and expects "bytes 16777216-20971519/20971520".
    const uint64_t end = offset + length - 1;
    const std::string range = fmt::format("bytes={}-{}", offset, end);
    const std::string expected_range = fmt::format("bytes {}-{}/{}", offset, end, object_.size);
    // Each attempt is one request: a retryable refusal and a body that
    // broke off are both tried again here, after the same back-off.
    const uint32_t retries = copy_.s3.retries;
    for (uint32_t attempt = 0;; ++attempt) {
      S3Call call;
      call.method = "GET";
      call.bucket = copy_.s3.bucket;
      call.key = object_.key;
      if (object_.version_id) call.query = {{"versionId", *object_.version_id}};
      // If-Match pins the ETag read at HEAD time. A changed object answers 412.
      call.headers = {{"range", range}, {"if-match", object_.etag}};
      // One byte of room past the range lets an overlong body be noticed instead of silently cut.
      call.max_body = static_cast<size_t>(length) + 1;
      // One attempt per call. The loop below does the retrying, up to retries + 1 requests in
      // total.
      call.max_attempts = 1;
      // The head of a success answer must describe exactly this range of the
      // pinned object; it is checked before any of the body is read.
      bool answered = false, unexpected = false;
      call.on_head = [&](int status, const std::vector<HttpHeader>& headers) -> Status {
        // Non-2xx heads pass through here. Their failure is judged below, after send returns.
        if (status < 200 || status >= 300) return {};
        answered = true;
        HttpResponse head;
        head.headers = headers;
        auto content_length = head.header("content-length");
        auto content_range = head.header("content-range");
        auto etag = head.header("etag");
        auto version = head.header("x-amz-version-id");
        if (content_length && *content_length == std::to_string(length) && content_range &&
            *content_range == expected_range && etag && *etag == object_.etag &&
            (!object_.version_id || (version && *version == *object_.version_id))) {
          return {};
        }
        unexpected = true;
        return fail("S3 object changed or returned an unexpected range");
      };
      auto answer = client_.send(call);
      // A mismatched head is final and never retried.
      if (unexpected) return fail("S3 object changed or returned an unexpected range");
      if (!answer) {
        S3Failure& failure = answer.error();
        if (failure.status == 412) {
          return fail("S3 object changed or returned an unexpected range");
        }
        if (failure.cancelled) return fail(mapping::stream_cancelled_error());
        // Past the head of a success answer only its body can fail: it was
        // longer than the range, or it broke off.
        if (answered && failure.local) return fail("S3 range returned too many bytes");
        if (!answered) {
          // No success head arrived: the request is retried only when the failure is retryable and
          // attempts remain.
          if (attempt >= retries || !s3_error_is_retryable(failure)) {
            return fail(std::move(failure.error).context("download stream part"));
          }
        } else if (attempt >= retries) {
          return fail("S3 range was interrupted or truncated");
        }
        // The back-off sleep returns false when the copy is cancelled meanwhile.
        if (!s3_retry_backoff_sleep(attempt, &client_.cancel_state())) {
          return fail(mapping::stream_cancelled_error());
        }
        continue;
      }
      if (answer->body.size() > length) return fail("S3 range returned too many bytes");
      if (answer->body.size() == length) return std::move(answer->body);
      // A short body is retried like a broken-off one, while attempts remain.
      if (attempt >= retries) return fail("S3 range was interrupted or truncated");
      if (!s3_retry_backoff_sleep(attempt, &client_.cancel_state())) {
        return fail(mapping::stream_cancelled_error());
      }
    }
  }

  const S3StreamCopy& copy_;
  const S3Client& client_;
  const ObjectVersion object_;
  Pacer& pacer_;
  uint64_t part_size_ = 1, count_ = 0, window_ = 1;
  std::vector<platform::Thread> threads_;
  Mutex mutex_;
  CondVar changed_;
  uint64_t next_start_ GUARDED_BY(mutex_) = 0;
  uint64_t taken_ GUARDED_BY(mutex_) = 0;     // handed to the writer
  uint64_t released_ GUARDED_BY(mutex_) = 0;  // written out
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::map<uint64_t, Result<std::string>> finished_ GUARDED_BY(mutex_);
};

FileMetadata download_metadata(const S3ObjectInfo& info) {
  if (info.metadata && info.metadata->kind == S3ObjectKind::kFile) {
    const S3ObjectMetadata& m = *info.metadata;
    // Restores what an upload recorded. An object without file metadata gets 0666, the effective
    // uid and gid, and its last-modified time with 0 nanoseconds.
    return FileMetadata{m.mode, m.uid, m.gid, m.mtime, m.nsec};
  }
  return FileMetadata{0666, ::geteuid(), ::getegid(), info.last_modified, 0};
}

Result<S3ObjectInfo> inspect_source(const S3StreamCopy& copy, const S3Client& client) {
  auto stat = s3_stat_object(client, copy.s3.bucket, copy.key);
  if (!stat) return fail(std::move(stat.error().error).context("inspect source object"));
  // The stat succeeded but found nothing at the key.
  if (!*stat) {
    return fail(Error(fmt::format("S3 object {} does not exist", copy.key))
                    .context("inspect source object"));
  }
  return std::move(**stat);
}

Status run_download(const S3StreamCopy& copy, const S3Client& client, S3StreamEnds& ends,
                    const PreparedS3Stream& prepared) {
  S3ObjectInfo info;
  if (prepared.head) {
    info = *prepared.head;
  } else {
    VEZ_TRY(info, inspect_source(copy, client));
  }
  // The totals are set before any skip, so progress knows the size even for a skipped stream.
  copy.progress->bytes_total.store(info.size);
  copy.progress->set_totals_known();
  // On a download, only_new skips the stream right here.
  if (copy.only_new) {
    copy.skipped->store(true);
    return {};
  }
  std::optional<FileMetadata> meta;
  if (copy.preserve != 0) meta = download_metadata(info);
  if (copy.dry_run) return {};
  copy.report_ready();
  // Checked after ready is reported. The ETag is what If-Match pins every range to.
  if (info.etag.empty()) return fail("S3 HEAD omitted ETag");
  if (!*ends.output) {
    if (!ends.open_output) return fail("missing stream output");
    VEZ_TRY(StreamEndpoint opened, ends.open_output());
    ends.output->emplace(std::move(opened));
  }
  StreamEndpoint& output = **ends.output;
  // A download has no promised size, only the expected one.
  mapping::StreamCheck check(std::nullopt, ends.expected);
  Pacer pacer(copy.bandwidth);
  RangeReader reader(copy, client, ObjectVersion{copy.key, info.etag, info.version_id, info.size},
                     pacer);
  VEZ_TRY(reader.start());
  // Each part is checked, written and counted before done() frees its window slot. An early return
  // runs the RangeReader destructor, which joins its threads.
  for (uint64_t i = 0; i < reader.count(); ++i) {
    VEZ_TRY(std::string part, reader.next());
    std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(part.data()),
                                         part.size());
    VEZ_TRY(check.account(bytes));
    VEZ_TRY(output.write_chunk(bytes));
    copy.progress->add_bytes_done(part.size());
    reader.done();
  }
  VEZ_TRY(check.complete());
  // Metadata is only applied to a regular-file output, using its current fstat state.
  if (meta && output.is_regular()) {
    struct stat now;
    if (::fstat(output.fd(), &now) != 0) return fail_last_os();
    VEZ_TRY(apply_metadata_to_descriptor(output.fd(), *meta, copy.preserve, now));
  }
  return {};
}

}  // namespace

Status check_s3_container_condition(const S3Options& s3, const std::string& container,
                                    PlacementCondition condition,
                                    const std::shared_ptr<S3CancelState>& s3_cancel,
                                    const std::shared_ptr<StorageAuthorization>& authorization) {
  if (condition == PlacementCondition::kNone) return {};
  S3Options options = s3;
  auto latency = std::make_shared<S3LatencyCell>(kS3LatencyUnknown);
  std::shared_ptr<S3Client> client;
  if (authorization) {
    client = build_authorized_s3_client(options, authorization, latency, s3_cancel);
  } else {
    VEZ_TRY(client, build_s3_client(options, latency, s3_cancel));
  }
  // "." stands for the bucket root, which has no object of its own.
  std::string key = container == "." ? std::string() : container;
  while (key.ends_with("/")) key.pop_back();
  std::optional<S3ObjectInfo> object;
  if (!key.empty()) {
    VEZ_TRY(object, s3_stat_object(*client, s3.bucket, key));
  }
  // An empty key probes the whole bucket.
  VEZ_TRY(bool below, s3_prefix_has_objects(*client, s3.bucket, key.empty() ? "" : key + "/"));
  // kNew holds only when there is neither an object at the key nor anything below it. Any other
  // condition holds only when something lies below. For example, with "logs/a" present, "logs"
  // fails kNew and passes kExisting.
  const bool holds = condition == PlacementCondition::kNew ? !object && !below : below;
  if (!holds) return fail("S3 destination container existence condition failed");
  return {};
}

namespace {

// Every request the stream will send, signed while the authorizing machine
// is connected: a download's pinned read; an upload's whole-object PUT and,
// unless the promised size fits one part, the abort of a multipart upload
// created here (signed first, so that the upload can always be aborted),
// its parts and its completion.
Result<PreparedS3Stream> prepare_authorized_stream(const S3StreamCopy& copy, const S3Client& client,
                                                   const S3StreamEnds& ends) {
  PreparedS3Stream prepared;
  prepared.authorized = true;
  // Signs a batch with the copy's bucket and extra headers. A failure leaves the batch unsigned.
  auto sign = [&copy](std::vector<StorageRequest> requests) {
    return authorize_s3_stream_requests(std::move(requests), *copy.authorization, copy.s3.bucket,
                                        copy.s3.headers);
  };
  if (!copy.upload) {
    // The HEAD is taken now, so the signed pinned read covers exactly this version and ETag.
    VEZ_TRY(prepared.head, inspect_source(copy, client));
    if (prepared.head->etag.empty()) return fail("S3 HEAD omitted ETag");
    VEZ_TRY(sign({s3_pinned_read_request(*prepared.head)}));
    return prepared;
  }
  // Inspection runs now, while the authorizing machine can still answer.
  VEZ_TRY(bool skip, inspect_destination(copy, client, ends.source_meta));
  prepared.skipped = skip;
  if (skip || copy.dry_run) {
    prepared.finished = true;
    return prepared;
  }
  const S3MetadataMap metadata = upload_metadata(ends.source_meta);
  // Zero parts means the promised size fits one PUT, so no upload is created in advance.
  VEZ_TRY(uint32_t parts, s3_stream_signed_part_count(ends.promised, copy.s3.part_size));
  if (parts > 0) {
    // MD5, matching upload_stream's choice whenever the client holds an authorization.
    VEZ_TRY(prepared.upload_id, create_upload(copy, client, metadata, PartChecksumAlgorithm::kMd5,
                                              "prepare multipart stream upload"));
    // Without a signed abort the upload could not be cleaned up: it stays.
    VEZ_TRY(sign({s3_stream_abort_request(copy.key, *prepared.upload_id)}));
  }
  const std::vector<HttpHeader> headers = metadata_headers(metadata);
  Status signed_all = sign(
      s3_stream_upload_requests(copy.key, headers, create_only(copy), prepared.upload_id, parts));
  if (!signed_all) {
    // An upload created above is aborted on a best-effort basis. The signing failure is what is
    // returned.
    if (prepared.upload_id) (void)abort_upload(copy, client, *prepared.upload_id);
    return fail(std::move(signed_all.error()));
  }
  return prepared;
}

}  // namespace

Status run_s3_stream_copy(const S3StreamCopy& copy, S3StreamEnds& ends) {
  // Checked before any client is built or any request is signed.
  if (is_cancelled(copy)) return fail(mapping::stream_cancelled_error());
  S3Options options = copy.s3;
  auto latency = std::make_shared<S3LatencyCell>(kS3LatencyUnknown);
  std::shared_ptr<S3Client> client;
  PreparedS3Stream prepared;
  if (copy.authorization) {
    client = build_authorized_s3_client(options, copy.authorization, latency, copy.s3_cancel);
    Result<PreparedS3Stream> made = prepare_authorized_stream(copy, *client, ends);
    if (!made) {
      // Nothing more will be signed: the authorizing machine is let go
      // cleanly (its own failure adds nothing to the copy's).
      (void)finish_storage_session(*copy.authorization);
      return settle(copy, fail(std::move(made.error())));
    }
    prepared = std::move(*made);
    Status ready = print_storage_authorization_ready(*copy.authorization);
    if (!ready) {
      // The upload created in advance would otherwise stay open. The abort is best effort.
      if (prepared.upload_id) (void)abort_upload(copy, *client, *prepared.upload_id);
      return settle(copy, ready);
    }
    if (prepared.skipped) copy.skipped->store(true);
    // A skip or dry run ends here, after the authorization was reported ready.
    if (prepared.finished) return {};
  } else if (copy.client) {
    // A client supplied with the copy is used as given.
    client = copy.client;
  } else {
    VEZ_TRY(client, build_s3_client(options, latency, copy.s3_cancel));
  }
  if (copy.upload) return settle(copy, run_upload(copy, *client, ends, prepared));
  return settle(copy, run_download(copy, *client, ends, prepared));
}

Result<std::shared_ptr<PreparedS3Stream>> prepare_s3_stream_copy(const S3StreamCopy& copy,
                                                                 const S3StreamEnds& ends) {
  // Preparation is only for copies that carry an authorization.
  if (!copy.authorization) return fail("missing stream authorization preparation");
  if (is_cancelled(copy)) return fail(mapping::stream_cancelled_error());
  S3Options options = copy.s3;
  auto latency = std::make_shared<S3LatencyCell>(kS3LatencyUnknown);
  std::shared_ptr<S3Client> client =
      build_authorized_s3_client(options, copy.authorization, latency, copy.s3_cancel);
  Result<PreparedS3Stream> made = prepare_authorized_stream(copy, *client, ends);
  if (!made) {
    // Passed through settle, so a failure after cancellation reports the cancellation.
    Status failed = settle(copy, fail(std::move(made.error())));
    return fail(std::move(failed.error()));
  }
  // Shared, so the caller can hold the preparation until it runs or aborts it.
  return std::make_shared<PreparedS3Stream>(std::move(*made));
}

Status run_prepared_s3_stream_copy(const S3StreamCopy& copy, S3StreamEnds& ends,
                                   const PreparedS3Stream& prepared) {
  if (prepared.skipped) copy.skipped->store(true);
  if (prepared.finished) return {};
  S3Options options = copy.s3;
  auto latency = std::make_shared<S3LatencyCell>(kS3LatencyUnknown);
  // Each run builds its own authorized client, bound to the copy's cancel state.
  std::shared_ptr<S3Client> client =
      build_authorized_s3_client(options, copy.authorization, latency, copy.s3_cancel);
  // Checked after the skip and finished exits, so a skipped or dry-run stream returns success even
  // when cancelled.
  if (is_cancelled(copy)) {
    // Nobody else will clean up the upload made for this stream.
    if (prepared.upload_id) abort_open_upload(copy, *client, *prepared.upload_id);
    return fail(mapping::stream_cancelled_error());
  }
  if (copy.upload) return settle(copy, run_upload(copy, *client, ends, prepared));
  return settle(copy, run_download(copy, *client, ends, prepared));
}

// Lets the caller learn which upload, if any, it must abort when the stream never runs.
std::optional<std::string> prepared_s3_stream_upload(const PreparedS3Stream& prepared) {
  return prepared.upload_id;
}

Status abort_prepared_s3_stream(const S3StreamCopy& copy, const PreparedS3Stream& prepared) {
  // Without an upload created in advance there is nothing to abort.
  if (!prepared.upload_id) return {};
  S3Options options = copy.s3;
  auto latency = std::make_shared<S3LatencyCell>(kS3LatencyUnknown);
  // A cancelled run still cleans up: the client answers to no cancellation.
  std::shared_ptr<S3Client> client = build_authorized_s3_client(
      options, copy.authorization, latency, std::make_shared<S3CancelState>());
  return abort_upload(copy, *client, *prepared.upload_id);
}

}  // namespace vez
