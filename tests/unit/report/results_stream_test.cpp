/*
 * Tests the results stream, which writes one JSON record per newline-terminated line to a file
 * path or an open descriptor. Each test opens a stream with open_results_stream or
 * results_stream_on_descriptor and writes records through the write_results_* helpers. It then
 * drops the stream so the output is closed, and reads the text back from a temp file or from a
 * pipe's read end. The expected lines show keys in sorted order and an envelope of schema,
 * schema_version and a per-stream seq counter that starts at 0. Other tests cover refused targets,
 * descriptor ownership, the capturing stream that forwards into an outer stream, failure
 * reporting, concurrent writers, path encoding and the symlink policy switch.
 */
#include "report/results_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "platform/threads.h"
#include "testing/output_capture.h"
#include "testing/temp_dir.h"
#include "testing/test_thread.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using testing::TempDir;

// Splits text at each '\n' and drops the terminators, so "a\nb\n" gives {"a","b"} and empty text
// gives no lines; trailing text without a final '\n' fails the test and is not returned.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "an unterminated line";
    // Stopping is required: with end at npos, start would become npos + 1, which wraps to 0, and
    // the loop would never end.
    if (end == std::string::npos) break;
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A pipe whose reading end the test drains.
struct Pipe {
  // -1 marks a closed end; only the read end is closed by the destructor, because tests hand the
  // write end to a stream that closes it.
  int read = -1, write = -1;
  // Both ends are close-on-exec, and the buffer is raised to 1 MiB so writers do not block before
  // drain runs; the concurrency test writes 800 lines of 100 to 250 payload bytes plus envelope,
  // well over a default-sized pipe.
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
    ::fcntl(write, F_SETPIPE_SZ, 1 << 20);
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
  }
  // The read end is made non-blocking, so the loop stops at end of file (all writers closed) or at
  // -1 when the pipe is empty but a writer remains, and never hangs.
  std::string drain() {
    std::string out;
    ::fcntl(read, F_SETFL, O_NONBLOCK);
    char buf[65536];
    for (ssize_t n; (n = ::read(read, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
};

// Options with only a destination path set; every other member keeps its default.
ResultsOptions file_options(const std::string& path) {
  ResultsOptions options;
  options.path = path;
  return options;
}

// A copy with deletions, not a dry run, to a file: the first operand is empty and becomes a local
// source, while the second has a host and user and becomes an ssh destination with "user":"ann".
// The run kind shows as "prune":true, and the false third argument shows as "mapping":false.
TEST(ResultsStream, RunRecordOfACopyToAnSshHost) {
  TempDir tmp;
  std::string path = tmp.join("r.ndjson");
  ResultsOptions options = file_options(path);
  options.operands = {{}, {std::string("host.example"), std::string("ann")}};
  auto stream = open_results_stream(options, ResultsRunKind::kCopyWithDeletions, false);
  ASSERT_OK(stream);
  ASSERT_NE(*stream, nullptr);
  write_results_error_record(stream->get(), "vez: boom", "io", "not_found");
  // Destroying the stream closes the file, so the read below sees every record.
  stream->reset();  // closes the file

  std::vector<std::string> lines = lines_of(tmp.read("r.ndjson"));
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  // Capture group 1 is a 32-digit lowercase hex run_id and group 2 is started_at.
  const std::regex run(
      R"(\{"dry_run":false,"endpoints":\[\{"kind":"local","role":"source"\},)"
      R"(\{"host":"host.example","kind":"ssh","role":"destination","user":"ann"\}\],)"
      R"j("mapping":false,"mode":"cp","prune":true,"run_id":"([0-9a-f]{32})",)j"
      R"j("schema":"vez.automation","schema_version":2,"seq":0,"started_at":([0-9]+),)j"
      R"("type":"run","vez_version":"0.7.0"\})");
  ASSERT_TRUE(std::regex_match(lines[0], m, run)) << lines[0];
  // started_at must be within 5 seconds of the current Unix time.
  EXPECT_NEAR(std::stoll(m[2]), static_cast<long long>(::time(nullptr)), 5);
  EXPECT_EQ(
      lines[1],
      R"({"class":"io","message":"vez: boom","os_kind":"not_found","schema":"vez.automation",)"
      R"("schema_version":2,"seq":1,"type":"error"})");

  // umask can only be read by setting it, so it is set to 0 and then restored; the file must be
  // created as 0666 under the mask, e.g. 0644 for a mask of 022.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << st.st_mode;
}

// Each case opens a dry-run stream, which writes only the run record, and checks the endpoints
// array and the keys that follow it up to "run_id".
TEST(ResultsStream, RunRecordEndpointsOfRemovalsAndS3) {
  struct Case {
    const char* name;
    ResultsRunKind kind;
    std::vector<ResultsOperand> operands;
    std::optional<ResultsS3Sides> s3;
    const char* endpoints;
    const char* tail;
  };
  const Case cases[] = {
      {"removal lists only its first operand",
       ResultsRunKind::kRemoval,
       {{std::string("h"), std::nullopt}, {}},
       std::nullopt,
       R"([{"host":"h","kind":"ssh","role":"source"}])",
       R"("mode":"rm",)"},
      {"no operands",
       ResultsRunKind::kCopy,
       {},
       std::nullopt,
       "[]",
       R"("mapping":true,"mode":"cp","prune":false,)"},
      {"upload to S3",
       ResultsRunKind::kCopy,
       {{}, {}},
       ResultsS3Sides{std::nullopt, "bkt"},
       R"([{"kind":"local","role":"source"},{"host":"s3://bkt","kind":"s3","role":"destination"}])",
       R"("mapping":true,"mode":"cp","prune":false,)"},
      {"S3 to S3",
       ResultsRunKind::kCopy,
       {},
       ResultsS3Sides{"a", "b"},
       R"([{"host":"s3://a","kind":"s3","role":"source"},{"host":"s3://b","kind":"s3","role":"destination"}])",
       R"("mapping":true,"mode":"cp","prune":false,)"},
      {"download from S3",
       ResultsRunKind::kCopy,
       {},
       ResultsS3Sides{"bkt", std::nullopt},
       R"([{"host":"s3://bkt","kind":"s3","role":"source"},{"kind":"local","role":"destination"}])",
       R"("mapping":true,"mode":"cp","prune":false,)"},
  };
  // A fresh directory per case, since a results file that already exists is refused.
  for (const Case& c : cases) {
    TempDir tmp;
    ResultsOptions options = file_options(tmp.join("r"));
    options.operands = c.operands;
    options.s3 = c.s3;
    options.dry_run = true;
    // The returned stream is a temporary destroyed at the end of this statement, which closes the
    // file after the run record.
    ASSERT_OK(open_results_stream(options, c.kind, true));
    std::string line = tmp.read("r");
    // A substring check, because run_id and the keys after it vary.
    EXPECT_NE(line.find(std::string(R"({"dry_run":true,"endpoints":)") + c.endpoints + "," +
                        c.tail + R"("run_id")"),
              std::string::npos)
        << c.name << ": " << line;
  }
}

// Options with neither path nor fd open nothing and succeed with a null stream.
TEST(ResultsStream, NoResultsRequestedGivesNoStream) {
  auto stream = open_results_stream(ResultsOptions{}, ResultsRunKind::kCopy, false);
  ASSERT_OK(stream);
  EXPECT_EQ(*stream, nullptr);
  // Every writer accepts the missing stream.
  write_results_error_record(nullptr, "x");
  write_results_copy_summary(nullptr, ResultsCopySummary{.status = "success"});
  // A null stream never reports failure.
  EXPECT_FALSE(results_stream_failed(nullptr));
}

// Each refused open returns an error whose text names the --results or --results-fd argument.
TEST(ResultsStream, RefusedFilesAndDescriptors) {
  TempDir tmp;
  tmp.write("r.ndjson", "earlier run\n");
  const std::string existing = tmp.join("r.ndjson");
  EXPECT_ERROR_TEXT(
      open_results_stream(file_options(existing), ResultsRunKind::kCopy, false),
      "--results " + existing +
          ": the file already exists; a results file holds exactly one run — remove it or choose "
          "a new name (recurring jobs can timestamp: run-$(date +%s).ndjson)");
  // The refused open leaves the earlier run's content untouched.
  EXPECT_EQ(tmp.read("r.ndjson"), "earlier run\n");
  // A directory at the path counts as an existing entry too.
  ASSERT_EQ(::mkdir(tmp.join("d").c_str(), 0755), 0);
  EXPECT_ERROR_TEXT(
      open_results_stream(file_options(tmp.join("d")), ResultsRunKind::kCopy, false),
      "--results " + tmp.join("d") +
          ": the file already exists; a results file "
          "holds exactly one run — remove it or choose a new name (recurring jobs can "
          "timestamp: run-$(date +%s).ndjson)");
  EXPECT_ERROR_TEXT(open_results_stream(file_options("r/"), ResultsRunKind::kCopy, false),
                    "--results r/: operator file path has a trailing slash");
  // A missing parent directory gives the operating system's error text.
  EXPECT_ERROR_TEXT(
      open_results_stream(file_options(tmp.join("missing/r")), ResultsRunKind::kCopy, false),
      "--results " + tmp.join("missing/r") + ": No such file or directory (os error 2)");
  // The link points at a regular file and is used as a directory component; under the default
  // policy the open is refused at that component.
  ASSERT_EQ(::symlink("r.ndjson", tmp.join("link").c_str()), 0);
  ResultsOptions via_link = file_options(tmp.join("link/x"));
  auto refused = open_results_stream(via_link, ResultsRunKind::kCopy, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("--results " + tmp.join("link/x") +
                                                      ": refusing symlink component"))
      << refused.error().to_string();

  // A final link counts as an existing entry, dangling or not, whatever
  // links the policy follows: nothing is created through it.
  ASSERT_EQ(::symlink(tmp.join("target").c_str(), tmp.join("dangling").c_str()), 0);
  for (SymlinkPolicy policy :
       {SymlinkPolicy::kRefuse, SymlinkPolicy::kTrustedOwner, SymlinkPolicy::kFollow}) {
    ResultsOptions options = file_options(tmp.join("dangling"));
    options.symlink_policy = policy;
    auto refused_link = open_results_stream(options, ResultsRunKind::kCopy, false);
    ASSERT_FALSE(refused_link);
    EXPECT_TRUE(
        refused_link.error().to_string().ends_with(": the file already exists; a results "
                                                   "file holds exactly one run — remove it "
                                                   "or choose a new name (recurring jobs "
                                                   "can timestamp: run-$(date +%s).ndjson)"));
    // The dangling link's target must still not exist, so nothing was written through the link.
    EXPECT_NE(::access(tmp.join("target").c_str(), F_OK), 0);
  }
  // Links in the middle of the path follow the policy.
  ASSERT_EQ(::mkdir(tmp.join("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", tmp.join("via").c_str()), 0);
  ResultsOptions through = file_options(tmp.join("via/r.ndjson"));
  through.symlink_policy = SymlinkPolicy::kTrustedOwner;
  ASSERT_OK(open_results_stream(through, ResultsRunKind::kCopy, false));
  EXPECT_EQ(::access(tmp.join("real/r.ndjson").c_str(), F_OK), 0);

  ResultsOptions closed;
  // Descriptor 987 is assumed not open in the test process.
  closed.fd = 987;
  EXPECT_ERROR_TEXT(open_results_stream(closed, ResultsRunKind::kCopy, false),
                    "--results-fd 987: descriptor is not open; connect it in the caller, e.g. "
                    "--results-fd 987 987>run.ndjson");
  // A descriptor opened O_RDONLY is refused, and the message suggests a shell redirection that
  // opens it for writing.
  int ro = ::open(existing.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  ResultsOptions read_only;
  read_only.fd = ro;
  EXPECT_ERROR_TEXT(open_results_stream(read_only, ResultsRunKind::kCopy, false),
                    "--results-fd " + std::to_string(ro) +
                        ": descriptor is open read-only; connect "
                        "it for writing, e.g. --results-fd " +
                        std::to_string(ro) + " " + std::to_string(ro) + ">run.ndjson");
  ::close(ro);
}

// For a pipe write end (O_WRONLY) and a file opened O_RDWR, the stream must set FD_CLOEXEC on a
// descriptor that lacks it, and must close the descriptor when it is destroyed.
TEST(ResultsStream, DescriptorIsOwnedAndMadeCloseOnExec) {
  for (int mode : {O_WRONLY, O_RDWR}) {
    Pipe pipe;
    // dup never copies FD_CLOEXEC, so the check at the end shows that opening the stream set it.
    int fd = ::dup(pipe.write);  // without close-on-exec
    ::close(pipe.write);
    ResultsOptions options;
    options.fd = fd;
    // With stream_mapping_control set, records carry schema_version 3 instead of 2, as checked
    // below.
    options.stream_mapping_control = true;
    if (mode == O_RDWR) {
      TempDir tmp;
      ::close(fd);
      fd = ::open(tmp.join("rw").c_str(), O_RDWR | O_CREAT, 0600);
      options.fd = fd;
    }
    auto stream = open_results_stream(options, ResultsRunKind::kRemoval, false);
    ASSERT_OK(stream);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    if (mode == O_WRONLY) {
      stream->reset();
      std::string text = pipe.drain();
      EXPECT_NE(text.find(R"("schema_version":3,"seq":0)"), std::string::npos) << text;
    } else {
      stream->reset();
    }
    // F_GETFD returns -1 on a descriptor that is not open.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the stream closes the descriptor it owns";
  }
}

// Every writer's record goes through one pipe stream, and each record's seq follows the write
// order from 0 to 8.
TEST(ResultsStream, RecordTypesWithPathsHashesAndMetadata) {
  Pipe pipe;
  auto stream = results_stream_on_descriptor(pipe.write);
  // Registers metadata per destination without writing a line; out/a's later operation result
  // gains "metadata":{"mode":420,"mtime":-5} (0644 octal is 420), while out/nothing, with nothing
  // set, gains no metadata key.
  record_mapping_metadata(stream.get(), {{.destination = "out/a", .mode = 0644, .mtime = -5},
                                         {.destination = "out/nothing"}});
  // 9 bytes whose last two are not valid UTF-8, so src is written base64-encoded while dst stays
  // utf-8.
  const std::string odd = std::string("dir/bad\xff\xfe", 9);
  write_results_trace_record(
      stream.get(),
      {.bytes = 12, .action = "copy", .dst = "out/a", .kind = "file", .reason = "new", .src = odd});
  // The digest appears as expected_hash, with the algorithm written as "xxh3-128".
  DigestInput digest{HashAlgorithm::kXxh3_128, "00112233445566778899aabbccddeeff"};
  write_results_operation_result(stream.get(),
                                 {.bytes = 12,
                                  .attempts = 1,
                                  .action = "copy",
                                  .dst = "out/a",
                                  .kind = "file",
                                  .disposition = "succeeded"},
                                 &digest);
  // failure_class is written under the key "class", beside os_kind, retryable and message.
  write_results_operation_result(stream.get(), {.action = "copy",
                                                .dst = "out/nothing",
                                                .kind = "file",
                                                .disposition = "failed",
                                                .retryable = "no",
                                                .failure_class = "io",
                                                .os_kind = "permission_denied",
                                                .message = "vez: open: denied"});
  write_results_error_record(stream.get(), "vez: plain");
  // The version appears as s3_version_id and s3_delete_marker, and the removal trace's disposition
  // is "would_remove".
  ResultsS3Version version{.version_id = "v1", .delete_marker = true};
  write_results_removal_trace(stream.get(), {.selector = 2, .path = "k", .kind = "object"},
                              &version);
  write_results_selection_result(stream.get(), {.selector = 0, .path = "a/b", .status = "missing"});
  write_results_removal_result(
      stream.get(),
      {.selector = 1, .path = "x", .disposition = "removed", .kind = "file", .attempts = 1});
  // Progress members left unset, such as files_done and bytes_unchanged, are still written as 0.
  write_results_progress_record(stream.get(), {.bytes_done = 5,
                                               .bytes_total = 10,
                                               .files_total = 2,
                                               .scanned = 3,
                                               .scan_done = true,
                                               .elapsed_ms = 1500,
                                               .rate_bytes_per_second = 3,
                                               .eta_ms = 1667});
  // The removal summary is a "result" record with "mode":"rm" and zeros for unset counters.
  write_results_removal_summary(
      stream.get(),
      {.status = "success", .selectors_total = 3, .entries_planned = 2, .elapsed_ms = 9});
  // Written after the result record, this one is dropped; the expected output ends at seq 8.
  write_results_error_record(stream.get(), "after the end");
  stream.reset();

  const std::string env = R"("schema":"vez.automation","schema_version":2,"seq":)";
  // "selector" sorts before "seq".
  auto sel_env = [](int selector) {
    return R"("schema":"vez.automation","schema_version":2,"selector":)" +
           std::to_string(selector) + R"(,"seq":)";
  };
  std::vector<std::string> expected = {
      R"({"action":"copy","bytes":12,"dst":{"encoding":"utf-8","value":"out/a"},"kind":"file","reason":"new",)" +
          env + R"(0,"src":{"encoding":"base64","value":"ZGlyL2JhZP/+"},"type":"trace"})",
      R"({"action":"copy","attempts":1,"bytes":12,"disposition":"succeeded","dst":{"encoding":"utf-8","value":"out/a"},)"
      R"("expected_hash":{"algorithm":"xxh3-128","value":"00112233445566778899aabbccddeeff"},"kind":"file",)"
      R"("metadata":{"mode":420,"mtime":-5},)" +
          env + R"(1,"type":"operation_result"})",
      R"({"action":"copy","class":"io","disposition":"failed","dst":{"encoding":"utf-8","value":"out/nothing"},)"
      R"("kind":"file","message":"vez: open: denied","os_kind":"permission_denied","retryable":"no",)" +
          env + R"(2,"type":"operation_result"})",
      R"({"message":"vez: plain",)" + env + R"(3,"type":"error"})",
      R"({"disposition":"would_remove","kind":"object","path":{"encoding":"utf-8","value":"k"},"s3_delete_marker":true,)"
      R"("s3_version_id":"v1",)" +
          sel_env(2) + R"(4,"type":"removal_trace"})",
      R"({"path":{"encoding":"utf-8","value":"a/b"},)" + sel_env(0) +
          R"(5,"status":"missing","type":"selection_result"})",
      R"({"attempts":1,"disposition":"removed","kind":"file","path":{"encoding":"utf-8","value":"x"},)" +
          sel_env(1) + R"(6,"type":"removal_result"})",
      R"({"bytes_done":5,"bytes_total":10,"bytes_unchanged":0,"elapsed_ms":1500,"eta_ms":1667,"files_done":0,)"
      R"("files_excluded":0,"files_total":2,"files_unchanged":0,"rate_bytes_per_second":3,"scan_done":true,)"
      R"("scanned":3,)" +
          env + R"(7,"type":"progress"})",
      R"({"dry_run":false,"elapsed_ms":9,"entries_already_absent":0,"entries_failed":0,"entries_planned":2,)"
      R"("entries_removed":0,"errors":0,"exit_code":0,"mode":"rm","schema":"vez.automation","schema_version":2,)"
      R"("selectors_missing":0,"selectors_resolved":0,"selectors_total":3,"seq":8,"status":"success","type":"result"})",
  };
  EXPECT_EQ(lines_of(pipe.drain()), expected);
}

// Copy summary members left unset are still written as 0 or false; the true third argument shows
// as "bytes_total_known":true.
TEST(ResultsStream, CopySummaryAlwaysAndOptionalMembers) {
  Pipe pipe;
  auto stream = results_stream_on_descriptor(pipe.write);
  write_results_copy_summary(stream.get(),
                             {.status = "partial",
                              .exit_code = 23,
                              .files_transferred = 1,
                              .errors = 1,
                              .bytes_transferred = 7,
                              .elapsed_ms = 12,
                              .copying_ms = 3,
                              .deletions_planned = 0,
                              .deletions_completed = 0,
                              .deletions_blocked = 0},
                             true);
  stream.reset();
  EXPECT_EQ(
      pipe.drain(),
      R"({"bytes_total_known":true,"bytes_transferred":7,"bytes_unchanged":0,"copying_ms":3,)"
      R"("deletions_blocked":0,"deletions_completed":0,"deletions_planned":0,)"
      R"("directories_created":0,"dry_run":false,"elapsed_ms":12,"errors":1,"exit_code":23,)"
      R"("files_excluded":0,"files_transferred":1,"files_unchanged":0,"schema":"vez.automation",)"
      R"("schema_version":2,"seq":0,"specials_created":0,"status":"partial",)"
      R"("symlinks_created":0,"type":"result"})"
      "\n");
}

TEST(ResultsStream, CapturingStreamForwardsAndKeepsTheResult) {
  Pipe pipe;
  // The outer stream writes schema_version 3, and its seq spans records written directly and those
  // forwarded from the inner stream.
  auto outer = results_stream_on_descriptor(pipe.write, 3);
  write_results_error_record(outer.get(), "outer first");
  ResultsOptions options;
  // With options.existing set, open_results_stream returns that same stream instead of opening a
  // new target.
  options.existing = new_capturing_results_stream(outer);
  auto inner = open_results_stream(options, ResultsRunKind::kCopy, false);
  ASSERT_OK(inner);
  ASSERT_EQ(inner->get(), options.existing.get());
  // The inner run record does not reach the pipe; only the inner error does, numbered seq 1 by the
  // outer stream.
  write_results_record(inner->get(), nlohmann::json{{"type", "run"}}, false);
  write_results_error_record(inner->get(), "inner error");
  write_results_copy_summary(inner->get(), {.status = "success"});
  // After the summary is captured, later inner records are dropped and never reach the outer
  // stream.
  write_results_error_record(inner->get(), "dropped after the inner result");
  // The captured summary has no seq and can be taken only once; a second take returns nothing.
  auto captured = take_captured_summary_record(**inner);
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ((*captured)["status"], "success");
  EXPECT_FALSE(captured->contains("seq"));
  EXPECT_FALSE(take_captured_summary_record(**inner).has_value());
  write_results_error_record(outer.get(), "outer last");
  outer.reset();
  EXPECT_EQ(
      lines_of(pipe.drain()),
      (std::vector<std::string>{
          R"({"message":"outer first","schema":"vez.automation","schema_version":3,"seq":0,"type":"error"})",
          R"({"message":"inner error","schema":"vez.automation","schema_version":3,"seq":1,"type":"error"})",
          R"({"message":"outer last","schema":"vez.automation","schema_version":3,"seq":2,"type":"error"})",
      }));
}

TEST(ResultsStream, BrokenStreamWarnsOnceAndTellsItsListenerOnce) {
  // Captures standard error so the one warning line can be compared.
  testing::OutputCapture capture(0);
  Pipe pipe;
  auto stream = results_stream_on_descriptor(pipe.write);
  int told = 0;
  set_results_failure_listener(*stream, [&] { ++told; });
  write_results_error_record(stream.get(), "first");
  ::close(pipe.read);
  pipe.read = -1;
  write_results_error_record(stream.get(), "lost");
  write_results_error_record(stream.get(), "lost too");
  write_results_copy_summary(stream.get(), {.status = "success"});
  EXPECT_TRUE(results_stream_failed(stream.get()));
  // Three more writes follow the failure, yet the listener runs and the warning prints only once.
  EXPECT_EQ(told, 1);
  EXPECT_EQ(capture.take_stderr(),
            "vez: warning: --results stream failed (Broken pipe (os error 32)); further records "
            "are lost\n");
  int late = 0;
  set_results_failure_listener(*stream, [&] { ++late; });
  // A listener installed after the failure is called at once.
  EXPECT_EQ(late, 1) << "a listener set after the failure hears of it at once";
}

// If the run record cannot be written, opening fails and closes the descriptor it was given.
TEST(ResultsStream, FailedRunRecordFailsTheOpen) {
  testing::OutputCapture capture(0);
  Pipe pipe;
  ::close(pipe.read);
  pipe.read = -1;
  ResultsOptions options;
  options.fd = pipe.write;
  EXPECT_ERROR_TEXT(open_results_stream(options, ResultsRunKind::kCopy, false),
                    "--results stream failed before the run record was written");
  EXPECT_EQ(::fcntl(pipe.write, F_GETFD), -1) << "the descriptor is closed";
}

// Four threads write 200 records each, 800 in all, and each line must parse whole with seq equal
// to its position, so numbering and writing must happen together per record.
TEST(ResultsStream, ConcurrentWritersKeepLinesWholeAndNumbered) {
  Pipe pipe;
  auto stream = results_stream_on_descriptor(pipe.write);
  std::vector<vez::testing::TestThread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Thread t writes 100 + 50t copies of one letter: 100 'a', 150 'b', 200 'c', 250 'd'.
        write_results_error_record(stream.get(), std::string(100 + t * 50, 'a' + t));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  stream.reset();
  std::vector<std::string> lines = lines_of(pipe.drain());
  ASSERT_EQ(lines.size(), 800u);
  for (size_t i = 0; i < lines.size(); ++i) {
    auto record = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(record["seq"], i);
  }
}

TEST(ResultsStream, PathEncoding) {
  EXPECT_EQ(encode_results_path("a/b").dump(), R"({"encoding":"utf-8","value":"a/b"})");
  EXPECT_EQ(encode_results_path("caf\xc3\xa9").dump(),
            "{\"encoding\":\"utf-8\",\"value\":\"caf\xc3\xa9\"}");
  EXPECT_EQ(encode_results_path(std::string("\xff", 1)).dump(),
            R"({"encoding":"base64","value":"/w=="})");
  EXPECT_EQ(encode_results_path(std::string("a\0b", 3)).dump(),
            R"({"encoding":"utf-8","value":"a\u0000b"})");
}

// The first flag selects kTrustedOwner, the second kFollow, and neither kRefuse; both flags set is
// not checked here.
TEST(ResultsStream, SymlinkPolicyOfEachSyntax) {
  EXPECT_EQ(results_symlink_policy(true, false), SymlinkPolicy::kTrustedOwner);
  EXPECT_EQ(results_symlink_policy(false, true), SymlinkPolicy::kFollow);
  EXPECT_EQ(results_symlink_policy(false, false), SymlinkPolicy::kRefuse);
}

}  // namespace
}  // namespace vez
