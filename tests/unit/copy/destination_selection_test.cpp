/*
 * Tests destination-directory resolution and home-directory handling against scripted sessions and
 * against the real worker in process. TurnCountingSession queues one scripted reply per request
 * and counts turns, so tests can check how many round trips each path takes and that every reply
 * was read. FakeDestination scripts a worker whose directory identity may differ from the caller's
 * lookup, to drive the one-turn (combined) path, the separate path and the identity-change retry.
 * The last two tests repeat the combined and separate paths on real directories, including one
 * replaced after its lookup.
 */
#include "copy/destination_selection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>

#include "copy/session_requests.h"
#include "mapping/descriptor_session.h"
#include "session/in_process_session.h"
#include "testing/quiet_session.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"
#include "worker/worker_state.h"

namespace vez {
namespace {

using testing::TempDir;

// A session that answers each request with `answer`, in sending order, and
// records what was sent and how many turns (a run of sends followed by a
// run of reads) the exchange took.
class TurnCountingSession final : public testing::QuietSession {
 public:
  std::vector<std::string> sent;  // request names, in order
  std::function<WireResponse(const WireRequest&)> answer;
  int turns = 0;

  // A new turn starts only on a send that follows a read (or is the first call): consecutive sends
  // share a turn, and read_response clears sending_ so the next send counts again. Each send
  // queues its scripted reply at once; the empty optional means no buffer is returned.
  Result<std::optional<std::vector<uint8_t>>> send_request_returning_buffer(
      WireRequest request) override {
    if (!sending_) ++turns;
    sending_ = true;
    sent.push_back(std::visit([](const auto& r) { return name_of(r); }, request));
    pending_.push_back(answer(request));
    return std::optional<std::vector<uint8_t>>();
  }
  Result<WireResponse> read_response() override {
    sending_ = false;
    // Reading with nothing queued is an error, so any code that reads more replies than it sent
    // fails the test.
    if (pending_.empty()) return fail("no reply owed");
    WireResponse r = std::move(pending_.front());
    pending_.pop_front();
    return r;
  }
  bool is_remote() const override { return true; }
  // Replies still queued after a call; zero means the code under test read every reply it asked
  // for and left the session in step.
  size_t owed() const { return pending_.size(); }

 private:
  // Each request alternative supplies its own kWireName, which is the string tests compare against
  // in sent.
  template <class T>
  static std::string name_of(const T&) {
    return std::string(T::kWireName);
  }
  bool sending_ = false;
  std::deque<WireResponse> pending_;
};

// Only kind, dev and ino are set, which is all the identity checks in these tests look at.
Entry directory_entry(uint64_t dev, uint64_t ino) {
  Entry e;
  e.kind = EntryKind::kDir;
  e.dev = dev;
  e.ino = ino;
  return e;
}

// An empty filesystem, so tests can check that the empty flag survives into the resolved result.
DestinationFilesystemInfo empty_filesystem() {
  DestinationFilesystemInfo info;
  info.device = 7;
  info.available_bytes = 1000;
  info.empty = true;
  return info;
}

// The far side of a destination directory "/home/u/d" with identity
// (dev, ino), as the worker answers each request.
struct FakeDestination {
  uint64_t dev = 1;
  uint64_t ino = 2;
  std::optional<Entry> restat;  // the second lookup's entry
  bool refuse_selection = false;

  // RegisterDestination succeeds only when the request's dev and ino match this fake's, and
  // otherwise returns the identity-change error. Stat returns restat, which is empty unless a test
  // sets it. Any other request gets an error.
  WireResponse operator()(const WireRequest& request) const {
    if (std::holds_alternative<req::SelectDirectory>(request)) {
      if (refuse_selection) return resp::Err{"resolve operator directory /home/u/d: denied"};
      return resp::DirectorySelection{DirectoryAnchor{"/home/u/d", dev, ino}};
    }
    if (std::holds_alternative<req::InspectDestinationFilesystem>(request)) {
      return resp::DestinationFilesystemInfo{empty_filesystem()};
    }
    if (auto* anchor = std::get_if<req::RegisterDestination>(&request)) {
      if (anchor->dev != dev || anchor->ino != ino) {
        return resp::Err{"destination root changed identity"};
      }
      return resp::DestinationRegistered{DescriptorTicket{}};
    }
    if (std::holds_alternative<req::Stat>(request)) return resp::Stats{{restat}};
    return resp::Err{"unexpected request"};
  }
};

// The lookup's entry is (1, 2), matching FakeDestination's defaults, so by default the directory
// has not changed since the lookup.
DestinationDirectoryInputs existing_directory(bool combined) {
  DestinationDirectoryInputs in;
  in.directory = "d";
  in.display = "d";
  in.into = true;
  in.entry = directory_entry(1, 2);
  in.want_filesystem = true;
  in.combined = combined;
  return in;
}

// On the combined path, select, inspect and register go out as one batch and are read back
// together, so turns stays at 1 and a ticket comes back with the result.
TEST(DestinationResolution, OneTurnResolvesReportsAndAnchorsAnExistingDirectory) {
  TurnCountingSession session;
  session.answer = FakeDestination{};
  auto resolved = resolve_destination_directory(session, existing_directory(true));
  ASSERT_OK(resolved);
  EXPECT_EQ(session.turns, 1);
  EXPECT_EQ(session.sent,
            (std::vector<std::string>{"SelectDirectory", "InspectDestinationFilesystem",
                                      "RegisterDestination"}));
  EXPECT_TRUE(resolved->ticket.has_value());
  EXPECT_EQ(resolved->selection->path, "/home/u/d");
  ASSERT_TRUE(resolved->filesystem.has_value());
  EXPECT_EQ(resolved->filesystem->empty, std::optional<bool>(true));
  EXPECT_EQ(session.owed(), 0u);
}

// Two turns: the separate path sends select and inspect in separate round trips and sends no
// register, so the result has no ticket.
TEST(DestinationResolution, TheSeparateWayTakesATurnPerRequestAndLeavesAnchoringToTheCaller) {
  TurnCountingSession session;
  session.answer = FakeDestination{};
  auto resolved = resolve_destination_directory(session, existing_directory(false));
  ASSERT_OK(resolved);
  EXPECT_EQ(session.turns, 2);
  EXPECT_EQ(session.sent,
            (std::vector<std::string>{"SelectDirectory", "InspectDestinationFilesystem"}));
  EXPECT_FALSE(resolved->ticket.has_value());
  EXPECT_EQ(resolved->selection->path, "/home/u/d");
  EXPECT_TRUE(resolved->filesystem.has_value());
}

// With no looked-up entry and missing set, no register is sent even when combined is true, and an
// empty selection gives a result without one.
TEST(DestinationResolution, AMissingDestinationNeverTakesTheSingleTurn) {
  TurnCountingSession session;
  session.answer = [](const WireRequest& request) -> WireResponse {
    if (std::holds_alternative<req::SelectDirectory>(request)) return resp::DirectorySelection{};
    return resp::DestinationFilesystemInfo{empty_filesystem()};
  };
  DestinationDirectoryInputs in = existing_directory(true);
  in.entry.reset();
  in.missing = true;
  auto resolved = resolve_destination_directory(session, in);
  ASSERT_OK(resolved);
  EXPECT_EQ(session.sent,
            (std::vector<std::string>{"SelectDirectory", "InspectDestinationFilesystem"}));
  EXPECT_FALSE(resolved->selection.has_value());
}

// The lookup saw (1, 2); the selection finds (1, 3).
TEST(DestinationResolution, AReplacedDirectoryIsLookedUpAgainAndTheSeparateWayAnchorsIt) {
  TurnCountingSession session;
  FakeDestination far;
  far.ino = 3;
  far.restat = directory_entry(1, 3);
  session.answer = far;
  auto resolved = resolve_destination_directory(session, existing_directory(true));
  ASSERT_OK(resolved);
  EXPECT_EQ(session.sent,
            (std::vector<std::string>{"SelectDirectory", "InspectDestinationFilesystem",
                                      "RegisterDestination", "SelectDirectory", "Stat",
                                      "InspectDestinationFilesystem"}));
  EXPECT_FALSE(resolved->ticket.has_value());
  EXPECT_EQ(resolved->selection->ino, 3u);
  EXPECT_EQ(resolved->entry->ino, 3u);
  EXPECT_EQ(session.owed(), 0u);
}

// The restat finds (1, 4) while the selection holds (1, 3), so the retry cannot confirm a stable
// identity and both paths refuse. The display's newline appears escaped as backslash-n in the
// error text.
TEST(DestinationResolution, ADirectoryThatKeepsChangingIsRefused) {
  for (bool combined : {true, false}) {
    SCOPED_TRACE(combined);
    TurnCountingSession session;
    FakeDestination far;
    far.ino = 3;
    far.restat = directory_entry(1, 4);
    session.answer = far;
    DestinationDirectoryInputs in = existing_directory(combined);
    in.display = "host dir\n";
    EXPECT_ERROR_TEXT(resolve_destination_directory(session, in),
                      "destination directory host dir\\n changed while resolving it");
    EXPECT_EQ(session.owed(), 0u);
  }
}

// The refusal comes back only after all three batched requests are sent; its three replies are
// still read (owed is zero), and the error gets the "operator path: " prefix.
TEST(DestinationResolution, ARefusedSelectionEndsTheTurnInStep) {
  TurnCountingSession session;
  FakeDestination far;
  far.refuse_selection = true;
  session.answer = far;
  EXPECT_ERROR_TEXT(resolve_destination_directory(session, existing_directory(true)),
                    "operator path: resolve operator directory /home/u/d: denied");
  EXPECT_EQ(session.sent.size(), 3u);
  EXPECT_EQ(session.owed(), 0u);
}

// A failed filesystem report is not fatal: the anchor still succeeds and the result simply has no
// filesystem info.
TEST(DestinationResolution, AnUnavailableReportStillAnchors) {
  TurnCountingSession session;
  FakeDestination far;
  session.answer = [far](const WireRequest& request) -> WireResponse {
    if (std::holds_alternative<req::InspectDestinationFilesystem>(request)) {
      return resp::Err{"statfs: not supported"};
    }
    return far(request);
  };
  auto resolved = resolve_destination_directory(session, existing_directory(true));
  ASSERT_OK(resolved);
  EXPECT_TRUE(resolved->ticket.has_value());
  EXPECT_FALSE(resolved->filesystem.has_value());
}

// Only the identity-change refusal triggers the retry; any other register error is returned with
// the "anchor destination root: " prefix.
TEST(DestinationResolution, AnAnchorRefusedForAnotherReasonIsTheError) {
  TurnCountingSession session;
  FakeDestination far;
  session.answer = [far](const WireRequest& request) -> WireResponse {
    if (std::holds_alternative<req::RegisterDestination>(request)) {
      return resp::Err{"destination directory has not been created"};
    }
    return far(request);
  };
  EXPECT_ERROR_TEXT(resolve_destination_directory(session, existing_directory(true)),
                    "anchor destination root: destination directory has not been created");
}

// Stat and Canonicalize are batched into one turn, and the result joins the stat entry with the
// canonical path.
TEST(HomeDestination, StatAndCanonicalPathTravelInOneTurn) {
  TurnCountingSession session;
  session.answer = [](const WireRequest& request) -> WireResponse {
    if (std::holds_alternative<req::Stat>(request)) return resp::Stats{{directory_entry(5, 6)}};
    return resp::Path{"/home/u"};
  };
  auto home = stat_and_canonicalize_sources(session, "~");
  ASSERT_OK(home);
  EXPECT_EQ(session.turns, 1);
  EXPECT_EQ(session.sent, (std::vector<std::string>{"Stat", "Canonicalize"}));
  EXPECT_EQ(home->path, "/home/u");
  EXPECT_EQ(home->entry->ino, 6u);
}

// When the stat fails, the canonical reply is still read (owed is zero) before the "stat: " error
// is returned. An empty canonical path becomes "." and an absent stat entry leaves entry empty.
TEST(HomeDestination, AFailedStatStillReadsTheCanonicalPathAndAnEmptyPathIsDot) {
  TurnCountingSession failing;
  failing.answer = [](const WireRequest& request) -> WireResponse {
    if (std::holds_alternative<req::Stat>(request)) return resp::Err{"permission denied"};
    return resp::Path{"/home/u"};
  };
  EXPECT_ERROR_TEXT(stat_and_canonicalize_sources(failing, "~"), "stat: permission denied");
  EXPECT_EQ(failing.owed(), 0u);

  TurnCountingSession empty;
  empty.answer = [](const WireRequest& request) -> WireResponse {
    if (std::holds_alternative<req::Stat>(request)) return resp::Stats{{std::nullopt}};
    return resp::Path{""};
  };
  auto home = stat_and_canonicalize_sources(empty, "~");
  ASSERT_OK(home);
  EXPECT_EQ(home->path, ".");
  EXPECT_FALSE(home->entry.has_value());
}

// Per the table, "~" followed by any run of slashes and "." components names home; "..", a named
// child, another user's "~u", "~." and a tilde not at the start do not, nor do "" and "/".
TEST(HomeDestination, OnlyTheHomeDirectoryItselfCounts) {
  struct Case {
    const char* text;
    bool home;
  };
  for (const Case& c :
       {Case{"~", true}, Case{"~/", true}, Case{"~//", true}, Case{"~/.", true}, Case{"~/./", true},
        Case{"~/..", false}, Case{"~/d", false}, Case{"~u", false}, Case{"~.", false},
        Case{"./~", false}, Case{"", false}, Case{"/", false}}) {
    EXPECT_EQ(names_home_directory(c.text), c.home) << c.text;
  }
}

// A cp-syntax request placing its source as the given destination path.
CopyRequest cp_as(std::string destination) {
  CopyRequest r;
  r.syntax = CopySyntax::kCp;
  r.placement = PlacementKind::kAs;
  r.destination.path = std::move(destination);
  return r;
}

// Only cp as a path naming home itself goes through stat-and-canonicalize, so "~/" becomes
// "/home/u".
TEST(HomeDestination, CpAsHomeBecomesTheCanonicalHomeDirectory) {
  TurnCountingSession session;
  session.answer = [](const WireRequest& request) -> WireResponse {
    if (std::holds_alternative<req::Stat>(request)) return resp::Stats{{directory_entry(5, 6)}};
    return resp::Path{"/home/u"};
  };
  auto lookup = look_up_copy_destination(session, cp_as("~/"));
  ASSERT_OK(lookup);
  EXPECT_EQ(lookup->path, "/home/u");
  EXPECT_EQ(session.sent, (std::vector<std::string>{"Stat", "Canonicalize"}));

  // Every other form is looked up as written, with one stat.
  for (CopyRequest r : {cp_as("~/d"), [] {
                          CopyRequest into = cp_as("~");
                          into.placement = PlacementKind::kInto;
                          return into;
                        }()}) {
    TurnCountingSession plain;
    plain.answer = [](const WireRequest&) -> WireResponse {
      return resp::Stats{{directory_entry(5, 6)}};
    };
    auto found = look_up_copy_destination(plain, r);
    ASSERT_OK(found);
    EXPECT_EQ(found->path, r.destination.path);
    EXPECT_EQ(plain.sent, (std::vector<std::string>{"Stat"}));
  }
}

// The real worker behind an in-process session.
std::unique_ptr<InProcessSession> local_destination_session() {
  // Wires a real worker state over a fresh descriptor session, with a filesystem observer
  // registered, into an in-process control session.
  auto state = std::make_unique<WorkerSessionState>(
      register_filesystem_observer(mapping::new_descriptor_session()));
  return std::make_unique<InProcessSession>(std::move(state), ConnectionKind::kControl);
}

// Builds a directory entry from the path's lstat identity; a failed lstat fails the test through
// EXPECT_EQ, and the entry then holds the zeroed stat values.
Entry lstat_entry(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return directory_entry(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

// The same existing directory is resolved with the combined path, which anchors at once, and with
// the separate path followed by anchor_destination_root. Both must land on the same path and
// inode.
TEST(DestinationResolution, TheWorkerAnchorsTheSameDirectoryEitherWay) {
  TempDir dir;
  std::string target = dir.join("dst");
  std::filesystem::create_directories(target);
  DestinationDirectoryInputs in = existing_directory(true);
  in.directory = target;
  in.display = target;
  in.entry = lstat_entry(target);

  auto one_turn = local_destination_session();
  auto combined = resolve_destination_directory(*one_turn, in);
  ASSERT_OK(combined);
  ASSERT_TRUE(combined->ticket.has_value());
  ASSERT_TRUE(combined->filesystem.has_value());
  EXPECT_EQ(combined->filesystem->empty, std::optional<bool>(true));

  auto separate_session = local_destination_session();
  in.combined = false;
  auto separate = resolve_destination_directory(*separate_session, in);
  ASSERT_OK(separate);
  ASSERT_OK(anchor_destination_root(*separate_session, *separate->selection));
  EXPECT_EQ(combined->selection->path, separate->selection->path);
  EXPECT_EQ(combined->selection->ino, separate->selection->ino);

  // The anchored session writes below the directory it anchored.
  mutation::CreateDirectory made;
  made.path = combined->selection->path + "/made";
  made.mode = 0755;
  auto created = send_destination_changes(*one_turn, {DestinationMutation{made}}, std::nullopt);
  ASSERT_OK(created);
  EXPECT_TRUE(std::filesystem::is_directory(target + "/made"));
}

// Renaming the original away and creating a new directory at the same path gives the target a new
// inode, so the lookup entry in `in` is stale when resolution starts.
TEST(DestinationResolution, TheWorkerRefusesAnAnchorForAReplacedDirectory) {
  TempDir dir;
  std::string target = dir.join("dst");
  std::filesystem::create_directories(target);
  DestinationDirectoryInputs in = existing_directory(true);
  in.directory = target;
  in.display = target;
  in.entry = lstat_entry(target);
  // Replaced after the lookup: the second lookup finds the new directory,
  // which the separate way then resolves.
  std::filesystem::rename(target, dir.join("old"));
  std::filesystem::create_directories(target);
  auto session = local_destination_session();
  auto resolved = resolve_destination_directory(*session, in);
  ASSERT_OK(resolved);
  EXPECT_FALSE(resolved->ticket.has_value());
  // The selection carries the new directory's inode, and no ticket is returned, so the caller's
  // separate anchor call is what must succeed.
  EXPECT_EQ(resolved->selection->ino, lstat_entry(target).ino);
  ASSERT_OK(anchor_destination_root(*session, *resolved->selection));
}

}  // namespace
}  // namespace vez
