// vez --server over pipes: the handshake's refusals, the request gates,
// read streams and their control, statistics samples, and how a session
// ends, seen as a client sees them (frames on standard output, the last
// line on standard error, the exit status).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/threads.h"
#include "testing/helper_process.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"
#include "wire/frame.h"

namespace vez {
namespace {

using testing::TempDir;

// Each reply becomes its name plus the one detail the tests check: the message of an error, the
// byte count of a Block (for example "Block 4096"), or whether TransportStats was solicited.
std::string describe(const WireResponse& reply) {
  std::string out(response_name(reply));
  if (auto* e = std::get_if<resp::Err>(&reply)) out += ": " + e->message;
  if (auto* e = std::get_if<resp::EndpointError>(&reply)) out += ": " + e->error.message;
  if (auto* b = std::get_if<resp::Block>(&reply)) out += " " + std::to_string(b->data.size());
  if (auto* s = std::get_if<resp::TransportStats>(&reply)) {
    out += s->reply->solicited ? " solicited" : " unsolicited";
  }
  return out;
}

// One `vez --server` child and the client's ends of its pipes.
class RawHelper {
 public:
  // The child's standard error goes to <name>.stderr. Its raw pipe ends are released from helper_
  // into the frame writer and reader.
  RawHelper(const TempDir& tmp, std::string name, std::vector<std::string> env = {}) {
    helper_ = testing::spawn_vez(tmp.join(name + ".stderr"), {"--server"}, env);
    writer_ = std::make_unique<FrameWriter>(
        std::make_unique<FdWriter>(helper_.input.release(), true), false);
    reader_ = std::make_unique<FrameReader>(
        std::make_unique<FdReader>(helper_.output.release(), true));
  }
  // A helper that a test never finished is still waited for here. finish sets pid to -1, so this
  // never waits twice.
  ~RawHelper() {
    if (helper_.pid > 0) finish();
  }

  void send(const WireRequest& request) { ASSERT_OK(writer_->write_request(request)); }
  // The next reply, or "error: ..." when the stream fails or ends.
  std::string next() {
    auto reply = reader_->read_response();
    if (!reply) return "error: " + reply.error().to_string();
    // The frame limit is raised only after a HelloOk has been read.
    if (std::holds_alternative<resp::HelloOk>(reply->decoded.message)) reader_->raise_frame_limit();
    // last() dereferences last_ without a check, so call it only after a next() that returned a
    // reply.
    last_ = std::make_unique<WireResponse>(std::move(reply->decoded).take());
    return describe(*last_);
  }
  const WireResponse& last() const { return *last_; }
  // The default identity equals the one the server reports in HelloOk. AnotherBuildIsRefusedByName
  // passes a different one.
  void hello(WorkerRole role = ControlRole{}, bool debug = false, std::string identity = "v0.7.0") {
    Hello h;
    h.build_identity = std::move(identity);
    h.debug_output = debug;
    h.role = std::move(role);
    send(req::Hello{h});
  }
  // Closes the child's input and returns its exit status; stderr() then
  // holds what it wrote there.
  int finish() {
    // Resetting the writer closes the child's input, which ends its session before the wait.
    writer_.reset();
    int status = testing::wait_for_exit(helper_.pid);
    helper_.pid = -1;
    std::ifstream in(helper_.stderr_path);
    std::stringstream ss;
    ss << in.rdbuf();
    stderr_ = ss.str();
    // A death by signal is mapped to 128 plus the signal number, so it never looks like exit
    // status 0 or 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& stderr_text() const { return stderr_; }

 private:
  testing::HelperProcess helper_;
  std::unique_ptr<FrameWriter> writer_;
  std::unique_ptr<FrameReader> reader_;
  std::unique_ptr<WireResponse> last_;
  std::string stderr_;
};

class ServerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file is 10,000 bytes cycling a to z, so its size is not a multiple of the 4096-byte
    // blocks used below.
    std::string data(10'000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    tmp_.write("file", data);
  }

  // A source worker helper for `file`, registered through a control helper
  // that stays alive with it.
  std::unique_ptr<RawHelper> source_worker() {
    // control_ is kept in the fixture because the source worker is registered through it and the
    // control session must stay alive alongside it.
    control_ = std::make_unique<RawHelper>(tmp_, "control");
    control_->hello();
    EXPECT_EQ(control_->next(), "HelloOk");
    req::RegisterSourceRoots request;
    request.base.path = tmp_.path();
    request.selections.push_back(SourceSelection{"file", false});
    control_->send(request);
    EXPECT_EQ(control_->next(), "SourceRootsRegistered");
    auto* roots = std::get_if<resp::SourceRootsRegistered>(&control_->last());
    // On a failed registration this returns null, and every caller asserts that the result is not
    // null.
    if (!roots) return nullptr;
    // The first root's selection is stored for the read streams and Stat requests that follow.
    root_ = roots->roots.at(0).selection;
    auto source = std::make_unique<RawHelper>(tmp_, "source");
    source->hello(SourceRole{roots->roots});
    EXPECT_EQ(source->next(), "HelloOk");
    return source;
  }

  // The stream covers [start, end) of `file` in blocks of `block` bytes.
  req::ReadStream stream(uint64_t start, uint64_t end, uint32_t block) const {
    req::ReadStream r;
    r.path = tmp_.join("file");
    r.source = root_;
    r.start = start;
    r.end = end;
    r.block_size = block;
    return r;
  }

  TempDir tmp_;
  std::unique_ptr<RawHelper> control_;
  RegisteredPath root_;
};

TEST_F(ServerSession, AFirstRequestOtherThanHelloIsNotAnswered) {
  RawHelper helper(tmp_, "h");
  helper.send(req::Stat{{"a"}});
  // No reply is read; the stream ends, and the child exits with 1.
  EXPECT_EQ(helper.next().rfind("error: ", 0), 0u);
  EXPECT_EQ(helper.finish(), 1);
  EXPECT_EQ(helper.stderr_text(), "vez server: expected Hello\n");
}

TEST_F(ServerSession, AnotherBuildIsRefusedByName) {
  RawHelper helper(tmp_, "h");
  helper.hello(ControlRole{}, false, "v0.7.1");
  EXPECT_EQ(helper.next(), "Err: build identity mismatch (remote v0.7.0, client v0.7.1)");
  EXPECT_EQ(helper.finish(), 1);
  EXPECT_EQ(helper.stderr_text(), "vez server: build identity mismatch\n");
}

TEST_F(ServerSession, HelloOkNamesThisBuildAndPlatform) {
  RawHelper helper(tmp_, "h");
  helper.hello();
  EXPECT_EQ(helper.next(), "HelloOk");
  const auto& ok = std::get<resp::HelloOk>(helper.last());
  EXPECT_EQ(ok.identity, "v0.7.0");
  EXPECT_EQ(ok.platform, "linux-x86_64");
  EXPECT_TRUE(ok.supports_confined_socket_nodes);
  EXPECT_FALSE(ok.ssh_worker_ticket.has_value());
  helper.send(req::Shutdown{});
  EXPECT_EQ(helper.finish(), 0);
  EXPECT_EQ(helper.stderr_text(), "");
}

TEST_F(ServerSession, ARefusedWorkerRoleAnswersWithItsCause) {
  // Tickets of a control session whose descriptor broker is gone (its
  // helper was killed): the answer carries the cause, as the helper's own
  // line does.
  DescriptorTicket gone;
  gone.socket_path = tmp_.join("gone.sock");
  gone.root_id = 1;
  RegisteredSourceRoot source_root;
  source_root.ticket = gone;
  source_root.selection = RegisteredPath{1, ""};
  const std::string cause = "connect to descriptor broker " + tmp_.join("gone.sock") +
                            ": No such file or directory (os error 2)";
  const struct {
    WorkerRole role;
    std::string step;
  } cases[] = {
      {SourceRole{{source_root}}, "initialize source worker"},
      {DestinationRole{DestinationRootTicket{gone, "dst"}, {}}, "initialize destination worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    RawHelper helper(tmp_, "h");
    helper.hello(c.role);
    EXPECT_EQ(helper.next(), "Err: " + c.step + ": " + cause);
    EXPECT_EQ(helper.finish(), 1);
    EXPECT_EQ(helper.stderr_text(), "vez server: " + c.step + ": " + cause + "\n");
  }
}

// All cases run in turn on one source session. Refusals leave it open, since later cases are still
// answered and finish returns 0.
TEST_F(ServerSession, RequestsAreGatedByRole) {
  auto source = source_worker();
  ASSERT_NE(source, nullptr);
  const struct {
    WireRequest request;
    const char* reply;
  } cases[] = {
      {req::WriteRange{}, "Err: request is not valid on a source worker"},
      {req::FenceWriteStream{}, "Err: request is not valid on a source worker"},
      {req::RegisterSourceRoots{}, "Err: request is allowed only on the control connection"},
      {req::TcpListen{}, "Err: request is allowed only on the control connection"},
      {req::StopReadStream{}, "Err: no read stream is active"},
      {req::ShrinkReadStream{5}, "Err: no read stream is active"},
      {req::GetTransportStats{}, "TransportStats solicited"},
  };
  for (const auto& c : cases) {
    source->send(c.request);
    EXPECT_EQ(source->next(), c.reply) << request_name(c.request);
  }
  // The control connection refuses a read stream but answers the write fence with WriteStreamDone.
  control_->send(req::ReadStream{});
  EXPECT_EQ(control_->next(), "Err: read stream requires a source worker");
  control_->send(req::FenceWriteStream{});
  EXPECT_EQ(control_->next(), "WriteStreamDone");
  control_->send(req::IssueReceipt{});
  EXPECT_EQ(control_->next(), "Err: receipts are issued only by a command-restricted receiver");
  EXPECT_EQ(source->finish(), 0);
}

TEST_F(ServerSession, AReadStreamPushesItsBlocksAndWaitsForTheStop) {
  auto source = source_worker();
  ASSERT_NE(source, nullptr);
  // 10,000 bytes split as 4096 + 4096 + 1808, and Ok comes before the first block.
  source->send(stream(0, 10'000, 4096));
  EXPECT_EQ(source->next(), "Ok");
  EXPECT_EQ(source->next(), "Block 4096");
  EXPECT_EQ(source->next(), "Block 4096");
  EXPECT_EQ(source->next(), "Block 1808");
  EXPECT_EQ(source->next(), "ReadStreamDone");
  // A shrink to the current offset while waiting keeps it waiting.
  source->send(req::ShrinkReadStream{10'000});
  source->send(req::StopReadStream{});
  // The shrink and the stop get no reply of their own. Stats arriving next shows the session is
  // back to ordinary requests.
  source->send(req::Stat{{"x"}, std::vector<RegisteredPath>{root_}});
  EXPECT_EQ(source->next(), "Stats");
  EXPECT_EQ(source->finish(), 0);
}

TEST_F(ServerSession, AStopBeforeTheEndStillEndsWithReadStreamDone) {
  auto source = source_worker();
  ASSERT_NE(source, nullptr);
  // A stream far longer than the file: the blocks beyond it fail, which
  // ends the reading; the stream still closes with ReadStreamDone.
  source->send(stream(8192, 1'000'000, 4096));
  EXPECT_EQ(source->next(), "Ok");
  EXPECT_EQ(source->next().rfind("EndpointError: ", 0), 0u);
  EXPECT_EQ(source->next(), "ReadStreamDone");
  source->send(req::StopReadStream{});
  source->send(req::Stat{{"x"}, std::vector<RegisteredPath>{root_}});
  EXPECT_EQ(source->next(), "Stats");
}

TEST_F(ServerSession, ReadStreamControlFailuresEndTheSession) {
  const struct {
    WireRequest control;
    const char* line;
  } cases[] = {
      {req::ShrinkReadStream{20'000}, "vez server: read stream limit cannot increase\n"},
      {req::Stat{{"x"}}, "vez server: only stop and shrink requests are valid during a read stream\n"},
  };
  for (const auto& c : cases) {
    auto source = source_worker();
    ASSERT_NE(source, nullptr);
    source->send(stream(0, 10'000, 4096));
    EXPECT_EQ(source->next(), "Ok");
    source->send(c.control);
    std::string reply;
    // Blocks and ReadStreamDone that were already sent can arrive before the failure, so they are
    // skipped until the stream itself breaks.
    do {
      reply = source->next();
    } while (reply.starts_with("Block") || reply == "ReadStreamDone");
    EXPECT_EQ(reply.rfind("error: ", 0), 0u) << reply;
    EXPECT_EQ(source->finish(), 1);
    EXPECT_EQ(source->stderr_text(), c.line);
    // Each case closes its control helper before the next case's source_worker makes a new one.
    control_.reset();
  }
}

TEST_F(ServerSession, TheDebugFlagPrintsWhatTheSessionMoved) {
  {
    RawHelper helper(tmp_, "h");
    helper.hello(ControlRole{}, true);
    EXPECT_EQ(helper.next(), "HelloOk");
    // Ten writes of 1,048,576 bytes each make 10 MiB. All of them are refused, yet all are
    // counted.
    for (int i = 0; i < 10; ++i) {
      req::WriteRange write;
      write.path = "f";
      write.data = PayloadWindow(std::vector<uint8_t>(1'048'576, 7));
      helper.send(write);
      // No destination root: the write is refused, and still counted.
      EXPECT_EQ(helper.next(), "Err: destination mutation before a destination root was registered");
    }
    // Closing the input without a Shutdown still exits 0 and prints the debug line.
    EXPECT_EQ(helper.finish(), 0);
    EXPECT_EQ(helper.stderr_text(), "vez server: 10 blocks, 10 MiB\n");
  }
  {
    RawHelper helper(tmp_, "h2");
    helper.hello(ControlRole{}, true);
    EXPECT_EQ(helper.next(), "HelloOk");
    req::WriteRange write;
    write.path = "f";
    // 1,048,575 bytes is one byte short of 1 MiB and is reported as 0 MiB, so the count is rounded
    // down.
    write.data = PayloadWindow(std::vector<uint8_t>(1'048'575, 7));
    helper.send(write);
    helper.next();
    helper.send(req::Shutdown{});
    EXPECT_EQ(helper.finish(), 0);
    EXPECT_EQ(helper.stderr_text(), "vez server: 1 blocks, 0 MiB\n");
  }
}

// A Stat within the first second gets no sample. After a pause of over one second, an unsolicited
// sample comes before the next reply, and an immediate further request gets none.
TEST_F(ServerSession, SamplesComeAtMostOncePerSecondInFrontOfAResponse) {
  RawHelper helper(tmp_, "h");
  helper.hello();
  EXPECT_EQ(helper.next(), "HelloOk");
  helper.send(req::Stat{{"a"}});
  EXPECT_EQ(helper.next(), "Stats");
  helper.send(req::GetTransportStats{});
  EXPECT_EQ(helper.next(), "TransportStats solicited");
  platform::sleep_for(std::chrono::milliseconds(1100));
  helper.send(req::Stat{{"a"}});
  EXPECT_EQ(helper.next(), "TransportStats unsolicited");
  EXPECT_EQ(helper.next(), "Stats");
  helper.send(req::Stat{{"a"}});
  EXPECT_EQ(helper.next(), "Stats");
  platform::sleep_for(std::chrono::milliseconds(1100));
  helper.send(req::Stat{{"a"}});
  EXPECT_EQ(helper.next(), "TransportStats unsolicited");
  EXPECT_EQ(helper.next(), "Stats");
}

TEST_F(ServerSession, AFrameCutShortEndsTheSessionWithTheReadError) {
  for (bool after_hello : {false, true}) {
    // The child is started here with spawn_vez's default arguments and fed raw bytes, not frames
    // from a FrameWriter.
    testing::HelperProcess child = testing::spawn_vez(tmp_.join("cut.stderr"));
    ASSERT_GT(child.pid, 0);
    std::vector<uint8_t> bytes = wire_preamble_bytes();
    if (after_hello) {
      Hello hello;
      hello.build_identity = "v0.7.0";
      hello.debug_output = true;
      std::vector<uint8_t> body;
      encode_request_to_vec(req::Hello{hello}, body);
      // The length counts the body plus the single zero byte pushed after it, and is written least
      // significant byte first.
      const uint32_t length = static_cast<uint32_t>(body.size() + 1);
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(length >> (8 * i)));
      bytes.push_back(0);
      bytes.insert(bytes.end(), body.begin(), body.end());
    }
    // The length of a 100-byte frame, then only three of its bytes.
    for (uint8_t b : {101, 0, 0, 0, 0, 1, 2}) bytes.push_back(b);
    ASSERT_EQ(::write(child.input.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    // Closing the input makes the child see end of input partway through the frame.
    child.input.reset();
    int status = testing::wait_for_exit(child.pid);
    EXPECT_TRUE(WIFEXITED(status));
    // Both cases exit with 1, with or without a completed Hello that turned debug output on.
    EXPECT_EQ(WEXITSTATUS(status), 1) << after_hello;
    std::ifstream in(tmp_.join("cut.stderr"));
    std::stringstream all;
    all << in.rdbuf();
    // No end-of-session line: the session failed.
    EXPECT_EQ(all.str(), "vez server: failed to fill whole buffer\n") << after_hello;
  }
}

}  // namespace
}  // namespace vez
