// The copy workers end to end through the worker test driver: the same
// cases run with the worker sessions in this process and with `vez
// --server` helpers over pipes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <random>
#include <set>

#include "bwlimit/bwlimit.h"
#include "fsops/hashing.h"
#include "platform/threads.h"
#include "testing/output_capture.h"
#include "testing/bytes.h"
#include "testing/temp_dir.h"
#include "testing/test_thread.h"
#include "worker_driver.h"

namespace vez::testing {
namespace {

constexpr uint64_t MiB = 1048576;

// Sets both the access and the modification time to whole seconds, with zero microseconds, because
// the tests compare only tv_sec.
void set_mtime(const std::string& path, int64_t seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Names that are not hidden: published files, not partial files (a stopped
// copy leaves its partial files for the next run to reuse).
std::set<std::string> published_in(const std::string& dir);

// Lists hidden partial files too. An unreadable directory gives an empty set rather than failing.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.insert(name);
  }
  ::closedir(d);
  return out;
}

std::set<std::string> published_in(const std::string& dir) {
  std::set<std::string> out;
  for (const std::string& name : names_in(dir)) {
    // name[0] is read without a check; readdir never returns an empty name.
    if (name[0] != '.') out.insert(name);
  }
  return out;
}

// Tells a file that was republished as a new object apart from one updated in place.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Turns a run's results, one per worker, into one string, so a whole run compares at once: two
// workers that both succeed give "ok;ok;".
std::string statuses(const std::vector<Status>& results) {
  std::string out;
  for (const Status& s : results) out += s ? "ok;" : s.error().to_string() + ";";
  return out;
}

// Every TEST_P here runs once per endpoint in the INSTANTIATE list at the end: sessions in this
// process, and helpers over pipes.
class WorkerCopyTest : public ::testing::TestWithParam<DriverEndpoint> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp_.join("src").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp_.join("dst").c_str(), 0755), 0);
  }
  // The debug flag goes straight to the driver; only the second run of the first test sets it.
  std::unique_ptr<WorkerDriver> driver(bool debug = false) {
    auto d = std::make_unique<WorkerDriver>(GetParam(), src(), dst(), debug);
    // Every byte crosses the sessions: no whole-file local copy.
    d->options().same_machine = false;
    return d;
  }
  std::string src() const { return tmp_.join("src"); }
  std::string dst() const { return tmp_.join("dst"); }
  std::string src_file(const std::string& name) const { return src() + "/" + name; }
  std::string dst_file(const std::string& name) const { return dst() + "/" + name; }
  void write_source(const std::string& name, const std::string& bytes) {
    tmp_.write("src/" + name, bytes);
  }
  std::string read_destination(const std::string& name) { return tmp_.read("dst/" + name); }

  TempDir tmp_;
};

TEST_P(WorkerCopyTest, OneChangedByteRewritesOnlyItsBlock) {
  const uint64_t size = 12 * MiB + 100;  // four blocks of 4 MiB, the last short
  std::string content = random_bytes(size, 7);
  write_source("big", content);
  set_mtime(src_file("big"), 1700000000);
  {
    auto first = driver();
    first->add_file("big");
    EXPECT_EQ(statuses(first->run(1)), "ok;");
    // Four range requests, one for each 4 MiB block of the first copy, the short last block
    // included.
    EXPECT_EQ(first->statistics().range_requests, 4u);
  }
  ASSERT_TRUE(vez::testing::same_bytes(read_destination("big"), content));
  ino_t before = inode_of(dst_file("big"));

  // The byte at 6 MiB lies in the second block, which spans 4 MiB to 8 MiB, so only that block
  // differs. XOR with 0x5a always changes the byte.
  content[6 * MiB] = static_cast<char>(content[6 * MiB] ^ 0x5a);
  write_source("big", content);
  set_mtime(src_file("big"), 1700000100);
  auto second = driver(true);
  second->add_file("big");
  EXPECT_EQ(statuses(second->run(1)), "ok;");

  EXPECT_TRUE(vez::testing::same_bytes(read_destination("big"), content));
  // A new inode shows that the rewritten file was published by replacing the old one, not patched
  // in place.
  EXPECT_NE(inode_of(dst_file("big")), before) << "the file is published as a new object";
  EXPECT_EQ(names_in(dst()), std::set<std::string>{"big"}) << "no partial file is left";
  struct stat st {};
  ASSERT_EQ(::stat(dst_file("big").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000100);
  WorkerStatistics stats = second->statistics();
  EXPECT_EQ(stats.range_requests, 1u);
  // Reused bytes are 12 MiB + 100 − 4 MiB = 8 MiB + 100: the first, third and short last blocks.
  EXPECT_EQ(stats.reused_bytes, size - 4 * MiB);
  EXPECT_EQ(second->progress().bytes_done(), 4 * MiB);
  EXPECT_EQ(second->progress().bytes_unchanged.load(), size - 4 * MiB);
  EXPECT_EQ(second->progress().files_done.load(), 1u);
  // Only helpers have their own stderr; the destination helper's line reports the single 4 MiB
  // block it wrote.
  if (GetParam() == DriverEndpoint::kHelper) {
    std::string destination_lines;
    for (const auto& [role, text] : second->helper_stderr()) {
      if (role == "destination") destination_lines += text;
    }
    EXPECT_EQ(destination_lines, "vez server: 1 blocks, 4 MiB\n");
  }
}

TEST_P(WorkerCopyTest, IdenticalContentGetsOnlyItsMetadata) {
  std::string content = random_bytes(5 * MiB, 3);
  write_source("same", content);
  tmp_.write("dst/same", content);
  set_mtime(src_file("same"), 1700000000);
  // The times differ, so the time alone cannot mark the file unchanged, yet no range is requested
  // and no byte is sent.
  set_mtime(dst_file("same"), 1600000000);
  ino_t before = inode_of(dst_file("same"));
  auto d = driver();
  d->add_file("same");
  EXPECT_EQ(statuses(d->run(1)), "ok;");
  EXPECT_TRUE(vez::testing::same_bytes(read_destination("same"), content));
  // The same inode: the file keeps its object, and only its time is set to the source's.
  EXPECT_EQ(inode_of(dst_file("same")), before);
  struct stat st {};
  ASSERT_EQ(::stat(dst_file("same").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(d->progress().bytes_done(), 0u);
  EXPECT_EQ(d->progress().files_unchanged.load(), 1u);
  EXPECT_EQ(d->statistics().range_requests, 0u);
  EXPECT_EQ(names_in(dst()), std::set<std::string>{"same"});
}

TEST_P(WorkerCopyTest, ExpectedDigestShortcutAppliesMetadataOnly) {
  std::string content = random_bytes(3 * MiB, 11);
  write_source("kept", content);
  tmp_.write("dst/kept", content);
  // Same size and time on both sides, different permissions.
  set_mtime(src_file("kept"), 1700000000);
  set_mtime(dst_file("kept"), 1700000000);
  ASSERT_EQ(::chmod(src_file("kept").c_str(), 0640), 0);
  ASSERT_EQ(::chmod(dst_file("kept").c_str(), 0600), 0);
  auto d = driver();
  d->options().preserve_mask |= metadata_flag::kPermissions;
  // The expected digest is the source content's BLAKE3 hex, so the destination already matches it
  // and no byte needs to move.
  d->options().expected_hashes["kept"] = digest_bytes_hex(HashAlgorithm::kBlake3, content);
  d->add_file("kept");
  EXPECT_EQ(statuses(d->run(1)), "ok;");
  struct stat st {};
  ASSERT_EQ(::stat(dst_file("kept").c_str(), &st), 0);
  // The mask drops the file-type bits. The permissions come from the source (0640), not the old
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(d->progress().bytes_done(), 0u);
  EXPECT_EQ(d->progress().bytes_unchanged.load(), 3 * MiB);
  EXPECT_EQ(d->progress().files_unchanged.load(), 1u);
  EXPECT_EQ(d->statistics().range_requests, 0u);
}

TEST_P(WorkerCopyTest, ExpectedDigestMismatchCopiesTheFile) {
  std::string content = random_bytes(MiB, 12);
  std::string stale = random_bytes(MiB, 13);
  write_source("f", content);
  tmp_.write("dst/f", stale);
  set_mtime(src_file("f"), 1700000000);
  // Size and time match, but the destination's bytes do not hash to the expected digest, so the
  // file is copied anyway.
  set_mtime(dst_file("f"), 1700000000);
  auto d = driver();
  d->options().expected_hashes["f"] = digest_bytes_hex(HashAlgorithm::kBlake3, content);
  d->add_file("f");
  EXPECT_EQ(statuses(d->run(1)), "ok;");
  EXPECT_TRUE(vez::testing::same_bytes(read_destination("f"), content));
  EXPECT_EQ(d->progress().files_done.load(), 1u);
}

TEST_P(WorkerCopyTest, PipelinedRequestsMoveEveryByteOfSeveralFiles) {
  std::vector<std::string> contents;
  for (int i = 0; i < 3; ++i) {
    // Sizes are MiB + 123, MiB + 246 and MiB + 369. At 64 KiB per piece, each is 16 full pieces
    // plus a tail, which is the 17 counted below.
    contents.push_back(random_bytes(MiB + 123 * (i + 1), 20 + i));
    write_source("p" + std::to_string(i), contents.back());
  }
  auto d = driver();
  d->options().tuning.copy_path = CopyPathMode::kRanges;
  d->options().tuning.request_size = 65536;
  d->options().block_size = 65536;
  for (int i = 0; i < 3; ++i) d->add_file("p" + std::to_string(i));
  EXPECT_EQ(statuses(d->run(2)), "ok;ok;");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(vez::testing::same_bytes(read_destination("p" + std::to_string(i)), contents[i]));
  }
  // 17 pieces per file, more when an idle worker split a range off-grid.
  EXPECT_GE(d->statistics().range_requests, 3u * 17u);
  EXPECT_EQ(d->statistics().streaming_ranges, 0u);
  // 123 × (1 + 2 + 3) = 738 bytes beyond the three whole MiB.
  EXPECT_EQ(d->progress().bytes_done(), 3 * MiB + 123 * 6);
  EXPECT_EQ(names_in(dst()), (std::set<std::string>{"p0", "p1", "p2"}));
}

TEST_P(WorkerCopyTest, ReadStreamsMoveEveryByteAlsoWhenSplit) {
  std::string content = random_bytes(4 * MiB + 77, 31);
  write_source("s", content);
  auto d = driver();
  d->options().tuning.copy_path = CopyPathMode::kStreaming;
  d->options().tuning.request_size = 65536;
  d->options().block_size = 65536;
  d->add_file("s");
  // A second worker finds the stream's range and takes half of it.
  EXPECT_EQ(statuses(d->run(2)), "ok;ok;");
  EXPECT_TRUE(vez::testing::same_bytes(read_destination("s"), content));
  WorkerStatistics stats = d->statistics();
  EXPECT_GE(stats.streaming_ranges, 1u);
  // 4 MiB + 77 at 64 KiB is 64 full blocks and a 77-byte tail: 65 blocks at least, however the
  // range was split.
  EXPECT_GE(stats.streamed_blocks, 65u);
  EXPECT_EQ(d->progress().bytes_done(), content.size());
  EXPECT_EQ(names_in(dst()), std::set<std::string>{"s"});
}

TEST_P(WorkerCopyTest, ARangeReplyMismatchStopsTheCopy) {
  write_source("a", random_bytes(MiB, 41));
  write_source("b", random_bytes(MiB, 42));
  auto d = driver();
  d->options().tuning.copy_path = CopyPathMode::kRanges;
  d->options().tuning.request_size = 65536;
  d->add_file("a");
  d->add_file("b");
  auto [source, destination] = d->open_pair();
  auto scripted = std::make_unique<ScriptedSession>(std::move(source));
  // Every Block reply is shifted by one byte, so the first range requested at (0, 65536) comes
  // back as (1, 65536).
  scripted->alter = [](WireResponse& reply) {
    if (auto* block = std::get_if<resp::Block>(&reply)) block->off += 1;
  };
  std::vector<std::pair<std::unique_ptr<RemoteSession>, std::unique_ptr<RemoteSession>>> pairs;
  pairs.emplace_back(std::move(scripted), std::move(destination));
  std::vector<Status> results = d->run_with(std::move(pairs));
  ASSERT_FALSE(results[0]);
  EXPECT_TRUE(results[0].error().is(ErrorKind::kRangeReplyMismatch));
  EXPECT_EQ(results[0].error().to_string(),
            "source block range (1, 65536) does not match requested range (0, 65536): source "
            "range reply violates the protocol");
  EXPECT_TRUE(d->scheduler().is_stopped());
  // The mismatch ends the worker through its own result and stops the scheduler. It is not counted
  // as a file error.
  EXPECT_EQ(d->progress().errors.load(), 0u);
  EXPECT_EQ(published_in(dst()), std::set<std::string>{});
}

TEST_P(WorkerCopyTest, NoSpaceStopsTheCopyAfterOneReport) {
  // Largest first: n1 is the first file prepared.
  write_source("n1", random_bytes(300000, 50));
  write_source("n2", random_bytes(200000, 51));
  write_source("n3", random_bytes(100000, 52));
  auto d = driver();
  // A 64 KiB request size keeps every file here, all of them over 64 KiB, out of small batches.
  d->options().tuning.request_size = 65536;  // no small batches
  for (const char* name : {"n1", "n2", "n3"}) d->add_file(name);
  auto [source, destination] = d->open_pair();
  auto scripted = std::make_unique<ScriptedSession>(std::move(destination));
  scripted->alter = [](WireResponse& reply) {
    // Every Prepared reply would be replaced, but the stop after n1's failure means no other file
    // gets a line.
    if (std::holds_alternative<resp::Prepared>(reply)) {
      reply = resp::EndpointError{WireError{"No space left on device", ErrorClass::kNoSpace, 28}};
    }
  };
  std::vector<std::pair<std::unique_ptr<RemoteSession>, std::unique_ptr<RemoteSession>>> pairs;
  pairs.emplace_back(std::move(source), std::move(scripted));
  OutputCapture capture(0);
  EXPECT_EQ(statuses(d->run_with(std::move(pairs))), "ok;");
  std::string err = capture.take_stderr();
  // Exactly one line: n2 and n3 are neither reported nor published.
  EXPECT_EQ(err, "vez: " + dst() + "/n1: prepare: No space left on device\n");
  EXPECT_EQ(d->progress().errors.load(), 1u);
  EXPECT_TRUE(d->scheduler().is_stopped());
  EXPECT_EQ(published_in(dst()), std::set<std::string>{});
}

TEST_P(WorkerCopyTest, AFileFailureIsReportedOnceAcrossWorkers) {
  write_source("x", "abc");
  auto d = driver();
  uint64_t file = d->add_file("x");
  auto one = d->open_pair();
  auto two = d->open_pair();
  CopyWorkerContext a, b;
  // Two contexts over two session pairs, sharing one scheduler, one progress reporter and one set
  // of options, as two workers would.
  for (auto [context, pair] : {std::pair{&a, &one}, std::pair{&b, &two}}) {
    context->source = pair->first.get();
    context->destination = pair->second.get();
    context->scheduler = &d->scheduler();
    context->progress = &d->progress();
    context->options = &d->options();
  }
  b.worker_index = 1;
  OutputCapture capture(0);
  // A truthy Status means the failure was handled and the worker may go on.
  EXPECT_TRUE(handle_file_failure(a, file, Error("write: disk said no")));
  EXPECT_TRUE(handle_file_failure(b, file, Error("write: disk said no again")));
  // Only the first worker's text reaches stderr; the second failure of the same file is silent.
  EXPECT_EQ(capture.take_stderr(), "vez: " + dst() + "/x: write: disk said no\n");
  EXPECT_EQ(d->progress().errors.load(), 1u);
  EXPECT_TRUE(d->scheduler().file_failed(file));
  // The failure marks this one file; the copy as a whole goes on.
  EXPECT_FALSE(d->scheduler().is_stopped());
  // RangeReplyMismatch is fatal for the worker and is not reported here.
  Error mismatch("bad block", ErrorKind::kRangeReplyMismatch);
  Status fatal = handle_file_failure(a, file, mismatch);
  ASSERT_FALSE(fatal);
  EXPECT_TRUE(fatal.error().is(ErrorKind::kRangeReplyMismatch));
  EXPECT_EQ(d->progress().errors.load(), 1u);
}

TEST_P(WorkerCopyTest, ASourceThatVanishedIsReportedAsTheSourceChange) {
  // Removed after planning: one file new at the destination (its ranges
  // read the source), one whose old copy the destination hashes beside the
  // source, one sent in a small batch. Whatever step met the missing source
  // first, on either side, the file fails with the source's change; the
  // file beside them is copied.
  write_source("fresh", random_bytes(MiB, 71));
  write_source("hashed", random_bytes(MiB, 72));
  write_source("small", "tiny");
  write_source("kept", "kept bytes");
  tmp_.write("dst/hashed", random_bytes(MiB, 73));
  auto d = driver();
  // At 64 KiB, the 1 MiB files go by ranges, while "small" and "kept" stay under it for a small
  // batch.
  d->options().tuning.request_size = 65536;
  d->options().block_size = 65536;
  for (const char* name : {"fresh", "hashed", "small", "kept"}) d->add_file(name);
  for (const char* name : {"fresh", "hashed", "small"}) {
    ASSERT_EQ(::unlink(src_file(name).c_str()), 0);
  }
  OutputCapture capture(0);
  EXPECT_EQ(statuses(d->run(1)), "ok;");
  std::string err = capture.take_stderr();
  for (const char* name : {"fresh", "hashed", "small"}) {
    EXPECT_NE(
        err.find("vez: " + dst() + "/" + name + ": source changed during transfer (or vanished)\n"),
        std::string::npos)
        << err;
  }
  EXPECT_EQ(err.find("open confined"), std::string::npos) << err;
  // One error for each removed file. The fourth file, kept, is copied as usual.
  EXPECT_EQ(d->progress().errors.load(), 3u);
  EXPECT_EQ(read_destination("kept"), "kept bytes");
  // hashed keeps its old destination copy. fresh and small had no destination, so nothing is
  // published for them.
  EXPECT_EQ(published_in(dst()), (std::set<std::string>{"hashed", "kept"}));
}

TEST_P(WorkerCopyTest, ASessionLostMidRangeGivesTheRestBack) {
  std::string content = random_bytes(MiB, 61);
  write_source("lost", content);
  auto d = driver();
  d->options().tuning.copy_path = CopyPathMode::kRanges;
  d->options().tuning.request_size = 65536;
  d->options().block_size = 65536;
  uint64_t file = d->add_file("lost");
  auto [source, destination] = d->open_pair();
  auto scripted = std::make_unique<ScriptedSession>(std::move(source));
  // The hashing set-up, five pieces, then nothing.
  scripted->fail_after_replies = 6;
  std::vector<std::pair<std::unique_ptr<RemoteSession>, std::unique_ptr<RemoteSession>>> pairs;
  pairs.emplace_back(std::move(scripted), std::move(destination));
  std::vector<Status> first = d->run_with(std::move(pairs));
  ASSERT_FALSE(first[0]);
  EXPECT_EQ(first[0].error().to_string(), "test connection lost");
  // A lost session ends only this worker: neither the copy nor the file is failed.
  EXPECT_FALSE(d->scheduler().is_stopped());
  EXPECT_FALSE(d->scheduler().file_failed(file));
  SchedulerCounters counters = d->scheduler().counters();
  // What was left of the file is back in the queue as one range, and none of it is still claimed.
  EXPECT_EQ(counters.queued_ranges, 1u);
  EXPECT_EQ(counters.active_ranges, 0u);
  EXPECT_LT(d->progress().bytes_done(), content.size());

  EXPECT_EQ(statuses(d->run(1)), "ok;");
  EXPECT_TRUE(vez::testing::same_bytes(read_destination("lost"), content));
  // The reporter is shared by both runs, so a total equal to the size shows that the pieces done
  // before the loss were counted once.
  EXPECT_EQ(d->progress().bytes_done(), content.size());
  EXPECT_EQ(d->progress().files_done.load(), 1u);
  EXPECT_EQ(d->progress().errors.load(), 0u);
  EXPECT_EQ(names_in(dst()), std::set<std::string>{"lost"});
}

TEST_P(WorkerCopyTest, AFinalizeReplyLostAfterPublishingIsRecovered) {
  std::string content = random_bytes(300000, 71);
  write_source("r", content);
  auto d = driver();
  d->options().tuning.request_size = 1 * MiB;
  // A 300000-byte file is far over 512 bytes, so it goes through prepare, write and finalize
  // rather than a small batch.
  d->options().tuning.batch_bytes = 512;  // not a small batch
  d->add_file("r");
  auto [source, destination] = d->open_pair();
  auto scripted = std::make_unique<ScriptedSession>(std::move(destination));
  // Hashing set-up, Prepared, the write, then the finalize's reply.
  scripted->alter = [&, n = 0](WireResponse& reply) mutable {
    // The fourth destination reply is the finalize's Ok, and it arrives after the file was
    // published. Turning it into an error must lead to neither a report nor a second copy.
    if (++n == 4) {
      EXPECT_TRUE(std::holds_alternative<resp::Ok>(reply));
      reply = resp::Err{"reply lost"};
    }
  };
  std::vector<std::pair<std::unique_ptr<RemoteSession>, std::unique_ptr<RemoteSession>>> pairs;
  pairs.emplace_back(std::move(source), std::move(scripted));
  OutputCapture capture(0);
  EXPECT_EQ(statuses(d->run_with(std::move(pairs))), "ok;");
  EXPECT_EQ(capture.take_stderr(), "");
  EXPECT_TRUE(vez::testing::same_bytes(read_destination("r"), content));
  EXPECT_EQ(d->progress().files_done.load(), 1u);
  EXPECT_EQ(d->progress().errors.load(), 0u);
}

TEST_P(WorkerCopyTest, BatchSizesFollowTheQueueAndTheTarget) {
  for (int i = 0; i < 4; ++i) write_source("s" + std::to_string(i), std::string(100 + i, 'a'));
  {
    // Three queued beside the first, a target of 4, nobody batching: ceil(4 / 4) = 1.
    auto d = driver();
    d->set_worker_target(4);
    for (int i = 0; i < 4; ++i) d->add_file("s" + std::to_string(i));
    std::vector<std::pair<std::unique_ptr<RemoteSession>, std::unique_ptr<RemoteSession>>> pairs;
    pairs.push_back(d->open_pair());
    EXPECT_EQ(statuses(d->run_with(std::move(pairs))), "ok;");
    // Four files in the queue, a target of 4 and nobody else batching: ceil(4 / 4) = 1 file per
    // batch, so four batches.
    EXPECT_EQ(d->statistics().max_batch_files, 1u);
    EXPECT_EQ(d->statistics().small_batches, 4u);
  }
  for (int i = 0; i < 42; ++i) write_source("t" + std::to_string(i), std::string(200 + i, 'b'));
  auto d = driver();
  d->set_worker_target(4);
  for (int i = 0; i < 42; ++i) d->add_file("t" + std::to_string(i));
  // Another batch builder holds one file: 40 queued beside the worker's
  // first, a share of 3, ceil(41 / 3) = 14.
  d->scheduler().mark_scan_done();
  // The test claims one file and opens a batch for it, standing for another worker already
  // building a batch.
  auto held = d->scheduler().try_next_work();
  ASSERT_TRUE(held && std::holds_alternative<WholeFileItem>(*held));
  d->scheduler().begin_small_batch();
  d->scheduler().commit_small_batch(1);
  // Once the queue is empty, the worker waits for the other builder. Ending that batch here lets
  // the run finish.
  vez::testing::TestThread release([&] {
    // Once the worker has emptied the queue and waits, the other builder ends.
    while (d->scheduler().counters().queued_files > 0 ||
           d->scheduler().counters().waiting_workers == 0) {
      platform::sleep_for(std::chrono::milliseconds(5));
    }
    d->scheduler().end_small_batch(1);
  });
  std::vector<std::pair<std::unique_ptr<RemoteSession>, std::unique_ptr<RemoteSession>>> pairs;
  pairs.push_back(d->open_pair());
  EXPECT_EQ(statuses(d->run_with(std::move(pairs))), "ok;");
  release.join();
  // The first batch takes ceil(41 / 3) = 14 files, so the 41 files go in batches of 14, 14 and 13.
  EXPECT_EQ(d->statistics().max_batch_files, 14u);
  // 41 is the 42 files minus the one the test claimed, which is never copied.
  EXPECT_EQ(d->progress().files_done.load(), 41u);
}

TEST_P(WorkerCopyTest, ASmallBatchKeepsNoRecordsInTheFileTable) {
  // A batch builds its files' records chunk by chunk for the requests and
  // keeps none in the file table, so that a batch of thousands of files
  // holds only the chunk it is copying.
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    write_source("f" + std::to_string(i), random_bytes(16 * 1024, 200 + i));
  }
  // The empty file shares the batch with the others; its destination must exist and be empty.
  write_source("empty", "");
  auto d = driver();
  for (int i = 0; i < kFiles; ++i) d->add_file("f" + std::to_string(i));
  d->add_file("empty");
  CopyScheduler& scheduler = d->scheduler();
  auto [source, destination] = d->open_pair();
  auto scripted = std::make_unique<ScriptedSession>(std::move(source));
  uint64_t replies = 0, most_built = 0;
  scripted->alter = [&](WireResponse&) {
    ++replies;
    // The largest record count seen at any reply, for the check that no record was kept at any
    // point.
    most_built = std::max(most_built, scheduler.built_record_count());
  };
  std::vector<std::pair<std::unique_ptr<RemoteSession>, std::unique_ptr<RemoteSession>>> pairs;
  pairs.emplace_back(std::move(scripted), std::move(destination));
  EXPECT_EQ(statuses(d->run_with(std::move(pairs))), "ok;");
  EXPECT_EQ(d->statistics().small_batches, 1u);
  // All forty-one files went in one batch: 40 of 16 KiB plus the empty one.
  EXPECT_EQ(d->statistics().max_batch_files, uint64_t{kFiles} + 1);
  EXPECT_GT(replies, 0u);
  EXPECT_EQ(most_built, 0u);
  EXPECT_EQ(scheduler.built_record_count(), 0u);
  EXPECT_EQ(d->progress().files_done.load(), uint64_t{kFiles} + 1);
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "f" + std::to_string(i);
    EXPECT_TRUE(same_bytes(read_destination(name), random_bytes(16 * 1024, 200 + i))) << name;
  }
  EXPECT_EQ(read_destination("empty"), "");
}

TEST_P(WorkerCopyTest, ASmallBatchMovesUnderTheBandwidthLimit) {
  // Eight files of 16 KiB at 256 KiB/s: each waits for its slot, so the
  // last one cannot start before 7 x 16 KiB / 256 KiB/s = 437.5 ms.
  constexpr int kFiles = 8;
  for (int i = 0; i < kFiles; ++i) {
    write_source("p" + std::to_string(i), random_bytes(16 * 1024, 300 + i));
  }
  auto d = driver();
  d->options().bandwidth = std::make_shared<BandwidthLimiter>(256 * 1024);
  for (int i = 0; i < kFiles; ++i) d->add_file("p" + std::to_string(i));
  std::vector<std::pair<std::unique_ptr<RemoteSession>, std::unique_ptr<RemoteSession>>> pairs;
  pairs.push_back(d->open_pair());
  // The clock starts before the sessions run, so the check is only a lower bound.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(statuses(d->run_with(std::move(pairs))), "ok;");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(437'500));
  EXPECT_GT(d->statistics().small_batches, 0u);
  // No range requests: every file went through the paced small batch.
  EXPECT_EQ(d->statistics().range_requests, 0u);
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "p" + std::to_string(i);
    EXPECT_TRUE(same_bytes(read_destination(name), random_bytes(16 * 1024, 300 + i))) << name;
  }
}

TEST_P(WorkerCopyTest, AFileLargerThanOnePacingIntervalGoesByPacedRanges) {
  // At 256 KiB/s a pacing interval of 125 ms holds 32 KiB: a 96 KiB file is
  // no small file but three requests, the last of which cannot start before
  // 64 KiB / 256 KiB/s = 250 ms.
  write_source("big", random_bytes(96 * 1024, 400));
  auto d = driver();
  d->options().bandwidth = std::make_shared<BandwidthLimiter>(256 * 1024);
  d->add_file("big");
  std::vector<std::pair<std::unique_ptr<RemoteSession>, std::unique_ptr<RemoteSession>>> pairs;
  pairs.push_back(d->open_pair());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(statuses(d->run_with(std::move(pairs))), "ok;");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(d->statistics().small_batches, 0u);
  // Three requests of 32 KiB; neither the file nor a request goes past one pacing interval.
  EXPECT_EQ(d->statistics().range_requests, 3u);
  EXPECT_TRUE(same_bytes(read_destination("big"), random_bytes(96 * 1024, 400)));
}

// Test names carry the endpoint's name, as driver_endpoint_name gives it.
INSTANTIATE_TEST_SUITE_P(Endpoints, WorkerCopyTest,
                         ::testing::Values(DriverEndpoint::kInProcess, DriverEndpoint::kHelper),
                         [](const auto& info) { return driver_endpoint_name(info.param); });

}  // namespace
}  // namespace vez::testing
