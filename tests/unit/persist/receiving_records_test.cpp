/*
 * Tests the records a background receiver keeps beside an SSH control path. These are a service
 * spec written as compact JSON to a private file and accepted only when its version and build
 * identity match, the compact encoding of local control requests, a status reply listing pending
 * approvals and per-profile connections, and a lock held by one receiver at a time. Most cases
 * encode a value, compare the exact text and read it back for a round trip. The lock cases use a
 * fake clock whose sleeps advance time, so waiting is counted rather than spent.
 */
#include "persist/receiving_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/json_reader.h"
#include "base/version.h"
#include "platform/unix_socket.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

using destination::ConnectionState;
using destination::Decision;
using destination::DecisionKind;
using destination::LocalRequest;
using destination::ProfileStatus;
using destination::ReceiveStatus;
using destination::Summary;

// The exact refusal text for a spec from another build; the cases compare against it to tell a
// stale spec apart from any other parse failure.
const std::string kChanged =
    "background receiving build changed; connect to the server with the current vez build to "
    "restart it";

TEST(ServiceSpecRecord, WrittenPrivatelyAndReadOnlyForThisBuild) {
  testing::TempDir dir;
  const std::string base = dir.join("cm-0123456789abcdef");
  ServiceSpec spec{2, std::string(kBuildIdentity), EndpointRecord{"srv", "vezhost", 2222},
                   "vez --server"};
  // The spec goes to the base path plus the ".recv-json" suffix, which is the file name read back
  // below.
  ASSERT_OK(write_service_spec(receive_control_path(base, ".recv-json"), spec));
  const std::string expected = "{\"version\":2,\"identity\":\"" + std::string(kBuildIdentity) +
                               "\",\"endpoint\":{\"user\":\"srv\",\"host\":\"vezhost\","
                               "\"port\":2222},\"program\":\"vez --server\"}\n";
  // Members are in a fixed order with no spaces and one trailing newline, and the comparison is
  // byte for byte.
  EXPECT_EQ(dir.read("cm-0123456789abcdef.recv-json"), expected);
  struct stat st;
  ASSERT_EQ(::stat((base + ".recv-json").c_str(), &st), 0);
  // Only the permission bits are compared, and they must be 0600, so only the owner can read or
  // write the spec.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Reading takes just the base path and finds the same ".recv-json" file, so the spec comes back
  // equal to what was written.
  Result<ServiceSpec> read = read_background_receiving_endpoint(base);
  ASSERT_OK(read);
  EXPECT_EQ(*read, spec);

  // An endpoint with a null user and a null port is accepted, as the first case shows.
  const std::string endpoint = R"("endpoint":{"user":null,"host":"h","port":null})";
  const std::string id = std::string(kBuildIdentity);
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Only the first case is accepted. A foreign identity and version 1 both give kChanged, while an
  // extra member "x" and a missing "program" are rejected with some other error.
  const Case cases[] = {
      {R"({"version":2,"identity":")" + id + "\"," + endpoint + R"(,"program":"p"})", ""},
      {R"({"version":2,"identity":"v0.0.1",)" + endpoint + R"(,"program":"p"})", kChanged},
      {R"({"version":1,"identity":")" + id + "\"," + endpoint + R"(,"program":"p"})", kChanged},
      {R"({"version":2,"identity":")" + id + "\"," + endpoint + R"(,"program":"p","x":1})", "?"},
      {R"({"version":2,"identity":")" + id + "\"," + endpoint + "}", "?"},
  };
  for (const Case& c : cases) {
    Result<ServiceSpec> r = service_spec_from_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else if (c.error == "?") {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(r.error().to_string(), kChanged);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(ReceiveControlRequests, EncodedCompactlyAndReadBack) {
  struct Case {
    LocalRequest request;
    std::string text;
  };
  // Members are written as version, stop, decision, retry. A copy decision writes no "kind",
  // command and storage decisions do, and "retry" appears only when true. LocalRequest{} encodes
  // as version 2 with stop false.
  const Case cases[] = {
      {LocalRequest{}, R"({"version":2,"stop":false})"},
      {LocalRequest{2, true, std::nullopt, false}, R"({"version":2,"stop":true})"},
      {LocalRequest{2, false, Decision{"ab", true, DecisionKind::kCopy}, false},
       R"({"version":2,"stop":false,"decision":{"id":"ab","allow":true}})"},
      {LocalRequest{2, false, Decision{"ab", false, DecisionKind::kCommand}, true},
       R"({"version":2,"stop":false,"decision":{"id":"ab","allow":false,"kind":"command"},)"
       R"("retry":true})"},
      {LocalRequest{2, false, Decision{"cd", true, DecisionKind::kStorage}, false},
       R"({"version":2,"stop":false,"decision":{"id":"cd","allow":true,"kind":"storage"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_receive_control_request(c.request), c.text);
    Result<LocalRequest> back = json::read_text<LocalRequest>(c.text);
    ASSERT_OK(back);
    EXPECT_EQ(*back, c.request) << c.text;
  }
  // Requests and decisions are closed; a status reply is open.
  EXPECT_FALSE(json::read_text<LocalRequest>(R"({"version":2,"stop":false,"x":1})").has_value());
  // An unknown member inside the nested decision also rejects the whole request.
  EXPECT_FALSE(json::read_text<LocalRequest>(
                   R"({"version":2,"stop":false,"decision":{"id":"a","allow":true,"x":1}})")
                   .has_value());
}

// Builds an enabled profile with the given name and limits of 1, for use as a profile entry in
// status replies.
Settings profile(std::string name) {
  Settings s;
  s.version = 5;
  s.enabled = true;
  s.name = std::move(name);
  s.cwd = "/in";
  s.max_bytes = 1;
  s.max_entries = 1;
  return s;
}

TEST(ReceivingStatusReply, EncodedInOrderAndReadBack) {
  // The "from" and "destination" fields hold text that is already quoted. In the encoding, copy
  // details are flattened into the summary object after "notification" with no "kind" member.
  Summary copy{"0123456789abcdef0123456789abcdef", "\"h\"", 300, "starting",
               destination::CopyDetails{"\"/in\"", "May", 1, 2, 3, true}};
  EXPECT_EQ(encode_pending_approval(copy),
            R"({"id":"0123456789abcdef0123456789abcdef","from":"\"h\"","expires_at":300,)"
            R"("notification":"starting","destination":"\"/in\"","permission":"May",)"
            R"("max_bytes":1,"max_entries":2,"max_delete":3,"preserve_permissions":true})");
  // Command details add "kind":"command" and write argv as a JSON array; the empty first member
  // produces no output in the text.
  Summary command{"ff", "\"h\"", 1, "disabled",
                  destination::CommandDetails{{}, {"a", "b c"}, "\"/\"", "p"}};
  EXPECT_EQ(encode_pending_approval(command),
            R"({"id":"ff","from":"\"h\"","expires_at":1,"notification":"disabled",)"
            R"("kind":"command","argv":["a","b c"],"cwd":"\"/\"","permission":"p"})");

  ReceiveStatus status;
  status.identity = "v0.7.0";
  status.pid = 42;
  status.endpoint = "srv@vezhost";
  status.name = "lab";
  status.connection = ConnectionState{"failed", "ssh: gone", 7};
  Summary storage{"aa", "\"h\"", 2, "starting", destination::StorageDetails{{}, "Bucket: \"b\""}};
  EXPECT_EQ(encode_pending_approval(storage),
            R"({"id":"aa","from":"\"h\"","expires_at":2,"notification":"starting",)"
            R"("kind":"storage","description":"Bucket: \"b\""})");
  // Pending approvals keep the order they are given in: copy, command, storage.
  status.pending = {copy, command, storage};
  status.profiles = {
      ProfileStatus{profile("lab"), ConnectionState{"online", std::nullopt, 9}, {command}}};
  Result<std::string> text = encode_receiving_status(status);
  ASSERT_OK(text);
  // The reply opens with version, identity, pid, endpoint, name, connection and pending, in that
  // order. The connection carries its error and ssh_pid.
  EXPECT_TRUE(text->starts_with(
      R"({"version":2,"identity":"v0.7.0","pid":42,"endpoint":"srv@vezhost","name":"lab",)"
      R"("connection":{"phase":"failed","error":"ssh: gone","ssh_pid":7},"pending":[)"))
      << *text;
  // An unset decision_error is written as null, and profiles follow it, each with its settings
  // nested first.
  EXPECT_NE(text->find(R"("decision_error":null,"profiles":[{"settings":{"version":5,)"),
            std::string::npos)
      << *text;
  // The whole reply, including the three kinds of pending details, reads back equal to the struct.
  Result<ReceiveStatus> back = json::read_text<ReceiveStatus>(*text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, status);
}

TEST(ReceivingStatusReply, SummaryConnection) {
  // One profile per phase, named "p<i>" and given ssh_pid i, so the chosen connection reveals
  // which profile it came from.
  auto with = [](std::vector<std::string> phases) {
    std::vector<ProfileStatus> out;
    for (size_t i = 0; i < phases.size(); ++i) {
      out.push_back(
          ProfileStatus{profile("p" + std::to_string(i)),
                        ConnectionState{phases[i], std::nullopt, static_cast<uint32_t>(i)},
                        {}});
    }
    return out;
  };
  struct Case {
    std::vector<std::string> phases;
    std::string phase;
    uint32_t from;  // index of the profile whose connection is chosen
  };
  // In these cases failed wins over reconnecting and online, and connecting wins over
  // reconnecting. Among equal phases the first profile wins; for example {"failed","failed"} picks
  // ssh_pid 0.
  const Case cases[] = {
      {{"online", "reconnecting", "failed"}, "failed", 2},
      {{"online", "connecting", "reconnecting"}, "connecting", 1},
      {{"online", "online"}, "online", 0},
      {{"failed", "failed"}, "failed", 0},
  };
  for (const Case& c : cases) {
    ReceivingSummary s = aggregate_receiving_connection(with(c.phases));
    // The summary name is always the first profile's, whichever connection is chosen.
    EXPECT_EQ(s.name, "p0");
    EXPECT_EQ(s.connection.phase, c.phase);
    EXPECT_EQ(s.connection.ssh_pid, c.from);
  }
  // With no profiles the summary has an empty name and a "disabled" connection with no error and
  // no pid.
  ReceivingSummary none = aggregate_receiving_connection({});
  EXPECT_EQ(none.name, "");
  EXPECT_EQ(none.connection, (ConnectionState{"disabled", std::nullopt, std::nullopt}));

  // The endpoint is formatted as user@host:port from the spec, giving "u@h:22", with pid 0 and
  // phase "inactive".
  ReceiveStatus inactive =
      inactive_receiving_status(ServiceSpec{2, "v0.7.0", EndpointRecord{"u", "h", 22}, "p"});
  EXPECT_EQ(inactive.endpoint, "u@h:22");
  EXPECT_EQ(inactive.pid, 0u);
  EXPECT_EQ(inactive.connection.phase, "inactive");
}

// With create false and no lock file the attempt fails with ENOENT. With create true the first
// attempt takes the lock. While it is held a second attempt succeeds with an empty optional rather
// than an error. After release the next one gets it.
TEST(BackgroundReceivingLock, OneHolderAtATime) {
  testing::TempDir dir;
  const std::string base = dir.join("cm-00");
  Result<std::optional<platform::UniqueFd>> missing = try_lock_background_receiving(base, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  Result<std::optional<platform::UniqueFd>> first = try_lock_background_receiving(base, true);
  ASSERT_OK(first);
  ASSERT_TRUE(first->has_value());
  Result<std::optional<platform::UniqueFd>> second = try_lock_background_receiving(base, false);
  ASSERT_OK(second);
  EXPECT_FALSE(second->has_value());
  // Resetting the descriptor releases the first holder's lock.
  first->reset();
  Result<std::optional<platform::UniqueFd>> third = try_lock_background_receiving(base, false);
  ASSERT_OK(third);
  EXPECT_TRUE(third->has_value());
  third->reset();
  // The lock file is the base plus ".recv-lock"; group read access makes it unacceptable even when
  // it is otherwise free.
  ASSERT_EQ(::chmod((base + ".recv-lock").c_str(), 0640), 0);
  Result<std::optional<platform::UniqueFd>> open = try_lock_background_receiving(base, false);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().to_string(), "background receiving lock must be owned and private");
}

// Time moves only when the code under test sleeps; `on_sleep` sees each
// sleep's number.
class SleepCountingClock final : public destination::Clock {
 public:
  destination::MonotonicTime now() const override { return now_; }
  // Advances the fake time by the requested amount instead of blocking, then reports the sleep
  // count to on_sleep, so the first sleep is reported as 1.
  void sleep_for(std::chrono::nanoseconds duration) const override {
    now_ += duration;
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }
  // Mutable because sleep_for is const in the Clock interface.
  mutable int sleeps = 0;
  std::function<void(int)> on_sleep;

 private:
  // Starts at a default MonotonicTime; only sleep_for moves it.
  mutable destination::MonotonicTime now_{};
};

TEST(BackgroundReceivingLock, AStartingReceiverWaitsOutAProbeButNotAHolder) {
  testing::TempDir dir;
  const std::string base = dir.join("cm-00");
  // A status probe holds the lock for an instant: the receiver takes it
  // once the probe has let go.
  Result<std::optional<platform::UniqueFd>> probe = try_lock_background_receiving(base, true);
  ASSERT_OK(probe);
  ASSERT_TRUE(probe->has_value());
  SleepCountingClock clock;
  // The probe is released during the second sleep, so the attempt after it succeeds. A total of 2
  // shows the receiver retries after each sleep and stops sleeping once it holds the lock.
  clock.on_sleep = [&](int n) {
    if (n == 2) probe->reset();
  };
  Result<std::optional<platform::UniqueFd>> taken = take_background_receiving_lock(base, clock);
  ASSERT_OK(taken);
  EXPECT_TRUE(taken->has_value());
  EXPECT_EQ(clock.sleeps, 2);

  // A receiver that runs and answers on its socket: the next one gives up
  // at once.
  Result<platform::UniqueFd> listening = platform::listen_unix_socket(base + ".recv");
  ASSERT_OK(listening);
  SleepCountingClock answered;
  Result<std::optional<platform::UniqueFd>> second = take_background_receiving_lock(base, answered);
  ASSERT_OK(second);
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(answered.sleeps, 0);

  // One that holds the lock but does not answer yet (it is starting): the
  // next one gives up after the grace.
  listening->reset();
  ASSERT_EQ(::unlink((base + ".recv").c_str()), 0);
  SleepCountingClock later;
  Result<std::optional<platform::UniqueFd>> refused = take_background_receiving_lock(base, later);
  ASSERT_OK(refused);
  EXPECT_FALSE(refused->has_value());
  // Fake elapsed time reaches at least kReceiverLockGrace in no more than 30 sleeps, so the wait
  // proceeds in steps rather than many tiny polls.
  EXPECT_GE(later.now() - destination::MonotonicTime{}, kReceiverLockGrace);
  EXPECT_LE(later.sleeps, 30);
}

}  // namespace
}  // namespace vez
