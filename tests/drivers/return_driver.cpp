// The receiving side of a return connection for end-to-end tests, until the
// background receiver runs it: one profile, one server, in the foreground.
//
//   return_driver --name NAME --cwd DIR --host HOST [--user U] [--port N]
//                 --program PROGRAM [--helper-program PROGRAM]
//                 [--notifications desktop|off] [--slots N] [--max-delete N]
//
// Runs the real run_return_connection with an approval registry of its own
// and desktop prompts from VEZ_APPROVAL_PROMPT. SIGTERM or SIGINT sets the
// stop flag; the driver then exits 0 once the call has returned. A failed
// call prints "return connection: {error}" on standard error and exits 1.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "destination/approval_prompt.h"
#include "destination/return_connection.h"
#include "destination/storage_hook.h"
#include "restricted/named_grant.h"

namespace {

std::atomic<bool> g_stopped{false};

void on_stop(int) { g_stopped.store(true); }

}  // namespace

int main(int argc, char** argv) {
  using namespace vez;
  using namespace vez::destination;
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = on_stop;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  ReturnConnectionInputs inputs;
  inputs.profile.notifications = Notifications::kDesktop;
  // The limits a new receiving profile has.
  inputs.profile.max_bytes = 107374182400ull;
  inputs.profile.max_entries = 1000000;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& key = args[i];
    const std::string& value = args[i + 1];
    if (key == "--name") {
      inputs.profile.name = value;
    } else if (key == "--cwd") {
      inputs.profile.cwd = value;
    } else if (key == "--host") {
      inputs.server.endpoint.host = value;
    } else if (key == "--user") {
      inputs.server.endpoint.user = value;
    } else if (key == "--port") {
      inputs.server.endpoint.port = static_cast<uint16_t>(std::stoul(value));
    } else if (key == "--program") {
      inputs.server.program = value;
      // The driver stands in for vez, whose own executable would run the
      // return helpers of forwarded copies.
      inputs.helper_program = value;
    } else if (key == "--helper-program") {
      // Another build for those return helpers (one that can install
      // helpers on a destination), given after --program.
      inputs.helper_program = value;
    } else if (key == "--slots") {
      inputs.connection_slots = std::stoul(value);
    } else if (key == "--max-delete") {
      // A profile made with --max-delete N: copies may delete up to N entries.
      inputs.profile.max_delete = std::stoull(value);
    } else if (key == "--notifications") {
      inputs.profile.notifications = value == "off" ? Notifications::kOff : Notifications::kDesktop;
    } else {
      std::fprintf(stderr, "return_driver: unknown option %s\n", key.c_str());
      return 2;
    }
  }
  ApprovalRegistry approvals;
  ProgramPromptStarter prompts;
  ConnectionStateCell state;
  SigningStorageHook storage;
  inputs.storage = &storage;
  restricted::NamedCopyGrantIssuer grants;
  inputs.grants = &grants;
  inputs.stopped = &g_stopped;
  inputs.state = &state;
  inputs.approvals = &approvals;
  inputs.prompts = &prompts;
  Status result = run_return_connection(inputs);
  if (!result) {
    std::fprintf(stderr, "return connection: %s\n", result.error().to_string().c_str());
    return 1;
  }
  return 0;
}
