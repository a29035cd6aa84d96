// Stream mappings driven through their typed request, with the invoking
// program's side of the control channel played by the test (its hello sent
// ahead) and the pathname copy by a recording stand-in for the front end:
// what refuses a run before any entry starts, and how the pathname lines
// are handed over. Entries that move bytes through a program's pipes are
// the end-to-end suite's.
#include "streams/stream_mapping.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "mapping/mapping_manifest.h"
#include "mapping/stream_channel.h"
#include "platform/fd_io.h"
#include "platform/unix_socket.h"
#include "server/descriptor_streams.h"
#include "testing/output_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// Builds a UTF-8 pathname object. The value goes in unescaped, so it must hold no quote or
// backslash.
std::string path(std::string_view value) {
  return "{\"encoding\":\"utf-8\",\"value\":\"" + std::string(value) + "\"}";
}
// One manifest line, ending in a newline, so concatenated lines form a multi-line manifest such as
// kProduced + kPathname.
std::string line(const std::string& src, const std::string& dst) {
  return "{\"src\":" + src + ",\"dst\":" + dst + "}\n";
}
// Manifests of one line; a stream's identity is its line's index, from 0.
const std::string kProduced = line("{\"stream\":0}", path("a"));  // a program produces "a"
const std::string kConsumed = line(path("b"), "{\"stream\":0}");  // a program consumes "b"
const std::string kPathname = line(path("c"), path("c"));         // an ordinary line
// A program's stream to itself, which --only-new skips without a pipe.
const std::string kPair = line("{\"stream\":0}", "{\"stream\":0}");

// What one run showed: its status or error, its "vez: " line, the final
// "result" record, and the bodies of the messages vez sent on the channel.
struct MappingOutcome {
  // Only the refusal without a results stream returns an error; every other run reports an exit
  // status here.
  Result<int> status = 0;
  std::string stderr_text;
  nlohmann::json result;
  std::vector<std::string> messages;
  std::vector<PathnameCopyRun> pathname_runs;
};

// The directory of a run: "manifest" (written by the case), "dst" (an
// existing destination directory) and "results".
struct Place {
  testing::TempDir dir;
  // Creates "dst" so that placing into an existing container is the default case.
  Place() { EXPECT_EQ(::mkdir(dir.join("dst").c_str(), 0755), 0); }
};

// Writes the manifest and points the request at the place's files: placement into "dst", quiet
// output, and results written to "results" with stream mapping control on. Cases change fields
// from this base.
StreamMappingRequest request_in(const Place& place, const std::string& manifest) {
  place.dir.write("manifest", manifest);
  StreamMappingRequest r;
  r.manifest = place.dir.join("manifest");
  r.destination.path = place.dir.join("dst");
  r.placement = PlacementKind::kInto;
  r.settings.quiet = true;
  r.results.path = place.dir.join("results");
  r.results.stream_mapping_control = true;
  return r;
}

// Each message is a one-byte descriptor message, then a 4-byte big-endian length, then the body.
// For example, {"type":"end"} is 14 bytes, sent as 00 00 00 0E. The first receive or read that
// fails ends the list.
std::vector<std::string> read_messages(int fd) {
  std::vector<std::string> bodies;
  for (;;) {
    Result<platform::DescriptorMessage> marker = platform::recv_descriptor_message(fd, 1);
    if (!marker) break;
    Result<std::string> prefix = platform::read_exactly(fd, 4);
    if (!prefix) break;
    const auto* p = reinterpret_cast<const unsigned char*>(prefix->data());
    const size_t length = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    Result<std::string> body = platform::read_exactly(fd, length);
    if (!body) break;
    bodies.push_back(std::move(*body));
  }
  return bodies;
}

// Runs `request` with a channel whose other end has said hello, and the
// pathname copy recorded and answered by `pathname_status`.
MappingOutcome run(
    const Place& place, StreamMappingRequest request,
    std::function<Result<int>()> pathname_status = [] { return Result<int>(0); }) {
  // Descriptor streams are installed before each run, so every case works the same on its own.
  install_descriptor_streams();
  testing::ScopedEnv history("VEZ_TUNING_HISTORY", "");
  MappingOutcome outcome;
  int pair[2];
  // pair[0] becomes the run's control descriptor, and pair[1] is held by the test as the invoking
  // program.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  mapping::StreamMappingChannel peer{platform::UniqueFd(pair[1])};
  // The hello goes out before the run starts, so the run finds it waiting.
  EXPECT_OK(peer.send("{\"type\":\"hello\",\"version\":1}"));
  request.control_fd = pair[0];
  // Every authorization request fails with "no authorizing machine", the error the last refusal
  // case expects.
  request.pathname.authorization_request = [](const PathnameCopyRun&) {
    return Result<StorageAuthorizationRequest>(std::unexpected(Error("no authorizing machine")));
  };
  request.pathname.run = [&outcome, pathname_status](const PathnameCopyRun& copy) {
    outcome.pathname_runs.push_back(copy);
    return pathname_status();
  };
  {
    // Stderr is captured only around the run, so the "vez: " line can be compared whole.
    testing::OutputCapture capture(0);
    outcome.status = run_stream_mapping(std::move(request));
    outcome.stderr_text = capture.take_stderr();
  }
  // Messages are read only after the run has returned.
  outcome.messages = read_messages(peer.fd());
  std::istringstream lines(place.dir.read("results"));
  // Reads the results file one JSON record per line, keeping the last "result" record.
  for (std::string text; std::getline(lines, text);) {
    nlohmann::json record = nlohmann::json::parse(text);
    if (record["type"] == "result") outcome.result = std::move(record);
  }
  return outcome;
}

const std::vector<std::string> kHelloAndEnd = {"{\"type\":\"hello\",\"version\":1}",
                                               "{\"type\":\"end\"}"};

// Each case changes one thing in the base request. Each must end with exit status 1, one "vez: "
// line, a failed result with one error, only hello and end on the channel, and no pathname copy.
TEST(StreamMapping, RefusesTheRunBeforeAnyEntryStarts) {
  struct Case {
    const char* what;
    std::string manifest;
    std::function<void(StreamMappingRequest&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no manifest", kProduced, [](StreamMappingRequest& r) { r.manifest.reset(); },
       "missing stream mapping manifest"},
      {"a coordinator elsewhere", kProduced,
       [](StreamMappingRequest& r) { r.unhonoured.remote_coordinator = true; },
       "Stream callbacks run on the invoking machine; use --coordinate-at local"},
      {"a named destination", kProduced,
       [](StreamMappingRequest& r) { r.unhonoured.named_destination = true; },
       "callback mappings require unrestricted endpoints; named receiver grants authorize "
       "pathname entries"},
      {"--prune", kProduced, [](StreamMappingRequest& r) { r.unhonoured.prune = true; },
       "callback mappings cannot prune a tree: byte streams do not describe its complete "
       "contents"},
      {"--inplace", kProduced, [](StreamMappingRequest& r) { r.unhonoured.inplace = true; },
       "callback mappings publish only after the producer succeeds; --inplace cannot provide "
       "that behavior"},
      {"content comparison", kProduced,
       [](StreamMappingRequest& r) { r.unhonoured.content_comparison = true; },
       "callback mappings cannot compare content before invoking producers; use expected_hash "
       "to check produced bytes"},
      {"tree filters", kProduced, [](StreamMappingRequest& r) { r.unhonoured.tree_filters = true; },
       "callback mappings have no source tree to filter; filter the mapping entries in the "
       "script"},
      {"size filters", kProduced, [](StreamMappingRequest& r) { r.unhonoured.size_filters = true; },
       "callback mappings require explicit entry selection; filter promised sizes in the script"},
      {"pathname lines between remote operands", kProduced + kPathname,
       [](StreamMappingRequest& r) { r.operands_remote = true; },
       "mixed remote pathname copies require --coordinate-at local; callbacks must not silently "
       "change the data route"},
      {"a stream control the streams cannot honour", kProduced,
       [](StreamMappingRequest& r) { r.settings.compares_content = true; },
       "descriptor copies always transfer the selected bytes; content comparison is not "
       "supported"},
      {"--skip-newer for a produced stream", kProduced,
       [](StreamMappingRequest& r) { r.settings.skip_newer = true; },
       "--skip-newer requires a regular-file source timestamp; pipes, sockets, and devices have "
       "no payload timestamp"},
      {"--preserve specials for a produced stream", kProduced,
       [](StreamMappingRequest& r) { r.preserve_specials = true; },
       "--preserve requires regular-file source metadata; a byte stream cannot preserve a pipe, "
       "socket, or device node"},
      {"--preserve times for a consumed stream", kConsumed,
       [](StreamMappingRequest& r) { r.settings.preserve.times = true; },
       "--preserve requires a regular-file destination; an output pipe, socket, or device "
       "cannot carry file metadata"},
      {"--skip-newer for a consumed stream", kConsumed,
       [](StreamMappingRequest& r) { r.settings.skip_newer = true; },
       "--skip-newer requires a named destination; a callback consumer has no destination "
       "timestamp"},
      {"--into-new of an existing container", kProduced,
       [](StreamMappingRequest& r) { r.condition = PlacementCondition::kNew; },
       "destination container already exists"},
      {"--into-existing of a missing container", kProduced,
       [](StreamMappingRequest& r) {
         // Names a container that does not exist under the place.
         r.destination.path += "/missing";
         r.condition = PlacementCondition::kExisting;
       },
       "destination container does not exist"},
      {"an authorization the pathname copy cannot ask for", kProduced,
       [](StreamMappingRequest& r) {
         r.s3 = S3Options{};
         r.destination = StreamMappingOperand{"pre", std::nullopt, true};
         r.authorizing_machine = "laptop";
       },
       "no authorizing machine"},
  };
  // Each case gets a fresh place, so the manifests and results of different cases never mix.
  for (const Case& c : cases) {
    Place place;
    StreamMappingRequest request = request_in(place, c.manifest);
    c.change(request);
    const MappingOutcome outcome = run(place, std::move(request));
    ASSERT_TRUE(outcome.status) << c.what;
    EXPECT_EQ(*outcome.status, 1) << c.what;
    EXPECT_EQ(outcome.stderr_text, "vez: " + c.error + "\n") << c.what;
    EXPECT_EQ(outcome.result["status"], "failed") << c.what;
    EXPECT_EQ(outcome.result["exit_code"], 1) << c.what;
    EXPECT_EQ(outcome.result["errors"], 1) << c.what;
    // The program learns of no entry: hello, then end.
    EXPECT_EQ(outcome.messages, kHelloAndEnd) << c.what;
    EXPECT_TRUE(outcome.pathname_runs.empty()) << c.what;
  }
}

// The pair line is skipped by --only-new, which leaves only the pathname line "c" for the copy.
// Statuses 0 and 23 let the run succeed. Status 2 or a copy that cannot start fails the run before
// any entry starts.
TEST(StreamMapping, HandsThePathnameLinesToTheFrontEndsCopy) {
  struct Case {
    const char* what;
    std::function<Result<int>()> pathname_status;
    std::string error;  // empty: the run succeeds
  };
  const std::vector<Case> cases = {
      {"a copy that succeeds", [] { return Result<int>(0); }, ""},
      {"a copy with failed entries goes on", [] { return Result<int>(23); }, ""},
      {"a copy that fails otherwise", [] { return Result<int>(2); },
       "pathname phase failed with exit status 2"},
      {"a copy that cannot start",
       [] { return Result<int>(std::unexpected(Error("no such host"))); }, "no such host"},
  };
  for (const Case& c : cases) {
    Place place;
    StreamMappingRequest request = request_in(place, kPair + kPathname);
    request.settings.only_new = true;
    // "dst" exists, so the existing-container condition holds.
    request.condition = PlacementCondition::kExisting;
    const MappingOutcome outcome = run(place, std::move(request), c.pathname_status);
    ASSERT_TRUE(outcome.status) << c.what;
    ASSERT_EQ(outcome.pathname_runs.size(), 1u) << c.what;
    const PathnameCopyRun& copy = outcome.pathname_runs.front();
    ASSERT_TRUE(copy.manifest) << c.what;
    ASSERT_EQ(copy.manifest->entries.size(), 1u) << c.what;
    EXPECT_EQ(copy.manifest->entries.front().dst, "c") << c.what;
    // No callback writes below the destination: the copy keeps its own
    // existence condition.
    EXPECT_FALSE(copy.container_settled) << c.what;
    // The copy is handed the results, stop and S3 cancellation hooks.
    EXPECT_TRUE(copy.results && copy.stop && copy.s3_cancel) << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(*outcome.status, 0) << c.what;
      EXPECT_EQ(outcome.stderr_text, "") << c.what;
      EXPECT_EQ(outcome.result["status"], "success") << c.what;
      // The pair line skipped by --only-new is counted as excluded, and is still reported as
      // transferred with no error.
      EXPECT_EQ(outcome.result["files_excluded"], 1) << c.what;
      EXPECT_EQ(outcome.messages,
                (std::vector<std::string>{"{\"type\":\"hello\",\"version\":1}",
                                          "{\"type\":\"transferred\",\"entry\":0,\"error\":null}",
                                          "{\"type\":\"end\"}"}))
          << c.what;
    } else {
      // The entries never start.
      EXPECT_EQ(*outcome.status, 1) << c.what;
      EXPECT_EQ(outcome.stderr_text, "vez: " + c.error + "\n") << c.what;
      EXPECT_EQ(outcome.result["status"], "failed") << c.what;
      EXPECT_EQ(outcome.messages, kHelloAndEnd) << c.what;
    }
  }
}

// A callback that writes below the destination makes the run check and
// make the container itself; the pathname copy is told so.
TEST(StreamMapping, SettlesTheContainerForThePathnameCopy) {
  Place place;
  StreamMappingRequest request = request_in(place, kProduced + kPathname);
  request.settings.dry_run = true;
  request.destination.path += "/new";
  request.condition = PlacementCondition::kNew;
  const MappingOutcome outcome = run(place, std::move(request));
  ASSERT_TRUE(outcome.status);
  EXPECT_EQ(*outcome.status, 0);
  ASSERT_EQ(outcome.pathname_runs.size(), 1u);
  EXPECT_TRUE(outcome.pathname_runs.front().container_settled);
  // A dry run makes nothing.
  struct stat st;
  EXPECT_NE(::stat(place.dir.join("dst/new").c_str(), &st), 0);
}

// Without a results path the call returns an error rather than an exit status. It is made
// directly, with no control channel.
TEST(StreamMapping, NeedsAResultsStream) {
  Place place;
  StreamMappingRequest request = request_in(place, kProduced);
  request.results.path.reset();
  Result<int> status = run_stream_mapping(std::move(request));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "stream mapping requires an automation results descriptor");
}

}  // namespace
}  // namespace vez
