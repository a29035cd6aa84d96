// Descriptor copies driven through their typed request with nothing but
// this machine: streams between descriptors and paths here, and what is
// refused before any byte moves. Copies with an SSH host, an S3 server or
// a pipe peer are the end-to-end suite's.
#include "streams/descriptor_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "server/descriptor_streams.h"
#include "testing/output_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// What a case hands the copy: "src" holding "payload" open for reading,
// "out" open for writing, and a pipe whose two ends the test holds.
class Ends {
 public:
  // Opens "src" (the seven bytes of "payload") for reading, and creates or truncates "out" for
  // writing. Neither open result is checked, so a failed open leaves -1 in its field. Only the
  // pipe's creation is checked, and only as a non-fatal expectation.
  explicit Ends(const testing::TempDir& dir) : dir_(dir) {
    dir.write("src", "payload");
    source = ::open(dir.join("src").c_str(), O_RDONLY | O_CLOEXEC);
    output = ::open(dir.join("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  }
  // Closes all four descriptors when the case ends, so the next case's Ends may get the same
  // numbers again. Expected texts therefore take a descriptor number from the current Ends, never
  // from a constant.
  ~Ends() {
    for (int fd : {source, output, pipe[0], pipe[1]}) ::close(fd);
  }
  // Copying is forbidden because each copy's destructor would close the same four descriptors.
  Ends(const Ends&) = delete;
  Ends& operator=(const Ends&) = delete;

  std::string path(const std::string& name) const { return dir_.join(name); }

  int source = -1, output = -1;
  int pipe[2] = {-1, -1};

 private:
  // Held by reference, so the TempDir must outlive this object; the tests ensure this by declaring
  // the directory before the Ends.
  const testing::TempDir& dir_;
};

// The descriptor "src" placed --as `target` at this machine.
DescriptorCopyRequest descriptor_as(const Ends& ends, const std::string& target) {
  // The cases that write to output_fd instead of a path pass an empty target here.
  DescriptorCopyRequest r;
  r.source = StreamSourceKind::kDescriptor;
  r.source_fd = ends.source;
  r.target = target;
  r.placement = PlacementKind::kAs;
  return r;
}

// Uses lstat rather than stat, so nothing is followed and a dangling symlink at the path still
// counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// `text` with each key replaced by its value.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  // Only the first occurrence of each key is replaced, keys taken in list order. For example,
  // "descriptor {fd} to {dir}/t" with fd 5 and directory D becomes "descriptor 5 to D/t".
  for (const auto& [key, value] : values) {
    if (size_t at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
  }
  return text;
}

struct Outcome {
  std::string error;  // empty: the copy ended with status 0
  std::string stderr_text;
};

// Folds the copy's Result into text: a failed Result gives the error's to_string, and a successful
// one must carry status 0. In both cases the captured stderr is returned for comparison.
Outcome run(const DescriptorCopyRequest& request) {
  // A path here is served in this process, as vez serves it.
  install_descriptor_streams();
  // No tuning-history run is written anywhere.
  testing::ScopedEnv history("VEZ_TUNING_HISTORY", "");
  testing::OutputCapture capture(0);
  Result<int> status = run_descriptor_copy(request);
  Outcome outcome;
  if (!status) {
    outcome.error = status.error().to_string();
  } else {
    EXPECT_EQ(*status, 0);
  }
  // Taken after the copy returns, so it holds everything the copy printed to stderr, including the
  // skip and dry-run messages.
  outcome.stderr_text = capture.take_stderr();
  return outcome;
}

TEST(DescriptorCopy, MovesTheStreamBetweenDescriptorsAndPathsHere) {
  struct Case {
    const char* what;
    std::function<DescriptorCopyRequest(Ends&)> request;
    const char* file;      // what holds the bytes afterwards
    std::string contents;  // "": the file must not exist
    // Defaults to empty, so a case that names no text requires the copy to print nothing.
    std::string stderr_text = "";
  };
  const std::vector<Case> cases = {
      {"a descriptor --as a path", [](Ends& e) { return descriptor_as(e, e.path("t")); }, "t",
       "payload"},
      {"a descriptor --as a path in a directory made by nobody",
       [](Ends& e) { return descriptor_as(e, e.path("missing/t")); }, "missing/t", "payload"},
      {"a descriptor to a descriptor",
       [](Ends& e) {
         // An empty target with output_fd set sends the stream to the descriptor for "out" rather
         // than to a path.
         DescriptorCopyRequest r = descriptor_as(e, "");
         r.output_fd = e.output;
         return r;
       },
       "out", "payload"},
      {"a path here to a descriptor",
       [](Ends& e) {
         // A kPath source names the file "src" by path, and source_fd stays unset.
         DescriptorCopyRequest r;
         r.source = StreamSourceKind::kPath;
         r.source_path = e.path("src");
         r.output_fd = e.output;
         return r;
       },
       "out", "payload"},
      {"--only-new keeps an existing file",
       [](Ends& e) {
         // "old" is written with "kept" before each case, so only_new must leave those four bytes
         // alone and report the skip on stderr.
         DescriptorCopyRequest r = descriptor_as(e, e.path("old"));
         r.settings.only_new = true;
         return r;
       },
       "old", "kept", "Skipped stream destination {dir}/old\n"},
      {"a dry run writes nothing and says what it would do",
       [](Ends& e) {
         // The expected "(7 bytes)" is the length of "payload". Because contents is empty, "t"
         // must not exist afterwards.
         DescriptorCopyRequest r = descriptor_as(e, e.path("t"));
         r.settings.dry_run = true;
         return r;
       },
       "t", "", "Would copy stream descriptor {fd} to {dir}/t (7 bytes)\n"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh directory, with "old" written before Ends opens its descriptors, so
    // no case sees another's files.
    testing::TempDir dir;
    dir.write("old", "kept");
    Ends ends(dir);
    const Outcome outcome = run(c.request(ends));
    EXPECT_EQ(outcome.error, "") << c.what;
    // The placeholders are filled with this case's source descriptor number and directory path,
    // because both change from run to run.
    EXPECT_EQ(outcome.stderr_text,
              fill(c.stderr_text, {{"{fd}", std::to_string(ends.source)}, {"{dir}", dir.path()}}))
        << c.what;
    // An empty expected contents means the file must be absent, not that it must be empty.
    if (c.contents.empty()) {
      EXPECT_FALSE(exists(dir.join(c.file))) << c.what;
    } else {
      EXPECT_EQ(dir.read(c.file), c.contents) << c.what;
    }
  }
}

TEST(DescriptorCopy, RefusesBeforeAnyByteMoves) {
  struct Case {
    const char* what;
    std::function<DescriptorCopyRequest(Ends&)> request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"metadata for an output pipe",
       [](Ends& e) {
         // Asks to preserve permissions on the pipe's write end; this is refused because a pipe
         // has no file metadata to carry.
         DescriptorCopyRequest r = descriptor_as(e, "");
         r.output_fd = e.pipe[1];
         r.settings.preserve.permissions = true;
         return r;
       },
       "--preserve requires a regular-file destination; an output pipe, socket, or device "
       "cannot carry file metadata"},
      {"--skip-newer for a pipe source",
       [](Ends& e) {
         DescriptorCopyRequest r = descriptor_as(e, e.path("t"));
         // The pipe's read end replaces "src" as the source, so there is no regular-file timestamp
         // to compare.
         r.source_fd = e.pipe[0];
         r.settings.skip_newer = true;
         return r;
       },
       "--skip-newer requires a regular-file source timestamp; pipes, sockets, and devices have "
       "no payload timestamp"},
      {"metadata of a pipe source",
       [](Ends& e) {
         DescriptorCopyRequest r = descriptor_as(e, e.path("t"));
         r.source_fd = e.pipe[0];
         r.settings.preserve.times = true;
         return r;
       },
       "--preserve requires regular-file source metadata; a byte stream cannot preserve a pipe, "
       "socket, or device node"},
      {"a source descriptor that is not open",
       [](Ends& e) {
         DescriptorCopyRequest r = descriptor_as(e, e.path("t"));
         // 1000 is taken to be a descriptor number this process has not opened.
         r.source_fd = 1000;
         return r;
       },
       "descriptor 1000 is not open"},
      {"an output descriptor open only for reading",
       [](Ends& e) {
         DescriptorCopyRequest r = descriptor_as(e, "");
         // The pipe's read end, open only for reading, stands in as the output. The error names
         // its number, which is filled in below as {pipe0}.
         r.output_fd = e.pipe[0];
         return r;
       },
       "descriptor {pipe0} is not open for writing"},
      {"an anonymous stream --as the bucket itself",
       [](Ends& e) {
         // An S3 destination with only a bucket and an empty target leaves the object key empty.
         DescriptorCopyRequest r = descriptor_as(e, "");
         r.s3 = S3Options{};
         r.s3->bucket = "b";
         return r;
       },
       "S3 object key must not be empty"},
      {"a pipe --into S3 under a name that is not UTF-8",
       [](Ends& e) {
         DescriptorCopyRequest r;
         r.source = StreamSourceKind::kNamedPipe;
         r.source_path = e.path("src");
         // A single byte that the expected error reports as an invalid UTF-8 sequence at index 0.
         r.source_name = "\xff";
         r.target = "pre";
         r.placement = PlacementKind::kInto;
         r.s3 = S3Options{};
         r.s3->bucket = "b";
         return r;
       },
       "S3 keys must be UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"a named pipe that is a regular file",
       [](Ends& e) {
         DescriptorCopyRequest r = descriptor_as(e, e.path("t"));
         // kNamedPipe pointed at "src", which is a regular file, so the FIFO check refuses it.
         r.source = StreamSourceKind::kNamedPipe;
         r.source_path = e.path("src");
         r.source_name = "src";
         return r;
       },
       "pipe source is not a FIFO"},
      {"a congestion control for a path here",
       [](Ends& e) {
         DescriptorCopyRequest r = descriptor_as(e, e.path("t"));
         // The target here is a local path, and congestion control applies only to copies with a
         // remote endpoint.
         r.settings.transport.tcp_congestion = "bbr";
         return r;
       },
       "--tcp-congestion applies only to copies with a remote endpoint"},
      {"an --rsh command that splits into nothing",
       [](Ends& e) {
         DescriptorCopyRequest r = descriptor_as(e, "t");
         r.host = CopyEndpoint{"h", std::nullopt, std::nullopt};
         // A command made only of spaces splits into no words.
         r.settings.transport.rsh = "  ";
         return r;
       },
       "empty -e command"},
      {"--as-new onto an existing file",
       [](Ends& e) {
         DescriptorCopyRequest r = descriptor_as(e, e.path("old"));
         // kNew requires the destination not to exist, and "old" already does.
         r.condition = PlacementCondition::kNew;
         return r;
       },
       "open stream: destination existence condition failed for {dir}/old"},
  };
  // Besides matching the error text, every refusal must leave no "t" and must leave "old" still
  // holding "kept", which shows no byte was written.
  for (const Case& c : cases) {
    testing::TempDir dir;
    dir.write("old", "kept");
    Ends ends(dir);
    const std::string error =
        fill(c.error, {{"{pipe0}", std::to_string(ends.pipe[0])}, {"{dir}", dir.path()}});
    EXPECT_EQ(run(c.request(ends)).error, error) << c.what;
    EXPECT_FALSE(exists(dir.join("t"))) << c.what;
    EXPECT_EQ(dir.read("old"), "kept") << c.what;
  }
}

// The results stream records that the stream may start, its two sides and
// its outcome, and the copy's summary.
TEST(DescriptorCopy, WritesItsResultsRecords) {
  testing::TempDir dir;
  Ends ends(dir);
  // The results stream is written as JSON lines to a file in the temp directory and read back
  // after the copy.
  DescriptorCopyRequest request = descriptor_as(ends, dir.join("t"));
  request.results.path = dir.join("results");
  ASSERT_EQ(run(request).error, "");
  std::vector<nlohmann::json> records;
  std::istringstream lines(dir.read("results"));
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json record = nlohmann::json::parse(line);
    // Progress records are dropped so that the count and positions below cover only run,
    // stream_ready, stream_result and result.
    if (record["type"] != "progress") records.push_back(std::move(record));
  }
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["type"], "run");
  EXPECT_EQ(records[1]["type"], "stream_ready");
  const nlohmann::json& result = records[2];
  EXPECT_EQ(result["type"], "stream_result");
  // The source side is recorded by its descriptor number alone.
  EXPECT_EQ(result["source"], (nlohmann::json{{"fd", ends.source}}));
  EXPECT_EQ(result["destination"]["path"]["value"], dir.join("t"));
  EXPECT_EQ(result["disposition"], "succeeded");
  // 7 is the length of "payload".
  EXPECT_EQ(result["bytes"], 7);
  const nlohmann::json& summary = records[3];
  EXPECT_EQ(summary["type"], "result");
  EXPECT_EQ(summary["status"], "success");
  EXPECT_EQ(summary["files_transferred"], 1);
  EXPECT_EQ(summary["bytes_transferred"], 7);
}

}  // namespace
}  // namespace vez
