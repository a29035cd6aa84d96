// The approval of a copy to a named destination driven through its typed
// request: the commands it refuses before anything is asked, and those it
// lets go on unchanged. HOME is a fresh directory, so no destination is
// registered and nothing is asked of any machine.
#include "named_copy/approval.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace vez {
namespace {

NamedCopyOperand local(std::string path) { return NamedCopyOperand{std::move(path), {}, false}; }

NamedCopyOperand on(std::string host, std::string path, bool destination) {
  return NamedCopyOperand{std::move(path), CopyEndpoint{std::move(host), {}, {}}, destination};
}

// `vez cp f --to HOST --into d`.
NamedCopyRequest cp_to(std::string host) {
  NamedCopyRequest r;
  r.operands = {local("f"), on(std::move(host), "d", true)};
  return r;
}

// `vez cp f --into d`.
NamedCopyRequest cp_to_local() {
  NamedCopyRequest r;
  r.operands = {local("f"), local("d")};
  r.operands.back().destination = true;
  return r;
}

NamedCopyRequest forwarded_by(std::string name) {
  NamedCopyRequest r = cp_to("dstu@b");
  r.auth_from = NamedAuthFrom::kNamed;
  r.auth_from_name = std::move(name);
  return r;
}

class NamedCopyApprovalTest : public ::testing::Test {
 protected:
  testing::TempDir home_;
  testing::ScopedEnv env_{"HOME", home_.path().c_str()};
};

TEST_F(NamedCopyApprovalTest, RefusesBeforeAskingAnyMachine) {
  struct Case {
    const char* what;
    NamedCopyRequest (*request)();
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a named source of cp",
       [] {
         NamedCopyRequest r = cp_to("b");
         r.operands.front() = on("@home", "f", false);
         return r;
       },
       "@home is a named destination, which only receives copies; it cannot be a source"},
      {"a named source of rsync",
       [] {
         NamedCopyRequest r;
         r.command = NamedCopyCommand::kRsync;
         r.rsync_operands = {"@home:f", "d/"};
         return r;
       },
       "@home is a named destination, which only receives copies; it cannot be a source"},
      {"a removal on a named destination",
       [] {
         NamedCopyRequest r;
         r.command = NamedCopyCommand::kOther;
         r.operands = {on("@home", "f", false)};
         return r;
       },
       "named destinations require vez cp with local sources"},
      {"--auth-from ssh without endpoints",
       [] {
         NamedCopyRequest r;
         r.auth_from = NamedAuthFrom::kSsh;
         return r;
       },
       "copy endpoints missing"},
      {"--auth-from ssh to a named destination",
       [] {
         NamedCopyRequest r = cp_to("@home");
         r.auth_from = NamedAuthFrom::kSsh;
         return r;
       },
       "--auth-from ssh requires local sources and an ordinary SSH --to destination"},
      {"--auth-from ssh from a remote source",
       [] {
         NamedCopyRequest r = cp_to("b");
         r.operands.front() = on("a", "f", false);
         r.auth_from = NamedAuthFrom::kSsh;
         return r;
       },
       "--auth-from ssh requires local sources and an ordinary SSH --to destination"},
      {"--auth-from @NAME from a remote source",
       [] {
         NamedCopyRequest r = forwarded_by("home");
         r.operands.front() = on("a", "f", false);
         return r;
       },
       "--auth-from requires vez cp with local sources and an SSH --to destination"},
      {"--auth-from @NAME with --rsh",
       [] {
         NamedCopyRequest r = forwarded_by("home");
         r.given.rsh = true;
         return r;
       },
       "return authorization owns its SSH connection and requires encrypted direct TCP; it "
       "cannot be combined with --rsh, --vez-path, --no-bootstrap, --pscope, --detach, "
       "--no-tcp, --tcp-plain, --peer-auth, or --coordinate-at"},
      {"--auth-from @NAME with --coordinate-at",
       [] {
         NamedCopyRequest r = forwarded_by("home");
         r.given.coordinate_at = true;
         return r;
       },
       "return authorization owns its SSH connection and requires encrypted direct TCP; it "
       "cannot be combined with --rsh, --vez-path, --no-bootstrap, --pscope, --detach, "
       "--no-tcp, --tcp-plain, --peer-auth, or --coordinate-at"},
      {"--auth-from @NAME preserving ownership",
       [] {
         NamedCopyRequest r = forwarded_by("home");
         r.given.ownership = true;
         return r;
       },
       "return authorization does not accept ownership, special-file preservation, or "
       "--inplace"},
      {"--auth-from @NAME with a grant the receiver could not hold the copy to",
       [] {
         NamedCopyRequest r = forwarded_by("home");
         r.grant.receiver_max_bytes = 0;
         return r;
       },
       "--receiver-max-bytes must be at least 1 byte"},
      {"--auth-from @NAME with a name nobody registered", [] { return forwarded_by("home"); },
       "no receiving machine named @home is registered for this account.\nOn the receiving "
       "machine, run `vez persist connect SERVER`, using the SSH endpoint for this server "
       "account.\nRun `vez persist destinations list` to see names and connection status."},
      {"--to @NAME with a name nobody registered", [] { return cp_to("@home"); },
       "no receiving machine named @home is registered for this account.\nOn the receiving "
       "machine, run `vez persist connect SERVER`, using the SSH endpoint for this server "
       "account.\nRun `vez persist destinations list` to see names and connection status."},
  };
  for (const Case& c : cases) {
    Result<std::optional<NamedCopyApproval>> result = run_named_copy_approval(c.request());
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().to_string(), c.error) << c.what;
  }
}

TEST_F(NamedCopyApprovalTest, CommandsWithoutANamedDestinationGoOnUnchanged) {
  struct Case {
    const char* what;
    NamedCopyRequest (*request)();
  };
  const std::vector<Case> cases = {
      {"a local copy", [] { return cp_to_local(); }},
      {"a copy to an SSH host, no receiving machine registered", [] { return cp_to("dstu@b"); }},
      {"a copy to an SSH host that could not be forwarded",
       [] {
         NamedCopyRequest r = cp_to("dstu@b");
         r.given.rsh = true;
         return r;
       }},
      {"a copy to an SSH host with --auth-from ssh",
       [] {
         NamedCopyRequest r = cp_to("dstu@b");
         r.auth_from = NamedAuthFrom::kSsh;
         return r;
       }},
      {"an rsync copy to an SSH host",
       [] {
         NamedCopyRequest r;
         r.command = NamedCopyCommand::kRsync;
         r.rsync_operands = {"f", "b:d/"};
         return r;
       }},
      {"a removal",
       [] {
         NamedCopyRequest r;
         r.command = NamedCopyCommand::kOther;
         r.operands = {on("b", "f", false)};
         return r;
       }},
  };
  for (const Case& c : cases) {
    Result<std::optional<NamedCopyApproval>> result = run_named_copy_approval(c.request());
    ASSERT_TRUE(result) << c.what << ": " << result.error().to_string();
    EXPECT_FALSE(result->has_value()) << c.what;
  }
}

}  // namespace
}  // namespace vez
