// Uploads are resumable and never trust a file that moved. A multipart
// upload's recovery record is named after the transfer identity (endpoint,
// region, bucket, key, extra headers) and holds a digest of the exact part
// layout and part checksums, so a rerun finds the record of an interrupted
// upload and continues it only when the content, part size, metadata and
// checksum mode are still the same; otherwise the old upload is aborted.
// The parts the service already holds are reused when their listed
// checksum and length match. Every data request holds a request slot
// across its attempts, is paced for its full size before each attempt and
// is sent again only while the retry rule allows it.
#include "s3/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <pugixml.hpp>

#include "base/base64.h"
#include "base/byte_units.h"
#include "base/mutex.h"
#include "base/text.h"
#include "fsops/hashing.h"
#include "output/output.h"
#include "platform/threads.h"
#include "report/progress.h"
#include "s3/cancel_state.h"
#include "s3/diagnostics.h"
#include "s3/multipart_completion.h"
#include "s3/task_pool.h"
#include "s3/transfer_authorization.h"

namespace vez {

// --- the copy context -------------------------------------------------------

void S3CopyContext::cancel() {
  {
    // The flag is set while holding cancel_mutex. A waiter in wait_cancelled_for or
    // pace_s3_transfer tests it under the same mutex, so it cannot miss the notification between
    // its test and its wait.
    MutexLock lock(cancel_mutex);
    cancelled.store(true);
  }
  cancel_notify.notify_all();
}

bool S3CopyContext::wait_cancelled_for(std::chrono::nanoseconds d) {
  MutexLock lock(cancel_mutex);
  // True when cancellation arrives, or has already happened, before d elapses; false when the wait
  // times out.
  return cancel_notify.wait_for(cancel_mutex, d, [&] { return cancelled.load(); });
}

void S3CopyContext::set_destination_listing(std::map<std::string, uint64_t> listing) {
  MutexLock lock(listing_mutex_);
  // The first listing stored wins and later ones are ignored, so a pointer handed out by
  // destination_listing keeps pointing at the same map.
  if (!listing_) listing_ = std::move(listing);
}

S3TaskPool& S3CopyContext::helper_pool() {
  MutexLock lock(helper_mutex_);
  // The pool is created on first use and shared by every later caller; the mutex keeps two first
  // callers from each creating one.
  if (!helpers_) helpers_ = std::make_shared<S3TaskPool>();
  return *helpers_;
}

const std::map<std::string, uint64_t>* S3CopyContext::destination_listing() const {
  MutexLock lock(listing_mutex_);
  // Null means no listing is known, and prepare_s3_upload then stats every key. A non-null map is
  // treated as complete: keys absent from it are taken as missing destinations without a request.
  return listing_ ? &*listing_ : nullptr;
}

namespace {

constexpr uint64_t kBlockSize = kMiB;

Error cancelled_error() { return s3_cancelled_error(); }

// Parts are checked with MD5 in r2 mode and with SHA-256 otherwise; part_checksum_text and the
// request headers follow the same choice.
HashAlgorithm part_algorithm(bool r2_mode) { return r2_mode ? HashAlgorithm::kMd5 : HashAlgorithm::kSha256; }

std::string part_checksum_text(bool r2_mode, const DigestBuffer& digest) {
  // Only the bytes the part algorithm fills are encoded: 16 for MD5 and 32 for SHA-256, read from
  // the front of the digest buffer.
  size_t n = r2_mode ? 16 : 32;
  return encode_base64(std::string_view(reinterpret_cast<const char*>(digest.data()), n),
                       Base64Padding::kRequired);
}

std::vector<HttpHeader> metadata_headers(const S3ObjectMetadata& metadata) {
  std::vector<HttpHeader> out;
  // Each metadata pair (k, v) becomes the header "x-amz-meta-k: v", in the order
  // s3_object_metadata_headers yields them.
  for (const auto& [k, v] : s3_object_metadata_headers(metadata)) out.push_back({"x-amz-meta-" + k, v});
  return out;
}

// What one local read pass yields.
struct SourceHashes {
  // Hex whole-content digest, set only when a content algorithm was asked for.
  std::optional<std::string> digest;
  // Base64 checksums, one per part in part order; a single-part source has exactly one.
  std::vector<std::string> part_checksums;
  // Set only when the content is held in memory (links, directories and small files); a streamed
  // file leaves it null.
  std::shared_ptr<S3InMemoryBody> body;
};

// With an offset, reads use pread at *offset + got and leave the descriptor's position alone, then
// advance *offset by n. Without one, they read from the current position. EINTR retries, and end
// of file before n bytes is an unexpected-EOF error.
Status read_exactly(int fd, unsigned char* out, size_t n, uint64_t* offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = offset ? ::pread(fd, out + got, n - got, static_cast<off_t>(*offset + got))
                       : ::read(fd, out + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail_last_os();
    }
    if (r == 0) return fail(Error::io(ErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
    got += static_cast<size_t>(r);
  }
  if (offset) *offset += n;
  return {};
}

Result<SourceHashes> hash_s3_upload_source(const S3LocalSource& entry,
                                           std::optional<HashAlgorithm> algorithm, bool r2_mode,
                                           std::shared_ptr<S3InMemoryBody> permit, uint64_t size,
                                           uint64_t part_size) {
  SourceHashes out;
  HashAlgorithm parts = part_algorithm(r2_mode);
  // A directory or symlink is uploaded as the in-memory content that
  // read_s3_source_symlink_checked returns, with a single part checksum over it.
  if (entry.is_directory() || entry.is_symlink()) {
    VEZ_TRY(std::string content, read_s3_source_symlink_checked(entry));
    if (algorithm) out.digest = digest_bytes_hex(*algorithm, content).value;
    out.part_checksums.push_back(part_checksum_text(r2_mode, digest_bytes(parts, content)));
    // A permit reserved by the caller is reused as the body; otherwise a fresh in-memory body is
    // made.
    auto body = permit ? permit : std::make_shared<S3InMemoryBody>();
    body->bytes = std::move(content);
    out.body = std::move(body);
    return out;
  }
  if (permit) {
    VEZ_TRY(platform::UniqueFd fd, open_s3_upload_source(entry));
    // The lease for size live bytes is taken before the buffer of that size is allocated and
    // filled.
    permit->lease = record_s3_upload_live_bytes(size);
    permit->bytes.assign(size, '\0');
    VEZ_TRY(read_exactly(fd.get(), reinterpret_cast<unsigned char*>(permit->bytes.data()), size, nullptr));
    // The unchanged check follows the full read, so the checksums below describe bytes the source
    // held when the check passed.
    VEZ_TRY(check_s3_source_unchanged(entry, fd.get()));
    DigestBuffer part = digest_bytes(parts, permit->bytes);
    out.part_checksums.push_back(part_checksum_text(r2_mode, part));
    if (algorithm) {
      // When the requested algorithm equals the part algorithm, the single part's digest is
      // already the content digest and is reused, saving a second pass over the bytes.
      out.digest = *algorithm == parts ? digest_to_hex(parts, part).value
                                       : digest_bytes_hex(*algorithm, permit->bytes).value;
    }
    out.body = std::move(permit);
    return out;
  }
  // Ceiling of size / part_size, at least 1. Twenty MiB with 8 MiB parts gives 3, and an empty
  // file still gives one part.
  uint64_t count = std::max<uint64_t>((size + part_size - 1) / part_size, 1);
  // With a single part in the same algorithm as the content digest, one hasher serves both
  // purposes.
  bool reuse = count == 1 && algorithm && *algorithm == parts;
  // Files under 32 MiB, or fitting in one part, are read once sequentially, and each block feeds
  // both the part hasher and the content hasher.
  if (size < 32 * kMiB || size <= part_size) {
    VEZ_TRY(platform::UniqueFd fd, open_s3_upload_source(entry));
    std::optional<ContentHasher> content;
    if (algorithm && !reuse) content.emplace(*algorithm);
    std::vector<unsigned char> buffer(kBlockSize);
    std::vector<DigestBuffer> digests;
    uint64_t remaining = size;
    for (uint64_t i = 0; i < count; ++i) {
      ContentHasher part_hasher(parts);
      // The last part takes what remains. A 20 MiB file with 8 MiB parts hashes 8, 8 and then 4
      // MiB.
      uint64_t left = std::min(part_size, remaining);
      while (left > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, kBlockSize));
        VEZ_TRY(read_exactly(fd.get(), buffer.data(), n, nullptr));
        std::span<const unsigned char> chunk(buffer.data(), n);
        part_hasher.update(chunk);
        if (content) content->update(chunk);
        left -= n;
        remaining -= n;
      }
      digests.push_back(std::move(part_hasher).finish());
    }
    VEZ_TRY(check_s3_source_unchanged(entry, fd.get()));
    if (reuse) {
      out.digest = digest_to_hex(parts, digests[0]).value;
    } else if (content) {
      out.digest = digest_to_hex(*algorithm, std::move(*content).finish()).value;
    }
    for (const DigestBuffer& d : digests) out.part_checksums.push_back(part_checksum_text(r2_mode, d));
    return out;
  }
  // Large files: the whole-content digest and the parts at the same time.
  std::optional<Result<std::string>> whole;
  platform::Thread whole_thread;
  auto hash_whole = [&] {
    auto fd = open_s3_upload_source(entry);
    whole = fd ? hash_file_for_s3(std::move(*fd), *algorithm)
               : Result<std::string>(std::unexpected(fd.error()));
  };
  if (algorithm) {
    auto started = platform::start_thread("vez-s3-hash", hash_whole);
    if (started) {
      whole_thread = std::move(*started);
    } else {
      // If the thread cannot start, the whole-content digest is computed inline before the part
      // hashing begins.
      hash_whole();
    }
  }
  std::vector<std::optional<Result<DigestBuffer>>> results(count);
  std::atomic<uint64_t> next{0};
  // Between 1 and 16 workers, and never more workers than parts.
  size_t threads = std::clamp<size_t>(platform::usable_processors(), 1, 16);
  (void)platform::run_on_threads("vez-s3-hash", std::min<uint64_t>(threads, count), [&] {
    // The shared atomic counter gives each part index to exactly one worker, which keeps claiming
    // indices until all count are taken.
    for (uint64_t i = next++; i < count; i = next++) {
      results[i] = hash_s3_source_part(entry, part_size, size, parts, i);
    }
  });
  // The hashing thread is joined before whole is read, since that thread writes it.
  if (whole_thread.joinable()) whole_thread.join();
  // A result slot left empty means its task never stored a value; this is reported as a panic.
  if (algorithm && !whole) return fail("S3 upload hashing panicked");
  for (auto& r : results) {
    if (!r) return fail("S3 upload hashing panicked");
    if (!*r) return fail(std::move(r->error()));
    out.part_checksums.push_back(part_checksum_text(r2_mode, **r));
  }
  if (whole) {
    if (!*whole) return fail(std::move(whole->error()));
    out.digest = **whole;
  }
  // After all hashing is done, a fresh descriptor is opened to confirm the source still matches
  // its recorded state.
  VEZ_TRY(platform::UniqueFd fd, open_s3_upload_source(entry));
  VEZ_TRY(check_s3_source_unchanged(entry, fd.get()));
  return out;
}

// Kind codes: 1 for a directory, 2 for a symlink, 0 for anything else. metadata_kind_code uses the
// same numbering, so the two can be compared directly.
uint8_t entry_kind_code(const S3LocalSource& e) {
  return e.is_directory() ? 1 : (e.is_symlink() ? 2 : 0);
}
uint8_t metadata_kind_code(S3ObjectKind k) {
  return k == S3ObjectKind::kDir ? 1 : (k == S3ObjectKind::kSymlink ? 2 : 0);
}

bool s3_object_matches_local_entry(const S3CopyContext& context, const S3LocalSource& entry,
                                   uint64_t size, const S3ObjectInfo& info) {
  // Without stored metadata, or with a different size, the object can never count as matching.
  if (!info.metadata || info.size != size) return false;
  const S3ObjectMetadata& m = *info.metadata;
  // Built without a digest, so only the fields derived from stat are compared here; content is
  // not.
  S3ObjectMetadata local = s3_object_metadata_from_entry(entry, std::nullopt, HashAlgorithm::kBlake3);
  if (entry_kind_code(entry) != metadata_kind_code(m.kind)) return false;
  if (local.mtime != m.mtime || local.nsec != m.nsec) return false;
  const S3CopyRequest& r = *context.request;
  bool overrides_mode = entry.overrides && entry.overrides->mode;
  // Mode is compared only when permissions are preserved or an override sets the mode.
  if ((r.preserve_permissions || overrides_mode) && local.mode != m.mode) return false;
  // Owner and group are compared together when either is preserved; otherwise only an overridden
  // uid or gid is compared.
  if (r.preserve_owner || r.preserve_group) {
    if (local.uid != m.uid || local.gid != m.gid) return false;
  } else {
    if (entry.overrides && entry.overrides->uid && local.uid != m.uid) return false;
    if (entry.overrides && entry.overrides->gid && local.gid != m.gid) return false;
  }
  return true;
}

// One data request with the program's retries: a request slot across the
// attempts, pacing before each attempt.
Result<HttpResponse> send_data_request(S3CopyContext& context, uint64_t bytes,
                                       const std::function<Result<S3Result<HttpResponse>>()>& attempt,
                                       std::string_view failure_context) {
  // One slot covers every attempt and is released when the function returns.
  S3RequestSlot slot = context.tuning->acquire_slot();
  for (uint32_t attempts = 0;; ++attempts) {
    if (context.cancelled.load()) return fail(cancelled_error());
    // Pacing runs before every attempt, including retries, so resent bytes also count against the
    // bandwidth limit.
    VEZ_TRY(pace_s3_transfer(context, bytes));
    VEZ_TRY(S3Result<HttpResponse> answer, attempt());
    if (answer) {
      context.tuning->record_bytes_transferred(bytes);
      return std::move(*answer);
    }
    // A retry_limit of 3 allows attempts 0 to 3, meaning four sends, before the last error is
    // returned. Local failures and non-retryable answers stop at once.
    if (answer.error().local || !s3_error_is_retryable(answer.error()) || attempts >= context.retry_limit) {
      // Local and cancellation errors keep their own message; every other failure gets
      // failure_context added.
      if (answer.error().local || answer.error().cancelled) return fail(std::move(answer.error()));
      return fail(std::move(answer.error().error).context(std::string(failure_context)));
    }
    // The backoff sleep is given the attempt count and the client's cancel state.
    s3_retry_backoff_sleep(attempts, &context.client->cancel_state());
  }
}

void count_copied(S3CopyContext& context, uint64_t bytes) {
  context.run->add_bytes_done(bytes);
}

}  // namespace

// --- the file body ------------------------------------------------------------

Status S3FileBody::prepare(const HttpRequest& request) {
  // Header names are lowered before comparing, so callers must pass lowercase names. The first
  // match wins.
  auto header = [&](std::string_view name) -> std::optional<std::string> {
    for (const HttpHeader& h : request.headers) {
      if (ascii_lower(h.name) == name) return h.value;
    }
    return std::nullopt;
  };
  // Only tab and printable ASCII count as visible, so a value containing control or non-ASCII
  // bytes is rejected.
  auto visible = [](const std::string& v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
  };
  if (request.method != "PUT") return fail("file body requires PUT");
  auto length = header("content-length");
  // The signed length must be the exact decimal of length_. "0100" is rejected for a length of
  // 100.
  if (!length || !visible(*length) || *length != std::to_string(length_)) {
    return fail("file body length differs from signed request");
  }
  auto payload = header("x-amz-content-sha256");
  // The body is streamed from the file, so the signature must not cover a payload hash.
  if (!payload || !visible(*payload) || *payload != "UNSIGNED-PAYLOAD") {
    return fail("file body requires unsigned payload");
  }
  VEZ_TRY(fd_, open_s3_upload_source(source_));
  if (::lseek(fd_.get(), static_cast<off_t>(offset_), SEEK_SET) < 0) return fail_last_os();
  // A close-on-exec duplicate numbered 3 or above is kept in check_fd_ for recheck after sending.
  int dup = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return fail_last_os();
  check_fd_ = platform::UniqueFd(dup);
  // remaining_ is reset on each prepare, so a retried attempt sends the full length again.
  remaining_ = length_;
  return {};
}

Result<size_t> S3FileBody::read(char* buffer, size_t capacity) {
  if (remaining_ == 0) return size_t{0};
  // Each read asks for at most 2147483647 bytes, whatever the capacity offered.
  size_t want = static_cast<size_t>(std::min<uint64_t>({remaining_, capacity, 2147483647u}));
  ssize_t n;
  do {
    n = ::read(fd_.get(), buffer, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail_last_os("read file body");
  // End of file before length_ bytes have been sent means the file shrank, so it is reported as a
  // changed source.
  if (n == 0) {
    return fail(Error("source changed during S3 copy: " + escape_path_for_display(source_.display),
                      ErrorKind::kChanged));
  }
  remaining_ -= static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}

bool S3FileBody::rewind() {
  // Fails when prepare has not opened the file or the seek fails; otherwise the body starts again
  // at its offset with its full length.
  if (!fd_ || ::lseek(fd_.get(), static_cast<off_t>(offset_), SEEK_SET) < 0) return false;
  remaining_ = length_;
  return true;
}

Status S3FileBody::recheck() const {
  // With no check descriptor, because prepare never ran, there is nothing to compare and success
  // is returned.
  if (!check_fd_) return {};
  return check_s3_source_unchanged(source_, check_fd_.get());
}

// --- identities, sizes, pacing -----------------------------------------------

std::string s3_transfer_identity(const S3CopyContext& context, std::string_view key,
                                 std::string_view operation) {
  // The lines are a version tag, the endpoint or "AWS", region, bucket, key, a BLAKE3 hex of the
  // extra headers and the operation. Equal inputs give the same text, and any change gives
  // different text.
  const S3Client::Settings& s = context.client->settings();
  std::string headers;
  for (const S3Header& h : context.request->s3.headers) {
    headers += h.name;
    // NUL after each name and value keeps the header pairs ("ab","c") and ("a","bc") distinct.
    headers.push_back('\0');
    headers += h.value;
    headers.push_back('\0');
  }
  std::string out = "vez.s3.v1\n";
  out += s.endpoint ? *s.endpoint : "AWS";
  out += "\n" + s.region + "\n" + context.bucket + "\n" + std::string(key) + "\n";
  out += digest_bytes_hex(HashAlgorithm::kBlake3, headers).value;
  out += "\n" + std::string(operation);
  return out;
}

std::string s3_native_parts_digest(bool r2_mode, uint64_t size, uint64_t part_size,
                                   const std::vector<std::string>& checksums) {
  // The digested bytes are a 22-byte tag, NUL, a mode byte (2 in r2 mode, 1 otherwise), size and
  // part_size as 8 little-endian bytes each, then every checksum followed by NUL. Changing the
  // layout, the mode or any part's checksum changes the result.
  std::string bytes("vez-s3-native-parts-v1", 22);
  bytes.push_back('\0');
  bytes.push_back(static_cast<char>(r2_mode ? 2 : 1));
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((part_size >> (8 * i)) & 0xff));
  for (const std::string& c : checksums) {
    bytes += c;
    bytes.push_back('\0');
  }
  return "parts:" + digest_bytes_hex(HashAlgorithm::kBlake3, bytes).value;
}

Result<uint64_t> s3_upload_part_size(const S3CopyContext& context, uint64_t size) {
  // When part size is automatic, the base is 8 MiB if outside_provider is true and 16 MiB
  // otherwise; a fixed setting is used as given.
  uint64_t base = context.request->s3.part_size_automatic
                      ? (context.tuning->outside_provider() ? 8 * kMiB : 16 * kMiB)
                      : context.request->s3.part_size;
  // The floor keeps the part count at or below 10,000. A 200 GiB file gives 21474837 bytes,
  // rounded up to 21 MiB, which replaces a 16 MiB base.
  uint64_t floor = (size + 9999) / 10000;
  floor = (floor + kMiB - 1) / kMiB * kMiB;
  uint64_t part = std::max(base, floor);
  if (part > kS3LargestPart) return fail("file exceeds the S3 multipart size limit");
  return part;
}

// pacing_clock is when the bandwidth budget next becomes free. Each call reserves bytes / rate
// seconds starting at the later of now and that time, then sleeps until its own start.
Status pace_s3_transfer(S3CopyContext& context, uint64_t bytes) {
  if (context.cancelled.load()) return fail(cancelled_error());
  uint64_t rate = context.request->bandwidth;
  if (rate == 0) return {};
  S3Instant start;
  {
    MutexLock lock(context.pacing_mutex);
    S3Instant now = std::chrono::steady_clock::now();
    start = context.pacing_clock && *context.pacing_clock > now ? *context.pacing_clock : now;
    // At 10,000,000 bytes per second an 8 MiB request reserves 0.8388608 s, so the next caller's
    // start moves that far past this one's.
    auto span = std::chrono::nanoseconds(
        static_cast<int64_t>(static_cast<double>(bytes) / static_cast<double>(rate) * 1e9));
    context.pacing_clock = start + span;
  }
  MutexLock lock(context.cancel_mutex);
  if (context.cancelled.load()) return fail(cancelled_error());
  // The wait ends early when cancel() notifies, and the flag is checked again afterwards.
  context.cancel_notify.wait_until(context.cancel_mutex, start,
                                   [&] { return context.cancelled.load(); });
  if (context.cancelled.load()) return fail(cancelled_error());
  return {};
}

Result<std::string> hash_s3_object_body(S3CopyContext& context, const S3ObjectInfo& object,
                                        HashAlgorithm algorithm) {
  // Holds a request slot for the GET, like every other data request.
  S3RequestSlot slot = context.tuning->acquire_slot();
  struct Hashing final : HttpBodySink {
    ContentHasher hasher;
    uint64_t count = 0;
    explicit Hashing(HashAlgorithm a) : hasher(a) {}
    Status write(std::string_view bytes) override {
      hasher.update(bytes);
      count += bytes.size();
      return {};
    }
  } sink(algorithm);
  S3Call call;
  call.method = "GET";
  call.bucket = context.bucket;
  call.key = object.key;
  // Pinned to the inspected etag, and to the version ID when one is known, so the digest describes
  // that object and not a later replacement.
  call.headers.push_back({"if-match", object.etag});
  if (object.version_id) call.query.emplace_back("versionId", *object.version_id);
  call.sink = &sink;
  auto answer = context.client->send(call);
  if (!answer) return fail(std::move(answer.error()));
  // The number of bytes hashed must equal the listed size; a short or overlong body fails rather
  // than producing a digest.
  if (sink.count != object.size) return fail("S3 response was truncated or exceeded its advertised size");
  return digest_to_hex(algorithm, std::move(sink.hasher).finish()).value;
}

// --- preparation ----------------------------------------------------------------

namespace {

// What became of a recorded upload's parts listing.
enum class PartsAnswer : unsigned char {
  kListed,
  kGone,         // 404: the upload no longer exists
  kUnsupported,  // 405 or 501: the service has no ListParts
};

// Lists the parts of one upload page by page, following the part-number marker, into a map keyed
// by part number.
Result<std::map<uint32_t, ListedPart>> list_uploaded_parts(S3CopyContext& context,
                                                           const std::string& key,
                                                           const std::string& upload_id,
                                                           PartsAnswer* how, uint16_t* status) {
  std::map<uint32_t, ListedPart> out;
  std::optional<std::string> marker;
  while (true) {
    S3Call call;
    call.method = "GET";
    call.bucket = context.bucket;
    call.key = key;
    call.query = {{"uploadId", upload_id}};
    if (marker) call.query.emplace_back("part-number-marker", *marker);
    auto answer = context.client->send(call);
    if (!answer) {
      std::optional<uint16_t> code = answer.error().status;
      // These statuses are not errors. The function returns the parts gathered from earlier pages
      // and reports the kind through how and the code through status.
      if (code == 404 || code == 405 || code == 501) {
        *how = *code == 404 ? PartsAnswer::kGone : PartsAnswer::kUnsupported;
        *status = *code;
        return out;
      }
      return fail(std::move(answer.error().error).context("list uploaded parts"));
    }
    pugi::xml_document doc;
    pugi::xml_node result;
    if (doc.load_buffer(answer->body.data(), answer->body.size())) result = doc.child("ListPartsResult");
    if (!result) return fail("list uploaded parts: unreadable answer");
    for (pugi::xml_node p = result.child("Part"); p; p = p.next_sibling("Part")) {
      // Entries without an ETag or a PartNumber are skipped. Numbers outside 1 to 10000 are
      // skipped too, including text that strtoull reads as 0.
      if (!p.child("ETag") || !p.child("PartNumber")) continue;
      uint64_t n = std::strtoull(p.child_value("PartNumber"), nullptr, 10);
      if (n == 0 || n > 10000) continue;
      ListedPart part;
      part.etag = p.child_value("ETag");
      if (p.child("ChecksumSHA256")) part.checksum = p.child_value("ChecksumSHA256");
      // A size beginning with '-' leaves length unset, and a part without a length is never reused
      // by upload_part.
      if (p.child("Size") && *p.child_value("Size") != '-') part.length = std::strtoull(p.child_value("Size"), nullptr, 10);
      out[static_cast<uint32_t>(n)] = std::move(part);
    }
    // Any IsTruncated value other than "true" ends the listing.
    if (std::string_view(result.child_value("IsTruncated")) != "true") return out;
    if (!result.child("NextPartNumberMarker")) return fail("S3 parts listing omitted continuation");
    std::string next = result.child_value("NextPartNumberMarker");
    // A marker repeated from the last page would loop forever, so it is rejected.
    if (marker && next == *marker) return fail("S3 parts listing repeated its continuation marker");
    marker = next;
  }
}

S3Status abort_upload(S3CopyContext& context, const std::string& key, const std::string& upload_id) {
  S3Call call;
  call.method = "DELETE";
  call.bucket = context.bucket;
  call.key = key;
  call.query = {{"uploadId", upload_id}};
  auto answer = context.client->send(call);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

Status prepare_multipart(S3CopyContext& context, PreparedS3Upload& p, const std::string& parts_digest) {
  const std::string& key = p.entry.key;
  VEZ_TRY(S3RecoveryRecord record, open_s3_recovery_record(s3_transfer_identity(context, key, "upload")));
  VEZ_TRY(std::optional<UploadState> state, read_s3_upload_state(record));
  std::optional<std::string> algorithm;
  if (p.r2_mode) algorithm = "md5";
  if (state) {
    // Accepted layouts: schema 1 with no algorithm (SHA-256 parts) and schema 2 with "md5".
    bool schema_ok = (state->schema == 1 && !state->algorithm) || (state->schema == 2 && state->algorithm == "md5");
    if (!schema_ok) return fail("unsupported S3 upload recovery schema");
    // Every field must match. A changed part size, content, metadata or checksum mode sends the
    // record to the abort branch below.
    bool reusable = state->digest == parts_digest && state->part_size == p.part_size &&
                    state->metadata == p.metadata && state->algorithm == algorithm;
    if (reusable) {
      PartsAnswer how = PartsAnswer::kListed;
      uint16_t status = 0;
      VEZ_TRY(auto listed, list_uploaded_parts(context, key, state->upload_id, &how, &status));
      if (how == PartsAnswer::kListed) {
        // The recorded upload continues, and the listed parts become candidates for reuse.
        p.multipart = S3MultipartResume{state->upload_id, *state, std::move(listed)};
        return {};
      }
      if (how == PartsAnswer::kUnsupported) {
        // Without ListParts no part can be proven uploaded: the recorded
        // upload is given up like a missing one. An abort the service
        // refuses leaves an incomplete upload for its own expiry rules.
        if (context.request->verbose >= 1) {
          print_human_line("S3 " + escape_path_for_display(key) +
                           ": the service cannot list uploaded parts (HTTP " +
                           std::to_string(status) + "); starting the upload afresh");
        }
        (void)abort_upload(context, key, state->upload_id);
      }
      // A 404 listing (kGone) reaches this line without an abort; the record is removed and a new
      // upload is created below.
      VEZ_TRY(remove_s3_recovery_record(record));
    } else {
      auto aborted = abort_upload(context, key, state->upload_id);
      // A 404 on abort means the upload is already gone and is tolerated; any other abort failure
      // stops preparation with the record kept.
      if (!aborted && aborted.error().status != 404) {
        return fail(std::move(aborted.error().error).context("abort obsolete multipart upload"));
      }
      VEZ_TRY(remove_s3_recovery_record(record));
    }
  }
  S3Call create;
  create.method = "POST";
  create.bucket = context.bucket;
  create.key = key;
  // The empty-valued "uploads" query creates a multipart upload.
  create.query = {{"uploads", ""}};
  create.headers = metadata_headers(p.metadata);
  // The SHA-256 declaration matches the per-part x-amz-checksum-sha256 headers; r2 mode declares
  // nothing.
  if (!p.r2_mode) create.headers.push_back({"x-amz-checksum-algorithm", "SHA256"});
  auto answer = context.client->send(create);
  if (!answer) return fail(std::move(answer.error().error).context("create multipart upload"));
  pugi::xml_document doc;
  std::string upload_id;
  if (doc.load_buffer(answer->body.data(), answer->body.size())) {
    upload_id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  }
  // An unparsable answer and a missing UploadId element both leave upload_id empty.
  if (upload_id.empty()) return fail("S3 omitted upload ID");
  UploadState fresh;
  fresh.schema = p.r2_mode ? 2 : 1;
  fresh.digest = parts_digest;
  fresh.part_size = p.part_size;
  fresh.upload_id = upload_id;
  fresh.metadata = p.metadata;
  fresh.algorithm = algorithm;
  // If the record cannot be saved, the new upload is aborted so that no upload is left without a
  // record; when the abort also fails, both facts go into the error.
  if (auto written = write_s3_upload_state(record, fresh); !written) {
    auto aborted = abort_upload(context, key, upload_id);
    if (!aborted) {
      return fail(std::move(aborted.error().error)
                      .context("recovery record could not be saved and aborting the upload failed"));
    }
    return fail(std::move(written.error()));
  }
  p.multipart = S3MultipartResume{upload_id, fresh, {}};
  return {};
}

// Whether the destination provably holds the expected content. Anything
// short of a matching digest of its body (a directory or link object, a
// failed read) only means the upload goes ahead.
bool holds_expected_content(S3CopyContext& context, const S3ObjectInfo& destination,
                            const DigestInput& expected) {
  if (s3_object_kind(destination) != S3ObjectKind::kFile) return false;
  auto remote = hash_s3_object_body(context, destination, expected.algorithm);
  return remote && *remote == expected.value;
}

}  // namespace

// Decides whether one local entry needs uploading. It compares the entry with the destination by
// metadata, digests or body hashes, hashes the source once, and for large streamed files creates
// or resumes a multipart upload.
Result<S3UploadPreparation> prepare_s3_upload(S3CopyContext& context, const S3LocalSource& entry) {
  const S3CopyRequest& r = *context.request;
  uint64_t size = entry.is_directory() ? 0 : entry.status.size;
  S3UploadPreparation result;
  result.size = size;

  // The destination.
  std::optional<S3ObjectInfo> destination;
  const auto* listing = context.destination_listing();
  // Without a listing every key is statted. With one, keys missing from it are treated as absent
  // without any request.
  if (!listing || listing->contains(entry.key)) {
    auto stat = s3_stat_object(*context.client, context.bucket, entry.key);
    if (!stat) return fail(std::move(stat.error()));
    destination = std::move(*stat);
  }
  if (r.ignore_existing && destination) return result;
  if (r.existing && !destination) return result;
  // The remote time comes from stored metadata, or else from last_modified. Only a strictly newer
  // remote object skips the entry; equal times go on.
  if (r.update && destination) {
    int64_t remote = destination->metadata ? destination->metadata->mtime : destination->last_modified;
    if (remote > entry.status.mtime) return result;
  }
  // A mapping line's expected digest is checked on real copies only; its
  // algorithm is then the one the content is digested with.
  const std::optional<DigestInput>& expected = r.dry_run ? std::nullopt : entry.expected;
  // The content algorithm is chosen in this order: the expected digest's algorithm, then
  // transfer_check, then compare.
  std::optional<HashAlgorithm> algorithm = expected           ? std::optional(expected->algorithm)
                                           : r.transfer_check ? r.transfer_check
                                                              : r.compare;
  bool mtime_override = entry.overrides && entry.overrides->mtime;

  // The fast path applies only when no digest is wanted. The source is still opened or read so
  // that an unreadable entry fails instead of being counted unchanged.
  if (destination && !mtime_override && !algorithm &&
      s3_object_matches_local_entry(context, entry, size, *destination)) {
    if (entry.is_directory() || entry.is_symlink()) {
      VEZ_TRY(read_s3_source_symlink_checked(entry));
    } else {
      VEZ_TRY(open_s3_upload_source(entry));
    }
    context.run->bytes_unchanged += size;
    return result;
  }
  VEZ_TRY(uint64_t part_size, s3_upload_part_size(context, size));
  uint64_t small_limit = context.tuning->outside_provider() ? 8 * kMiB : kMiB;
  std::shared_ptr<S3InMemoryBody> permit;
  // Held in memory only when the entry is a regular file that fits one part and is no larger than
  // small_limit: 8 MiB when outside_provider is true, else 1 MiB.
  if (!entry.is_directory() && !entry.is_symlink() && size <= part_size && size <= small_limit) {
    permit = std::make_shared<S3InMemoryBody>();
    // At least one permit, so an empty file still takes a share of the small-upload budget.
    permit->permits = std::max<uint64_t>(size, 1);
    context.tuning->small_upload_budget().acquire(permit->permits);
    permit->budget = &context.tuning->small_upload_budget();
  }
  if (context.cancelled.load()) return fail(cancelled_error());
  bool r2 = context.r2_mode;
  VEZ_TRY(SourceHashes hashes, hash_s3_upload_source(entry, algorithm, r2, permit, size, part_size));
  // Hex digests are compared case-insensitively, and a missing digest counts as a mismatch.
  if (expected && (!hashes.digest || ascii_lower(*hashes.digest) != ascii_lower(expected->value))) {
    return fail("source does not match expected hash");
  }
  S3ObjectMetadata metadata =
      s3_object_metadata_from_entry(entry, hashes.digest, algorithm.value_or(HashAlgorithm::kBlake3));
  std::string parts_digest = s3_native_parts_digest(r2, size, part_size, hashes.part_checksums);

  bool current = false;
  if (destination && s3_object_matches_local_entry(context, entry, size, *destination)) {
    if (r.compare) {
      current = true;
    } else if (!hashes.digest) {
      // With metadata matching and no digest, the entry counts as current unless an mtime override
      // is set.
      current = !mtime_override;
    } else {
      const auto& dm = destination->metadata;
      current = dm && dm->hash && *dm->hash == *hashes.digest && dm->hash_algorithm == *algorithm;
    }
  }
  // With compare on, current also requires the destination body's hash to equal the local one. The
  // content digest is reused when it was made with the compare algorithm.
  if (current && r.compare && destination) {
    std::string comparison;
    if (algorithm && *r.compare == *algorithm && hashes.digest) {
      comparison = *hashes.digest;
    } else {
      VEZ_TRY(platform::UniqueFd fd, open_s3_upload_source(entry));
      VEZ_TRY(comparison, hash_file_for_s3(std::move(fd), *r.compare));
    }
    VEZ_TRY(std::string remote, hash_s3_object_body(context, *destination, *r.compare));
    current = remote == comparison;
  }
  // An expected digest is accepted only when the destination's own body hashes to it.
  if (current && expected && destination) {
    current = holds_expected_content(context, *destination, *expected);
  }
  if (current) {
    context.run->bytes_unchanged += size;
    return result;
  }
  // A dry run counts the bytes as copied and stops before any upload state is created.
  if (r.dry_run) {
    count_copied(context, size);
    result.kind = S3UploadPreparation::Kind::kWouldUpload;
    return result;
  }
  auto p = std::make_shared<PreparedS3Upload>();
  p->entry = entry;
  p->size = size;
  p->part_size = part_size;
  p->part_checksums = std::move(hashes.part_checksums);
  p->metadata = std::move(metadata);
  p->body = std::move(hashes.body);
  p->r2_mode = r2;
  p->create_only = r.ignore_existing || r.condition == S3ExistenceCondition::kMustNotExist;
  // A multipart upload is prepared only for a file larger than one part that is not held in
  // memory; execute_s3_upload and s3_upload_storage_requests make the same choice.
  if (size > part_size && !p->body) VEZ_TRY(prepare_multipart(context, *p, parts_digest));
  result.kind = S3UploadPreparation::Kind::kPrepared;
  result.prepared = std::move(p);
  return result;
}

// --- execution ------------------------------------------------------------------

namespace {

// Directories and symlinks were read into memory and are skipped; files are reopened and checked
// against their recorded state.
Status finish_upload(const PreparedS3Upload& p) {
  if (p.entry.is_directory() || p.entry.is_symlink()) return {};
  VEZ_TRY(platform::UniqueFd fd, open_s3_upload_source(p.entry));
  return check_s3_source_unchanged(p.entry, fd.get());
}

// A success status alone does not prove the object was stored: some
// services answer 200 with an error document, and a stored object always
// has an ETag.
Status check_put_answer(const HttpResponse& answer) {
  if (std::optional<S3Failure> f = s3_failure_in_answer(answer)) return fail(std::move(f->error));
  auto etag = answer.header("etag");
  if (!etag || etag->empty()) return fail("S3 PUT omitted ETag");
  return {};
}

Result<uint64_t> put_single(S3CopyContext& context, const PreparedS3Upload& p) {
  auto attempt = [&]() -> Result<S3Result<HttpResponse>> {
    S3Call call;
    call.method = "PUT";
    call.bucket = context.bucket;
    call.key = p.entry.key;
    // One send per call, because retries are handled by send_data_request.
    call.max_attempts = 1;
    call.max_body = 4u << 20;
    call.headers = metadata_headers(p.metadata);
    // The single-part checksum, which for a one-part upload covers the whole content.
    call.headers.push_back({p.r2_mode ? "content-md5" : "x-amz-checksum-sha256", p.part_checksums.at(0)});
    if (p.create_only) call.headers.push_back({"if-none-match", "*"});
    std::optional<S3FileBody> file;
    if (p.body) {
      call.body = p.body->bytes;
      // An empty in-memory body is still a signed PUT body.
    } else {
      // A new file body for each attempt, covering the whole file from offset 0.
      file.emplace(p.entry, 0, p.size);
      call.source = &*file;
      call.source_length = p.size;
      call.before_send = [&](const HttpRequest& request) { return file->prepare(request); };
    }
    auto answer = context.client->send(call);
    if (file) {
      // The source is rechecked after sending, so a file that changed during the send fails even
      // when the service accepted it.
      if (auto st = file->recheck(); !st) return fail(std::move(st.error()));
    }
    return answer;
  };
  VEZ_TRY(HttpResponse answer, send_data_request(context, p.size, attempt, "S3 PUT failed"));
  VEZ_TRY(check_put_answer(answer));
  count_copied(context, p.size);
  VEZ_TRY(finish_upload(p));
  return p.size;
}

Result<std::string> upload_part(S3CopyContext& context, const PreparedS3Upload& p,
                                const S3MultipartResume& resume, S3RecoveryRecord& record,
                                Mutex& completed_mutex, std::map<uint32_t, UploadedPart>& completed,
                                uint64_t index) {
  uint32_t number = static_cast<uint32_t>(index + 1);
  uint64_t offset = index * p.part_size;
  // The last part takes what remains. With 20 MiB and 8 MiB parts, index 2 starts at 16 MiB and is
  // 4 MiB long.
  uint64_t length = std::min(p.size - offset, p.part_size);
  const std::string& checksum = p.part_checksums.at(index);
  auto listed = resume.listed_parts.find(number);
  if (listed != resume.listed_parts.end()) {
    bool reuse = listed->second.length && *listed->second.length == length;
    // ListParts gives no MD5 here, so in r2 mode a listed part is reused only when this run's
    // record holds the same etag, checksum and length for it.
    if (p.r2_mode) {
      auto recorded = resume.upload_state.completed.find(number);
      reuse = reuse && recorded != resume.upload_state.completed.end() &&
              recorded->second.etag == listed->second.etag && recorded->second.checksum == checksum &&
              recorded->second.length == length;
    } else {
      // In SHA-256 mode the listed checksum itself must equal this part's checksum.
      reuse = reuse && listed->second.checksum && *listed->second.checksum == checksum;
    }
    if (reuse) {
      // Reused parts count as unchanged bytes, not copied ones.
      context.run->bytes_unchanged += length;
      return listed->second.etag;
    }
  }
  auto attempt = [&]() -> Result<S3Result<HttpResponse>> {
    S3Call call;
    call.method = "PUT";
    call.bucket = context.bucket;
    call.key = p.entry.key;
    call.query = {{"partNumber", std::to_string(number)}, {"uploadId", resume.upload_id}};
    call.max_attempts = 1;
    call.max_body = 4u << 20;
    call.headers.push_back({p.r2_mode ? "content-md5" : "x-amz-checksum-sha256", checksum});
    S3FileBody file(p.entry, offset, length);
    call.source = &file;
    call.source_length = length;
    call.before_send = [&](const HttpRequest& request) { return file.prepare(request); };
    auto answer = context.client->send(call);
    if (auto st = file.recheck(); !st) return fail(std::move(st.error()));
    return answer;
  };
  VEZ_TRY(HttpResponse answer,
          send_data_request(context, length, attempt, "upload part; rerun the command to resume"));
  auto etag = answer.header("etag");
  if (!etag) return fail("S3 part omitted ETag");
  std::string tag(*etag);
  // In r2 mode each finished part is added under the lock, and the whole state is rewritten to the
  // recovery record, so a rerun can prove which parts it sent.
  if (p.r2_mode) {
    MutexLock lock(completed_mutex);
    completed[number] = UploadedPart{tag, checksum, length};
    UploadState state = resume.upload_state;
    state.completed = completed;
    VEZ_TRY(write_s3_upload_state(record, state));
  }
  count_copied(context, length);
  return tag;
}

Result<uint64_t> put_multipart(S3CopyContext& context, const PreparedS3Upload& p) {
  if (!p.multipart) return fail("multipart preparation missing");
  const S3MultipartResume& resume = *p.multipart;
  VEZ_TRY(S3RecoveryRecord record, open_s3_recovery_record(s3_transfer_identity(context, p.entry.key, "upload")));
  VEZ_TRY(std::optional<UploadState> state, read_s3_upload_state(record));
  // The record must still name the prepared upload and digest; otherwise another run changed it
  // after preparation.
  if (!state || state->digest != resume.upload_state.digest || state->upload_id != resume.upload_id) {
    return fail("upload recovery changed during preparation; rerun the copy");
  }
  Mutex completed_mutex;
  std::map<uint32_t, UploadedPart> completed = resume.upload_state.completed;
  uint64_t count = p.part_checksums.size();
  // Workers are limited by parts_per_object and by the number of parts.
  uint64_t width = std::min<uint64_t>(s3_parts_per_object(*context.tuning), count);
  std::vector<std::optional<Result<std::string>>> results(count);
  std::atomic<uint64_t> next{0};
  std::atomic<bool> part_failed{false};
  Mutex order_mutex;
  std::optional<Error> first_failure;
  const bool returned = platform::run_on_threads("vez-s3-part", width, [&] {
    // After a failure no new parts are claimed; parts already being sent finish.
    while (!part_failed.load()) {
      uint64_t i = next++;
      if (i >= count) return;
      auto r = upload_part(context, p, resume, record, completed_mutex, completed, i);
      if (!r) {
        MutexLock lock(order_mutex);
        // Only the first failure is kept, under order_mutex.
        if (!first_failure) first_failure = r.error();
        part_failed = true;
      }
      results[i] = std::move(r);
    }
  });
  // A false return with no recorded failure is reported as a panic.
  if (!returned && !first_failure) first_failure = Error("S3 part upload panicked");
  if (first_failure) return fail(std::move(*first_failure));
  if (context.cancelled.load()) return fail(cancelled_error());
  VEZ_TRY(finish_upload(p));
  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  std::vector<std::string> part_etags;
  part_etags.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    // Without any failure every slot has been filled by this point, so each part's ETag goes into
    // the body in part order.
    part_etags.push_back(results[i]->value_or(""));
    body += "<Part><ETag>" + part_etags.back() + "</ETag>";
    // Part checksums appear in the completion only in SHA-256 mode, matching the algorithm
    // declared at creation.
    if (!p.r2_mode) body += "<ChecksumSHA256>" + p.part_checksums[i] + "</ChecksumSHA256>";
    body += "<PartNumber>" + std::to_string(i + 1) + "</PartNumber></Part>";
  }
  body += "</CompleteMultipartUpload>";
  S3Call complete;
  complete.method = "POST";
  complete.bucket = context.bucket;
  complete.key = p.entry.key;
  complete.query = {{"uploadId", resume.upload_id}};
  complete.body = body;
  if (p.create_only) complete.headers.push_back({"if-none-match", "*"});
  const char* kRecover = "complete multipart upload; rerun the command to recover";
  // The expected multipart ETag is derived from the part ETags and passed along with the
  // completion request.
  auto completed_upload = send_s3_multipart_completion(*context.client, std::move(complete), s3_multipart_etag(part_etags));
  if (!completed_upload) return fail(std::move(completed_upload.error().error).context(kRecover));
  // The record is removed only after the completion succeeds, so a failed completion leaves it for
  // a rerun to recover.
  VEZ_TRY(remove_s3_recovery_record(record));
  return p.size;
}

}  // namespace

std::vector<StorageRequest> s3_upload_storage_requests(const PreparedS3Upload& p) {
  const PartChecksumAlgorithm algorithm = p.r2_mode ? PartChecksumAlgorithm::kMd5 : PartChecksumAlgorithm::kSha256;
  std::vector<StorageRequest> out;
  if (p.size > p.part_size && !p.body) {
    // A multipart-sized upload with no prepared upload yields no requests.
    if (!p.multipart) return out;
    const std::string& upload_id = p.multipart->upload_id;
    // Parts mirror upload_part's layout: number i + 1, offset i * part_size, and a shorter last
    // part.
    for (size_t i = 0; i < p.part_checksums.size(); ++i) {
      StorageRequest part = new_unsigned_storage_request("PUT", p.entry.key);
      part = unsigned_storage_request_with_query(std::move(part), "partNumber", std::to_string(i + 1));
      part = unsigned_storage_request_with_query(std::move(part), "uploadId", upload_id);
      const uint64_t offset = i * p.part_size;
      out.push_back(s3_presigned_header_set(std::move(part), algorithm, p.part_checksums, i,
                                            std::min(p.size - offset, p.part_size)));
    }
    StorageRequest complete = new_unsigned_storage_request("POST", p.entry.key);
    complete = unsigned_storage_request_with_query(std::move(complete), "uploadId", upload_id);
    if (p.create_only) complete = unsigned_storage_request_with_header(std::move(complete), "if-none-match", "*");
    out.push_back(std::move(complete));
    return out;
  }
  StorageRequest put = new_unsigned_storage_request("PUT", p.entry.key);
  for (HttpHeader& header : metadata_headers(p.metadata)) {
    put = unsigned_storage_request_with_header(std::move(put), std::move(header.name), std::move(header.value));
  }
  if (p.create_only) put = unsigned_storage_request_with_header(std::move(put), "if-none-match", "*");
  // The in-memory body's own length is used when present; otherwise the file size.
  const uint64_t length = p.body ? p.body->bytes.size() : p.size;
  out.push_back(s3_presigned_header_set(std::move(put), algorithm, p.part_checksums, 0, length));
  return out;
}

Result<uint64_t> execute_s3_upload(S3CopyContext& context, const S3UploadPreparation& preparation) {
  // Entries that were skipped, current or dry-run send nothing and report zero bytes.
  if (preparation.kind != S3UploadPreparation::Kind::kPrepared) return uint64_t{0};
  const PreparedS3Upload& p = *preparation.prepared;
  context.run->record_first_data_time();
  // The same multipart rule as prepare_s3_upload, so an entry that got a multipart upload is sent
  // through it.
  Result<uint64_t> sent = (p.size > p.part_size && !p.body) ? put_multipart(context, p) : put_single(context, p);
  context.run->record_last_data_time();
  return sent;
}

}  // namespace vez
