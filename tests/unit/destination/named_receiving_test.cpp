// The receiving side's rules: receiving paths and copy scopes, exec request
// limits, the command runner over a socket pair, the reconnect back-off, the
// return connection's command lines, return handoff guards and the desktop
// prompt program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "destination/approval_prompt.h"
#include "destination/exec_command.h"
#include "destination/frames.h"
#include "destination/receiving_paths.h"
#include "destination/return_connection.h"
#include "destination/return_handoff.h"
#include "platform/threads.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez::destination {
namespace {

using namespace std::chrono_literals;

// The same text is used for every refused named path, whether from normalizing, scope checking or
// resolving.
constexpr std::string_view kRelativeOnly =
    "named destination paths must be relative and cannot contain '..'";

// --- Receiving paths -------------------------------------------------------

TEST(ReceivingPaths, NormalizeTable) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  };
  // Single-dot segments, repeated and trailing slashes are dropped. "..." is an ordinary name. Any
  // ".." segment is refused, even "x/.." which would cancel out. Absolute paths and NUL are
  // refused. Input may be up to 4096 bytes; 4097 is refused.
  const std::vector<Case> cases = {
      {"", "/VEZ-RECEIVE"},
      {"a/./b//c", "/VEZ-RECEIVE/a/b/c"},
      {"...", "/VEZ-RECEIVE/..."},
      {"a/", "/VEZ-RECEIVE/a"},
      {"a/../b", ""},
      {"..", ""},
      {"x/..", ""},
      {"/etc", ""},
      {std::string("a\0b", 3), ""},
      {std::string(4096, 'a'), "/VEZ-RECEIVE/" + std::string(4096, 'a')},
      {std::string(4097, 'a'), ""},
  };
  // Every refused case, including NUL and overlength, reports the one kRelativeOnly text.
  for (const Case& c : cases) {
    Result<std::string> got = normalize_named_destination_path(c.in);
    if (c.out.empty()) {
      // ASSERT inside the loop stops the test at the first wrong case, naming its input.
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().to_string(), kRelativeOnly);
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.out);
    }
  }
}

TEST(ReceivingPaths, ScopeTable) {
  struct Case {
    std::string in;
    std::string result;
  };
  // Only canonical forms map onto the base. A trailing slash, "." or a doubled slash is called
  // noncanonical, while ".." gets kRelativeOnly. A name that merely starts with "/VEZ-RECEIVE"
  // without a separator is outside.
  const std::vector<Case> cases = {
      {"/VEZ-RECEIVE", "/base"},
      {"/VEZ-RECEIVE/a", "/base/a"},
      {"/VEZ-RECEIVE/a/b", "/base/a/b"},
      {"/VEZ-RECEIVE/", "noncanonical named destination scope"},
      {"/VEZ-RECEIVE/./a", "noncanonical named destination scope"},
      {"/VEZ-RECEIVE/a/", "noncanonical named destination scope"},
      {"/VEZ-RECEIVE/a//b", "noncanonical named destination scope"},
      {"/VEZ-RECEIVE/../a", std::string(kRelativeOnly)},
      {"/VEZ-RECEIVEx", "copy scope outside named destination"},
      {"/elsewhere", "copy scope outside named destination"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = check_copy_scope_path(c.in, "/base");
    // Compares either the mapped path or the error text against the one expected column.
    EXPECT_EQ(got ? *got : got.error().to_string(), c.result) << c.in;
  }
}

// With a root, the destination is cwd joined with the request, and grant_base is the root's
// parent. These paths need not exist, so the result comes from the text alone.
TEST(ReceivingPaths, WithRootNothingIsLookedUp) {
  const std::optional<std::string> root = "/Users/me/in";
  auto got = resolve_receiving_destination_path("/Users/me/in", root, "x");
  ASSERT_OK(got);
  EXPECT_EQ(got->destination, "/Users/me/in/x");
  EXPECT_EQ(got->grant_base, "/Users/me");
  // An empty request gives the working directory itself.
  got = resolve_receiving_destination_path("/Users/me/in", root, "");
  ASSERT_OK(got);
  EXPECT_EQ(got->destination, "/Users/me/in");
  // A working directory above the root is refused.
  EXPECT_ERROR_TEXT(resolve_receiving_destination_path("/Users/me", root, "x"),
                    "receiving destination is outside --root");
  EXPECT_ERROR_TEXT(resolve_receiving_destination_path("/Users/me/in", root, "../x"),
                    kRelativeOnly);
  EXPECT_ERROR_TEXT(resolve_receiving_destination_path("/Users/me/in", root, "/etc"),
                    kRelativeOnly);
  // A root of "/" is refused.
  EXPECT_ERROR_TEXT(resolve_receiving_destination_path("/", std::optional<std::string>("/"), "x"),
                    "receiving root must not be filesystem root");
  // A 4097-byte request is refused with a different text than the normalizer's kRelativeOnly.
  EXPECT_ERROR_TEXT(
      resolve_receiving_destination_path("/Users/me/in", root, std::string(4097, 'a')),
      "invalid receiving destination path");
}

// Without a root, real directories are looked at. Symlinks are followed, ".." and absolute
// requests are allowed, and grant_base is the nearest existing directory above the destination.
TEST(ReceivingPaths, WithoutRootAncestorsAreResolved) {
  testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.join("in").c_str(), 0700), 0);
  dir.write("file", "x");
  ASSERT_EQ(::symlink("in", dir.join("link").c_str()), 0);
  char real[PATH_MAX];
  // Expected paths use the resolved temporary directory, since the resolver follows links that may
  // sit above it.
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  const std::string base = real;
  const std::string cwd = base + "/in";
  const std::optional<std::string> none;

  auto got = resolve_receiving_destination_path(cwd, none, "");
  ASSERT_OK(got);
  EXPECT_EQ(got->destination, cwd);
  // For the working directory itself, grant_base is its parent, `base`.
  EXPECT_EQ(got->grant_base, base);
  got = resolve_receiving_destination_path(cwd, none, "new/deeper/x");
  ASSERT_OK(got);
  EXPECT_EQ(got->destination, cwd + "/new/deeper/x");
  // None of new/deeper/x exists, so grant_base is cwd, the deepest existing directory above it.
  EXPECT_EQ(got->grant_base, cwd);
  got = resolve_receiving_destination_path(cwd, none, "../x");
  ASSERT_OK(got);
  EXPECT_EQ(got->destination, base + "/x");
  // "link" points at "in", so the destination comes out under cwd.
  got = resolve_receiving_destination_path(base + "/link", none, "y");
  ASSERT_OK(got);
  EXPECT_EQ(got->destination, cwd + "/y");
  got = resolve_receiving_destination_path(cwd, none, "/etc");
  ASSERT_OK(got);
  EXPECT_EQ(got->destination, "/etc");
  // For "/etc", the parent is the filesystem root.
  EXPECT_EQ(got->grant_base, "/");
  // "file" is a regular file, so it cannot hold "x".
  EXPECT_ERROR_TEXT(resolve_receiving_destination_path(cwd, none, "../file/x"),
                    "receiving path ancestor is not a directory");
  // "/.." resolves to the root itself, which is refused as a destination.
  EXPECT_ERROR_TEXT(resolve_receiving_destination_path(cwd, none, "/.."),
                    "cannot replace filesystem root");
}

// A request in the sender's "/VEZ-RECEIVE" namespace with one scope and one filter root. Limits of
// 1000 and a deletion limit of 5 make the clamping below visible.
CopyRequest placeholder_request() {
  CopyRequest request;
  request.destination = "x";
  request.copy.destination = "/VEZ-RECEIVE";
  request.copy.mutation_scopes = {{"/VEZ-RECEIVE/a", true}};
  request.constraints.filters.destination_roots = {"/VEZ-RECEIVE"};
  request.copy.limits.max_total_bytes = 1000;
  request.copy.limits.max_file_bytes = 1000;
  request.copy.limits.max_entries = 1000;
  request.copy.limits.max_connections = 1000;
  request.copy.limits.max_deletions = 5;
  return request;
}

TEST(ReceivingPaths, CopyRequestsAreMappedCheckedAndClamped) {
  // Maps "/VEZ-RECEIVE" to "/in/x" in the destination, scopes and filter roots. Byte limits are
  // clamped to 10, entries to 20, connections to 128 (not among the arguments). Five deletions
  // equal the limit of 5 and pass.
  auto got = check_named_destination_copy_request(placeholder_request(), "/in/x", 10, 20, 5);
  ASSERT_OK(got);
  EXPECT_EQ(got->copy.destination, "/in/x");
  EXPECT_EQ(got->copy.mutation_scopes[0].path, "/in/x/a");
  EXPECT_EQ(got->constraints.filters.destination_roots[0], "/in/x");
  EXPECT_EQ(got->copy.limits.max_total_bytes, 10u);
  EXPECT_EQ(got->copy.limits.max_file_bytes, 10u);
  EXPECT_EQ(got->copy.limits.max_entries, 20u);
  EXPECT_EQ(got->copy.limits.max_connections, 128u);
  EXPECT_EQ(got->copy.limits.max_deletions, 5u);

  // Deletions are not clamped: 5 requested against a limit of 4 is an error.
  EXPECT_ERROR_TEXT(check_named_destination_copy_request(placeholder_request(), "/in", 10, 20, 4),
                    "requested deletion limit exceeds laptop --max-delete=4");
  // Each of the four options is refused with the same single message.
  for (int which = 0; which < 4; ++which) {
    CopyRequest request = placeholder_request();
    if (which == 0) request.copy.options.preserve_owner = true;
    if (which == 1) request.copy.options.preserve_group = true;
    if (which == 2) request.copy.options.preserve_devices = true;
    if (which == 3) request.copy.policy.publication = PublicationMode::kInPlace;
    EXPECT_ERROR_TEXT(check_named_destination_copy_request(request, "/in", 10, 20, 5),
                      "named destinations do not accept ownership, special-file preservation, "
                      "or --inplace");
  }
  CopyRequest many = placeholder_request();
  // 1024 scopes are accepted; one more is refused.
  many.copy.mutation_scopes.assign(1024, {"/VEZ-RECEIVE/a", false});
  EXPECT_OK(check_named_destination_copy_request(many, "/in", 10, 20, 5));
  many.copy.mutation_scopes.push_back({"/VEZ-RECEIVE/a", false});
  EXPECT_ERROR_TEXT(check_named_destination_copy_request(many, "/in", 10, 20, 5),
                    "too many copy scopes");
  CopyRequest outside = placeholder_request();
  // Filter roots go through the same canonical-form check as scopes.
  outside.constraints.filters.destination_roots = {"/VEZ-RECEIVE/a/"};
  EXPECT_ERROR_TEXT(check_named_destination_copy_request(outside, "/in", 10, 20, 5),
                    "noncanonical named destination scope");
}

TEST(ReceivingPaths, PathWithinRoot) {
  EXPECT_TRUE(path_within_root("/a/b/c", "/a/b", false));
  // "/a/bc" only shares a text prefix with "/a/b", so it is not within it.
  EXPECT_FALSE(path_within_root("/a/bc", "/a/b", true));
  EXPECT_TRUE(path_within_root("/a/b", "/a/b", true));
  // A trailing slash is not accepted as the same path.
  EXPECT_FALSE(path_within_root("/a/b/", "/a/b", false));
  EXPECT_FALSE(path_within_root("/a", "/a/b", true));
}

TEST(ReceivingPaths, AutomaticApprovalBaseIsTheRootsParent) {
  const struct {
    const char* root;
    const char* base;
  } cases[] = {{"/Users/me/in", "/Users/me"}, {"/in/", "/"}, {"/a//b/./c", "/a/b"}};
  for (const auto& c : cases) {
    auto base = automatic_approval_base(c.root);
    ASSERT_OK(base);
    EXPECT_EQ(*base, c.base) << c.root;
  }
  // Each of these normalizes to "/", which has no parent to approve.
  for (const char* root : {"/", "//", "/."}) {
    EXPECT_ERROR_TEXT(automatic_approval_base(root),
                      "automatic approval root must not be filesystem root");
  }
}

// Only the placement and dry-run flag matter to the level checks below; everything else stays
// default.
CopyRequest placed(CopyPlacement placement, bool dry_run = false) {
  CopyRequest request;
  request.copy.policy.placement = placement;
  request.copy.options.dry_run = dry_run;
  return request;
}

// lstat does not follow links, so a symlink to a directory counts as not a directory.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Checks the held base. Levels above a destination are made inside it, a destination outside is
// refused, and links on the way are not followed. Renaming the base or replacing it with a link is
// detected through the held handle, not the path.
TEST(ReceivingPaths, TheHeldBaseIsTheDirectoryWrittenInto) {
  testing::TempDir dir;
  const std::string base = dir.join("base");
  ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.join("elsewhere").c_str(), 0700), 0);
  // The held base is what later checks compare against, so every call below passes `*held`.
  auto held = hold_grant_base(base);
  ASSERT_OK(held);
  // Levels that do not exist yet are not a change.
  ASSERT_OK(check_grant_base_unchanged(*held, base + "/a/b"));
  const CopyRequest into = placed(CopyPlacement::kDirectoryAsChild);
  const CopyRequest contents = placed(CopyPlacement::kDirectoryContents);
  const CopyRequest exact = placed(CopyPlacement::kExactPath);

  // The levels above the destination are made beneath it, however many; a
  // present one is taken as it is. The destination is the copy's to make;
  // an exact one, or a dry run, makes nothing.
  ASSERT_OK(make_destination_levels(*held, placed(CopyPlacement::kDirectoryAsChild, true),
                                    base + "/a/b/c"));
  // An exact placement makes nothing, so "a" is still absent after it.
  ASSERT_OK(make_destination_levels(*held, exact, base + "/a/b/c"));
  EXPECT_FALSE(is_directory(base + "/a"));
  // For a child placement, "a" is made but "a/b", the destination, is not.
  ASSERT_OK(make_destination_levels(*held, into, base + "/a/b"));
  EXPECT_TRUE(is_directory(base + "/a"));
  EXPECT_FALSE(is_directory(base + "/a/b"));
  // For a contents placement, "b" and "c" are made and the destination "d" is left for the copy.
  ASSERT_OK(make_destination_levels(*held, contents, base + "/a/b/c/d"));
  EXPECT_TRUE(is_directory(base + "/a/b/c"));
  EXPECT_FALSE(is_directory(base + "/a/b/c/d"));
  // A destination outside the held base is refused, naming both paths.
  EXPECT_ERROR_TEXT(make_destination_levels(*held, into, dir.join("elsewhere/x")),
                    "receiving destination " + dir.join("elsewhere/x") +
                        " is outside the receiving directory " + base);

  // An exact destination goes into a directory that exists; other
  // placements make theirs.
  ASSERT_OK(check_destination_levels(*held, exact, base + "/a/b/c/x"));
  // Missing levels are fine for a child placement, which makes them.
  ASSERT_OK(check_destination_levels(*held, into, base + "/no/such/x"));
  // For an exact placement, the missing parent is named, found by cutting the destination at its
  // last slash.
  for (const std::string& missing : {base + "/no/x", base + "/a/no/x"}) {
    EXPECT_ERROR_TEXT(
        check_destination_levels(*held, exact, missing),
        "destination directory " + missing.substr(0, missing.rfind('/')) + " does not exist");
  }

  // A link on the way is not followed, whether it was there or came later;
  // the destination itself is left for the copy's own checks.
  ASSERT_EQ(::symlink(dir.join("elsewhere").c_str(), (base + "/link").c_str()), 0);
  // The link sits on the way to each destination, so all three checks refuse it.
  for (const std::string& destination : {base + "/link/x", base + "/link/x/y"}) {
    EXPECT_ERROR_TEXT(check_grant_base_unchanged(*held, destination),
                      "receiving directory changed while awaiting approval");
    EXPECT_ERROR_TEXT(check_destination_levels(*held, exact, destination),
                      "receiving directory changed while awaiting approval");
    EXPECT_ERROR_TEXT(make_destination_levels(*held, into, destination),
                      "receiving directory changed while awaiting approval");
  }
  // The link as the destination itself is accepted, left for the copy's own checks.
  ASSERT_OK(check_grant_base_unchanged(*held, base + "/link"));
  ASSERT_OK(make_destination_levels(*held, into, base + "/link"));
  // The link now dangles; the remaining checks concern only the base.
  EXPECT_EQ(::rmdir(dir.join("elsewhere").c_str()), 0);

  // The base itself swapped for a link to another directory, or gone.
  ASSERT_EQ(::rename(base.c_str(), dir.join("approved").c_str()), 0);
  // The base path no longer exists, and the held base reports a change.
  EXPECT_ERROR_TEXT(check_grant_base_unchanged(*held, base + "/a"),
                    "receiving directory changed while awaiting approval");
  ASSERT_EQ(::mkdir(dir.join("other").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.join("other").c_str(), base.c_str()), 0);
  // A link at the old base path to another directory is still a change, because the held base is
  // compared rather than the path text.
  EXPECT_ERROR_TEXT(check_grant_base_unchanged(*held, base + "/a"),
                    "receiving directory changed while awaiting approval");
}

// --- Exec requests ---------------------------------------------------------

TEST(ExecRequests, Limits) {
  const std::string kArgs = "exec requires a program and at most 256 arguments";
  const std::string kBytes = "exec arguments contain NUL or exceed 16 KiB";
  const std::string kCwd = "exec working directory must be 1 to 4096 bytes without NUL";
  struct Case {
    ExecRequest request;
    std::string error;  // empty: accepted
  };
  // 256 entries counting the program pass and 257 do not. An empty list and an empty program get
  // the same message. Next to a one-byte program, a 16,383-byte argument passes and a 16,384-byte
  // one does not. The working directory must be 1 to 4096 bytes.
  std::vector<std::string> full(256, "a");
  std::vector<std::string> over(257, "a");
  const std::vector<Case> cases = {
      {{{"p"}, "."}, ""},
      {{full, "."}, ""},
      {{over, "."}, kArgs},
      {{{}, "."}, kArgs},
      {{{""}, "."}, kArgs},
      {{{"p", std::string(16383, 'a')}, "."}, ""},
      {{{"p", std::string(16384, 'a')}, "."}, kBytes},
      {{{"p", std::string("a\0b", 3)}, "."}, kBytes},
      {{{"p"}, ""}, kCwd},
      {{{"p"}, std::string(4096, 'd')}, ""},
      {{{"p"}, std::string(4097, 'd')}, kCwd},
  };
  for (const Case& c : cases) {
    Status got = validate_exec_request(c.request);
    // Compares the error text, or an empty string when accepted, with the case's expectation.
    EXPECT_EQ(got ? std::string() : got.error().to_string(), c.error);
  }
  // A relative directory is joined onto the root as written ("." kept), an absolute one replaces
  // it, and a "/" root gives no doubled slash.
  EXPECT_EQ(exec_working_directory("/in", "."), "/in/.");
  EXPECT_EQ(exec_working_directory("/in", "/tmp"), "/tmp");
  EXPECT_EQ(exec_working_directory("/", "x"), "/x");
}

// What the requester side ended with: the exit status from the relay and the two captured outputs.
struct Relayed {
  Result<int> status;
  std::string out;
  std::string err;
};

// Runs `argv` with run_approved_command on one end of a socket pair and
// relays the events from the other end into two pipes.
Relayed run_and_relay(const std::vector<std::string>& argv, const std::string& cwd) {
  // One end serves the command and the other receives its events.
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  platform::UniqueFd serving(pair[0]);
  platform::UniqueFd requesting(pair[1]);
  Status ran;
  // The lambda captures locals by reference; the join below comes before they go out of scope.
  auto runner = platform::start_thread("test-exec", [&] {
    // Both callbacks return false, so nothing cancels the run. The shutdown after it lets the
    // relay see end of stream.
    ran = run_approved_command(argv, cwd, serving.get(), [] { return false; },
                               [] { return false; });
    ::shutdown(serving.get(), SHUT_RDWR);
  });
  // EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(runner.has_value());
  testing::TempDir dir;
  const std::string out_path = dir.join("out"), err_path = dir.join("err");
  platform::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  platform::UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // The relay runs on this thread and returns the exit status; the runner is joined only after the
  // relay has read to the end.
  Relayed relayed{relay_exec_output(requesting.get(), out.get(), err.get()), {}, {}};
  runner->join();
  EXPECT_OK(ran);
  relayed.out = dir.read("out");
  relayed.err = dir.read("err");
  return relayed;
}

TEST(ExecRunner, OutputAndStatusReachTheRequester) {
  testing::TempDir dir;
  // The shell prints its working directory and one line to stderr, then exits 7, which arrives as
  // status 7.
  Relayed r = run_and_relay({"sh", "-c", "pwd; echo e >&2; exit 7"}, dir.path());
  ASSERT_OK(r.status);
  EXPECT_EQ(*r.status, 7);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  // Compared against the resolved path, since the temporary directory may sit under a link.
  EXPECT_EQ(r.out, std::string(real) + "\n");
  EXPECT_EQ(r.err, "e\n");

  // A program that leaves a background process behind: the process is
  // killed when the exit is noticed, so the output ends.
  r = run_and_relay({"sh", "-c", "sleep 600 & echo started"}, dir.path());
  ASSERT_OK(r.status);
  EXPECT_EQ(*r.status, 0);
  EXPECT_EQ(r.out, "started\n");

  // Large output arrives whole, in pieces of at most 16 KiB.
  r = run_and_relay({"sh", "-c", "head -c 100000 /dev/zero"}, dir.path());
  ASSERT_OK(r.status);
  EXPECT_EQ(r.out, std::string(100000, '\0'));
}

TEST(ExecRunner, CancelledBeforeStartRunsNothing) {
  testing::TempDir dir;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  platform::UniqueFd a(pair[0]), b(pair[1]);
  EXPECT_ERROR_TEXT(run_approved_command({"touch", dir.join("ran")}, dir.path(), a.get(),
                                         [] { return true; }, [] { return false; }),
                    "command disconnected before execution");
  EXPECT_NE(::access(dir.join("ran").c_str(), F_OK), 0);
  // A requester that goes away while the command runs ends it.
  int calls = 0;
  // On its third call the first callback closes the requester's end, and peeking then sees the
  // close, which ends the running sleep.
  EXPECT_ERROR_TEXT(run_approved_command({"sleep", "600"}, dir.path(), a.get(),
                                         [&] {
                                           if (++calls == 3) b.reset();
                                           return peek_connection_activity(a.get());
                                         },
                                         [] { return false; }),
                    "command cancelled: requester disconnected or receiving stopped");
  // Receiving that stops ends it too.
  int pair2[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair2), 0);
  platform::UniqueFd c(pair2[0]), d(pair2[1]);
  int passes = 0;
  // The second callback turns true on its fourth call, which also ends the run.
  EXPECT_ERROR_TEXT(run_approved_command({"sleep", "600"}, dir.path(), c.get(),
                                         [] { return false; }, [&] { return ++passes > 3; }),
                    "command cancelled: requester disconnected or receiving stopped");
}

TEST(ExecRelay, RefusesMalformedEvents) {
  struct Case {
    std::string frames;
    std::string error;
  };
  // Builds one length-prefixed frame as text so several can be written in one go.
  auto frame = [](std::string_view body) {
    std::string out;
    EXPECT_OK(append_frame(out, body, kNamedMessageLimit, kNamedMessageLabel));
    return out;
  };
  const std::string kEnded =
      "command connection ended without an exit status; the command may have run; it will not "
      "be retried: ";
  // Exit events with both code and signal, with neither, or with code 256 are refused. An Error
  // event is passed on with its prefix. Running out of input gives kEnded plus the underlying read
  // error, whether after a stdout event, before any frame, or at a zero-length header.
  const std::vector<Case> cases = {
      {frame(R"({"Exited":{"code":1,"signal":2}})"), "invalid command exit status"},
      {frame(R"({"Exited":{"code":null,"signal":null}})"), "invalid command exit status"},
      {frame(R"({"Exited":{"code":256,"signal":null}})"), "invalid command exit status"},
      {frame(R"({"Error":"nope"})"), "receiving machine: nope"},
      {frame(R"({"Stdout":[104]})"), kEnded + "failed to fill whole buffer"},
      {"", kEnded + "failed to fill whole buffer"},
      {std::string("\0\0\0\0", 4), kEnded + "invalid named destination message size"},
  };
  for (const Case& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    platform::UniqueFd a(pair[0]), b(pair[1]);
    // The frames are small enough to be written in a single call.
    ASSERT_EQ(::write(b.get(), c.frames.data(), c.frames.size()),
              static_cast<ssize_t>(c.frames.size()));
    // Closing the writer makes end of stream follow right after the frames.
    b.reset();
    // Output is discarded; only the relay's result is checked.
    platform::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    EXPECT_ERROR_TEXT(relay_exec_output(a.get(), null.get(), null.get()), c.error);
  }
}

// --- Return connection -----------------------------------------------------

TEST(ReturnConnection, BackoffDoublesToThirtyAndResetsAfterALongOnlineAttempt) {
  // Eight calls with false double the delay from 1 s to a 30 s cap.
  ReturnBackoff backoff;
  std::vector<int64_t> delays;
  for (int i = 0; i < 8; ++i) delays.push_back(backoff.next(false, 1s).count());
  EXPECT_EQ(delays, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30, 30}));
  // With true, 59 s is not long enough to reset.
  EXPECT_EQ(backoff.next(true, 59s).count(), 30);
  // With true and 60 s, the delay goes back to 1 s.
  EXPECT_EQ(backoff.next(true, 60s).count(), 1);
  // A failure after the reset doubles from 1 to 2.
  EXPECT_EQ(backoff.next(false, 60s).count(), 2);
}

TEST(ReturnConnection, CommandLinesCarryNoSecret) {
  // The command line is the program, the flag, the name and the socket path; a path with a space
  // is single-quoted. No secret appears.
  EXPECT_EQ(return_register_command("/opt/vez", "lap", "/tmp/vez-return-x.sock"),
            "/opt/vez --destination-register lap /tmp/vez-return-x.sock");
  EXPECT_EQ(return_register_command("vez", "lap", "/tmp/a b.sock"),
            "vez --destination-register lap '/tmp/a b.sock'");
  EndpointRecord endpoint{"me", "host", 2222};
  // The fixed tail matters. `-R` forwards the remote socket to the local one, and
  // StreamLocalBindMask=0177 makes that socket owner-only. ExitOnForwardFailure makes ssh quit if
  // forwarding fails.
  const std::vector<std::string> args =
      return_ssh_arguments(endpoint, "/tmp/s.sock", "/tmp/b/r", "REMOTE");
  const std::vector<std::string> tail = {"-l", "me", "-p", "2222", "-o",
                                         "ExitOnForwardFailure=yes", "-o",
                                         "StreamLocalBindMask=0177", "-R", "/tmp/s.sock:/tmp/b/r",
                                         "--", "host", "REMOTE"};
  ASSERT_GT(args.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(args.end() - tail.size(), args.end()), tail);
  // "-a" turns off agent forwarding.
  EXPECT_EQ(args[0], "-a");
  // ControlPath=none keeps ssh from reusing a shared connection.
  EXPECT_EQ(args[args.size() - tail.size() - 1], "ControlPath=none");
}

// --- Return handoff --------------------------------------------------------

TEST(ReturnHandoff, GuardsAreCheckedAndAcceptedOnce) {
  // The accepted handoff is process-wide state, so it is cleared before and after this test.
  reset_return_handoff_for_testing();
  const std::string guard =
      R"({"name":"x","identity":"v0.7.0","kind":"Command","registration":"00"})";
  using Words = std::vector<std::string>;
  auto run = [](Words args) { return run_return_handoff_mode(std::move(args)); };
  // Arguments without the handoff flag pass through unchanged.
  EXPECT_EQ(*run({"vez", "cp", "a", "b"}), (Words{"vez", "cp", "a", "b"}));
  // These refusals cover the flag with no guard, a guard over 262,144 bytes, and a Command guard
  // followed by "cp a" or by nothing.
  EXPECT_ERROR_TEXT(run({"vez", "--return-handoff-v1"}), "return handoff guard missing");
  EXPECT_ERROR_TEXT(run({"vez", "--return-handoff-v1", std::string(262145, ' ')}),
                    "return handoff guard too large");
  EXPECT_ERROR_TEXT(run({"vez", "--return-handoff-v1", guard, "cp", "a"}),
                    "invalid return handoff command");
  EXPECT_ERROR_TEXT(run({"vez", "--return-handoff-v1", guard}), "invalid return handoff command");
  // A lowercase kind and text after the guard's JSON are both refused.
  EXPECT_FALSE(run({"vez", "--return-handoff-v1",
                    R"({"name":"x","identity":"v","kind":"copy","registration":"0"})", "cp"}));
  EXPECT_FALSE(run({"vez", "--return-handoff-v1", guard + " x", "exec"}));
  // None of the refused attempts counts as accepted.
  EXPECT_FALSE(accepted_return_handoff());

  // The flag and guard are removed and the rest is kept.
  Result<Words> accepted = run({"vez", "--return-handoff-v1", guard, "exec", "--on", "@x"});
  ASSERT_OK(accepted);
  EXPECT_EQ(*accepted, (Words{"vez", "exec", "--on", "@x"}));
  ASSERT_TRUE(accepted_return_handoff());
  EXPECT_EQ(accepted_return_handoff()->kind, HandoffKind::kCommand);
  // Once one handoff is accepted, any other is refused, and the first one stays in place.
  EXPECT_ERROR_TEXT(run({"vez", "--return-handoff-v1",
                         R"(["y","v0.7.0","Copy","11"])", "cp"}),
                    "return handoff already accepted");
  EXPECT_EQ(accepted_return_handoff()->name, "x");
  reset_return_handoff_for_testing();

  // A guard is written as a JSON object and reads back equal.
  HandoffGuard written{"n", "v1", HandoffKind::kForward, "ab"};
  EXPECT_EQ(write_handoff_guard(written),
            R"({"name":"n","identity":"v1","kind":"Forward","registration":"ab"})");
  EXPECT_EQ(*json::read_text<HandoffGuard>(write_handoff_guard(written)), written);
}

// --- Desktop prompt program ------------------------------------------------

PendingApproval command_approval() {
  // EXPECT, since this helper returns a value; the dereference then assumes success.
  Result<PendingApproval> built =
      build_command_approval("srv (receiving profile @lap)", {"echo", "hi"}, "/in", 1000);
  EXPECT_TRUE(built.has_value());
  return *built;
}

// Polls until the prompt ends.
Result<ApprovalPrompt::Poll> poll_to_end(ApprovalPrompt& prompt) {
  for (;;) {
    Result<ApprovalPrompt::Poll> polled = prompt.poll();
    // Returns on an error or once the prompt has ended, checking every 10 ms.
    if (!polled || polled->ended) return polled;
    platform::sleep_for(10ms);
  }
}

TEST(ApprovalPromptProgram, AnswersByExactOutput) {
  testing::TempDir dir;
  struct Case {
    std::string script;
    std::string outcome;  // "allow", "deny", "none", or the error text
  };
  const std::string kErrorBytes(5000, 'e');
  // Only exact "allow\n" or "deny\n" give an answer; other case, a missing newline, other words or
  // no output give none. A failing exit reports stderr cut to its first 4096 of 5000 bytes.
  const std::vector<Case> cases = {
      {"printf 'allow\\n'", "allow"},
      {"printf 'deny\\n'", "deny"},
      {"printf 'Allow\\n'", "none"},
      {"printf 'allow'", "none"},
      {"printf 'expired\\n'", "none"},
      {"true", "none"},
      {"head -c 5000 /dev/zero | tr '\\0' e >&2; exit 1",
       "desktop prompt exited exit status: 1: " + std::string(4096, 'e')},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = "p" + std::to_string(index++);
    // Each script first records its arguments, one per line, in "<name>.args", then runs the case.
    dir.write(name, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir.join(name + ".args") + "\n" +
                        c.script + "\n");
    ASSERT_EQ(::chmod(dir.join(name).c_str(), 0755), 0);
    ProgramPromptStarter starter(dir.join(name));
    auto prompt = starter.start(command_approval());
    ASSERT_OK(prompt);
    Result<ApprovalPrompt::Poll> polled = poll_to_end(**prompt);
    std::string outcome;
    if (!polled) {
      outcome = polled.error().to_string();
    } else {
      // An absent answer is "none"; otherwise true is allow and false is deny.
      outcome = !polled->answer ? "none" : (*polled->answer ? "allow" : "deny");
    }
    EXPECT_EQ(outcome, c.outcome) << c.script;
    (*prompt)->dispose();
    const PendingApproval approval = command_approval();
    // The program gets "--", the dialog body, 300, the title line and the details, in that order.
    EXPECT_EQ(dir.read(name + ".args"),
              "--\n" + approval_dialog_body(approval) + "\n300\nvez: Run this command?\n" +
                  format_approval_details(approval.summary) + "\n");
  }
}

TEST(ApprovalPromptProgram, DisposalKillsTheWholeGroup) {
  testing::TempDir dir;
  // The script leaves a background sleep, records its pid, writes to stderr and waits.
  dir.write("p", "#!/bin/sh\nsleep 600 &\necho $! > " + dir.join("child") + "\necho x >&2\nwait\n");
  ASSERT_EQ(::chmod(dir.join("p").c_str(), 0755), 0);
  ProgramPromptStarter starter(dir.join("p"));
  auto prompt = starter.start(command_approval());
  ASSERT_OK(prompt);
  while (!(*prompt)->reported_error()) platform::sleep_for(10ms);
  // A reported error alone does not end the prompt.
  auto polled = (*prompt)->poll();
  ASSERT_OK(polled);
  EXPECT_FALSE(polled->ended);
  const pid_t child = std::stoi(dir.read("child"));
  (*prompt)->dispose();
  // The background child is gone or a zombie of init once its group is killed.
  for (int i = 0; i < 500 && ::kill(child, 0) == 0; ++i) {
    std::string stat;
    // In /proc/<pid>/stat the state letter follows ") ", so ") Z" marks a zombie.
    FILE* f = std::fopen(("/proc/" + std::to_string(child) + "/stat").c_str(), "r");
    if (f == nullptr) break;
    char buffer[512] = {};
    stat = std::fgets(buffer, sizeof buffer, f) ? buffer : "";
    std::fclose(f);
    // A zombie counts as ended, so waiting stops.
    if (stat.find(") Z") != std::string::npos) break;
    platform::sleep_for(10ms);
  }
  std::string state;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(child) + "/stat").c_str(), "r")) {
    char buffer[512] = {};
    state = std::fgets(buffer, sizeof buffer, f) ? buffer : "";
    std::fclose(f);
  }
  // Either the child is gone or it is a zombie.
  EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
}

// False when the /proc entry is gone or the process is a zombie.
bool process_running(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return false;
  char buffer[512] = {};
  const std::string stat = std::fgets(buffer, sizeof buffer, f) ? buffer : "";
  std::fclose(f);
  return stat.find(") Z") == std::string::npos;
}

// A prompt may start a daemon that leaves its process group and keeps the
// prompt's output pipes open. The answer, and the disposal of a prompt
// still open, must not wait for it: both come while the daemon lives.
TEST(ApprovalPromptProgram, ADescendantOutsideTheGroupHoldsNothingUp) {
  testing::TempDir dir;
  struct Case {
    std::string script;
    bool answers;
  };
  const std::vector<Case> cases = {
      {"printf 'allow\\n'", true},
      {"exec sleep 600", false},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = "p" + std::to_string(index++);
    // The daemon names itself once it runs in a session of its own; the
    // prompt goes on only then.
    const std::string stray = dir.join(name + ".stray");
    // setsid puts the daemon outside the prompt's group while it keeps the output pipes. It writes
    // its pid through a temporary file and mv, so the file appears complete; the script goes on
    // only then.
    dir.write(name, "#!/bin/sh\nsetsid sh -c 'echo $$ > " + stray + ".tmp && mv " + stray +
                        ".tmp " + stray + " && exec sleep 60' &\nwhile [ ! -e " + stray +
                        " ]; do sleep 0.01; done\n" + c.script + "\n");
    ASSERT_EQ(::chmod(dir.join(name).c_str(), 0755), 0);
    ProgramPromptStarter starter(dir.join(name));
    auto prompt = starter.start(command_approval());
    ASSERT_OK(prompt);
    // The answer must arrive even though the daemon still holds the pipes.
    if (c.answers) {
      Result<ApprovalPrompt::Poll> polled = poll_to_end(**prompt);
      ASSERT_OK(polled);
      EXPECT_EQ(polled->answer, std::optional<bool>(true));
    } else {
      // The prompt waits for the pid file, then is disposed while the daemon lives.
      struct stat st {};
      while (::stat(stray.c_str(), &st) != 0) platform::sleep_for(10ms);
      (*prompt)->dispose();
    }
    const pid_t daemon = std::stoi(dir.read(name + ".stray"));
    // Disposal reaches only the group, so the daemon is still running.
    EXPECT_TRUE(process_running(daemon)) << c.script;
    ::kill(daemon, SIGKILL);
  }
}

TEST(ApprovalPromptProgram, StartFailures) {
  ::unsetenv("VEZ_APPROVAL_PROMPT");
  // With no program given, the starter reads VEZ_APPROVAL_PROMPT when starting, and it is unset
  // here.
  ProgramPromptStarter from_environment;
  EXPECT_ERROR_TEXT(from_environment.start(command_approval()),
                    "start desktop approval prompt: VEZ_APPROVAL_PROMPT is not set");
  // A relative program path is refused.
  ProgramPromptStarter relative("prompt.sh");
  EXPECT_ERROR_TEXT(relative.start(command_approval()),
                    "start desktop approval prompt: VEZ_APPROVAL_PROMPT must be an absolute path");
  ProgramPromptStarter missing("/nonexistent/prompt");
  // A missing program fails; only the error's prefix is checked.
  auto started = missing.start(command_approval());
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().to_string().starts_with("start desktop approval prompt: "));
}

}  // namespace
}  // namespace vez::destination
