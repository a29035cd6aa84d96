// The background receiver with a stand-in return connection, for end-to-end
// tests of approvals while no server connection is involved:
//
//   receiver_driver --receive-service BASE
//
// runs the real receiver (control socket, sessions, approval registries).
// Each session goes "online" and listens on the Unix socket ".rq" in its
// profile's cwd. A client there sends one line, a JSON array of strings
// (a command's arguments), and waits without sending anything more; the
// request waits for approval as a command request from "vezhost (receiving
// profile @NAME)" in that cwd, and the client gets "ok\n" when it is
// approved or "error: {text}\n" otherwise. Requests wait side by side, each
// on a thread of its own.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "destination/approval_registry.h"
#include "persist/receive_service.h"
#include "platform/threads.h"
#include "platform/unix_socket.h"

namespace {

using namespace vez;

std::optional<std::vector<std::string>> read_arguments(int fd) {
  std::string line;
  char byte;
  while (line.size() < 65536) {
    if (::read(fd, &byte, 1) != 1) return std::nullopt;
    if (byte == '\n') break;
    line += byte;
  }
  Result<json::Value> value = json::parse_value(line);
  if (!value || value->kind != json::ValueKind::kArray) return std::nullopt;
  std::vector<std::string> argv;
  for (const json::Value& item : value->array) {
    if (item.kind != json::ValueKind::kString) return std::nullopt;
    argv.push_back(item.string);
  }
  return argv;
}

void serve_request(const ReturnConnectionJob& job, const std::atomic<uint64_t>& generation,
                   platform::UniqueFd client) {
  std::optional<std::vector<std::string>> argv = read_arguments(client.get());
  if (!argv) return;
  const destination::SessionApprovalChannel channel(job.stop, generation, generation.load(),
                                                    client.get());
  const std::string from = "vezhost (receiving profile @" + job.settings.name + ")";
  const destination::ApprovalWait wait{job.registry, from,
                                       job.settings.notifications == Notifications::kOff,
                                       channel, nullptr};
  Status decided = destination::await_command_approval(wait, *argv, job.settings.cwd);
  const std::string answer = decided ? "ok\n" : "error: " + decided.error().to_string() + "\n";
  (void)platform::send_all(client.get(), {reinterpret_cast<const unsigned char*>(answer.data()),
                                          answer.size()});
}

Status stand_in_connection(const ReturnConnectionJob& job) {
  const std::string path = job.settings.cwd + "/.rq";
  ::unlink(path.c_str());
  VEZ_TRY(platform::UniqueFd listener, platform::listen_unix_socket(path));
  VEZ_TRY(platform::set_nonblocking(listener.get(), true));
  job.connection.set_phase("online");
  std::atomic<uint64_t> generation{1};
  std::vector<platform::Thread> requests;
  while (!job.stop.load()) {
    Result<platform::UniqueFd> client = platform::accept_unix_connection(listener.get());
    if (!client) {
      platform::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto fd = std::make_shared<platform::UniqueFd>(std::move(*client));
    Result<platform::Thread> thread =
        platform::start_thread("vez-request", [&job, &generation, fd] {
          serve_request(job, generation, std::move(*fd));
        });
    if (thread) requests.push_back(std::move(*thread));
  }
  for (platform::Thread& thread : requests) thread.join();
  ::unlink(path.c_str());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "--receive-service") return 2;
  static const vez::ReturnConnectionRunner runner = stand_in_connection;
  return vez::run_receive_service_mode(std::span(args).subspan(1), runner);
}
