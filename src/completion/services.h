// What completion needs from the command-line front end above it: the
// command definitions that parse real command lines, and the one parser of
// endpoint texts. The front end fills this in when it runs the completion
// command; unit tests fill it with their own definitions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "args/command.h"
#include "base/error.h"

namespace vez {

// An endpoint as the endpoint parser gives it: [USER@]HOST[:PORT], or a
// named destination "@NAME" (host "@NAME", `named` set).
struct CompletionEndpoint {
  std::optional<std::string> user;
  std::string host;
  std::optional<uint16_t> port;
  bool named = false;
};

struct CompletionServices {
  // The definition of a command by name ("cp", "rm", "map", "rsync",
  // "clean-partials", "_ls", "exec", "persist", "receiver", "completion",
  // "tuning-cache", "--self-update"), laid out as for parsing; nullopt when
  // this build has none.
  std::optional<Command> (*definition)(std::string_view name) = nullptr;
  // The top-level definition as declared (its subcommand list).
  Command (*top_level)() = nullptr;
  // Parses an endpoint text as command lines do.
  Result<CompletionEndpoint> (*parse_endpoint)(std::string_view text) = nullptr;
};

}  // namespace vez
