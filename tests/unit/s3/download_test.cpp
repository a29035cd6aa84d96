/*
 * Tests the download machinery below the copy driver. It covers S3DestinationWriter in both thread
 * modes, S3TaskPool and S3PoolCall scheduling and panic reporting, partial-file naming, the
 * permission choice, resume-state JSON, the fast ranged GET path and S3ReadRecovery. The fast-path
 * tests queue Scripted answers in a ScriptTransport, which replays one per request and records
 * each request's range header. Results are checked against the bytes written, digests and request
 * counts. These checks show the rules for retrying a range, refusing a mismatching response and
 * ending a body early.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "fsops/hashing.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "platform/unique_fd.h"
#include "report/progress.h"
#include "s3/cancel_state.h"
#include "s3/destination_writer.h"
#include "s3/download.h"
#include "s3/download_plan.h"
#include "s3/read_recovery.h"
#include "s3/recovery_store.h"
#include "s3/task_pool.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// Reads the whole file into a string, 4 KiB at a time, until read returns zero or an error.
std::string read_file(const std::string& path) {
  std::string out;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The writer's behaviour is the same whichever thread applies the writes.
class S3DestinationWriterModes : public ::testing::TestWithParam<S3WriterThread> {};

// Finishing a writer that never wrote succeeds. Twenty 3-byte blocks are then written in reverse
// offset order; getting them back in ascending order shows positioned writes, not appends.
TEST_P(S3DestinationWriterModes, WritesAtOffsetsAndFinishWaits) {
  testing::TempDir dir;
  platform::UniqueFd fd(::open(dir.join("f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  S3DestinationWriter writer(fd.get(), GetParam());
  // Finishing a writer that never wrote starts nothing and succeeds.
  EXPECT_OK(writer.finish());
  for (int i = 19; i >= 0; --i) {
    EXPECT_OK(writer.write(static_cast<uint64_t>(i) * 3, std::string(3, static_cast<char>('a' + i))));
  }
  EXPECT_OK(writer.finish());
  std::string want;
  for (int i = 0; i < 20; ++i) want += std::string(3, static_cast<char>('a' + i));
  EXPECT_EQ(read_file(dir.join("f")), want);
}

TEST_P(S3DestinationWriterModes, FirstFailureIsKeptAndLaterWritesSkipped) {
  testing::TempDir dir;
  dir.write("r", "0123456789");
  // A read-only descriptor makes every write fail with EBADF.
  platform::UniqueFd fd(::open(dir.join("r").c_str(), O_RDONLY | O_CLOEXEC));
  S3DestinationWriter writer(fd.get(), GetParam());
  EXPECT_OK(writer.write(0, "abc"));
  EXPECT_OK(writer.write(3, "def"));
  // write still returns success. The first failure is held and reported by finish, and again by a
  // second finish, while the file keeps its old content.
  EXPECT_ERROR_TEXT(writer.finish(), "Bad file descriptor (os error 9)");
  EXPECT_ERROR_TEXT(writer.finish(), "Bad file descriptor (os error 9)");
  EXPECT_EQ(read_file(dir.join("r")), "0123456789");
}

TEST_P(S3DestinationWriterModes, OffsetBeyondSignedRangeFails) {
  testing::TempDir dir;
  platform::UniqueFd fd(::open(dir.join("f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  S3DestinationWriter writer(fd.get(), GetParam());
  // An offset of 2^63 does not fit a signed file offset. The write is accepted and the failure
  // surfaces at finish.
  EXPECT_OK(writer.write(uint64_t{1} << 63, "x"));
  EXPECT_ERROR_TEXT(writer.finish(), "S3 write offset is too large");
}

INSTANTIATE_TEST_SUITE_P(Threads, S3DestinationWriterModes,
                         ::testing::Values(S3WriterThread::kOwn, S3WriterThread::kCaller));

// Counts this process's threads as the entries of /proc/self/task.
size_t threads_of_process() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The caller-thread writer applies each write before returning and starts no thread. The
// own-thread writer starts exactly one.
TEST(S3DestinationWriter, CallerThreadWritesBeforeReturningAndStartsNoThread) {
  testing::TempDir dir;
  platform::UniqueFd fd(::open(dir.join("f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  size_t before = threads_of_process();
  {
    S3DestinationWriter writer(fd.get(), S3WriterThread::kCaller);
    EXPECT_OK(writer.write(2, "cd"));
    // Already on disk, before any finish().
    EXPECT_EQ(read_file(dir.join("f")), std::string("\0\0cd", 4));
    EXPECT_EQ(threads_of_process(), before);
    EXPECT_OK(writer.finish());
  }
  {
    S3DestinationWriter writer(fd.get(), S3WriterThread::kOwn);
    EXPECT_OK(writer.write(0, "ab"));
    EXPECT_EQ(threads_of_process(), before + 1);
    EXPECT_OK(writer.finish());
  }
  EXPECT_EQ(read_file(dir.join("f")), "abcd");
}

TEST(S3TaskPool, ThreadsFollowTheTasksOutstandingNotTheTasksRun) {
  // Admission as the copy driver does it: at most `window` tasks
  // outstanding, the next one admitted from a finished one's report.
  for (size_t window : {1u, 3u, 8u}) {
    Mutex mutex;
    CondVar changed;
    size_t finished = 0, running = 0, most = 0;
    const size_t total = 200;
    {
      // Declared first so that it outlives the pool's threads.
      std::function<void(size_t)> admit;
      S3TaskPool pool;
      // Mirrors the driver: each finished task admits the one `window` indexes further on, so at
      // most `window` tasks are ever outstanding. With window 1, the 200 tasks run strictly one
      // after another.
      admit = [&](size_t index) {
        if (index >= total) return;
        pool.run(
            [&] {
              MutexLock lock(mutex);
              most = std::max(most, ++running);
            },
            [&, index] {
              {
                MutexLock lock(mutex);
                --running;
                ++finished;
              }
              changed.notify_all();
              admit(index + window);
            });
      };
      for (size_t i = 0; i < window; ++i) admit(i);
      MutexLock lock(mutex);
      changed.wait(mutex, [&] { return finished == total; });
      lock.unlock();
      // Pool threads stay within the outstanding count even though 200 tasks ran in all.
      EXPECT_LE(pool.threads(), window) << window;
      EXPECT_GE(pool.threads(), 1u);
    }
    EXPECT_LE(most, window);
    EXPECT_EQ(finished, total);
  }
}

TEST(S3PoolCall, WaitsForItsWorkAndReusesThePoolThread) {
  S3TaskPool pool;
  for (int i = 0; i < 20; ++i) {
    int value = 0;
    {
      S3PoolCall call;
      call.start(pool, [&] {
        // Only the first call sleeps, so a call that returned without waiting would leave value
        // unchanged at zero.
        platform::sleep_for(std::chrono::milliseconds(i == 0 ? 20 : 0));
        value = i + 1;
      });
      // Dropping the call waits for the work, which may use this scope.
    }
    EXPECT_EQ(value, i + 1);
  }
  // Each call waits for its work before the next starts, so one pool thread serves all twenty.
  EXPECT_EQ(pool.threads(), 1u);
  S3PoolCall unused;
  unused.wait();  // nothing started: returns at once
}

// Panic lines land here instead of on standard error.
std::vector<std::string>& panic_lines() {
  // Function-local statics are built on first use, so the reporter can reach them from pool
  // threads.
  static std::vector<std::string> lines;
  return lines;
}
Mutex& panic_lines_mutex() {
  static Mutex mutex;
  return mutex;
}

TEST(S3TaskPool, APanickingTaskIsReportedAndTheRestRunsOn) {
  {
    MutexLock lock(panic_lines_mutex());
    panic_lines().clear();
  }
  // Routes panic lines into panic_lines; reset to nullptr below so later tests report normally.
  platform::set_panic_reporter([](std::string_view line) {
    MutexLock lock(panic_lines_mutex());
    panic_lines().emplace_back(line);
  });
  std::atomic<int> worked{0};
  std::atomic<int> done{0};
  {
    S3TaskPool pool;
    for (int i = 0; i < 6; ++i) {
      pool.run(
          [&, i] {
            // Tasks 0 and 3 throw in their work; the other four count as worked.
            if (i % 3 == 0) throw std::runtime_error("task " + std::to_string(i) + " broke");
            ++worked;
          },
          [&, i] {
            ++done;
            // Task 5 throws from its completion callback after counting, showing that a throwing
            // callback is reported too.
            if (i == 5) throw std::logic_error("done broke");
          });
    }
    // The destructor waits for every task, the panicking ones included.
  }
  platform::set_panic_reporter(nullptr);
  EXPECT_EQ(worked.load(), 4);
  EXPECT_EQ(done.load(), 6);  // a task that panicked is still done
  std::vector<std::string> lines;
  {
    MutexLock lock(panic_lines_mutex());
    lines = panic_lines();
  }
  // Tasks finish on different threads in any order, so lines are sorted before comparing.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"vez: vez-s3-task panicked: done broke",
                                             "vez: vez-s3-task panicked: task 0 broke",
                                             "vez: vez-s3-task panicked: task 3 broke"}));
}

TEST(S3PartialName, HiddenFixedLengthAndRandom) {
  unsigned char identity[16] = {1, 2, 3};
  std::string name = s3_partial_object_name(identity);
  EXPECT_EQ(name.size(), 80u);
  EXPECT_TRUE(name.starts_with(".vez-s3-"));
  EXPECT_TRUE(name.ends_with(".partial"));
  // The name depends only on the identity bytes, so the same identity always gives the same name.
  // new_s3_partial_object_name gives a different one on each call.
  EXPECT_EQ(name, s3_partial_object_name(identity));
  auto a = new_s3_partial_object_name();
  auto b = new_s3_partial_object_name();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 80u);
}

TEST(S3DownloadPermissions, StoredModeUmaskReplacementAndOverride) {
  struct Case {
    bool preserve;
    uint32_t stored;
    std::optional<uint32_t> override_mode;
    std::optional<uint32_t> replaced;
    uint32_t want;
  };
  // The process umask of a test run is taken as 022.
  uint32_t mask = static_cast<uint32_t>(platform::file_creation_mask());
  // Preserving keeps the sticky bit but drops set-user-ID and set-group-ID (04755 to 0755, 02640
  // to 0640), applies no umask, and wins over a replaced file's mode. Without preserving, the
  // umask applies (0666 & ~022 = 0644) unless a file is being replaced, whose bits are kept. An
  // override is taken as given, set-user-ID included.
  const Case cases[] = {
      {true, 04755, std::nullopt, std::nullopt, 0755},   // set-user-ID never from metadata
      {true, 02640, std::nullopt, 0600, 0640},           // preserved wins over the replaced file
      {true, 01777, std::nullopt, std::nullopt, 01777},  // sticky bit kept
      {false, 04755, std::nullopt, std::nullopt, 0755 & ~mask},
      {false, 0666, std::nullopt, std::nullopt, 0666 & ~mask},
      {false, 0644, std::nullopt, 0600, 0600},  // replacing keeps the file's bits
      {false, 0644, 04711, 0600, 04711},        // an override is taken as given
  };
  for (const Case& c : cases) {
    S3CopyRequest r;
    r.preserve_permissions = c.preserve;
    S3ObjectMetadata m;
    m.mode = c.stored;
    std::optional<S3MetadataOverrides> o;
    if (c.override_mode) o = S3MetadataOverrides{.mode = c.override_mode};
    EXPECT_EQ(s3_download_permissions(r, m, o, c.replaced), c.want) << std::oct << c.stored;
  }
}

TEST(S3DownloadState, JsonRoundTrip) {
  DownloadState s;
  s.etag = "\"e\"";
  s.size = 100;
  s.part_size = 40;
  s.partial = "d/.vez-s3-x.partial";
  s.dev = 7;
  s.ino = 9;
  s.parts = {{0, "aa"}, {2, "cc"}};
  s.hash_algorithm = HashAlgorithm::kSha256;
  std::string text = download_state_json(s);
  // Fixed field order, schema 2, a null version when unset, and parts keyed by decimal index.
  EXPECT_EQ(text,
            "{\"schema\":2,\"etag\":\"\\\"e\\\"\",\"version\":null,\"size\":100,\"part_size\":40,"
            "\"partial\":\"d/.vez-s3-x.partial\",\"dev\":7,\"ino\":9,\"parts\":{\"0\":\"aa\",\"2\":\"cc\"},"
            "\"hash_algorithm\":\"sha256\"}");
  auto back = parse_download_state(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, s);
  // A set version and an absent hash algorithm also survive the round trip.
  s.version = "v1";
  s.hash_algorithm.reset();
  back = parse_download_state(download_state_json(s));
  ASSERT_OK(back);
  EXPECT_EQ(*back, s);
  // A non-numeric part index makes the whole state unreadable.
  EXPECT_FALSE(parse_download_state("{\"schema\":2,\"etag\":\"e\",\"size\":1,\"part_size\":1,\"partial\":\"p\","
                                    "\"dev\":1,\"ino\":1,\"parts\":{\"x\":\"aa\"}}"));
}

// A transport that plays one scripted answer per request: a head, body
// chunks, then either success or a transport failure.
struct Scripted {
  // Status, headers and body chunks to deliver, then an optional failure raised after the chunks.
  int status = 206;
  std::vector<HttpHeader> headers;
  std::vector<std::string> chunks;
  std::optional<HttpFailureKind> failure;
};

class ScriptTransport final : public HttpTransport {
 public:
  std::deque<Scripted> script;
  std::vector<std::string> ranges;

  HttpResult perform(const HttpRequest& request) override {
    Scripted s;
    {
      MutexLock lock(mutex_);
      std::string range;
      for (const HttpHeader& h : request.headers) {
        if (h.name == "range") range = h.value;
      }
      // The range is recorded for every request, as an empty string when absent, even when no
      // answer is left.
      ranges.push_back(range);
      // An empty script answers with a connect failure rather than blocking.
      if (script.empty()) return std::unexpected(HttpFailure{HttpFailureKind::kConnect, Error("no script")});
      s = std::move(script.front());
      script.pop_front();
    }
    HttpResponse response;
    response.status = s.status;
    response.headers = s.headers;
    if (request.on_head) {
      if (auto st = request.on_head(s.status, s.headers); !st) {
        return std::unexpected(HttpFailure{HttpFailureKind::kLocal, st.error()});
      }
    }
    // Only 2xx bodies go to the sink. Error bodies are collected in the response so the client can
    // read the service's Code and Message.
    for (const std::string& c : s.chunks) {
      if (s.status >= 200 && s.status < 300 && request.sink) {
        if (auto st = request.sink->write(c); !st) {
          return std::unexpected(HttpFailure{HttpFailureKind::kLocal, st.error()});
        }
      } else {
        response.body += c;
      }
    }
    // The failure comes after the chunks, so the client sees a body broken off part way.
    if (s.failure) return std::unexpected(HttpFailure{*s.failure, Error("broken off")});
    return response;
  }

 private:
  Mutex mutex_;
};

Scripted range_answer(const std::string& body, uint64_t from, uint64_t size, std::string etag = "\"e1\"") {
  Scripted s;
  // Headers are, in order, content-length (the slice size), etag and content-range. The spoil
  // cases below index them by position. For kBody.substr(5, 10) at 5 of 20, the range reads "bytes
  // 5-14/20".
  s.headers = {{"content-length", std::to_string(body.size())},
               {"etag", std::move(etag)},
               {"content-range", "bytes " + std::to_string(from) + "-" + std::to_string(from + body.size() - 1) +
                                     "/" + std::to_string(size)}};
  s.chunks = {body};
  return s;
}

struct FastPathFixture : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<ScriptTransport> transport = std::make_shared<ScriptTransport>();
  S3CopyRequest request;
  S3CopyContext context;
  S3ObjectInfo object;
  platform::UniqueFd fd;

  void SetUp() override {
    S3Client::Settings settings;
    settings.endpoint = "http://s3.test";
    settings.region = "us-east-1";
    context.request = &request;
    context.client = std::make_shared<S3Client>(settings, SigningCredentials{"AK", "SK", std::nullopt}, transport,
                                                std::make_shared<S3CancelState>(),
                                                std::make_shared<S3LatencyCell>(kS3LatencyUnknown));
    context.tuning = std::make_shared<S3TuningState>(S3AdmissionSettings{},
                                                     std::make_shared<std::atomic<uint64_t>>(kS3LatencyUnknown));
    context.run = progress_reporter_new(false, false, std::nullopt);
    context.bucket = "b";
    // Allows three retries after the first request.
    context.retry_limit = 3;
    object.key = "k";
    object.etag = "\"e1\"";
    // Matches kBody's 20 bytes; the response's total size and ETag are compared against these.
    object.size = 20;
    fd.reset(::open(dir.join("p").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  }

  // Writes through a caller-thread writer by default and returns the hex digest of the fetched
  // bytes.
  Result<std::string> fetch(uint64_t start, uint64_t length) {
    S3DestinationWriter writer(fd.get());
    auto got = download_s3_object_fast(context, object, writer, start, length, HashAlgorithm::kSha256);
    EXPECT_OK(writer.finish());
    return got;
  }
};

const std::string kBody = "0123456789abcdefghij";

TEST_F(FastPathFixture, RangeLandsAtItsOffsetWithItsDigest) {
  transport->script.push_back(range_answer(kBody.substr(5, 10), 5, 20));
  auto got = fetch(5, 10);
  ASSERT_OK(got);
  EXPECT_EQ(*got, digest_bytes_hex(HashAlgorithm::kSha256, kBody.substr(5, 10)).value);
  // Only the range is written, at its own offset, leaving five zero bytes in front.
  EXPECT_EQ(read_file(dir.join("p")), std::string(5, '\0') + kBody.substr(5, 10));
  EXPECT_EQ(transport->ranges, std::vector<std::string>{"bytes=5-14"});
  // Progress counts the ten bytes fetched.
  EXPECT_EQ(context.run->bytes_done(), 10u);
}

TEST_F(FastPathFixture, ShortBodyIsFetchedAgainFromTheRangeStart) {
  Scripted cut = range_answer(kBody.substr(0, 20), 0, 20);
  // Nineteen of twenty bytes arrive, then a transport failure.
  cut.chunks = {kBody.substr(0, 19)};
  cut.failure = HttpFailureKind::kTransport;
  transport->script.push_back(cut);
  transport->script.push_back(range_answer(kBody, 0, 20));
  auto started = std::chrono::steady_clock::now();
  auto got = fetch(0, 20);
  ASSERT_OK(got);
  // The retry comes only after a delay of at least 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  // The retry asks for the whole range again, not from byte 19, and the digest covers the final
  // bytes once.
  EXPECT_EQ(transport->ranges, (std::vector<std::string>{"bytes=0-19", "bytes=0-19"}));
  EXPECT_EQ(read_file(dir.join("p")), kBody);
  EXPECT_EQ(*got, digest_bytes_hex(HashAlgorithm::kSha256, kBody).value);
}

TEST_F(FastPathFixture, BodyEndingEarlyWithoutErrorIsTruncatedAndRetried) {
  Scripted cut = range_answer(kBody, 0, 20);
  cut.chunks = {kBody.substr(0, 7)};
  transport->script.push_back(cut);
  transport->script.push_back(range_answer(kBody, 0, 20));
  ASSERT_OK(fetch(0, 20));
  EXPECT_EQ(transport->ranges.size(), 2u);
  // With no retries left, a body that ends early fails as truncated after a single request.
  context.retry_limit = 0;
  transport->ranges.clear();
  transport->script.push_back(cut);
  EXPECT_ERROR_TEXT(fetch(0, 20), "S3 body truncated");
  EXPECT_EQ(transport->ranges.size(), 1u);
}

TEST_F(FastPathFixture, PermanentFaultsAreNotRetried) {
  struct Case {
    std::function<void(Scripted&)> spoil;
    std::string error;
  };
  // An overlong body, a changed total size, ETag or length, a missing content-range, and an HTTP
  // error are all final. The good answer queued second is never requested.
  const std::vector<Case> cases = {
      {[](Scripted& s) { s.chunks = {kBody + "!"}; }, "S3 body exceeded length"},
      {[](Scripted& s) { s.headers[2].value = "bytes 0-19/21"; }, "S3 response length, range, or ETag differs"},
      {[](Scripted& s) { s.headers[1].value = "\"e2\""; }, "S3 response length, range, or ETag differs"},
      {[](Scripted& s) { s.headers[0].value = "21"; }, "S3 response length, range, or ETag differs"},
      {[](Scripted& s) { s.headers.erase(s.headers.begin() + 2); }, "S3 response length, range, or ETag differs"},
      {[](Scripted& s) {
         s.status = 412;
         s.headers.clear();
         s.chunks = {"<Error><Code>PreconditionFailed</Code><Message>no match</Message></Error>"};
       },
       "S3 GET failed: service error: PreconditionFailed: no match"},
  };
  for (const Case& c : cases) {
    transport->ranges.clear();
    transport->script.clear();
    Scripted s = range_answer(kBody, 0, 20);
    c.spoil(s);
    transport->script.push_back(s);
    transport->script.push_back(range_answer(kBody, 0, 20));
    EXPECT_ERROR_TEXT(fetch(0, 20), c.error);
    EXPECT_EQ(transport->ranges.size(), 1u) << c.error;
  }
}

TEST_F(FastPathFixture, StallsAndServerErrorsAreRetriedUntilTheLimit) {
  Scripted stalled = range_answer(kBody, 0, 20);
  stalled.chunks = {kBody.substr(0, 4)};
  stalled.failure = HttpFailureKind::kTimedOut;
  Scripted busy;
  busy.status = 503;
  busy.chunks = {"<Error><Code>SlowDown</Code><Message>busy</Message></Error>"};
  transport->script = {stalled, busy, range_answer(kBody, 0, 20)};
  ASSERT_OK(fetch(0, 20));
  EXPECT_EQ(transport->ranges.size(), 3u);
  // With one retry allowed, two stalled answers use up both requests and the third answer is never
  // fetched.
  context.retry_limit = 1;
  transport->ranges.clear();
  transport->script = {stalled, stalled, range_answer(kBody, 0, 20)};
  EXPECT_ERROR_TEXT(fetch(0, 20), "request has timed out: broken off");
  EXPECT_EQ(transport->ranges.size(), 2u);
}

TEST_F(FastPathFixture, EmptyRangeSendsNoRangeHeader) {
  object.size = 0;
  Scripted empty;
  empty.status = 200;
  empty.headers = {{"content-length", "0"}, {"etag", "\"e1\""}};
  transport->script.push_back(empty);
  auto got = fetch(0, 0);
  ASSERT_OK(got);
  EXPECT_EQ(*got, digest_bytes_hex(HashAlgorithm::kSha256, "").value);
  // A zero-length fetch sends no Range header, and its digest is that of the empty string.
  EXPECT_EQ(transport->ranges, std::vector<std::string>{""});
}

}  // namespace
}  // namespace vez

namespace vez {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each record with a nonzero size adds one to the budget, capped at 64, and a claim spends eight.
// A claim needs at least eight peers of the same size class that finished after the read started.
// The read's elapsed time must also strictly exceed twice the peers' duration, scaled to the
// read's size, and never be under one second. While a claim is held, recovering() is true and no
// second claim is granted.
TEST(S3ReadRecovery, ClaimsNeedEightComparableFreshPeersAndBudget) {
  const uint64_t k8 = 8u << 20, k5 = 5u << 20, k4 = 4u << 20;
  auto start = std::chrono::steady_clock::now();
  auto after = start + milliseconds(10);
  {
    S3ReadRecovery r;
    for (int i = 0; i < 7; ++i) r.record(k8, seconds(2), after);
    EXPECT_FALSE(r.claim(k8, start, seconds(100)));  // seven peers, budget 7
    r.record(k8, seconds(2), after);
    // Eight peers of 2 s: the limit is 4 s.
    EXPECT_FALSE(r.claim(k8, start, seconds(4)));
    // Peers took 2 s, so the limit is 4 s; 4.001 s passes and 4 s does not.
    auto claim = r.claim(k8, start, milliseconds(4001));
    ASSERT_TRUE(claim);
    EXPECT_TRUE(r.recovering());
    EXPECT_EQ(r.budget(), 0u);
    EXPECT_FALSE(r.claim(k8, start, seconds(100)));  // one claim at a time
    claim.reset();
    EXPECT_FALSE(r.recovering());
  }
  {
    S3ReadRecovery r;
    for (int i = 0; i < 8; ++i) r.record(k4, seconds(1), after);
    EXPECT_FALSE(r.claim(k8, start, seconds(100)));  // another size class
    // 5 MiB rounds up to the 8 MiB class, so these peers count; the 4 MiB ones are another class.
    for (int i = 0; i < 8; ++i) r.record(k5, seconds(1), after);
    // 5 MiB peers count for 8 MiB, scaled by 8/5: 1.6 s, limit 3.2 s.
    EXPECT_FALSE(r.claim(k8, start, milliseconds(3200)));
    EXPECT_TRUE(r.claim(k8, start, milliseconds(3300)));
    EXPECT_EQ(r.budget(), 8u);
  }
  {
    S3ReadRecovery r;
    for (int i = 0; i < 8; ++i) r.record(k8, milliseconds(100), after);
    EXPECT_FALSE(r.claim(k8, start, milliseconds(999)));  // never under 1 s
    // The peers finished 1 ms before this read started, so none count as fresh.
    EXPECT_FALSE(r.claim(k8, after + milliseconds(1), seconds(10)));  // peers finished before it started
    EXPECT_TRUE(r.claim(k8, start, milliseconds(1001)));
  }
  {
    S3ReadRecovery r;
    r.record(0, seconds(1), after);
    EXPECT_EQ(r.budget(), 0u);
    // A hundred records reach the cap of 64, and the claim then leaves 56.
    for (int i = 0; i < 100; ++i) r.record(k8, seconds(1), after);
    EXPECT_EQ(r.budget(), 64u);
    EXPECT_TRUE(r.claim(k8, start, seconds(3)));
    EXPECT_EQ(r.budget(), 56u);
  }
}

TEST(S3ReadRecovery, SizeClasses) {
  // Sizes round up to the next power of two, with 0 counted as 1; for example 5 MiB becomes 8 MiB
  // and 3 becomes 4.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {5u << 20, 8u << 20}, {8u << 20, 8u << 20}};
  for (auto [n, c] : cases) EXPECT_EQ(s3_read_size_class(n), c) << n;
}

}  // namespace
}  // namespace vez
