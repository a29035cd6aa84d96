// The desktop approval prompt: a program named by the environment variable
// VEZ_APPROVAL_PROMPT (an absolute path) that shows one request to the local
// user and answers on its standard output.
//
// It runs as: PROGRAM -- BODY 300 TITLE DETAILS, with standard input on
// /dev/null, in a process group of its own. It may stay open for the given
// number of seconds. Exactly "allow\n" allows the request once and exactly
// "deny\n" denies it; any other output (including nothing) leaves the
// request waiting for a decision at the terminal. A non-zero exit is an
// error carrying the first 4,096 bytes of its standard error. Each of its two
// output streams is read by a thread of its own that keeps the first 4,096
// bytes and discards the rest, so the program never blocks on a full pipe.
// Once the prompt's process group has ended, the readers take what is left
// in the pipes for 250 ms at most: a descendant that left the group (a
// daemon the program started) may hold the pipes open, and the answer must
// not wait for it.
//
// The prompt is advisory: the waiting request keeps polling the approval
// registry (approval_registry.h), so a terminal decision may win, and then
// the prompt is disposed of: its whole process group is killed and reaped.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "destination/approval_registry.h"

namespace vez::destination {

inline constexpr std::string_view kApprovalPromptVariable = "VEZ_APPROVAL_PROMPT";
inline constexpr size_t kPromptOutputCap = 4'096;

// Starts prompts with the program named by VEZ_APPROVAL_PROMPT as it is when
// start() is called. start() fails with "start desktop approval prompt"
// over "VEZ_APPROVAL_PROMPT is not set", "VEZ_APPROVAL_PROMPT must be an
// absolute path" or the spawn's error. Any thread may call start(); each
// prompt it returns belongs to its caller.
class ProgramPromptStarter final : public ApprovalPromptStarter {
 public:
  // `program` overrides the variable (tests); none reads the variable.
  explicit ProgramPromptStarter(std::optional<std::string> program = std::nullopt)
      : program_(std::move(program)) {}
  Result<std::unique_ptr<ApprovalPrompt>> start(const PendingApproval& approval) override;

 private:
  std::optional<std::string> program_;
};

}  // namespace vez::destination
