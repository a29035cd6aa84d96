// Listing S3 objects: the checked ListObjectsV2 page, the job scheduler
// that reads large prefixes in parallel by speculative prefix discovery and
// expands the glob patterns of `vez _ls` segment by segment, the prefix
// listing the copy drivers use, and its ignore-aware sequential form.
//
// Every page is checked before anything is believed: at most 1000 entries
// and common prefixes, a continuation token that is present exactly when
// the page is truncated and differs from the one sent, every key below the
// requested prefix, every common prefix a proper child of it ending in "/".
// Any fault ends the whole listing; nothing partial is returned.
//
// Threads: a scheduler run executes its jobs on up to C threads of its own
// and hands finished entries to the consumer on the calling thread, in job
// completion order. At most C page requests are outstanding at once (the
// run's request slots). The context is shared by the run's threads;
// `speculation_refused` is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "s3/object_requests.h"
#include "s3/s3_client.h"

namespace vez {

struct S3PathPattern;

// One object as a prefix listing returns it.
struct S3ListedObject {
  std::string key;
  uint64_t size = 0;

  friend bool operator==(const S3ListedObject&, const S3ListedObject&) = default;
};

struct S3PrefixListing {
  std::vector<S3ListedObject> objects;
  uint64_t ignored_count = 0;
  bool found = false;
};

// One object of a checked page.
struct S3ListingEntry {
  std::string key;
  std::optional<std::string> last_modified;  // RFC 3339, pattern variant only
  std::optional<std::string> etag;           // pattern variant only
  uint64_t size = 0;
};

struct S3ListingPage {
  std::vector<S3ListingEntry> entries;
  std::vector<std::string> common_prefixes;
  std::optional<std::string> next_token;
};

// A counting semaphore bounding the page requests of one run.
class S3ListingSlots {
 public:
  explicit S3ListingSlots(uint64_t permits) : free_(permits) {}
  void acquire();
  void release();

 private:
  Mutex mutex_;
  CondVar freed_;
  uint64_t free_ GUARDED_BY(mutex_);
};

enum class S3ListingVariant : unsigned char {
  kPrefix,   // list_s3_prefix: plain keys, "S3 listing" errors, 403 noted
  kPattern,  // _ls: url-encoded keys, dates and ETags, "listing S3 objects"
};

struct S3ListingContext {
  const S3Client* client = nullptr;
  std::string bucket;
  std::string root_prefix;
  S3ListingVariant variant = S3ListingVariant::kPrefix;
  std::atomic<bool> speculation_refused{false};
  std::atomic<bool> abandoned{false};  // the run failed: jobs stop requesting
  // Test hook: called with every page request (prefix, delimited, token).
  std::function<void(const std::string&, bool, const std::optional<std::string>&)> on_request;
};

// A key or common prefix as a listing answer spells it: percent-decoded
// ("+" a space) when the answer says <EncodingType>url</EncodingType>, as
// stored otherwise (a service may ignore the encoding request). Error: "S3
// listing returned a key that is not UTF-8".
Result<std::string> decode_s3_listed_key(std::string_view text, bool url_encoded);

// One checked page request. `slots` may be null (no slot taken).
S3Result<S3ListingPage> fetch_s3_listing_page(S3ListingContext& context, S3ListingSlots* slots,
                                              const std::string& prefix, bool delimited,
                                              const std::optional<std::string>& token,
                                              const std::optional<std::string>& start_after);

// Parses and checks one answer body as fetch_s3_listing_page does after the
// request (exposed for tests).
S3Result<S3ListingPage> check_s3_listing_page(S3ListingVariant variant, std::string_view body,
                                              const std::string& prefix, bool delimited,
                                              const std::optional<std::string>& token,
                                              const std::optional<std::string>& start_after);

struct S3ListingJob {
  enum class Kind : unsigned char { kPrefix, kPage, kPattern };
  Kind kind = Kind::kPrefix;
  std::string prefix;
  std::optional<std::string> token;        // kPage
  std::optional<std::string> start_after;  // kPrefix, kPage
  bool delimited = false;                  // kPage
  uint64_t depth = 0;                      // kPrefix, kPattern
  size_t segment_index = 0;                // kPattern
};

struct S3ListingJobResult {
  std::vector<S3ListingEntry> entries;
  std::vector<S3ListingJob> jobs;
};

using S3ListingConsumer = std::function<S3Status(S3ListingEntry&&)>;

// Runs jobs from `first` until none is left or one fails. C must be 1..256
// ("concurrency must be between 1 and 256"). With a pattern only entries
// whose whole key matches reach the consumer.
S3Status run_s3_listing_jobs(S3ListingContext& context, S3ListingJob first,
                             const S3PathPattern* pattern, uint64_t concurrency,
                             const S3ListingConsumer& consumer);

S3Result<S3ListingJobResult> run_s3_listing_job(S3ListingContext& context, S3ListingSlots& slots,
                                                const S3ListingJob& job, const S3PathPattern* pattern,
                                                bool speculate);

S3ListingJobResult page_job_result(const std::string& prefix, bool delimited, S3ListingPage page,
                                   const std::optional<std::string>& start_after);
uint64_t count_crowded_children(const std::string& prefix, const std::vector<S3ListingEntry>& entries);
bool keys_strictly_increasing(const std::vector<S3ListingEntry>& entries);
bool keys_covered_by_delimited_page(const std::vector<S3ListingEntry>& entries,
                                    const S3ListingPage& page);

// Every object below `prefix`, sorted by key without ignore rules. With
// rules, the ignore-aware listing. Concurrency is capped at 32; 0 fails. A
// speculative request refused with HTTP 403 reruns the listing once at
// concurrency 1.
S3Result<S3PrefixListing> list_s3_prefix(const S3Client& client, const std::string& bucket,
                                         const std::string& prefix, const S3IgnoreRules* rules,
                                         uint64_t concurrency, std::set<std::string>& ignored);

// The sequential listing with ignore rules (the prefix itself is not
// ignored), descending delimited into excluded directories near the top.
S3Result<S3PrefixListing> list_s3_prefix_with_ignores(const S3Client& client,
                                                      const std::string& bucket,
                                                      const std::string& prefix,
                                                      const S3IgnoreRules& rules,
                                                      std::set<std::string>& ignored);

// "2009-10-12T17:50:30Z" (fraction kept, trailing zeros dropped) from the
// service's ISO 8601 time; nothing when it cannot be read.
std::optional<std::string> s3_rfc3339_time(std::string_view text);

}  // namespace vez
