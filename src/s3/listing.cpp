// ListObjectsV2 is paged: each page names the next, so one prefix can only
// be read one page at a time. A large prefix is read faster by guessing,
// from the keys already seen, where the key space divides into big
// subtrees, proving the guess with one delimited request, and listing those
// subtrees as separate jobs in parallel. The guess is only made when the
// first page was full and shows a child with more than 255 keys, and only
// accepted when the delimited probe is complete (one page, 2 to 64 child
// prefixes) and accounts for every key already seen, so small and flat
// prefixes cost nothing extra and no key is fetched twice. The same jobs
// expand the glob patterns of `vez _ls` one path segment at a time.
#include "s3/listing.h"

#include <algorithm>
#include <deque>
#include <map>
#include <pugixml.hpp>

#include "base/mutex.h"
#include "base/text.h"
#include "platform/threads.h"
#include "s3/key_pattern.h"
#include "s3/s3_keys.h"

namespace vez {
namespace {

// Every plain or delimited page request asks for max-keys 1000; a page with more entries plus
// prefixes is rejected, and only a page this full can trigger a split.
constexpr uint64_t kPageSize = 1000;

// "+" is a space, then percent-decoding; the result must be UTF-8.
Result<std::string> url_decode_key(std::string_view text) {
  std::string out = percent_decode(text, true);
  if (!is_valid_utf8(out)) return fail("S3 listing returned a key that is not UTF-8");
  return out;
}

// Accepts an optional sign and digits only. The magnitude is built in __int128 and rejected once
// it exceeds INT64_MAX + 1, so it cannot overflow; that bound lets "-9223372036854775808" through,
// while "9223372036854775808" is refused by the range check after negation.
std::optional<int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = s[0] == '-';
  if (neg || s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (__int128)INT64_MAX + 1) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(v);
}

S3Failure listing_request_error(S3ListingVariant variant, S3Failure call) {
  if (variant == S3ListingVariant::kPattern) {
    // An answer that could not be read says what was wrong with it.
    const bool unreadable = call.group == S3FailureGroup::kUnreadable;
    return s3_request_error_from_sdk("listing S3 objects", std::move(call), unreadable);
  }
  return s3_request_error_from_sdk("S3 listing", std::move(call));
}

void sort_by_key(std::vector<S3ListedObject>& objects) {
  std::sort(objects.begin(), objects.end(),
            [](const S3ListedObject& a, const S3ListedObject& b) { return a.key < b.key; });
}

// Keys are treated as encoded only when the answer's EncodingType is exactly "url".
bool answer_is_url_encoded(const pugi::xml_node& result) {
  return std::string_view(result.child_value("EncodingType")) == "url";
}

}  // namespace

Result<std::string> decode_s3_listed_key(std::string_view text, bool url_encoded) {
  if (!url_encoded) return std::string(text);
  return url_decode_key(text);
}

// A counting semaphore: a caller blocks while no slot is free.
void S3ListingSlots::acquire() {
  MutexLock lock(mutex_);
  while (free_ == 0) freed_.wait(mutex_);
  --free_;
}

void S3ListingSlots::release() {
  {
    MutexLock lock(mutex_);
    ++free_;
  }
  // Notified after the lock is released, so the woken waiter can take the mutex at once.
  freed_.notify_one();
}

// Checks only the separator positions, not the digits. It keeps the first 19 characters, trims
// trailing zeros from the fraction, drops a fraction that was all zeros, and accepts "Z" or
// "+00:00", always writing "Z": ".500Z" ends as ".5Z", and ".000+00:00" as "Z".
std::optional<std::string> s3_rfc3339_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fff]Z
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  std::string out(text.substr(0, 19));
  std::string_view rest = text.substr(19);
  std::string fraction;
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') fraction.push_back(rest[i++]);
    rest.remove_prefix(i);
  }
  if (rest != "Z" && rest != "+00:00") return std::nullopt;
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) out += "." + fraction;
  return out + "Z";
}

// Parses and validates one ListObjectsV2 answer body. The checks are: that it is XML with a
// ListBucketResult root, that each entry has a key and a non-negative size, that the page size is
// in range, that the continuation token is sane, and that every key and common prefix lies under
// the requested prefix.
S3Result<S3ListingPage> check_s3_listing_page(S3ListingVariant variant, std::string_view body,
                                              const std::string& prefix, bool delimited,
                                              const std::optional<std::string>& token,
                                              const std::optional<std::string>& start_after) {
  bool pattern = variant == S3ListingVariant::kPattern;
  pugi::xml_document doc;
  pugi::xml_node result;
  const pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (parsed) result = doc.child("ListBucketResult");
  if (!result) {
    std::string why = parsed ? "the listing page is not a ListBucketResult"
                             : "the listing page is not XML (" + std::string(parsed.description()) +
                                   " at byte " + std::to_string(parsed.offset) + ")";
    S3Failure f = s3_plain_failure(Error("response error: " + why));
    f.group = S3FailureGroup::kUnreadable;
    // The request itself succeeded; the failure lies in the body, so it carries status 200 and the
    // unreadable group.
    f.status = 200;
    return std::unexpected(listing_request_error(variant, std::move(f)));
  }
  // Keys arrive encoded only when the service says so: a service that
  // ignores the encoding request sends them as stored.
  bool encoded = answer_is_url_encoded(result);
  S3ListingPage page;
  for (pugi::xml_node c = result.child("Contents"); c; c = c.next_sibling("Contents")) {
    pugi::xml_node key = c.child("Key");
    if (!key) return s3_fail("S3 listing omitted key");
    S3ListingEntry e;
    if (encoded) {
      auto decoded = url_decode_key(key.child_value());
      if (!decoded) return s3_fail(std::move(decoded.error()));
      e.key = std::move(*decoded);
    } else {
      e.key = key.child_value();
    }
    pugi::xml_node size = c.child("Size");
    if (!size) return s3_fail("S3 listing omitted size");
    auto n = parse_i64(size.child_value());
    if (!n) return s3_fail("invalid digit found in string");
    // The message depends on the variant.
    if (*n < 0) {
      return s3_fail(pattern ? "S3 listing returned a negative size"
                             : "out of range integral type conversion attempted");
    }
    e.size = static_cast<uint64_t>(*n);
    // Only pattern listings keep LastModified and ETag; a present but unparseable LastModified
    // fails the page.
    if (pattern) {
      if (pugi::xml_node lm = c.child("LastModified")) {
        auto t = s3_rfc3339_time(lm.child_value());
        if (!t) return s3_fail("S3 listing returned an unreadable LastModified time");
        e.last_modified = *t;
      }
      if (pugi::xml_node et = c.child("ETag")) e.etag = et.child_value();
    }
    page.entries.push_back(std::move(e));
  }
  for (pugi::xml_node p = result.child("CommonPrefixes"); p; p = p.next_sibling("CommonPrefixes")) {
    pugi::xml_node value = p.child("Prefix");
    if (!value) return s3_fail("S3 listing omitted common prefix");
    if (encoded) {
      auto decoded = url_decode_key(value.child_value());
      if (!decoded) return s3_fail(std::move(decoded.error()));
      page.common_prefixes.push_back(std::move(*decoded));
    } else {
      page.common_prefixes.push_back(value.child_value());
    }
  }
  // Only the exact text "true" counts as truncated, and a truncated page must name where to
  // continue.
  if (std::string_view(result.child_value("IsTruncated")) == "true") {
    pugi::xml_node next = result.child("NextContinuationToken");
    if (!next) return s3_fail("truncated S3 listing omitted continuation token");
    page.next_token = next.child_value();
  }
  if (page.entries.size() + page.common_prefixes.size() > kPageSize) {
    return s3_fail("S3 listing exceeded the requested page size");
  }
  // An empty token, or the token just sent, would make the next request fetch nothing new or the
  // same page again without end.
  if (page.next_token && (page.next_token->empty() || page.next_token == token)) {
    return s3_fail("S3 listing returned an invalid continuation token");
  }
  for (const S3ListingEntry& e : page.entries) {
    if (!e.key.starts_with(prefix)) return s3_fail("S3 listing returned a key outside the requested prefix");
  }
  for (const std::string& p : page.common_prefixes) {
    // Common prefixes may only come back from a delimited request, and each must extend the prefix
    // by at least one character and end in "/".
    if (!delimited || !p.starts_with(prefix) || p.size() <= prefix.size() || !p.ends_with("/")) {
      return s3_fail("S3 listing returned an invalid common prefix");
    }
  }
  if (start_after) {
    // Continuation requests send no start-after (the token takes its place), so this filter is
    // what keeps keys at or before start_after out of every page of the job.
    std::erase_if(page.entries, [&](const S3ListingEntry& e) { return e.key <= *start_after; });
  }
  return page;
}

S3Result<S3ListingPage> fetch_s3_listing_page(S3ListingContext& context, S3ListingSlots* slots,
                                              const std::string& prefix, bool delimited,
                                              const std::optional<std::string>& token,
                                              const std::optional<std::string>& start_after) {
  // Once another job has failed, the remaining fetches fail here without a request.
  if (context.abandoned.load()) return s3_fail("listing abandoned");
  S3Call call;
  call.method = "GET";
  call.bucket = context.bucket;
  call.query = {{"list-type", "2"}, {"prefix", prefix}, {"max-keys", "1000"}};
  if (delimited) call.query.emplace_back("delimiter", "/");
  if (token) {
    call.query.emplace_back("continuation-token", *token);
  } else if (start_after) {
    call.query.emplace_back("start-after", *start_after);
  }
  call.query.emplace_back("encoding-type", "url");
  if (context.on_request) context.on_request(prefix, delimited, token);
  // The slots bound the number of requests in flight across all jobs and probe threads; on_request
  // is called before waiting for one.
  if (slots) slots->acquire();
  auto answer = context.client->send(call);
  if (slots) slots->release();
  if (!answer) {
    // A 403 on a delimited request, or on any prefix other than the root, is a request only a
    // split makes. It is recorded so list_s3_prefix can retry plainly.
    if (context.variant == S3ListingVariant::kPrefix && answer.error().status &&
        *answer.error().status == 403 && (delimited || prefix != context.root_prefix)) {
      context.speculation_refused.store(true);
    }
    return std::unexpected(listing_request_error(context.variant, std::move(answer.error())));
  }
  return check_s3_listing_page(context.variant, answer->body, prefix, delimited, token, start_after);
}

// Returns the page's entries, plus, when it was truncated, a kPage job that continues with the
// same prefix, delimiter mode and start_after.
S3ListingJobResult page_job_result(const std::string& prefix, bool delimited, S3ListingPage page,
                                   const std::optional<std::string>& start_after) {
  S3ListingJobResult r;
  r.entries = std::move(page.entries);
  if (page.next_token) {
    S3ListingJob next;
    next.kind = S3ListingJob::Kind::kPage;
    next.prefix = prefix;
    next.token = page.next_token;
    next.start_after = start_after;
    next.delimited = delimited;
    r.jobs.push_back(std::move(next));
  }
  return r;
}

// Groups keys by their next path component below the prefix (up to and including the next "/") and
// counts the groups holding more than 255 keys. Keys with no further "/" are skipped. With prefix
// "a/", 300 keys under "a/x/" and 1 under "a/y/" give 1.
uint64_t count_crowded_children(const std::string& prefix, const std::vector<S3ListingEntry>& entries) {
  std::map<std::string_view, uint64_t> children;
  for (const S3ListingEntry& e : entries) {
    if (!e.key.starts_with(prefix)) continue;
    auto slash = e.key.find('/', prefix.size());
    if (slash == std::string::npos) continue;
    ++children[std::string_view(e.key).substr(0, slash + 1)];
  }
  uint64_t crowded = 0;
  for (const auto& [child, count] : children) crowded += count > 255 ? 1 : 0;
  return crowded;
}

// The split uses the last key read as a boundary, which holds only if the pages came back in
// strictly increasing key order.
bool keys_strictly_increasing(const std::vector<S3ListingEntry>& entries) {
  for (size_t i = 1; i < entries.size(); ++i) {
    if (!(entries[i - 1].key < entries[i].key)) return false;
  }
  return true;
}

// True when every key already read is either a direct entry of the delimited page or lies under
// one of its common prefixes, so the split jobs plus the keys in hand account for everything seen.
bool keys_covered_by_delimited_page(const std::vector<S3ListingEntry>& entries,
                                    const S3ListingPage& page) {
  std::set<std::string_view> keys;
  for (const S3ListingEntry& e : page.entries) keys.insert(e.key);
  for (const S3ListingEntry& e : entries) {
    if (keys.contains(e.key)) continue;
    bool covered = false;
    for (const std::string& p : page.common_prefixes) {
      if (e.key.starts_with(p)) {
        covered = true;
        break;
      }
    }
    if (!covered) return false;
  }
  return true;
}

namespace {

// Lists prefix p (after s, if set) and either returns its first page or pages with a plain
// continuation, or splits it into child-prefix jobs once a delimited probe confirms the guess.
S3Result<S3ListingJobResult> run_prefix_job(S3ListingContext& context, S3ListingSlots& slots,
                                            const std::string& p,
                                            const std::optional<std::string>& s, uint64_t depth,
                                            bool speculate) {
  auto first = fetch_s3_listing_page(context, &slots, p, false, std::nullopt, s);
  if (!first) return std::unexpected(std::move(first.error()));
  // e accumulates every entry read so far and t the token to continue from; plain() hands both
  // back as entries plus a kPage continuation.
  std::vector<S3ListingEntry> e = std::move(first->entries);
  std::optional<std::string> t = std::move(first->next_token);
  auto plain = [&]() {
    S3ListingPage page;
    page.entries = std::move(e);
    page.next_token = t;
    return page_job_result(p, false, std::move(page), s);
  };
  const std::string& bucket = context.bucket;
  // Names ending "--x-s3" are never split.
  bool directory_bucket = bucket.size() >= 6 && bucket.ends_with("--x-s3");
  // A split is only tried when the first page was full and truncated, speculation is allowed, the
  // depth is at most 3, and at least one child already holds more than 255 keys.
  if (!t || !speculate || directory_bucket || depth > 3 || e.size() < kPageSize ||
      count_crowded_children(p, e) == 0) {
    return plain();
  }
  // The probe: the delimited first page and the next plain page, together.
  S3Result<S3ListingPage> a = s3_fail("probe not run");
  auto fetch_probe = [&] {
    a = fetch_s3_listing_page(context, &slots, p, true, std::nullopt, std::nullopt);
  };
  auto probe = platform::start_thread("vez-s3-list", fetch_probe);
  if (!probe) fetch_probe();
  auto b = fetch_s3_listing_page(context, &slots, p, false, t, s);
  if (probe) probe->join();
  // The second page's failure is reported before the probe's, and its entries join e whatever the
  // probe found.
  if (!b) return std::unexpected(std::move(b.error()));
  for (S3ListingEntry& x : b->entries) e.push_back(std::move(x));
  t = b->next_token;
  // The prefix ended within two pages, so everything is in hand and no split is needed.
  if (!t) return plain();
  if (!a) return std::unexpected(std::move(a.error()));
  // The probe is usable only as one complete page with 2 to 64 child prefixes.
  if (a->next_token || a->common_prefixes.size() < 2 || a->common_prefixes.size() > 64) return plain();
  // With at most one crowded child after two pages, a third page is read for more evidence before
  // deciding.
  if (count_crowded_children(p, e) <= 1) {
    auto c = fetch_s3_listing_page(context, &slots, p, false, t, s);
    if (!c) return std::unexpected(std::move(c.error()));
    for (S3ListingEntry& x : c->entries) e.push_back(std::move(x));
    t = c->next_token;
  }
  // A split also needs the listing still unfinished, at least two crowded children, sorted keys,
  // and full coverage by the probe.
  if (!t || count_crowded_children(p, e) < 2 || !keys_strictly_increasing(e) ||
      !keys_covered_by_delimited_page(e, *a)) {
    return plain();
  }
  // Split.
  const std::string last = e.back().key;
  S3ListingJobResult r;
  // Direct objects at the prefix's own level come from the probe page alone (after s), and the
  // loop below adds from e only keys under a child prefix, so no key is returned twice.
  for (S3ListingEntry& x : a->entries) {
    if (!s || x.key > *s) r.entries.push_back(std::move(x));
  }
  for (S3ListingEntry& x : e) {
    for (const std::string& q : a->common_prefixes) {
      if (x.key.starts_with(q)) {
        r.entries.push_back(std::move(x));
        break;
      }
    }
  }
  // Children entirely before last are already read and get no job; the child holding last resumes
  // after it; later children are listed whole. With children "p/a/", "p/b/", "p/c/" and last
  // "p/b/77", jobs are "p/b/" after "p/b/77" and all of "p/c/". The depth grows by one, so
  // splitting stops below depth 3.
  for (const std::string& q : a->common_prefixes) {
    bool contains_last = last.starts_with(q);
    if (q < last && !contains_last) continue;
    S3ListingJob job;
    job.kind = S3ListingJob::Kind::kPrefix;
    job.prefix = q;
    if (contains_last) job.start_after = last;
    job.depth = depth + 1;
    r.jobs.push_back(std::move(job));
  }
  return r;
}

S3Result<S3ListingJobResult> run_pattern_job(S3ListingContext& context, S3ListingSlots& slots,
                                             const S3ListingJob& job, const S3PathPattern& pattern,
                                             bool speculate) {
  std::string p = job.prefix;
  size_t z = job.segment_index;
  const auto& segments = pattern.segments;
  while (z + 1 < segments.size() && segment_is_literal(segments[z])) {
    p += segment_literal_head(segments[z]) + "/";
    ++z;
  }
  const PatternSegment& segment = segments[z];
  std::string j = p + segment_literal_head(segment);
  bool last = z + 1 == segments.size();
  bool double_star = std::any_of(segment.begin(), segment.end(), [](const PatternToken& t) {
    return t.kind == PatternToken::Kind::kDoubleStar;
  });
  // A "**" segment can match at any depth, so the whole subtree under j is listed as a prefix job
  // and the regex filters keys later.
  if (double_star) return run_prefix_job(context, slots, j, std::nullopt, job.depth, speculate);
  auto list_plainly = [&]() -> S3Result<S3ListingJobResult> {
    auto page = fetch_s3_listing_page(context, &slots, j, false, std::nullopt, std::nullopt);
    if (!page) return std::unexpected(std::move(page.error()));
    return page_job_result(j, false, std::move(*page), std::nullopt);
  };
  // Without speculation an inner segment lists everything under j plainly rather than probing
  // children.
  if (!speculate && !last) return list_plainly();
  auto page = fetch_s3_listing_page(context, &slots, j, true, std::nullopt, std::nullopt);
  if (!page) return std::unexpected(std::move(page.error()));
  // The last segment cannot match a "/", so only direct entries are candidates; the common
  // prefixes are dropped, and any continuation stays delimited.
  if (last) return page_job_result(j, true, std::move(*page), std::nullopt);
  // A truncated page or more than 256 children falls back to a plain listing of everything under
  // j, at the cost of a second request.
  if (page->next_token || page->common_prefixes.size() > 256) return list_plainly();
  S3ListingJobResult r;
  r.entries = std::move(page->entries);
  for (const std::string& q : page->common_prefixes) {
    // The child's name is its component below p without the trailing "/"; only names matching the
    // segment's glob get a job for the next segment.
    std::string_view name = std::string_view(q).substr(p.size());
    name.remove_suffix(1);
    if (name.find('/') != std::string_view::npos || !segment_glob_matches(segment, name)) continue;
    S3ListingJob child;
    child.kind = S3ListingJob::Kind::kPattern;
    child.prefix = q;
    child.segment_index = z + 1;
    r.jobs.push_back(std::move(child));
  }
  return r;
}

}  // namespace

// Runs one job by kind; kPattern jobs need the parsed pattern.
S3Result<S3ListingJobResult> run_s3_listing_job(S3ListingContext& context, S3ListingSlots& slots,
                                                const S3ListingJob& job, const S3PathPattern* pattern,
                                                bool speculate) {
  switch (job.kind) {
    case S3ListingJob::Kind::kPage: {
      auto page = fetch_s3_listing_page(context, &slots, job.prefix, job.delimited, job.token,
                                        job.start_after);
      if (!page) return std::unexpected(std::move(page.error()));
      return page_job_result(job.prefix, job.delimited, std::move(*page), job.start_after);
    }
    case S3ListingJob::Kind::kPrefix:
      return run_prefix_job(context, slots, job.prefix, job.start_after, job.depth, speculate);
    case S3ListingJob::Kind::kPattern:
      if (!pattern) return s3_fail("discovery jobs require a pattern");
      return run_pattern_job(context, slots, job, *pattern, speculate);
  }
  return s3_fail("unknown listing job");
}

S3Status run_s3_listing_jobs(S3ListingContext& context, S3ListingJob first,
                             const S3PathPattern* pattern, uint64_t concurrency,
                             const S3ListingConsumer& consumer) {
  // The limit on concurrency is also the limit on worker threads and on request slots.
  if (concurrency < 1 || concurrency > 256) return s3_fail("concurrency must be between 1 and 256");
  S3ListingSlots slots(concurrency);
  // Cleared here so a context can be run again after an abandoned run, as list_s3_prefix does on
  // its retry.
  context.abandoned.store(false);

  struct Finished {
    S3Result<S3ListingJobResult> result;
  };
  Mutex mutex;
  CondVar changed;
  // to_run hands jobs and their speculate flags to workers, and finished carries results back.
  // queue holds discovered jobs not yet handed out. Only the calling thread reads results and
  // calls the consumer.
  std::deque<std::pair<S3ListingJob, bool>> to_run;
  std::deque<Finished> finished;
  bool stopping = false;
  size_t idle = 0;
  std::vector<platform::Thread> workers;

  // idle counts workers waiting for a job; a worker exits once stopping is set and nothing is left
  // to run.
  auto worker = [&] {
    MutexLock lock(mutex);
    while (true) {
      ++idle;
      while (!stopping && to_run.empty()) changed.wait(mutex);
      --idle;
      if (to_run.empty()) return;
      auto [job, speculate] = std::move(to_run.front());
      to_run.pop_front();
      lock.unlock();
      // A panicking job still counts as finished, so the listing ends.
      Finished f{s3_fail("S3 listing task panicked")};
      (void)platform::run_reporting_panic("vez-s3-list", [&] {
        f.result = run_s3_listing_job(context, slots, job, pattern, speculate);
      });
      lock.lock();
      finished.push_back(std::move(f));
      changed.notify_all();
    }
  };

  std::deque<S3ListingJob> queue;
  queue.push_back(std::move(first));
  size_t in_flight = 0;
  std::optional<S3Failure> failure;

  MutexLock lock(mutex);
  while (true) {
    while (!failure && in_flight < concurrency && !queue.empty()) {
      S3ListingJob job = std::move(queue.front());
      queue.pop_front();
      // Splitting is off with a single worker, or once 4096 jobs are pending, so it cannot keep
      // multiplying jobs.
      bool speculate = concurrency >= 2 && in_flight + queue.size() < 4096;
      to_run.emplace_back(std::move(job), speculate);
      ++in_flight;
      // A new thread is started only when queued jobs outnumber idle workers, up to concurrency
      // threads. If a start fails while some worker exists, the job waits for that worker.
      if (idle < to_run.size() && workers.size() < concurrency) {
        if (auto started = platform::start_thread("vez-s3-list", worker)) {
          workers.push_back(std::move(*started));
        } else if (workers.empty()) {
          // Nobody to run what is queued: it ends here.
          failure = S3Failure{std::move(started.error())};
          to_run.clear();
          in_flight = 0;
        }
      }
      changed.notify_all();
    }
    // in_flight reaches zero when every handed-out job has reported and nothing more can be handed
    // out.
    if (in_flight == 0) break;
    while (finished.empty()) changed.wait(mutex);
    Finished f = std::move(finished.front());
    finished.pop_front();
    --in_flight;
    // After a failure the remaining results are drained and dropped, so every running job is
    // waited for.
    if (failure) continue;
    if (!f.result) {
      failure = std::move(f.result.error());
      // Marks the context so fetches still to come fail at once.
      context.abandoned.store(true);
      continue;
    }
    // The consumer runs without the lock so workers can keep posting results.
    lock.unlock();
    for (S3ListingEntry& e : f.result->entries) {
      if (pattern && !s3_pattern_matches_key(*pattern, e.key)) continue;
      if (auto st = consumer(std::move(e)); !st) {
        failure = std::move(st.error());
        context.abandoned.store(true);
        break;
      }
    }
    lock.lock();
    // Child jobs are dropped once the consumer has failed.
    if (!failure) {
      for (S3ListingJob& j : f.result->jobs) queue.push_back(std::move(j));
    }
  }
  // Wakes idle workers to exit; they are joined before returning because they use this frame's
  // locals.
  stopping = true;
  changed.notify_all();
  lock.unlock();
  for (platform::Thread& t : workers) t.join();
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// With ignore rules, a prefix that is itself ignored is only checked for existence and counted at
// most once through the seen set. Other prefixes go to the serial ignore-aware listing. Without
// rules the parallel job runner lists it with at most 32 workers.
S3Result<S3PrefixListing> list_s3_prefix(const S3Client& client, const std::string& bucket,
                                         const std::string& prefix, const S3IgnoreRules* rules,
                                         uint64_t concurrency, std::set<std::string>& ignored) {
  if (rules) {
    S3IgnoreMatch self = s3_key_matching_prefix(rules, prefix, true, ignored);
    if (self.kind != S3IgnoreMatch::Kind::kNotIgnored) {
      S3PrefixListing out;
      auto found = s3_prefix_has_objects(client, bucket, prefix);
      if (!found) return std::unexpected(std::move(found.error()));
      out.found = *found;
      if (out.found) {
        std::optional<std::string> named;
        if (self.kind == S3IgnoreMatch::Kind::kThroughPrefix) named = self.prefix;
        out.ignored_count = s3_seen_keys_insert(named, ignored) ? 1 : 0;
      }
      return out;
    }
    return list_s3_prefix_with_ignores(client, bucket, prefix, *rules, ignored);
  }
  uint64_t c = std::min<uint64_t>(concurrency, 32);
  S3ListingContext context;
  context.client = &client;
  context.bucket = bucket;
  context.root_prefix = prefix;
  S3PrefixListing out;
  auto consume = [&](S3ListingEntry&& e) -> S3Status {
    out.objects.push_back({std::move(e.key), e.size});
    return {};
  };
  S3ListingJob first;
  first.prefix = prefix;
  auto run = run_s3_listing_jobs(context, first, nullptr, c, consume);
  // After a refused split request, the listing restarts with one worker, which turns speculation
  // off; objects from the failed run are cleared first.
  if (!run && context.speculation_refused.load() && run.error().status &&
      *run.error().status == 403) {
    out.objects.clear();
    run = run_s3_listing_jobs(context, first, nullptr, 1, consume);
  }
  if (!run) return std::unexpected(std::move(run.error()));
  // Parallel jobs deliver pages in any order.
  sort_by_key(out.objects);
  out.found = !out.objects.empty();
  return out;
}

namespace {

// Missing fields stay empty here, so the callers decide how a missing key, size or prefix fails.
struct RawPage {
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> objects;  // key, size
  std::vector<std::optional<std::string>> prefixes;
  bool truncated = false;
  std::optional<std::string> next_token;
  bool delimited = false;
};

// Unlike fetch_s3_listing_page, this sends no max-keys or start-after and only checks that the
// page is readable.
S3Result<RawPage> fetch_raw_page(const S3Client& client, const std::string& bucket,
                                 const std::string& prefix, const std::optional<std::string>& token,
                                 bool delimited) {
  S3Call call;
  call.method = "GET";
  call.bucket = bucket;
  call.query = {{"list-type", "2"}, {"prefix", prefix}};
  if (token) call.query.emplace_back("continuation-token", *token);
  if (delimited) call.query.emplace_back("delimiter", "/");
  call.query.emplace_back("encoding-type", "url");
  auto answer = client.send(call);
  if (!answer) return std::unexpected(s3_request_error_from_sdk("S3 listing", std::move(answer.error())));
  pugi::xml_document doc;
  pugi::xml_node result;
  if (doc.load_buffer(answer->body.data(), answer->body.size())) result = doc.child("ListBucketResult");
  if (!result) return s3_fail("S3 listing returned an unreadable page");
  RawPage page;
  page.delimited = delimited;
  bool encoded = answer_is_url_encoded(result);
  auto text_of = [&](pugi::xml_node node) -> S3Result<std::optional<std::string>> {
    if (!node) return std::nullopt;
    auto decoded = decode_s3_listed_key(node.child_value(), encoded);
    if (!decoded) return s3_fail(std::move(decoded.error()));
    return std::move(*decoded);
  };
  for (pugi::xml_node c = result.child("Contents"); c; c = c.next_sibling("Contents")) {
    std::optional<std::string> size;
    auto key = text_of(c.child("Key"));
    if (!key) return std::unexpected(std::move(key.error()));
    if (c.child("Size")) size = c.child_value("Size");
    page.objects.emplace_back(std::move(*key), std::move(size));
  }
  for (pugi::xml_node p = result.child("CommonPrefixes"); p; p = p.next_sibling("CommonPrefixes")) {
    auto prefix_text = text_of(p.child("Prefix"));
    if (!prefix_text) return std::unexpected(std::move(prefix_text.error()));
    page.prefixes.push_back(std::move(*prefix_text));
  }
  page.truncated = std::string_view(result.child_value("IsTruncated")) == "true";
  if (result.child("NextContinuationToken")) page.next_token = result.child_value("NextContinuationToken");
  return page;
}

// A zero-size key ending in "/" is tested as a directory marker when matching ignore rules.
bool tested_as_directory(const std::string& key, uint64_t size) {
  return !key.empty() && size == 0 && key.ends_with("/");
}

}  // namespace

// Lists root depth-first through a stack of prefixes, each read page by page without a delimiter,
// so every key is tested against the rules. Only descents add prefixes to the stack; ignored ones
// are counted rather than listed.
S3Result<S3PrefixListing> list_s3_prefix_with_ignores(const S3Client& client,
                                                      const std::string& bucket,
                                                      const std::string& root,
                                                      const S3IgnoreRules& rules,
                                                      std::set<std::string>& ignored) {
  S3PrefixListing out;
  std::vector<std::string> stack{root};
  // The descent budget counts delimited requests across the whole listing, at most 4.
  uint64_t descent_budget = 4;

  // Validates each object and applies the rules. Kept keys are listed, keys ignored themselves
  // must still be valid relative paths and are counted, and keys ignored through a prefix count
  // once per prefix. Prefixes that are not ignored are pushed to be listed.
  auto process = [&](const RawPage& page, const std::string& p) -> S3Status {
    for (const auto& [key, size_text] : page.objects) {
      if (!key) return s3_fail("S3 listing omitted key");
      if (!key->starts_with(p)) return s3_fail("S3 listing returned a key outside the requested prefix");
      if (!size_text) return s3_fail("S3 listing omitted size");
      auto n = parse_i64(*size_text);
      if (!n) return s3_fail("invalid digit found in string");
      if (*n < 0) return s3_fail("out of range integral type conversion attempted");
      uint64_t size = static_cast<uint64_t>(*n);
      S3IgnoreMatch m = s3_key_matching_prefix(&rules, *key, tested_as_directory(*key, size), ignored);
      switch (m.kind) {
        case S3IgnoreMatch::Kind::kNotIgnored:
          out.objects.push_back({*key, size});
          break;
        case S3IgnoreMatch::Kind::kItself: {
          auto valid = s3_key_from_relative_path(*key);
          if (!valid) return s3_fail(std::move(valid.error()));
          ++out.ignored_count;
          break;
        }
        case S3IgnoreMatch::Kind::kThroughPrefix:
          out.ignored_count += s3_seen_keys_insert(m.prefix, ignored) ? 1 : 0;
          break;
      }
    }
    for (const auto& q : page.prefixes) {
      if (!q) return s3_fail("S3 listing omitted common prefix");
      if (!page.delimited || !q->starts_with(p) || q->size() <= p.size() || !q->ends_with("/")) {
        return s3_fail("S3 listing returned an invalid common prefix");
      }
      S3IgnoreMatch m = s3_key_matching_prefix(&rules, *q, true, ignored);
      if (m.kind == S3IgnoreMatch::Kind::kNotIgnored) {
        stack.push_back(*q);
      } else {
        std::optional<std::string> named;
        if (m.kind == S3IgnoreMatch::Kind::kThroughPrefix) named = m.prefix;
        out.ignored_count += s3_seen_keys_insert(named, ignored) ? 1 : 0;
      }
    }
    return {};
  };

  // A descent below `current`: a page made of the direct objects of every
  // level passed and the last level's common prefixes, or nothing when the
  // descent is abandoned.
  auto descend = [&](const std::string& current) -> S3Result<std::optional<RawPage>> {
    std::string d = current;
    RawPage combined;
    combined.delimited = true;
    while (true) {
      if (descent_budget == 0) return std::optional<RawPage>();
      --descent_budget;
      auto page = fetch_raw_page(client, bucket, d, std::nullopt, true);
      if (!page) return std::unexpected(std::move(page.error()));
      uint64_t ignored_prefixes = 0;
      std::vector<std::string> kept;
      for (const auto& q : page->prefixes) {
        if (!q) return s3_fail("S3 listing omitted common prefix");
        if (!q->starts_with(d) || q->size() <= d.size() || !q->ends_with("/")) {
          return s3_fail("S3 listing returned an invalid common prefix");
        }
        S3IgnoreMatch m = s3_key_matching_prefix(&rules, *q, true, ignored);
        if (m.kind == S3IgnoreMatch::Kind::kNotIgnored) {
          kept.push_back(*q);
        } else {
          ++ignored_prefixes;
        }
      }
      if (page->truncated || kept.size() > 1) return std::optional<RawPage>();
      for (const auto& [key, size] : page->objects) {
        if (!key) return s3_fail("S3 listing omitted key");
        if (!key->starts_with(d)) return s3_fail("S3 listing returned a key outside the requested prefix");
      }
      // For "a/" with one child "a/b/", whose children are "a/b/skip/" (ignored) and "a/b/keep/",
      // this returns the objects of both levels and the two prefixes; process counts "skip" and
      // stacks "keep".
      if (ignored_prefixes > 0) {
        for (auto& o : page->objects) combined.objects.push_back(std::move(o));
        combined.prefixes = std::move(page->prefixes);
        return std::optional<RawPage>(std::move(combined));
      }
      if (kept.size() == 1) {
        for (auto& o : page->objects) combined.objects.push_back(std::move(o));
        d = kept[0];
        continue;
      }
      return std::optional<RawPage>();
    }
  };

  while (!stack.empty()) {
    std::string current = std::move(stack.back());
    stack.pop_back();
    std::optional<std::string> token;
    while (true) {
      auto page = fetch_raw_page(client, bucket, current, token, false);
      if (!page) return std::unexpected(std::move(page.error()));
      if (!page->objects.empty() || !page->prefixes.empty()) out.found = true;
      bool descended = false;
      // A descent is tried only on the first page of a truncated listing whose every object is
      // ignored through a prefix. At least one such prefix must lie fewer levels below current
      // than the budget left. A successful descent replaces the plain paging of current entirely.
      if (descent_budget > 0 && !token && !page->objects.empty() && page->truncated) {
        bool all_through_prefix = true;
        bool shallow = false;
        for (const auto& [key, size_text] : page->objects) {
          if (!key) {
            all_through_prefix = false;
            break;
          }
          uint64_t size = 0;
          if (size_text) {
            auto n = parse_i64(*size_text);
            // A missing or unreadable size counts as 0 here, where it only feeds the directory
            // test; process validates sizes itself.
            size = n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
          }
          S3IgnoreMatch m = s3_key_matching_prefix(&rules, *key, tested_as_directory(*key, size), ignored);
          if (m.kind != S3IgnoreMatch::Kind::kThroughPrefix) {
            all_through_prefix = false;
            break;
          }
          if (m.prefix.starts_with(current)) {
            // Counts the "/" below current: for current "a/" and prefix "a/b/c/", depth is 2.
            auto depth = std::count(m.prefix.begin() + static_cast<long>(current.size()), m.prefix.end(), '/');
            if (static_cast<uint64_t>(depth) < descent_budget) shallow = true;
          }
        }
        if (all_through_prefix && shallow) {
          auto d = descend(current);
          if (!d) return std::unexpected(std::move(d.error()));
          if (*d) {
            VEZ_TRY(process(**d, current));
            descended = true;
          }
        }
      }
      if (descended) break;
      VEZ_TRY(process(*page, current));
      if (!page->truncated) break;
      if (!page->next_token) return s3_fail("truncated S3 listing omitted continuation token");
      // Repeating the token would fetch the same page without end.
      if (page->next_token == token) return s3_fail("S3 listing repeated its continuation token");
      token = page->next_token;
    }
  }
  return out;
}

}  // namespace vez
