// A small driver of the connection layer for end-to-end tests: it reaches
// an SSH endpoint through the real session code as a command would, for
// what no command exercises yet (worker sessions, ControlMaster modes).
//
//   connect_driver [--pscope DIR] [--port N] [--user U] HOST STEP...
//
// Steps, run in order on one endpoint:
//   control            connect_remote_session for a control session
//   worker             connect_remote_session for a worker session
//                      (control role, worker flag, prefer multiplexing)
//   start:MODE         one start_helper_session in ControlMaster mode 0, 1 or 2
//   pool               take_pooled_control_connection
// Each step prints "STEP ok" or "STEP error: {error}" on standard output;
// sessions stay open until the driver exits. VEZ_PATH names the far side's
// vez as for vez itself. Exit status 0 when every step succeeded, else 1.
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "session/connect.h"
#include "session/endpoint_spec.h"
#include "session/helper_start.h"
#include "session/pooled_control.h"
#include "session/session_pool.h"

int main(int argc, char** argv) {
  using namespace vez;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--session-pool") {
    Status pool = run_session_pool(std::span(args).subspan(1));
    if (pool) return 0;
    std::fprintf(stderr, "vez session pool: %s\n", pool.error().to_string().c_str());
    return 1;
  }
  SshEndpointOptions options;
  size_t i = 0;
  for (; i + 1 < args.size() && args[i].starts_with("--"); i += 2) {
    if (args[i] == "--pscope") options.pscope = args[i + 1];
    if (args[i] == "--port") options.port = static_cast<uint16_t>(std::stoi(args[i + 1]));
    if (args[i] == "--user") options.user = args[i + 1];
  }
  if (i >= args.size()) {
    std::fprintf(stderr, "usage: connect_driver [--pscope DIR] HOST STEP...\n");
    return 2;
  }
  options.host = args[i++];
  auto spec = endpoint_ssh_settings(options);
  if (!spec) {
    std::printf("spec error: %s\n", spec.error().to_string().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<RemoteSession>> sessions;
  int status = 0;
  for (; i < args.size(); ++i) {
    const std::string& step = args[i];
    Result<std::unique_ptr<RemoteSession>> session = fail("unknown step");
    if (step == "control") {
      session = connect_remote_session(*spec, true, false, ControlRole{}, false);
    } else if (step == "worker") {
      session = connect_remote_session(*spec, true, true, ControlRole{}, true);
    } else if (step.starts_with("start:")) {
      const auto mode = static_cast<ControlMasterMode>(std::stoi(step.substr(6)));
      auto started = start_helper_session(*spec, true, mode, ControlRole{});
      if (started) {
        session = std::unique_ptr<RemoteSession>(std::move(*started));
      } else {
        session = fail(std::move(started.error()));
      }
    } else if (step == "pool") {
      auto pooled = take_pooled_control_connection(*spec, true);
      session = pooled ? Result<std::unique_ptr<RemoteSession>>(std::move(pooled))
                       : fail("no pooled session");
    }
    if (session) {
      std::printf("%s ok\n", step.c_str());
      sessions.push_back(std::move(*session));
    } else {
      std::printf("%s error: %s\n", step.c_str(), session.error().to_string().c_str());
      status = 1;
    }
    std::fflush(stdout);
  }
  return status;
}
