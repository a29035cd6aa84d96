// Server-side copies bind each request to what the lookup saw: the copy
// source names the version the HEAD answered for, and every CopyObject and
// UploadPartCopy carries x-amz-copy-source-if-match with its ETag, so a
// source replaced in between makes the service refuse rather than copy
// something else. The service may answer a copy with status 200 and an
// error document (the copy failed after the head was sent); such answers
// are failures here, never successes.
#include "s3/server_copy.h"

#include <unistd.h>

#include <algorithm>
#include <pugixml.hpp>
#include <set>

#include "base/byte_units.h"
#include "base/mutex.h"
#include "base/text.h"
#include "output/output.h"
#include "platform/threads.h"
#include "report/progress.h"
#include "s3/cancel_state.h"
#include "s3/s3_keys.h"
#include "s3/task_pool.h"
#include "s3/wire_text.h"

namespace vez {
namespace {

// Part size when none is configured: 256 MiB, raised by s3_server_copy_sizing to its floor when
// needed.
constexpr uint64_t kAutomaticPartSize = 268435456;

S3Failure cancelled_failure() {
  // The cancelled flag lets callers tell a cancellation apart from a failed request.
  S3Failure f = s3_plain_failure(s3_cancelled_error());
  f.cancelled = true;
  return f;
}

// The error document of a 200 answer, when it carries one.
std::optional<S3Failure> error_in_answer(const HttpResponse& answer, std::string_view label) {
  // s3_failure_in_answer finds an error document in a 200 answer; it is wrapped as "{label}
  // failed" with the status, like a refused request.
  std::optional<S3Failure> f = s3_failure_in_answer(answer);
  if (!f) return std::nullopt;
  return s3_request_error_from_sdk(label, std::move(*f));
}

std::optional<std::string> header_text(const HttpResponse& r, std::string_view name) {
  // Copied into an owned string so the optional results of two answers can be compared directly;
  // an absent header differs from an empty one.
  auto v = r.header(name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

constexpr std::string_view kContentHeaders[] = {"content-type", "content-encoding", "content-language",
                                               "content-disposition", "cache-control"};

void replace_user_metadata(HttpResponse& r, const S3MetadataMap& map) {
  // Every x-amz-meta- header is dropped and the map written back, so keys absent from the map
  // disappear from the head.
  std::erase_if(r.headers, [](const HttpHeader& h) { return h.name.starts_with("x-amz-meta-"); });
  for (const auto& [k, v] : map) r.headers.push_back({"x-amz-meta-" + k, v});
}

// Headers a multipart creation or a REPLACE copy carries from the
// destination head.
void add_destination_headers(std::vector<HttpHeader>& out, const HttpResponse& head) {
  // User metadata plus whichever of the five content headers the head has; absent ones are left
  // out, not sent empty.
  for (const auto& [k, v] : s3_user_metadata(head)) out.push_back({"x-amz-meta-" + k, v});
  for (std::string_view name : kContentHeaders) {
    if (auto v = head.header(name)) out.push_back({std::string(name), std::string(*v)});
  }
}

std::optional<uint64_t> tag_count(const HttpResponse& head) {
  // A missing or unreadable x-amz-tagging-count gives nullopt, which create_multipart treats as an
  // unknown tag count.
  return parse_s3_decimal(head.header("x-amz-tagging-count"));
}

std::string form_encode(std::string_view bytes) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    // Keeps letters, digits and * - . _; everything else is percent-encoded in upper-case hex,
    // e.g. "a b/c" becomes "a%20b%2Fc".
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += "%20";  // form encoding writes "+", which the header form then spells "%20"
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Time of the first and last copy activity of the run, recorded around
// every executed copy.
struct ActivityGuard {
  ProgressReporter& run;
  // The first time is recorded on construction and the last on destruction, so a copy that returns
  // early with a failure still updates the last time.
  explicit ActivityGuard(ProgressReporter& r) : run(r) { run.record_first_data_time(); }
  ~ActivityGuard() { run.record_last_data_time(); }
};

void count_copied_part(S3CopyContext& context, uint64_t bytes) {
  // Called only after a part or a whole object copied, so failed requests add no bytes to either
  // count.
  context.tuning->record_bytes_transferred(bytes);
  context.run->add_bytes_done(bytes);
}

// DELETE with uploadId is the abort of a multipart upload; it is built apart from sending so
// s3_server_copy_calls can list it.
S3Call abort_copy_upload_call(const S3CopyContext& context, const std::string& key,
                              const std::string& upload_id) {
  S3Call call;
  call.method = "DELETE";
  call.bucket = context.bucket;
  call.key = key;
  call.query = {{"uploadId", upload_id}};
  return call;
}

S3Status abort_copy_upload(S3CopyContext& context, const std::string& key,
                           const std::string& upload_id) {
  // The slot is held until the abort returns, so cleanup counts against the same request limit as
  // the copies.
  S3RequestSlot slot = context.tuning->acquire_slot();
  S3Call call = abort_copy_upload_call(context, key, upload_id);
  // After a cancellation the command's client sends nothing more, but an
  // upload left open would hold its parts in the bucket indefinitely: the
  // abort goes out once on a client of its own.
  std::shared_ptr<S3Client> client = context.client;
  if (client->cancel_state().cancelled()) {
    client = client->cleanup_client();
    call.max_attempts = 1;
  }
  auto answer = client->send(call);
  // Callers only print this failure; the copy's own failure stays the one returned.
  if (!answer) return std::unexpected(s3_request_error_from_sdk("S3 AbortMultipartUpload", std::move(answer.error())));
  return {};
}

S3Call copy_object_call(const S3CopyContext& context, const PreparedS3ServerCopy& p) {
  S3Call call;
  call.method = "PUT";
  call.bucket = context.bucket;
  call.key = p.destination_key;
  call.headers.push_back({"x-amz-copy-source", p.copy_source});
  call.headers.push_back({"x-amz-copy-source-if-match", p.source.etag});
  if (auto redirect = p.source_head.header("x-amz-website-redirect-location")) {
    call.headers.push_back({"x-amz-website-redirect-location", std::string(*redirect)});
  }
  // REPLACE is chosen when metadata overrides are present; the service then takes metadata and
  // content headers from this request, which is why the destination head's are added below.
  call.headers.push_back({"x-amz-metadata-directive", p.replace_metadata ? "REPLACE" : "COPY"});
  call.headers.push_back({"x-amz-tagging-directive", "COPY"});
  // With If-None-Match "*" the service refuses when the destination exists, instead of overwriting
  // it.
  if (p.create_only) call.headers.push_back({"if-none-match", "*"});
  if (p.replace_metadata) {
    add_destination_headers(call.headers, p.destination_head);
    if (auto expires = p.destination_head.header("expires")) call.headers.push_back({"expires", std::string(*expires)});
  }
  return call;
}

S3Result<uint64_t> copy_single(S3CopyContext& context, const PreparedS3ServerCopy& p) {
  // The slot covers the whole send, including its attempts.
  S3RequestSlot slot = context.tuning->acquire_slot();
  auto answer = context.client->send(copy_object_call(context, p));
  std::optional<S3Failure> failed;
  if (!answer) {
    // A failed send keeps the client's text; both kinds of failure then gain the "S3 server-side
    // copy failed" context.
    failed = std::move(answer.error());
  } else {
    failed = error_in_answer(*answer, "S3 CopyObject");
  }
  if (failed) {
    failed->error.context("S3 server-side copy failed");
    return std::unexpected(std::move(*failed));
  }
  // A single copy adds its whole size at once, after success.
  count_copied_part(context, p.source.size);
  return p.source.size;
}

struct CompletedPart {
  uint64_t number = 0;
  std::string etag;
};

S3Call part_copy_call(const S3CopyContext& context, const PreparedS3ServerCopy& p, uint64_t index) {
  // The range is inclusive: size 600 MiB, parts of 256 MiB, index 2 gives bytes 512 MiB to 600 MiB
  // minus 1.
  auto [start, end] = s3_copy_part_range(p.source.size, p.multipart->part_size, index);
  S3Call call;
  call.method = "PUT";
  call.bucket = context.bucket;
  call.key = p.destination_key;
  // Part numbers start at 1, so index 0 is part 1.
  call.query = {{"partNumber", std::to_string(index + 1)}, {"uploadId", p.multipart->upload_id}};
  call.headers.push_back({"x-amz-copy-source", p.copy_source});
  call.headers.push_back({"x-amz-copy-source-if-match", p.source.etag});
  call.headers.push_back({"x-amz-copy-source-range", "bytes=" + std::to_string(start) + "-" + std::to_string(end)});
  return call;
}

// The completion of a multipart copy; `body` lists its parts.
S3Call complete_copy_call(const S3CopyContext& context, const PreparedS3ServerCopy& p, std::string body) {
  S3Call call;
  call.method = "POST";
  call.bucket = context.bucket;
  call.key = p.destination_key;
  call.query = {{"uploadId", p.multipart->upload_id}};
  call.body = std::move(body);
  // The existence condition goes on the completion, the request that makes the destination object
  // appear.
  if (p.create_only) call.headers.push_back({"if-none-match", "*"});
  return call;
}

uint64_t copy_part_count(const PreparedS3ServerCopy& p) {
  uint64_t size = p.source.size;
  // Rounds up and gives at least 1: 600 MiB in 256 MiB parts is 3 parts, an empty object 1.
  return size == 0 ? 1 : (size + p.multipart->part_size - 1) / p.multipart->part_size;
}

S3Result<CompletedPart> copy_s3_part(S3CopyContext& context, const std::atomic<bool>& part_failed,
                                     const PreparedS3ServerCopy& p, uint64_t index) {
  const char* kOther = "another server-copy part failed";
  // Checked before and after waiting for a slot, because another part may fail while this one
  // waits; the cancellation is checked once the slot is held.
  if (part_failed.load()) return s3_fail(kOther);
  S3RequestSlot slot = context.tuning->acquire_slot();
  if (context.cancelled.load()) return std::unexpected(cancelled_failure());
  if (part_failed.load()) return s3_fail(kOther);
  auto [start, end] = s3_copy_part_range(p.source.size, p.multipart->part_size, index);
  auto answer = context.client->send(part_copy_call(context, p, index));
  if (!answer) return std::unexpected(s3_request_error_from_sdk("S3 UploadPartCopy", std::move(answer.error())));
  if (auto failed = error_in_answer(*answer, "S3 UploadPartCopy")) return std::unexpected(std::move(*failed));
  pugi::xml_document doc;
  pugi::xml_node result;
  // An unreadable body leaves result empty and fails as an omitted result.
  if (doc.load_buffer(answer->body.data(), answer->body.size())) result = doc.child("CopyPartResult");
  if (!result) return s3_fail("S3 omitted copy part result");
  if (!result.child("ETag")) return s3_fail("S3 omitted copied part ETag");
  // +1 because the range end is inclusive.
  uint64_t bytes = end - start + 1;
  count_copied_part(context, bytes);
  // The returned number is the 1-based part number that the completion body lists.
  return CompletedPart{index + 1, result.child_value("ETag")};
}

S3Result<uint64_t> copy_multipart(S3CopyContext& context, const PreparedS3ServerCopy& p) {
  const PreparedS3ServerCopy::Multipart& m = *p.multipart;
  uint64_t size = p.source.size;
  uint64_t count = copy_part_count(p);
  // Threads never exceed the part count: a tuning of 64 parts per object with 3 parts runs 3
  // threads; a tuning of 0 still runs 1.
  uint64_t width = std::min<uint64_t>(std::max<uint64_t>(s3_parts_per_object(*context.tuning), 1), count);

  std::atomic<bool> part_failed{false};
  std::atomic<uint64_t> next{0};
  Mutex mutex;
  std::optional<S3Failure> first_failure;
  std::vector<CompletedPart> completed;
  // Workers share one counter and stop once it passes the count or any part has failed.
  const bool returned = platform::run_on_threads("vez-s3-part", width, [&] {
    while (!part_failed.load()) {
      // The atomic increment hands each index to exactly one worker.
      uint64_t index = next++;
      if (index >= count) return;
      auto part = copy_s3_part(context, part_failed, p, index);
      // The lock guards first_failure and completed; only the first failure is kept, so a later
      // "another server-copy part failed" never hides the real cause.
      MutexLock lock(mutex);
      if (!part) {
        if (!first_failure) first_failure = std::move(part.error());
        part_failed = true;
      } else {
        completed.push_back(std::move(*part));
      }
    }
  });
  // When run_on_threads reports false and no part recorded a failure, a failure is still set so
  // the upload is aborted below.
  if (!returned && !first_failure) first_failure = S3Failure{Error("S3 part copy panicked")};
  std::optional<S3Failure> failure = std::move(first_failure);
  if (!failure) {
    // Workers finish in any order; the completion lists parts in ascending part number.
    std::sort(completed.begin(), completed.end(),
              [](const CompletedPart& a, const CompletedPart& b) { return a.number < b.number; });
    S3RequestSlot slot = context.tuning->acquire_slot();
    // Checked with the slot held, so no completion is sent after a cancellation.
    if (context.cancelled.load()) {
      failure = cancelled_failure();
    } else {
      std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
      for (const CompletedPart& c : completed) {
        body += "<Part><ETag>";
        append_xml_text(body, c.etag);
        body += "</ETag><PartNumber>" + std::to_string(c.number) + "</PartNumber></Part>";
      }
      body += "</CompleteMultipartUpload>";
      auto answer = context.client->send(complete_copy_call(context, p, std::move(body)));
      if (!answer) {
        failure = s3_request_error_from_sdk("S3 CompleteMultipartUpload", std::move(answer.error()));
      } else {
        failure = error_in_answer(*answer, "S3 CompleteMultipartUpload");
      }
    }
  }
  // Success reports the whole object size as copied.
  if (!failure) return size;
  // Any failure (a part, the completion request or its error document) aborts the upload; an abort
  // failure is only printed and the original failure is returned.
  auto aborted = abort_copy_upload(context, p.destination_key, m.upload_id);
  if (!aborted) {
    print_stderr_line("S3 multipart cleanup failed for " + p.destination_key + ", upload " + m.upload_id + ": " +
                      aborted.error().error.to_string());
  }
  return std::unexpected(std::move(*failure));
}

// The destination metadata of a copy with mapping overrides.
Status apply_overrides(const S3CopySourceHead& source, const S3MetadataOverrides& o, HttpResponse& destination) {
  S3ObjectMetadata m;
  // Without the program's stored metadata, defaults are built: the object's kind, mode 0777 for a
  // directory and 0666 otherwise, this process's effective user and group, the Last-Modified time
  // and no hash.
  if (source.info.metadata) {
    m = *source.info.metadata;
  } else {
    m.kind = s3_object_kind(source.info);
    m.mode = m.kind == S3ObjectKind::kDir ? 0777 : 0666;
    m.uid = ::geteuid();
    m.gid = ::getegid();
    m.mtime = source.info.last_modified;
    m.nsec = 0;
    m.hash.reset();
  }
  overlay_s3_object_metadata(m, o);
  // Starts from the head's own user metadata, so other keys survive and only those written by
  // s3_object_metadata_headers change.
  S3MetadataMap map = s3_user_metadata(destination);
  for (auto& [k, v] : s3_object_metadata_headers(m)) map[k] = v;
  replace_user_metadata(destination, map);
  return {};
}

bool overrides_present(const std::optional<S3MetadataOverrides>& o) {
  // Only mtime, mode, uid and gid count; an overrides value with none of them set keeps the COPY
  // directive.
  return o && (o->mtime || o->mode || o->uid || o->gid);
}

int64_t modification_time(const S3ObjectInfo& info) {
  // The stored metadata's time wins over Last-Modified when both exist.
  return info.metadata ? info.metadata->mtime : info.last_modified;
}

// Creates the multipart upload of a prepared copy (with the source's tags).
S3Status create_multipart(S3CopyContext& context, PreparedS3ServerCopy& p, uint64_t part_size,
                          const std::string& source_bucket) {
  S3RequestSlot slot = context.tuning->acquire_slot();
  if (context.cancelled.load()) return std::unexpected(cancelled_failure());
  std::string tags;
  std::optional<uint64_t> known = tag_count(p.destination_head);
  // A known count of 0 needs no tagging request; an unknown count still asks unless tagging was
  // found unsupported.
  if (known && *known == 0) {
    // nothing to carry
  } else if (context.tagging_unsupported.load()) {
    // Once tagging is known unsupported, a known positive count fails rather than copying without
    // tags; an unknown count continues untagged.
    if (known && *known > 0) {
      return s3_fail("source has tags but S3 GetObjectTagging is unsupported; refusing to drop known tags");
    }
  } else {
    S3Call call;
    call.method = "GET";
    call.bucket = source_bucket;
    call.key = p.source.key;
    call.query = {{"tagging", ""}};
    // A versioned source reads the tags of that version.
    if (p.source.version_id) call.query.emplace_back("versionId", *p.source.version_id);
    auto answer = context.client->send(call);
    std::string label = std::string("S3 GetObjectTagging for multipart copy (reading source tags requires ") +
                        (p.source.version_id ? "s3:GetObjectVersionTagging" : "s3:GetObjectTagging") + " on AWS)";
    if (!answer) {
      // HTTP 501 counts as unsupported only when the head did not report tags; otherwise it is a
      // plain failure.
      bool unsupported = answer.error().status == 501 && !(known && *known > 0);
      if (!unsupported) return std::unexpected(s3_request_error_from_sdk(label, std::move(answer.error())));
      // exchange sets the shared flag and returns its old value, so among all threads the warning
      // prints once.
      if (!context.tagging_unsupported.exchange(true)) {
        print_stderr_line(
            "Warning: S3 GetObjectTagging is unsupported (HTTP 501); continuing without tags for objects with an "
            "unknown tag count. Tags may be omitted.");
      }
    } else {
      // The tags become one x-amz-tagging value; Key "a b" with Value "c" gives "a%20b=c".
      auto encoded = s3_tagging_header_from_answer(answer->body);
      if (!encoded) return s3_fail(std::move(encoded.error()));
      tags = std::move(*encoded);
    }
  }
  S3Call create;
  create.method = "POST";
  create.bucket = context.bucket;
  create.key = p.destination_key;
  create.query = {{"uploads", ""}};
  // The new object's metadata, content headers, redirect, tags and expiry come from this request;
  // destination_head is the source head, with program metadata replaced when overrides exist.
  add_destination_headers(create.headers, p.destination_head);
  if (auto redirect = p.destination_head.header("x-amz-website-redirect-location")) {
    create.headers.push_back({"x-amz-website-redirect-location", std::string(*redirect)});
  }
  if (!tags.empty()) create.headers.push_back({"x-amz-tagging", tags});
  if (auto expires = p.destination_head.header("expires")) create.headers.push_back({"expires", std::string(*expires)});
  auto answer = context.client->send(create);
  if (!answer) return std::unexpected(s3_request_error_from_sdk("S3 CreateMultipartUpload", std::move(answer.error())));
  if (auto failed = error_in_answer(*answer, "S3 CreateMultipartUpload")) return std::unexpected(std::move(*failed));
  pugi::xml_document doc;
  std::string upload_id;
  if (doc.load_buffer(answer->body.data(), answer->body.size())) {
    upload_id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  }
  // A missing UploadId and an unreadable body both end here.
  if (upload_id.empty()) return s3_fail("S3 omitted multipart upload ID");
  // multipart is set only after creation succeeded; from then the upload is open until completed
  // or aborted, and execute and abort look for this field.
  p.multipart = PreparedS3ServerCopy::Multipart{upload_id, part_size};
  return {};
}

}  // namespace

std::string percent_encode_s3_copy_source(std::string_view bytes) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    // Keeps only the RFC 3986 unreserved bytes, so "/" is encoded too: "a/b c" becomes
    // "a%2Fb%20c".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string s3_copy_source_value(std::string_view source_bucket, const S3ObjectInfo& source) {
  std::string out = percent_encode_s3_copy_source(source_bucket) + "/" + percent_encode_s3_copy_source(source.key);
  // versionId pins the copy to the version the lookup answered for.
  if (source.version_id) out += "?versionId=" + percent_encode_s3_copy_source(*source.version_id);
  return out;
}

bool s3_heads_match(const HttpResponse& a, const HttpResponse& b) {
  // Compares user metadata, the five content headers, Expires and the redirect location; a header
  // on one side only counts as a difference.
  if (s3_user_metadata(a) != s3_user_metadata(b)) return false;
  for (std::string_view name : kContentHeaders) {
    if (header_text(a, name) != header_text(b, name)) return false;
  }
  return header_text(a, "expires") == header_text(b, "expires") &&
         header_text(a, "x-amz-website-redirect-location") == header_text(b, "x-amz-website-redirect-location");
}

S3ChecksumComparison compare_s3_full_object_checksums(const HttpResponse& a, const HttpResponse& b) {
  // Answered only when both heads report checksum type FULL_OBJECT.
  if (a.header("x-amz-checksum-type") != std::optional<std::string_view>("FULL_OBJECT") ||
      b.header("x-amz-checksum-type") != std::optional<std::string_view>("FULL_OBJECT")) {
    return S3ChecksumComparison::kUnknown;
  }
  bool matched = false;
  // Any shared algorithm with different values decides kDifferent; at least one shared equal value
  // gives kEqual; none shared leaves kUnknown.
  for (std::string_view name : {"x-amz-checksum-sha256", "x-amz-checksum-sha1", "x-amz-checksum-crc64nvme",
                                "x-amz-checksum-crc32c", "x-amz-checksum-crc32"}) {
    auto x = a.header(name), y = b.header(name);
    if (!x || !y) continue;
    if (*x != *y) return S3ChecksumComparison::kDifferent;
    matched = true;
  }
  return matched ? S3ChecksumComparison::kEqual : S3ChecksumComparison::kUnknown;
}

bool s3_server_copy_is_current(const S3CopySourceHead& source, const S3CopySourceHead& destination) {
  if (s3_object_kind(source.info) != s3_object_kind(destination.info)) return false;
  if (source.info.size != destination.info.size) return false;
  if (!s3_heads_match(source.head, destination.head)) return false;
  switch (compare_s3_full_object_checksums(source.head, destination.head)) {
    case S3ChecksumComparison::kEqual: return true;
    case S3ChecksumComparison::kDifferent: return false;
    case S3ChecksumComparison::kUnknown: break;
  }
  // With no checksum answer, equal ETags, or stored program metadata on the source, decide that
  // kind, size and heads matching are enough.
  return source.info.etag == destination.info.etag || source.info.metadata.has_value();
}

Result<std::string> s3_tagging_header_from_answer(std::string_view body) {
  pugi::xml_document doc;
  pugi::xml_node tagging;
  // The root must be Tagging; an unparseable body fails too.
  if (doc.load_buffer(body.data(), body.size())) tagging = doc.child("Tagging");
  if (!tagging) return fail("S3 GetObjectTagging returned an unreadable answer");
  std::string out;
  for (pugi::xml_node tag = tagging.child("TagSet").child("Tag"); tag; tag = tag.next_sibling("Tag")) {
    // Tags join as key=value with "&"; an empty TagSet gives "", and create_multipart then sends
    // no x-amz-tagging header.
    if (!out.empty()) out += "&";
    out += form_encode(tag.child_value("Key"));
    out += "=";
    out += form_encode(tag.child_value("Value"));
  }
  return out;
}

std::pair<uint64_t, uint64_t> s3_copy_part_range(uint64_t size, uint64_t part_size, uint64_t index) {
  uint64_t start = index * part_size;
  // The last part ends at size minus 1, so a shorter final part is clipped to the object.
  uint64_t end = std::min(size, start + part_size) - 1;
  return {start, end};
}

Result<S3CopySizing> s3_server_copy_sizing(uint64_t size, std::optional<uint64_t> configured) {
  // The floor keeps parts at 10000 or fewer, rounded up to whole MiB: 53687091200 bytes give
  // 5368710, rounded to 6 MiB.
  uint64_t floor = (size + 9999) / 10000;
  floor = (floor + kMiB - 1) / kMiB * kMiB;
  uint64_t threshold =
      configured ? std::min(kS3LargestPart, std::max(*configured, floor)) : kS3LargestPart;
  if (size <= threshold) return S3CopySizing{};
  // Unconfigured, the 6 MiB floor above loses to 256 MiB, giving 200 parts for that object.
  uint64_t part_size = std::max(configured.value_or(kAutomaticPartSize), floor);
  // Fails only when even the floor or the configured size is larger than a part may be.
  if (part_size > kS3LargestPart) return fail("object exceeds the S3 multipart size limit");
  return S3CopySizing{true, part_size};
}

S3Result<std::optional<S3CopySourceHead>> head_s3_copy_source(S3CopyContext& context, const std::string& bucket,
                                                              const std::string& key) {
  S3RequestSlot slot = context.tuning->acquire_slot();
  // The context's checksum_mode_unsupported flag is passed in, shared by every lookup of the run.
  auto head = s3_head_object(*context.client, bucket, key, &context.checksum_mode_unsupported);
  if (!head) return std::unexpected(std::move(head.error()));
  // An absent object is an empty optional, not a failure.
  if (!*head) return std::optional<S3CopySourceHead>();
  auto info = s3_object_info_from_head(key, **head);
  if (!info) return s3_fail(std::move(info.error()));
  return std::optional<S3CopySourceHead>(S3CopySourceHead{std::move(*info), std::move(**head)});
}

Status check_s3_copy_overlap(const std::vector<S3OverlapItem>& sources, const std::vector<S3OverlapItem>& destinations) {
  std::set<std::string> keys, prefixes;
  // Sources split into exact keys and subtree prefixes; a subtree's text is expected to end in "/"
  // for the ancestor test below.
  for (const S3OverlapItem& s : sources) (s.subtree ? prefixes : keys).insert(s.text);
  auto overlap = [] { return fail("S3 source and destination paths overlap in the same bucket"); };
  auto begins_with = [](const std::set<std::string>& set, const std::string& t) {
    auto it = set.lower_bound(t);
    return it != set.end() && it->starts_with(t);
  };
  for (const S3OverlapItem& d : destinations) {
    const std::string& t = d.text;
    // An empty source prefix means the whole bucket, so every destination overlaps.
    if (prefixes.contains("")) return overlap();
    // Tests each ancestor of the destination ending at a "/": destination "a/b/c" checks prefixes
    // "a/" and "a/b/".
    for (size_t i = t.find('/'); i != std::string::npos; i = t.find('/', i + 1)) {
      if (prefixes.contains(t.substr(0, i + 1))) return overlap();
    }
    // Keys starting with t sort directly after t, so lower_bound finds one if any exists:
    // destination subtree "a/" meets source key "a/x".
    if (d.subtree && (begins_with(keys, t) || begins_with(prefixes, t))) return overlap();
    if (keys.contains(t)) return overlap();
  }
  return {};
}

Error s3_copy_region_error(const S3CopyContext& context, S3Failure failure) {
  // Only a 301 that named a region gets the hint; other failures pass unchanged.
  if (failure.status != 301 || !failure.region) return std::move(failure.error);
  std::string region = context.client->region().empty() ? std::string("unknown") : context.client->region();
  return std::move(failure.error)
      .context("S3-to-S3 source bucket " + debug_quote(context.source_bucket.value_or("")) +
               " and destination bucket " + debug_quote(context.bucket) + " are configured with region " + region +
               "; --s3-region applies to both endpoints: use the reported region if both buckets are there; "
               "buckets in different regions are not supported by this route");
}

S3Result<S3ServerCopyPreparation> prepare_s3_server_copy(S3CopyContext& context, S3CopyEntry& entry) {
  const S3CopyRequest& r = *context.request;
  const std::string& source_bucket = *context.source_bucket;
  // A zero-size source key ending in "/" is a directory marker; its destination gets the trailing
  // "/" back, e.g. "x/d" becomes "x/d/".
  bool marker = !entry.source_key.empty() && entry.size == 0 && entry.source_key.ends_with("/");
  std::string destination_key = marker ? entry.destination_key + "/" : entry.destination_key;
  std::string trimmed = destination_key;
  while (trimmed.ends_with("/")) trimmed.pop_back();
  if (auto converted = s3_key_from_relative_path(trimmed); !converted) return s3_fail(std::move(converted.error()));
  if (destination_key.size() > 1024) return s3_fail("S3 key exceeds 1024 bytes");

  // Both lookups at once; the destination is known absent when the listing
  // did not find it.
  std::optional<S3CopySourceHead> source;
  std::optional<S3CopySourceHead> destination;
  const auto* listing = context.destination_listing();
  // When a listing exists and lacks the key, the destination is taken as absent and no HEAD is
  // sent.
  bool look_up_destination = !listing || listing->contains(destination_key);
  S3Result<std::optional<S3CopySourceHead>> destination_answer = std::optional<S3CopySourceHead>();
  {
    S3PoolCall destination_lookup;
    if (look_up_destination) {
      // The destination HEAD runs on the helper pool while the source HEAD runs on this thread.
      destination_lookup.start(context.helper_pool(), [&] {
        destination_answer = head_s3_copy_source(context, context.bucket, destination_key);
      });
    }
    if (entry.source_info) {
      // Listing info is used once and cleared from the entry, so a later preparation of the same
      // entry looks the source up again.
      source = std::move(entry.source_info);
      entry.source_info.reset();
    } else {
      auto answer = head_s3_copy_source(context, source_bucket, entry.source_key);
      if (!answer) {
        // Waits before returning, since the pool task writes destination_answer by reference.
        destination_lookup.wait();
        return std::unexpected(std::move(answer.error()));
      }
      source = std::move(*answer);
    }
  }
  // A source failure, returned above, takes precedence over a destination failure.
  if (!destination_answer) return std::unexpected(std::move(destination_answer.error()));
  destination = std::move(*destination_answer);
  // A source HEAD that found nothing means the object went away after planning.
  if (!source) return s3_fail("S3 copy source disappeared");

  bool replace_metadata = overrides_present(entry.metadata);
  HttpResponse destination_head = source->head;
  // A mode override is refused when the source's stored metadata marks it a symlink.
  if (source->info.metadata && source->info.metadata->kind == S3ObjectKind::kSymlink && entry.metadata &&
      entry.metadata->mode) {
    return s3_fail("metadata.mode cannot be applied to a symlink");
  }
  if (replace_metadata) {
    if (auto applied = apply_overrides(*source, *entry.metadata, destination_head); !applied) {
      return s3_fail(std::move(applied.error()));
    }
  }
  // The copy must match the size the plan counted on.
  if (source->info.size != entry.size) return s3_fail("S3 source size changed after planning");
  entry.kind = s3_object_kind(source->info);

  S3ServerCopyPreparation out;
  // Both skips return the result with its default kind, before any bytes are counted.
  if (r.ignore_existing && destination) return out;
  if (r.existing && !destination) return out;
  if (destination) {
    // Skips only a strictly newer destination; equal times go on to the unchanged check.
    if (r.update && modification_time(destination->info) > modification_time(source->info)) return out;
    bool current;
    if (!replace_metadata) {
      current = s3_server_copy_is_current(*source, *destination);
    } else {
      // With overrides, the destination is compared with the overridden head, and only checksums
      // or equal ETags prove it current; the stored-metadata shortcut of s3_server_copy_is_current
      // does not apply.
      auto checksums = compare_s3_full_object_checksums(source->head, destination->head);
      current = s3_object_kind(destination->info) == s3_object_kind(source->info) &&
                destination->info.size == source->info.size && s3_heads_match(destination_head, destination->head) &&
                (checksums == S3ChecksumComparison::kEqual ||
                 (checksums == S3ChecksumComparison::kUnknown && source->info.etag == destination->info.etag));
    }
    if (current) {
      // Unchanged objects add to the unchanged bytes, not to bytes done.
      context.run->bytes_unchanged += source->info.size;
      return out;
    }
  }
  if (r.dry_run) {
    // A dry run counts the bytes as done and reports the size, sending nothing.
    context.run->add_bytes_done(source->info.size);
    out.kind = S3ServerCopyPreparation::Kind::kWouldCopy;
    out.size = source->info.size;
    return out;
  }
  if (context.cancelled.load()) return std::unexpected(cancelled_failure());

  PreparedS3ServerCopy p;
  p.copy_source = s3_copy_source_value(source_bucket, source->info);
  // create_only covers an object made between the lookup and the copy under --ignore-existing, as
  // well as the must-not-exist condition.
  p.create_only = r.ignore_existing || r.condition == S3ExistenceCondition::kMustNotExist;
  p.replace_metadata = replace_metadata;
  p.destination_key = destination_key;
  p.source_head = source->head;
  p.destination_head = std::move(destination_head);
  p.source = source->info;
  std::optional<uint64_t> configured;
  // Only an explicitly set part size counts as configured; the automatic value leaves sizing to
  // s3_server_copy_sizing.
  if (!r.s3.part_size_automatic) configured = r.s3.part_size;
  auto sizing = s3_server_copy_sizing(source->info.size, configured);
  if (!sizing) return s3_fail(std::move(sizing.error()));
  if (sizing->multipart) {
    // The upload is opened here, so a prepared multipart copy must be executed or passed to
    // abort_prepared_s3_server_copy, or it stays open in the bucket.
    if (auto created = create_multipart(context, p, sizing->part_size, source_bucket); !created) {
      return std::unexpected(std::move(created.error()));
    }
  }
  out.kind = S3ServerCopyPreparation::Kind::kPrepared;
  out.prepared = std::move(p);
  return out;
}

S3Result<std::optional<uint64_t>> execute_s3_server_copy(S3CopyContext& context, S3ServerCopyPreparation preparation) {
  switch (preparation.kind) {
    // Unchanged gives no size; a would-copy gives its size without any request.
    case S3ServerCopyPreparation::Kind::kUnchanged: return std::optional<uint64_t>();
    case S3ServerCopyPreparation::Kind::kWouldCopy: return std::optional<uint64_t>(preparation.size);
    case S3ServerCopyPreparation::Kind::kPrepared: break;
  }
  const PreparedS3ServerCopy& p = *preparation.prepared;
  // A cancellation between preparation and execution still closes the open upload.
  if (context.cancelled.load()) {
    abort_prepared_s3_server_copy(context, p);
    return std::unexpected(cancelled_failure());
  }
  ActivityGuard activity(*context.run);
  // Activity is recorded only for copies actually sent.
  auto copied = p.multipart ? copy_multipart(context, p) : copy_single(context, p);
  if (!copied) return std::unexpected(std::move(copied.error()));
  return std::optional<uint64_t>(*copied);
}

// Builds the requests without sending them: one CopyObject, or every part copy followed by an
// empty-bodied completion and the abort.
std::vector<S3Call> s3_server_copy_calls(const S3CopyContext& context, const PreparedS3ServerCopy& p) {
  std::vector<S3Call> calls;
  if (!p.multipart) {
    calls.push_back(copy_object_call(context, p));
    return calls;
  }
  uint64_t count = copy_part_count(p);
  calls.reserve(count + 2);
  for (uint64_t index = 0; index < count; ++index) calls.push_back(part_copy_call(context, p, index));
  calls.push_back(complete_copy_call(context, p, {}));
  calls.push_back(abort_copy_upload_call(context, p.destination_key, p.multipart->upload_id));
  return calls;
}

void abort_prepared_s3_server_copy(S3CopyContext& context, const PreparedS3ServerCopy& p) {
  // A single copy opened nothing, so there is nothing to abort.
  if (!p.multipart) return;
  auto aborted = abort_copy_upload(context, p.destination_key, p.multipart->upload_id);
  if (!aborted) {
    print_stderr_line("S3 multipart cleanup failed for " + p.destination_key + ": " + aborted.error().error.to_string());
  }
}

}  // namespace vez
