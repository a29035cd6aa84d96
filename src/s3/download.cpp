// Downloads write into a partial file and publish by rename so that no
// half-written file ever appears under a destination name. The first
// GetObject of an object whose destination is absent both describes the
// object (its head) and carries its body, which flows straight into the
// partial file created when the head arrived; every later request of the
// object is a ranged GET pinned by If-Match to the ETag first seen.
#include "s3/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/byte_units.h"
#include "base/mutex.h"
#include "base/text.h"
#include "fsops/hashing.h"
#include "fsops/live_partial.h"
#include "fsops/partial_names.h"
#include "fsops/publish.h"
#include "fsops/rooted_change.h"
#include "output/output.h"
#include "platform/threads.h"
#include "report/progress.h"
#include "report/results_stream.h"
#include "s3/admission.h"
#include "s3/cancel_state.h"
#include "s3/destination_writer.h"
#include "s3/diagnostics.h"
#include "s3/recovery_store.h"
#include "s3/s3_keys.h"
#include "s3/upload.h"
#include "s3/upload_sources.h"

namespace vez {
namespace {

// The most bytes (131072, that is 128 KiB) a RangeFetch buffers before handing a batch to its
// writer. It also sets the size below which prepare_file writes on the caller's thread instead of
// a writer thread of its own.
constexpr uint64_t kBatchLimit = 131072;
// The largest symlink target accepted (1048576 bytes). prepare() compares the object's size
// against it before any body is read.
constexpr uint64_t kSymlinkLimit = 1048576;

// Walks the whole cause chain, so an ENOENT wrapped under other context still reads as "absent".
// Any other OS code, or a cause that is not an OS cause, is a real failure.
bool is_not_found(const Error& e) {
  for (const ErrorCause& c : e.chain()) {
    if (c.type == ErrorCause::Type::kOs && c.os_code == ENOENT) return true;
  }
  return false;
}

// Compares names exactly, so callers pass them in the case the headers hold them (lower-case
// here). The first match wins, and an absent header gives nullopt, which every caller treats as a
// failed check.
std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const HttpHeader& h : headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

// Removes the partial file when dropped, but only while its path still
// names the file it created.
class PartialGuard {
 public:
  // dev and ino are the identity fstat reported for the file this guard's owner created. The
  // destructor compares against them, so a file later put under the same name is left alone.
  PartialGuard(const ConfinedRoot& root, RelativePath path, uint64_t dev, uint64_t ino)
      : root_(root), path_(std::move(path)), dev_(dev), ino_(ino) {}
  // A stat error or an absent path removes nothing, and neither does a path that now names another
  // file. That covers the case where publish renamed the partial away and something else took its
  // name. Unlink failures are ignored because a destructor cannot report them.
  ~PartialGuard() {
    if (released_) return;
    auto st = stat_confined_path(root_, path_);
    if (st && *st && (*st)->dev == dev_ && (*st)->ino == ino_) {
      (void)unlink_confined_path(root_, path_, 0, "unlink");
    }
  }
  // Called after a successful publish, so the published file is never unlinked on the way out.
  void release() { released_ = true; }
  const RelativePath& path() const { return path_; }

 private:
  // Held by reference, so the guard must not outlive the root it was built with.
  const ConfinedRoot& root_;
  RelativePath path_;
  uint64_t dev_, ino_;
  bool released_ = false;
};

// The state of one call of the fast path, across its attempts; also the
// sink of every attempt's body.
class RangeFetch final : public HttpBodySink {
 public:
  // The range is [start, start + length) of the object. A length of 0 means an empty body fetched
  // without a Range header. reset() sizes the first batch and creates the hasher when an algorithm
  // is given.
  RangeFetch(S3CopyContext& context, const S3ObjectInfo& object, S3DestinationWriter& writer, uint64_t start,
             uint64_t length, std::optional<HashAlgorithm> algorithm)
      : c_(context), o_(object), w_(writer), start_(start), length_(length), algorithm_(algorithm) {
    reset();
  }

  // The checks of an answer's head (not made for the initial body, whose
  // head was checked when the object was described).
  Status check_head(const std::vector<HttpHeader>& headers) {
    // offset is the first byte not yet received. After a slow-read re-request done_ is kept, so
    // for start 0, length 1000 and done 400 the answer must carry content-length "600" and
    // content-range "bytes 400-999/<object size>".
    uint64_t offset = start_ + done_;
    uint64_t end = length_ == 0 ? start_ : start_ + length_ - 1;
    auto length = find_header(headers, "content-length");
    auto etag = find_header(headers, "etag");
    bool ok = length && *length == std::to_string(length_ - done_) && etag && *etag == o_.etag;
    // With length 0 no Range header was sent, so only the length and ETag are compared.
    if (ok && length_ != 0) {
      auto range = find_header(headers, "content-range");
      ok = range && *range == "bytes " + std::to_string(offset) + "-" + std::to_string(end) + "/" +
                                  std::to_string(o_.size);
    }
    if (ok) return {};
    // Stored in permanent_ so that run() gives up instead of retrying a response that contradicts
    // the object.
    permanent_ = Error("S3 response length, range, or ETag differs");
    return fail(*permanent_);
  }

  // Time spent in take (buffering, hashing, pacing and handing batches to the writer) accumulates
  // in local_. network_wait subtracts it, so only time waiting on the network counts toward a slow
  // read. A slow read is only judged after bytes were taken successfully.
  Status write(std::string_view bytes) override {
    auto entered = std::chrono::steady_clock::now();
    Status written = take(bytes);
    local_ += std::chrono::steady_clock::now() - entered;
    if (written && slow_read_check()) {
      slow_ = true;
      return fail(kSlowRead);
    }
    return written;
  }

  // More bytes than the range still owes is a permanent failure. Bytes are hashed in arrival order
  // and cut at batch boundaries: with 100000 bytes buffered and 50000 arriving, 31072 fill the
  // batch and are flushed, and the other 18928 start the next batch. done_ counts bytes taken,
  // flushed or not.
  Status take(std::string_view bytes) {
    if (length_ - done_ < bytes.size()) {
      permanent_ = Error("S3 body exceeded length");
      return fail(*permanent_);
    }
    if (measured_) c_.tuning->live_bytes() += bytes.size();
    if (hasher_) hasher_->update(bytes);
    while (!bytes.empty()) {
      size_t take = std::min<size_t>(bytes.size(), kBatchLimit - batch_.size());
      batch_.append(bytes.data(), take);
      bytes.remove_prefix(take);
      done_ += take;
      if (batch_.size() >= kBatchLimit) VEZ_TRY(flush());
    }
    return {};
  }

  // Runs the attempts; `first` is the outcome of an attempt already made
  // with this sink (the initial body).
  Result<std::string> run(std::optional<S3Status> first) {
    // Releases any slow-read claim on every return path of run, including early failures.
    struct DropClaim {
      RangeFetch* f;
      ~DropClaim() { f->claim_.reset(); }
    } drop_claim{this};
    // Checked before any request is sent.
    if (c_.cancelled.load()) return fail(s3_cancelled_error());
    // With a first outcome its attempt has already started (the initial body's timing began before
    // its request), so the clock is not restarted.
    if (!first) start_attempt();
    // attempts_ counts the retries already made in this run. slow_read_check only acts while it is
    // 0.
    for (attempts_ = 0;;) {
      auto started = s3_diagnostics_clock();
      // The bytes this attempt is asked for, reported to the recovery statistics if it succeeds.
      uint64_t attempt_bytes = length_ - done_;
      // The supplied outcome stands in for the first attempt's send; every later attempt sends its
      // own request.
      S3Status outcome = attempts_ == 0 && first ? std::move(*first) : send();
      std::optional<Error> error;
      bool permanent = false;
      if (outcome) {
        // A successful answer counts only if it carried the whole range and the last partial batch
        // is flushed. Without an algorithm the result is an empty string; otherwise it is the hex
        // digest of the whole range.
        if (done_ == length_) {
          Status flushed = flush();
          if (flushed) {
            auto now = std::chrono::steady_clock::now();
            c_.read_recovery.record(attempt_bytes, network_wait(now), now);
            record_s3_phase_bytes(started, "download_range", attempt_bytes);
            c_.tuning->record_bytes_transferred(length_);
            c_.run->add_bytes_done(length_);
            if (!hasher_) return std::string();
            return digest_to_hex(*algorithm_, std::move(*hasher_).finish()).value;
          }
          error = std::move(flushed.error());
        } else {
          // A 2xx answer that ended early is treated like any retryable failure.
          error = Error("S3 body truncated");
        }
      } else {
        S3Failure& f = outcome.error();
        // The order matters. An abandon by this sink (slow_) or a failed head check (permanent_)
        // takes precedence over what the client reports. Cancellation ends the run at once. A
        // local or retryable failure may be retried, and anything else is permanent.
        if (slow_) {
          error = Error(kSlowRead);
        } else if (permanent_) {
          error = *permanent_;
          permanent = true;
        } else if (f.cancelled) {
          return fail(s3_cancelled_error());
        } else if (f.local || s3_error_is_retryable(f)) {
          error = std::move(f.error);
        } else {
          error = Error("S3 GET failed: " + f.error.to_string());
          permanent = true;
        }
      }
      // retry_limit counts retries, not attempts: with a limit of 2, attempts 0, 1 and 2 run and
      // the third failure is returned.
      if (attempts_ >= c_.retry_limit || permanent) return fail(std::move(*error));
      // Waits for the writes already handed over to complete; a write failure ends the run here
      // rather than being retried.
      VEZ_TRY(w_.finish());
      if (c_.cancelled.load()) return fail(s3_cancelled_error());
      // A slow read is re-requested from the first byte not received. done_ and the hasher are
      // kept, and no backoff applies. Because attempts_ becomes nonzero, no second slow-read
      // switch happens in this run.
      if (slow_) {
        // The rest of the range, at once, from the first byte not received.
        slow_ = false;
        ++attempts_;
        start_attempt();
        continue;
      }
      // Any other failure restarts the whole range from start_. The bytes already written are
      // overwritten at the same offsets, and the hash starts over.
      reset();
      // The backoff sleep returns false when cancellation interrupts it.
      if (!s3_retry_backoff_sleep(attempts_, &c_.client->cancel_state())) return fail(s3_cancelled_error());
      ++attempts_;
      if (c_.cancelled.load()) return fail(s3_cancelled_error());
      start_attempt();
    }
  }

  // The start of an attempt whose request is about to be sent (the initial
  // body's attempt starts before its request).
  void start_attempt() {
    // Each attempt measures its own network wait, and the first slow-read check becomes due after
    // 1 s of it.
    attempt_start_ = std::chrono::steady_clock::now();
    local_ = std::chrono::nanoseconds(0);
    next_check_ = std::chrono::seconds(1);
  }

  // Set from the request slot; only a measured fetch adds its bytes to the tuning's live byte
  // count.
  void set_measured(bool measured) { measured_ = measured; }

 private:
  // Used both as the error text of a slow read and as the call's abandon reason.
  static constexpr const char* kSlowRead = "S3 body progressing much more slowly than completed peers";

  // Wall time since the attempt began, minus local work, clamped at zero. For example, 3 s elapsed
  // with 0.5 s spent in take gives 2.5 s.
  std::chrono::nanoseconds network_wait(std::chrono::steady_clock::time_point now) const {
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(now - attempt_start_ - local_);
    return wait.count() < 0 ? std::chrono::nanoseconds(0) : wait;
  }

  // Whether this attempt must give up its response for a new request (the
  // first attempt only, at most every 250 ms of network wait from 1 s on).
  bool slow_read_check() {
    // Slow-read recovery needs retries to be allowed and bytes still due, and applies only to the
    // first attempt.
    if (attempts_ != 0 || c_.retry_limit == 0 || done_ >= length_) return false;
    auto wait = network_wait(std::chrono::steady_clock::now());
    // Checks are spaced out. A check at 1.1 s of wait pushes the next one to 1.35 s, and a wait of
    // 1.2 s returns false without asking read_recovery.
    if (wait < next_check_) return false;
    next_check_ = wait + std::chrono::milliseconds(250);
    // The previous claim is dropped before asking again, so a fetch holds at most one. An empty
    // claim means read_recovery grants no re-request for this fetch now. A granted claim is held
    // until run returns.
    claim_.reset();
    claim_ = c_.read_recovery.claim(length_, attempt_start_, wait);
    if (!claim_) return false;
    record_s3_slow_read_retry(length_, done_, std::chrono::duration<double>(wait).count());
    return true;
  }

  // Returns the fetch to the start of its range. The batch reserve is capped by the length, so a
  // 5000-byte range reserves 5000 bytes, not 131072.
  void reset() {
    done_ = 0;
    batch_.clear();
    batch_.reserve(static_cast<size_t>(std::min<uint64_t>(kBatchLimit, length_)));
    permanent_.reset();
    hasher_.reset();
    if (algorithm_) hasher_.emplace(*algorithm_);
  }

  // Pacing is applied before each write. The batch ends at done_, so with start 0, done 262144 and
  // a full batch its offset is 131072. The swap hands the buffer to the writer and leaves batch_
  // empty for the bytes that follow.
  Status flush() {
    if (batch_.empty()) return {};
    VEZ_TRY(pace_s3_transfer(c_, batch_.size()));
    uint64_t offset = start_ + done_ - batch_.size();
    std::string bytes;
    bytes.swap(batch_);
    // Room for the next batch only when more of the range is due, and no
    // more than it: a small object's last flush allocates nothing.
    if (uint64_t due = length_ - done_; due != 0) {
      batch_.reserve(static_cast<size_t>(std::min<uint64_t>(kBatchLimit, due)));
    }
    return w_.write(offset, std::move(bytes));
  }

  // The Range header starts at the first byte not yet received. If-Match pins the ETag, and
  // versionId pins the version when one is known. The client makes one attempt because run() does
  // the retries. Only 2xx heads are checked here. When proceed returns false, slow_ is set and the
  // response is abandoned with kSlowRead.
  S3Status send() {
    S3Call call;
    call.method = "GET";
    call.bucket = c_.bucket;
    call.key = o_.key;
    if (length_ != 0) {
      call.headers.push_back({"range", "bytes=" + std::to_string(start_ + done_) + "-" +
                                           std::to_string(start_ + length_ - 1)});
    }
    call.headers.push_back({"if-match", o_.etag});
    if (o_.version_id) call.query.emplace_back("versionId", *o_.version_id);
    call.max_attempts = 1;
    call.sink = this;
    call.on_head = [this](int status, const std::vector<HttpHeader>& headers) -> Status {
      if (status < 200 || status >= 300) return {};
      return check_head(headers);
    };
    call.proceed = [this] {
      if (!slow_read_check()) return true;
      slow_ = true;
      return false;
    };
    call.abandon = kSlowRead;
    auto answer = c_.client->send(call);
    // The body went through this sink, so the answer itself carries nothing further to use.
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
  }

  // References: the context, object and writer must outlive the fetch.
  S3CopyContext& c_;
  const S3ObjectInfo& o_;
  S3DestinationWriter& w_;
  uint64_t start_, length_;
  std::optional<HashAlgorithm> algorithm_;
  uint64_t done_ = 0;
  std::optional<ContentHasher> hasher_;
  std::string batch_;
  // The failure that stops retries: a head that contradicts the object, or a body longer than the
  // range.
  std::optional<Error> permanent_;
  bool measured_ = false;
  // Slow-read recovery.
  uint32_t attempts_ = 0;
  std::chrono::steady_clock::time_point attempt_start_ = std::chrono::steady_clock::now();
  std::chrono::nanoseconds local_{0};
  std::chrono::nanoseconds next_check_{std::chrono::seconds(1)};
  // The grant under which the current attempt abandoned its response; reset on return by
  // DropClaim.
  std::optional<S3SlowReadClaim> claim_;
  bool slow_ = false;
};

using Outcome = std::optional<uint64_t>;

// One call of download_s3_object.
class ObjectDownload {
 public:
  // destination is the stat of the destination before anything was changed. part_size comes from
  // s3_download_part_size.
  ObjectDownload(S3CopyContext& context, S3CopyEntry& entry, const ConfinedRoot& root,
                 S3DeferredDirectories& deferred, RelativePath path, std::optional<PathStat> destination,
                 uint64_t part_size)
      : c_(context), r_(*context.request), entry_(entry), root_(root), deferred_(deferred),
        path_(std::move(path)), dest_(std::move(destination)), part_size_(part_size) {}

  // The first GetObject describes the object and brings its body.
  Result<Outcome> with_first_get() {
    // The slot is released before a directory or symlink finish and before falling back to HEAD.
    // It is held through a file's fetch.
    S3RequestSlot slot = c_.tuning->acquire_slot();
    // Body bytes are routed by initial_write according to the kind on_head decided, so on_head
    // must have run before the first byte.
    struct FirstBody final : HttpBodySink {
      ObjectDownload* d;
      Status write(std::string_view bytes) override { return d->initial_write(bytes); }
    } sink;
    sink.d = this;
    S3Call call;
    call.method = "GET";
    call.bucket = c_.bucket;
    call.key = entry_.source_key;
    call.sink = &sink;
    call.max_attempts = 1;
    // The head both describes the object and, through prepare, creates the partial file before any
    // body byte. Failures are kept in head_error_ so the call returns the describing error instead
    // of the client's failure that follows from it.
    call.on_head = [this](int status, const std::vector<HttpHeader>& headers) -> Status {
      if (status < 200 || status >= 300) return {};
      HttpResponse head;
      head.status = status;
      head.headers = headers;
      auto described = s3_object_info_from_get(entry_.source_key, entry_.size, part_size_, head);
      if (!described) {
        head_error_ = described.error();
        return fail(std::move(described.error()));
      }
      info_ = std::move(*described);
      auto prepared = prepare();
      if (!prepared) {
        head_error_ = prepared.error();
        return fail(std::move(prepared.error()));
      }
      return {};
    };
    auto answer = c_.client->send(call);
    if (head_error_) return fail(std::move(*head_error_));
    if (!info_) {
      // No answer described the object. A failure worth retrying (no answer,
      // a stall, a busy service) goes on as a download described by HEAD,
      // whose ranged reads have the program's retries.
      if (answer) return fail("S3 GET omitted its head");
      // A cancelled call is reported as a cancellation, never as a GET failure.
      if (answer.error().cancelled) return fail(s3_cancelled_error());
      if (!answer.error().local && s3_error_is_retryable(answer.error()) && c_.retry_limit > 0) {
        slot.release();
        return with_head();
      }
      return fail(std::move(answer.error().error).context("S3 GET failed"));
    }
    // A failed transfer after a good head is handed to the fetch as its first attempt, so it is
    // retried there.
    S3Status outcome;
    if (!answer) outcome = std::unexpected(std::move(answer.error()));
    // A decision made by prepare (skip, current file, or dry run) stands. Its body had nowhere to
    // go, and whatever that did to the call is not looked at.
    if (decided_) return *decided_;
    switch (kind_) {
      case S3ObjectKind::kDir:
        slot.release();
        return finish_directory();
      case S3ObjectKind::kSymlink:
        slot.release();
        if (!outcome) return fail(std::move(outcome.error()));
        // The accumulated target must be exactly the described size; a shorter body is refused
        // here.
        if (target_.size() != info_->size) return fail("S3 response length differs");
        return finish_symlink(std::move(target_));
      case S3ObjectKind::kFile:
        // The slot stays held while the fetch finishes and retries the body.
        return finish_file(std::move(outcome));
    }
    return Outcome();
  }

  // The object described by HEAD.
  Result<Outcome> with_head() {
    // An empty result means the object is gone since it was listed.
    auto stat = s3_stat_object(*c_.client, c_.bucket, entry_.source_key);
    if (!stat) return fail(std::move(stat.error()));
    if (!*stat) return fail("S3 source disappeared after listing");
    info_ = std::move(**stat);
    VEZ_TRY(prepare());
    if (decided_) return *decided_;
    switch (kind_) {
      case S3ObjectKind::kDir:
        return finish_directory();
      case S3ObjectKind::kSymlink: {
        if (info_->size > kSymlinkLimit) return fail("S3 symlink target is too large");
        VEZ_TRY(std::string target, read_symlink_body());
        return finish_symlink(std::move(target));
      }
      case S3ObjectKind::kFile:
        // No first outcome, so the fetch sends every request itself.
        return finish_file(std::nullopt);
    }
    return Outcome();
  }

 private:
  // The checks before any change, then what the kind needs before its body.
  Status prepare() {
    // Without stored metadata, defaults are used: mode 0777 for directories and 0666 otherwise,
    // this process's effective uid and gid, and the object's last-modified time with zero
    // nanoseconds.
    const S3ObjectInfo& info = *info_;
    kind_ = s3_object_kind(info);
    entry_.kind = kind_;
    if (info.metadata) {
      metadata_ = *info.metadata;
    } else {
      metadata_ = S3ObjectMetadata{};
      metadata_.kind = kind_;
      metadata_.mode = kind_ == S3ObjectKind::kDir ? 0777 : 0666;
      metadata_.uid = ::geteuid();
      metadata_.gid = ::getegid();
      metadata_.mtime = info.last_modified;
      metadata_.nsec = 0;
    }
    // The comparison time is taken before the requested overlay, so the "current" test uses the
    // object's own time and not a requested mtime.
    int64_t compare_sec = metadata_.mtime;
    compare_nsec_ = metadata_.nsec;
    compare_sec_ = compare_sec;
    // Refused only when the object carries stored metadata and the entry also requests a mode for
    // a symlink.
    if (info.metadata && kind_ == S3ObjectKind::kSymlink && entry_.metadata && entry_.metadata->mode) {
      return fail("metadata.mode cannot be applied to a symlink");
    }
    if (entry_.metadata) overlay_s3_object_metadata(metadata_, *entry_.metadata);
    // Skips only when the destination is a regular file strictly newer than the object. For an
    // object time of 999, a destination mtime of 1000 skips, and 999 goes on to the other tests.
    if (r_.update && dest_ && dest_->is_regular() && dest_->mtime > compare_sec) {
      decided_ = Outcome();
      return {};
    }
    // A directory and a non-directory never replace each other, in either direction.
    if (dest_ && ((kind_ == S3ObjectKind::kDir) != dest_->is_directory())) {
      return fail("refusing to replace a directory with a non-directory or the reverse");
    }
    if (kind_ == S3ObjectKind::kSymlink && info.size > kSymlinkLimit) {
      return fail("S3 symlink target is too large");
    }
    // Only files need a destination for their body before it arrives.
    if (kind_ == S3ObjectKind::kFile) return prepare_file();
    return {};
  }

  // A directory's body is discarded. A symlink's body collects in target_, up to the described
  // size. A file's body goes to the fetch, which exists only if prepare_file set up a transfer.
  Status initial_write(std::string_view bytes) {
    switch (kind_) {
      case S3ObjectKind::kDir:
        return {};
      case S3ObjectKind::kSymlink:
        if (target_.size() + bytes.size() > info_->size) return fail("S3 response length differs");
        target_.append(bytes);
        return {};
      case S3ObjectKind::kFile:
        if (!fetch_) return fail("S3 download has no destination for its body");
        return fetch_->write(bytes);
    }
    return {};
  }

  // The missing directories above the destination; each one made here is
  // a directory the run created.
  Status create_parents() {
    // The count of directories made is added to the run's total even when creation fails part way.
    uint64_t created = 0;
    Status made = create_confined_parents(root_, path_, 0777, &created);
    c_.run->directories_created += created;
    return made;
  }

  // A dry run counts 0 bytes and changes nothing. If creation fails but the path is now a
  // directory, that is accepted, and directory_created is set only when this call made the
  // directory. Metadata is deferred; the record notes whether the directory existed and its
  // permission bits.
  Result<Outcome> finish_directory() {
    if (r_.dry_run) return Outcome(0);
    if (!dest_) {
      if (!path_.is_root()) VEZ_TRY(create_parents());
      auto created = create_confined_directory(root_, path_, 0777);
      if (!created) {
        auto now = stat_confined_path_entry(root_, path_);
        if (!now || !now->is_directory()) return fail(std::move(created.error()));
      } else {
        entry_.directory_created = true;
      }
    }
    MutexLock lock(deferred_.mutex);
    deferred_.records.push_back({entry_.destination_key, metadata_, entry_.metadata, dest_.has_value(),
                                 dest_ ? (dest_->mode & 07777) : 0});
    return Outcome(0);
  }

  // A separate ranged-free GET pinned by If-Match and versionId. max_body allows one byte beyond
  // the size, and the exact-size check below rejects any body that is not exactly the size.
  Result<std::string> read_symlink_body() {
    S3RequestSlot slot = c_.tuning->acquire_slot();
    S3Call call;
    call.method = "GET";
    call.bucket = c_.bucket;
    call.key = info_->key;
    call.headers.push_back({"if-match", info_->etag});
    if (info_->version_id) call.query.emplace_back("versionId", *info_->version_id);
    call.max_body = static_cast<size_t>(info_->size) + 1;
    auto answer = c_.client->send(call);
    if (!answer) return fail(std::move(answer.error()));
    if (answer->body.size() != info_->size) return fail("S3 response length differs");
    return std::move(answer->body);
  }

  // The checksum is checked only with transfer_check and a stored hash. An existing symlink with
  // the same target is left in place, but its metadata is still applied and no bytes are counted.
  // A dry run makes no filesystem change but counts a differing target's bytes.
  Result<Outcome> finish_symlink(std::string target) {
    if (r_.transfer_check && metadata_.hash) {
      if (digest_bytes_hex(metadata_.hash_algorithm, target).value != *metadata_.hash) {
        return fail("symlink checksum mismatch");
      }
    }
    bool same = false;
    if (dest_ && dest_->is_symlink()) {
      VEZ_TRY(std::string current, read_confined_symlink(root_, path_));
      same = current == target;
    }
    if (r_.dry_run) {
      if (same) return Outcome();
      c_.run->add_bytes_done(target.size());
      return Outcome(target.size());
    }
    VEZ_TRY(create_parents());
    if (!same) {
      if (dest_) {
        // An existing destination is replaced through a swap sidecar, never removed first.
        VEZ_TRY(replace_with_swap_sidecar(root_, path_, target));
      } else {
        VEZ_TRY(create_confined_symlink(root_, path_, target));
      }
    }
    VEZ_TRY(apply_s3_download_metadata(root_, path_, metadata_, r_, std::nullopt, entry_.metadata));
    if (same) return Outcome();
    c_.run->add_bytes_done(target.size());
    return Outcome(target.size());
  }

  // Only a regular-file destination lends its permission bits; a symlink or directory gives
  // nullopt.
  std::optional<uint32_t> replaced_permissions() const {
    if (dest_ && dest_->is_regular()) return dest_->mode & 07777;
    return std::nullopt;
  }

  // The current test of a file, then the partial file of a transfer.
  Status prepare_file() {
    const S3ObjectInfo& info = *info_;
    if (dest_ && dest_->is_regular() && dest_->size == info.size) {
      bool current = false;
      if (r_.compare) {
        HashAlgorithm algorithm = *r_.compare;
        VEZ_TRY(platform::UniqueFd fd, open_confined_regular_file(root_, path_, O_RDONLY));
        VEZ_TRY(std::string local, hash_file_for_s3(std::move(fd), algorithm));
        if (metadata_.hash && metadata_.hash_algorithm == algorithm) {
          current = local == *metadata_.hash;
        } else {
          VEZ_TRY(std::string remote, hash_s3_object_body(c_, info, algorithm));
          current = local == remote;
        }
      } else {
        bool requested_time = entry_.metadata && entry_.metadata->mtime;
        current = !requested_time && dest_->mtime == compare_sec_ && dest_->mtime_nsec == compare_nsec_;
      }
      // A current file keeps its bytes: its metadata is applied, or in a dry run its differences
      // are reported. Its size is counted as unchanged.
      if (current) {
        if (r_.dry_run) {
          report_metadata_difference();
        } else {
          VEZ_TRY(apply_s3_download_metadata(root_, path_, metadata_, r_, replaced_permissions(), entry_.metadata));
        }
        c_.run->bytes_unchanged += info.size;
        decided_ = Outcome();
        return {};
      }
    }
    if (r_.dry_run) {
      c_.run->add_bytes_done(info.size);
      decided_ = Outcome(info.size);
      return {};
    }
    VEZ_TRY(create_parents());
    // Larger objects get their partial file in in_parts, which keeps it across runs.
    if (info.size > part_size_) {
      // In parts, into a partial file kept across runs.
      in_parts_ = true;
      return {};
    }
    // The partial is created 0600 and marked live. The guard records its dev and ino so a failed
    // download removes that file and only that file.
    VEZ_TRY(RelativePath partial, new_partial_path());
    VEZ_TRY(platform::UniqueFd fd, create_confined_file(root_, partial, 0600));
    mark_partial_live(fd.get());
    VEZ_TRY(PathStat st, fstat_descriptor(fd.get()));
    guard_.emplace(root_, std::move(partial), st.dev, st.ino);
    fd_ = std::move(fd);
    // The first check's algorithm is hashed as the body arrives; any further checks re-read the
    // file in finish_file.
    checks_ = digest_checks();
    std::optional<HashAlgorithm> algorithm;
    if (!checks_.empty()) algorithm = checks_.front().algorithm;
    // A body of one batch is written once, after its last byte arrived, so
    // a thread of its own would overlap nothing.
    writer_.emplace(fd_.get(),
                    info.size <= kBatchLimit ? S3WriterThread::kCaller : S3WriterThread::kOwn);
    // The fetch covers the whole object, from offset 0 to info.size.
    fetch_.emplace(c_, *info_, *writer_, 0, info.size, algorithm);
    return {};
  }

  // A fresh partial name in the destination's directory.
  Result<RelativePath> new_partial_path() const {
    std::string destination = join_path_components(path_);
    if (!is_valid_utf8(destination)) return fail("S3 download placement requires UTF-8");
    size_t slash = destination.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : destination.substr(0, slash);
    VEZ_TRY(std::string name, new_s3_partial_object_name());
    return parse_relative_path(join_s3_key(parent, name));
  }

  // Runs only in a dry run, for a file whose bytes are current. Permissions, owner and group are
  // compared only when preserved or requested, while mtime and its nanoseconds are always
  // compared.
  void report_metadata_difference() {
    const PathStat& d = *dest_;
    uint32_t mode = s3_download_permissions(r_, metadata_, entry_.metadata, replaced_permissions());
    const auto& o = entry_.metadata;
    bool differs = ((r_.preserve_permissions || (o && o->mode)) && (d.mode & 07777) != mode) ||
                   ((r_.preserve_owner || (o && o->uid)) && d.uid != metadata_.uid) ||
                   ((r_.preserve_group || (o && o->gid)) && d.gid != metadata_.gid) ||
                   d.mtime != metadata_.mtime || d.mtime_nsec != metadata_.nsec;
    if (!differs) return;
    if (r_.verbose >= 1) {
      print_human_line("update metadata " + entry_.destination_key + " (requested file metadata differs)");
    }
    ResultsTrace trace;
    trace.action = "transfer_file";
    trace.dst = entry_.destination_key;
    trace.kind = "file";
    trace.reason = "metadata_differs";
    trace.src = entry_.source_key;
    write_results_trace_record(c_.run->results(), trace);
  }

  // The entry's expected hash comes first. The stored hash is added under transfer_check unless it
  // equals the first, so two identical inputs give one check.
  std::vector<DigestInput> digest_checks() const {
    std::vector<DigestInput> checks;
    if (entry_.expected_hash) checks.push_back({entry_.expected_hash_algorithm, *entry_.expected_hash});
    if (r_.transfer_check && metadata_.hash) {
      DigestInput stored{metadata_.hash_algorithm, *metadata_.hash};
      if (checks.empty() || !(checks.front() == stored)) checks.push_back(stored);
    }
    return checks;
  }

  // An empty object without a first GET sends no request, and its digest is the digest of empty
  // input. The writer is always finished before the fetch result is examined, so no write is still
  // queued when the partial is published or dropped.
  Result<Outcome> finish_file(std::optional<S3Status> first) {
    if (in_parts_) return in_parts();
    std::string digest;
    if (info_->size > 0 || first) {
      auto fetched = fetch_->run(std::move(first));
      Status finished = writer_->finish();
      if (!fetched) return fail(std::move(fetched.error()));
      if (!finished) return fail(std::move(finished.error()));
      digest = std::move(*fetched);
    } else if (!checks_.empty()) {
      digest = digest_bytes_hex(checks_.front().algorithm, std::string_view()).value;
    }
    if (!checks_.empty() && digest != checks_.front().value) return fail("download checksum mismatch");
    // Each further check re-reads the whole partial from offset 0.
    for (size_t i = 1; i < checks_.size(); ++i) {
      if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return fail_last_os();
      VEZ_TRY(verify_file_digest(checks_[i], fd_.get()));
    }
    // The guard is released only after a successful publish; any earlier failure lets it remove
    // the partial.
    VEZ_TRY(publish(fd_.get(), guard_->path()));
    guard_->release();
    return Outcome(info_->size);
  }

 public:
  // Cancellation is checked last, before the rename. Metadata is applied through the descriptor,
  // and the file's dev and ino go with the publish. ignore_existing or kMustNotExist use the
  // publish that requires the destination name to be free.
  Status publish(int fd, const RelativePath& partial) {
    if (c_.cancelled.load()) return fail(s3_cancelled_error());
    VEZ_TRY(apply_s3_file_metadata(fd, metadata_, r_, replaced_permissions(), entry_.metadata));
    VEZ_TRY(PathStat st, fstat_descriptor(fd));
    ObjectIdentity identity{st.dev, st.ino};
    if (r_.ignore_existing || r_.condition == S3ExistenceCondition::kMustNotExist) {
      return publish_new_confined_path(root_, partial, path_, identity);
    }
    return publish_confined_path(root_, partial, path_, identity);
  }

 private:
  S3CopyContext& c_;
  const S3CopyRequest& r_;
  S3CopyEntry& entry_;
  const ConfinedRoot& root_;
  S3DeferredDirectories& deferred_;
  RelativePath path_;
  std::optional<PathStat> dest_;
  uint64_t part_size_;

  // Set once the object is described, by the GET head or by HEAD.
  std::optional<S3ObjectInfo> info_;
  // A head failure, kept for the return of with_first_get.
  std::optional<Error> head_error_;
  // Set by prepare when no body is needed: a skip, a current file, or a dry run.
  std::optional<Outcome> decided_;
  S3ObjectKind kind_ = S3ObjectKind::kFile;
  S3ObjectMetadata metadata_;
  int64_t compare_sec_ = 0;
  uint32_t compare_nsec_ = 0;
  std::string target_;
  std::vector<DigestInput> checks_;
  std::optional<PartialGuard> guard_;
  platform::UniqueFd fd_;
  std::optional<S3DestinationWriter> writer_;
  std::optional<RangeFetch> fetch_;
  bool in_parts_ = false;

  // --- objects larger than one part -------------------------------------------------

  Result<Outcome> in_parts() {
    const S3ObjectInfo& info = *info_;
    // The record belongs to the destination's directory and name, however
    // the destination operand split into root and relative text (a
    // directory created by the first run is the root of the next).
    RelativePath parent = path_.parent();
    // The record key uses the parent directory's dev and ino plus the final name, giving
    // "download:<dev>:<ino>:<name>". It stays the same however the destination was split into root
    // and relative path.
    VEZ_TRY(PathStat directory, stat_confined_path_entry(root_, parent));
    std::string operation = "download:" + std::to_string(directory.dev) + ":" + std::to_string(directory.ino) +
                            ":" + path_.final_component();
    VEZ_TRY(S3RecoveryRecord record, open_s3_recovery_record(s3_transfer_identity(c_, info.key, operation)));
    VEZ_TRY(std::optional<DownloadState> recorded, read_s3_download_state(record));
    std::optional<DownloadState> state;
    platform::UniqueFd fd;
    // A record is resumed only for the same ETag, version, size and part size. A missing partial
    // drops the record. A partial that is not the recorded single-link regular file fails, both at
    // stat and again after open, in case it changed in between. A record for other object state
    // has its partial and itself removed.
    if (recorded) {
      if (recorded->schema != 1 && recorded->schema != 2) return fail("unsupported S3 download recovery schema");
      if (recorded->etag == info.etag && recorded->version == info.version_id && recorded->size == info.size &&
          recorded->part_size == part_size_) {
        VEZ_TRY(RelativePath partial, recorded_partial(*recorded));
        VEZ_TRY(std::optional<PathStat> st, stat_confined_path(root_, partial));
        if (!st) {
          VEZ_TRY(remove_s3_recovery_record(record));
        } else if (st->dev == recorded->dev && st->ino == recorded->ino && st->is_regular() && st->nlink == 1) {
          VEZ_TRY(fd, open_confined_regular_file(root_, partial, O_RDWR));
          mark_partial_live(fd.get());
          VEZ_TRY(PathStat opened, fstat_descriptor(fd.get()));
          if (opened.dev != recorded->dev || opened.ino != recorded->ino || opened.nlink != 1) {
            return fail("partial download changed identity; refusing to overwrite it");
          }
          state = std::move(*recorded);
        } else {
          return fail("partial download changed identity; refusing to overwrite it");
        }
      } else {
        VEZ_TRY(remove_obsolete_partial(*recorded));
        VEZ_TRY(remove_s3_recovery_record(record));
      }
    }
    if (!state) {
      // A new record is schema 2. Its part hashes use the compare algorithm, or BLAKE3 when none
      // is set.
      VEZ_TRY(std::string name, new_s3_partial_object_name());
      RelativePath partial = parent.child(name);
      VEZ_TRY(fd, create_confined_file(root_, partial, 0600));
      mark_partial_live(fd.get());
      VEZ_TRY(PathStat st, fstat_descriptor(fd.get()));
      DownloadState fresh;
      fresh.schema = 2;
      fresh.etag = info.etag;
      fresh.version = info.version_id;
      fresh.size = info.size;
      fresh.part_size = part_size_;
      fresh.partial = name;
      fresh.dev = st.dev;
      fresh.ino = st.ino;
      fresh.hash_algorithm = r_.compare.value_or(HashAlgorithm::kBlake3);
      VEZ_TRY(write_s3_download_state(record, fresh));
      state = std::move(fresh);
    }
    // The file grows only as parts arrive: a head that claims a size the
    // body never brings leaves no file of that size behind.
    HashAlgorithm algorithm = state->hash_algorithm.value_or(HashAlgorithm::kBlake3);
    S3DestinationWriter writer(fd.get());
    // Ceiling division: 100 MiB in 16 MiB parts gives 7 parts, the last one 4 MiB. Workers are at
    // least 1 and never more than the part count.
    uint64_t count = (info.size + part_size_ - 1) / part_size_;
    uint64_t workers = std::min<uint64_t>(std::max<uint64_t>(s3_parts_per_object(*c_.tuning), 1), count);
    Mutex mutex;
    uint64_t next = 0;
    std::optional<Error> failure;
    // A recorded part is re-hashed from the file and skipped if it matches. Otherwise it is
    // fetched, its writes finished, and its digest recorded. The state is rewritten after every
    // part under the mutex, so a later run resumes from each completed part.
    auto part = [&](uint64_t index) -> Status {
      uint64_t offset = index * part_size_;
      uint64_t length = std::min(info.size - offset, part_size_);
      std::optional<std::string> digest;
      {
        MutexLock lock(mutex);
        if (auto it = state->parts.find(index); it != state->parts.end()) digest = it->second;
      }
      if (digest) {
        // A part the file does not hold whole is fetched again.
        auto local = hash_file_range(fd.get(), offset, length, algorithm);
        if (local && local->value == *digest) {
          c_.run->bytes_unchanged += length;
          return {};
        }
      }
      VEZ_TRY(std::string fetched, download_s3_object_fast(c_, info, writer, offset, length, algorithm));
      VEZ_TRY(writer.finish());
      MutexLock lock(mutex);
      state->parts[index] = std::move(fetched);
      return write_s3_download_state(record, *state);
    };
    // Indexes are handed out in order under the mutex. Workers stop taking new parts once any part
    // has failed, and only the first failure is kept.
    auto worker = [&] {
      while (true) {
        uint64_t index;
        {
          MutexLock lock(mutex);
          if (failure || next >= count) return;
          index = next++;
        }
        Status done = part(index);
        if (!done) {
          MutexLock lock(mutex);
          if (!failure) failure = std::move(done.error());
        }
      }
    };
    if (!platform::run_on_threads("vez-s3-range", workers, worker)) {
      MutexLock lock(mutex);
      if (!failure) failure = Error("S3 range download panicked");
    }
    // The writer is finished even after a failure, so no write is outstanding when the partial is
    // kept or removed.
    Status finished = writer.finish();
    if (failure) {
      // Kept for the next run only while it holds a part to resume from.
      if (state->parts.empty()) {
        // The descriptor is closed before the partial is unlinked.
        fd.reset();
        (void)remove_obsolete_partial(*state);
        (void)remove_s3_recovery_record(record);
      }
      return fail(std::move(*failure));
    }
    VEZ_TRY(finished);
    // Sets the partial to exactly info.size bytes before it is verified.
    VEZ_TRY(set_length(fd.get(), info.size));
    VEZ_TRY(RelativePath partial, recorded_partial(*state));
    // Each check opens its own descriptor and hashes the whole file.
    for (const DigestInput& check : digest_checks()) {
      VEZ_TRY(platform::UniqueFd reader, open_confined_regular_file(root_, partial, O_RDONLY));
      VEZ_TRY(verify_file_digest(check, reader.get()));
    }
    // Without a version id the reads were pinned only by ETag, so the object is described again. A
    // changed ETag or size, or a missing object, fails before publishing.
    if (!info.version_id) {
      auto again = s3_stat_object(*c_.client, c_.bucket, info.key);
      if (!again) return fail(std::move(again.error()));
      if (!*again) return fail("source disappeared during download");
      if ((*again)->etag != info.etag || (*again)->size != info.size) {
        return fail("source object changed during download");
      }
    }
    VEZ_TRY(publish(fd.get(), partial));
    VEZ_TRY(remove_s3_recovery_record(record));
    return Outcome(info.size);
  }

  // Removes the partial file of an obsolete record while it is still the
  // file the record names.
  // The partial file of a record: a hidden partial name in the
  // destination's directory.
  Result<RelativePath> recorded_partial(const DownloadState& state) const {
    // The name must be one path component with the partial prefix and suffix. It is resolved in
    // the destination's parent directory.
    std::string_view name = state.partial;
    if (name.find('/') != std::string_view::npos || !name.starts_with(kS3PartialPrefix) ||
        !name.ends_with(kS3PartialSuffix)) {
      return fail("S3 download recovery record names an unexpected partial file");
    }
    VEZ_TRY(RelativePath one, parse_relative_path(name));
    return path_.parent().child(one.final_component());
  }

  // A partial that is already gone is fine. One that is no longer the recorded single-link regular
  // file is refused, never removed.
  Status remove_obsolete_partial(const DownloadState& old) {
    VEZ_TRY(RelativePath partial, recorded_partial(old));
    VEZ_TRY(std::optional<PathStat> st, stat_confined_path(root_, partial));
    if (!st) return {};
    if (st->dev != old.dev || st->ino != old.ino || !st->is_regular() || st->nlink != 1) {
      return fail("obsolete partial changed identity; refusing to remove it");
    }
    return unlink_confined_path(root_, partial, 0, "unlink");
  }

  // The size must fit in a signed 64-bit off_t. ftruncate is repeated when a signal interrupts it.
  static Status set_length(int fd, uint64_t size) {
    if (size > static_cast<uint64_t>(INT64_MAX)) return fail("S3 object is too large for a local file");
    while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return fail_last_os();
    }
    return {};
  }
};

}  // namespace

// The automatic base is 8 MiB outside the provider and 16 MiB otherwise. The floor keeps the part
// count at or below 10000, rounded up to whole MiB. For 200 GiB, size/10000 rounds up to 21474837
// bytes, which becomes 21 MiB, and 21 MiB beats 16 MiB, giving 9753 parts.
uint64_t s3_download_part_size(const S3CopyContext& context, uint64_t size) {
  uint64_t base = context.request->s3.part_size_automatic
                      ? (context.tuning->outside_provider() ? 8 * kMiB : 16 * kMiB)
                      : context.request->s3.part_size;
  uint64_t floor = (size + 9999) / 10000;
  floor = (floor + kMiB - 1) / kMiB * kMiB;
  return std::max(base, floor);
}

// Only an ENOENT stat failure counts as an absent destination; any other stat error fails the
// download. ignore_existing skips a present destination, and existing skips an absent one, both
// without any request.
Result<std::optional<uint64_t>> download_s3_object(S3CopyContext& context, S3CopyEntry& entry,
                                                   const ConfinedRoot& root, S3DeferredDirectories& deferred) {
  const S3CopyRequest& r = *context.request;
  uint64_t part_size = s3_download_part_size(context, entry.size);
  VEZ_TRY(RelativePath path, parse_relative_path(entry.destination_key));
  std::optional<PathStat> destination;
  auto st = stat_confined_path(root, path);
  if (st) {
    destination = *st;
  } else if (!is_not_found(st.error())) {
    return fail(std::move(st.error()));
  }
  if (r.ignore_existing && destination) return std::optional<uint64_t>();
  if (r.existing && !destination) return std::optional<uint64_t>();
  ObjectDownload download(context, entry, root, deferred, std::move(path), std::move(destination), part_size);
  // A read signed in advance is pinned to the state its HEAD answered: an
  // authorized download always describes the object by HEAD first.
  if ((!st.has_value() || !*st) && !context.client->authorization()) {
    if (!r.dry_run && !entry.source_key.ends_with("/") && entry.size <= part_size) {
      return download.with_first_get();
    }
  }
  return download.with_head();
}

// One slot covers the whole range, retries included; whether it is measured decides whether bytes
// count as live.
Result<std::string> download_s3_object_fast(S3CopyContext& context, const S3ObjectInfo& object,
                                            S3DestinationWriter& writer, uint64_t start, uint64_t length,
                                            std::optional<HashAlgorithm> algorithm) {
  S3RequestSlot slot = context.tuning->acquire_slot();
  RangeFetch fetch(context, object, writer, start, length, algorithm);
  fetch.set_measured(slot.measured());
  return fetch.run(std::nullopt);
}

// Collects the parent directories of file entries, with "" for top-level names, into a set so each
// is read once. Errors skip a directory or name. The list of partials on record is loaded once,
// and only when the first partial name is found. Partials whose dev and ino match a record are
// kept for resuming.
void remove_stale_s3_partials(const ConfinedRoot& root, const std::vector<S3CopyEntry>& entries) {
  std::set<std::string> directories;
  for (const S3CopyEntry& entry : entries) {
    if (entry.kind != S3ObjectKind::kFile) continue;
    size_t slash = entry.destination_key.rfind('/');
    directories.insert(slash == std::string::npos ? std::string()
                                                  : entry.destination_key.substr(0, slash));
  }
  std::optional<std::vector<std::pair<uint64_t, uint64_t>>> resumable;
  for (const std::string& directory : directories) {
    auto parent =
        directory.empty() ? Result<RelativePath>(RelativePath()) : parse_relative_path(directory);
    if (!parent) continue;
    auto names = read_confined_directory(root, *parent);
    if (!names) continue;
    for (const std::string& name : *names) {
      if (!is_s3_partial_file_name(name)) continue;
      RelativePath path = parent->child(name);
      auto st = stat_confined_path(root, path);
      if (!st || !*st) continue;
      if (!resumable) resumable = s3_download_partials_on_record();
      std::pair<uint64_t, uint64_t> identity{(*st)->dev, (*st)->ino};
      if (std::find(resumable->begin(), resumable->end(), identity) != resumable->end()) continue;
      (void)remove_stale_partial(root, path);
    }
  }
}

// Longest path text first, so "a/b" gets its metadata before "a" and a child's changes come before
// its parent's. stable_sort keeps equal lengths in record order. A directory that existed keeps
// its earlier permission bits as the base.
Status apply_s3_deferred_directories(const ConfinedRoot& root, S3DeferredDirectories& deferred,
                                     const S3CopyRequest& request) {
  MutexLock lock(deferred.mutex);
  std::stable_sort(deferred.records.begin(), deferred.records.end(),
                   [](const S3DeferredDirectory& a, const S3DeferredDirectory& b) {
                     return a.path.size() > b.path.size();
                   });
  for (const S3DeferredDirectory& d : deferred.records) {
    VEZ_TRY(RelativePath path, parse_relative_path(d.path));
    std::optional<uint32_t> kept;
    if (d.existed) kept = d.permissions;
    VEZ_TRY(apply_s3_download_metadata(root, path, d.metadata, request, kept, d.requested));
  }
  return {};
}

}  // namespace vez
