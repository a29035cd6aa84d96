// Drives direct TCP data sessions for end-to-end tests, before any command
// uses them: starts a helper with the given command (say `ssh host vez
// --server`) as the control session, registers one file of the far side
// as a source, asks the helper to listen, selects the reachable data
// addresses (probing only 127.0.0.0/8, so nothing leaves this machine) and
// reads the file through worker sessions.
//
//   tcp_driver [--plain] [--ports RANGE] [--congestion NAME] [--workers N]
//              [--break-port] --dir DIR --file NAME --length BYTES --out PATH
//              -- COMMAND...
//
// Prints "port N", one "candidate ADDRESS SPEED REACHABLE SELECTED" line
// per candidate, "transport KIND" before and after the workers started and
// "worker I BYTES" per worker (each reads BYTES of the file in one block);
// writes what the first worker read to PATH.
// --break-port points the selected path at a port nobody listens on, so
// the workers fall back to a new helper started with COMMAND. Failures print
// "tcp_driver: {error}" and exit 1.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "platform/threads.h"
#include "session/endpoint_text.h"
#include "session/port_range.h"
#include "session/remote_connection.h"
#include "session/helper_start.h"
#include "session/tcp_data_session.h"
#include "wire/byte_stream.h"

// posix_spawnp passes this process's environment to every helper it starts.
extern char** environ;

namespace vez {
namespace {

// Command-line settings. Any option left out keeps its default here: encryption stays on, ports
// 47600 to 47699, two workers, no congestion name and a length of 0.
struct Options {
  bool plaintext = false;
  PortRange ports{47600, 47699};
  std::optional<std::string> congestion;
  int workers = 2;
  bool break_port = false;
  std::string dir;
  std::string file;
  uint32_t length = 0;
  std::string out;
  std::vector<std::string> command;
};

// Walks argv from index 1. The value lambda moves i past an option's argument and fails when no
// argument is left. A repeated option keeps the last value given.
Result<Options> parse(int argc, char** argv) {
  Options o;
  int i = 1;
  auto value = [&](const char* name) -> Result<std::string> {
    if (i + 1 >= argc) return fail(fmt::format("{} needs a value", name));
    return std::string(argv[++i]);
  };
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      // Every word after "--" goes into the helper command unchanged, even one that looks like an
      // option, and option parsing stops there.
      for (++i; i < argc; ++i) o.command.emplace_back(argv[i]);
      break;
    }
    if (a == "--plain") {
      o.plaintext = true;
    } else if (a == "--break-port") {
      o.break_port = true;
    } else if (a == "--ports") {
      VEZ_TRY(std::string v, value("--ports"));
      VEZ_TRY(o.ports, parse_tcp_port_range(v));
    } else if (a == "--congestion") {
      VEZ_TRY(o.congestion, value("--congestion"));
    } else if (a == "--workers") {
      VEZ_TRY(std::string v, value("--workers"));
      // atoi turns text that is not a number into 0. With zero workers, run reads no block and
      // writes an empty PATH.
      o.workers = std::atoi(v.c_str());
    } else if (a == "--dir") {
      VEZ_TRY(o.dir, value("--dir"));
    } else if (a == "--file") {
      VEZ_TRY(o.file, value("--file"));
    } else if (a == "--length") {
      VEZ_TRY(std::string v, value("--length"));
      // The cast keeps only the low 32 bits, so 4294967297 becomes 1.
      o.length = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (a == "--out") {
      VEZ_TRY(o.out, value("--out"));
    } else {
      return fail("unknown option " + a);
    }
  }
  // --length is not checked, so leaving it out requests a read of length 0.
  if (o.command.empty() || o.dir.empty() || o.file.empty() || o.out.empty()) {
    return fail("usage: tcp_driver [options] --dir DIR --file NAME --out PATH -- COMMAND...");
  }
  return o;
}

// A helper started with `command` over pipes, its Hello answered for `role`.
Result<std::unique_ptr<RemoteSession>> start_helper(const std::vector<std::string>& command,
                                                    const std::string& endpoint, WorkerRole role) {
  // in carries requests to the child's standard input and out carries its standard output back.
  // Both pairs are close-on-exec, so only the copies dup2'd onto 0 and 1 reach the child.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return fail_last_os("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH for the first word. It returns an error number instead of setting
  // errno, which is why rc is wrapped with Error::os.
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends were closed just above, so on failure only the parent's two ends are left to
  // close.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return fail(Error::os(rc, "start " + command[0]));
  }
  // The session reads replies from out[0] and writes requests to in[1]. endpoint labels the
  // session and child records the spawned pid.
  RemoteConnection connection;
  connection.responses = std::make_unique<FdReader>(out[0], true);
  connection.requests = std::make_unique<FdWriter>(in[1], true);
  connection.endpoint = endpoint;
  connection.child = pid;
  VEZ_TRY(auto session, RemoteConnectionSession::start(std::move(connection)));
  // Hello carries the caller's role: ControlRole for the control session, or the worker's own role
  // for fallback helpers.
  VEZ_TRY(send_hello(*session, false, {}, std::move(role)));
  return std::unique_ptr<RemoteSession>(std::move(session));
}

// Finds a loopback port that nothing listens on. Binding port 0 lets the kernel pick a free port,
// getsockname reads it back, and closing the socket without listen leaves nothing accepting there.
Result<uint16_t> dead_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail_last_os("socket");
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  // && short-circuits, so getsockname runs only after a successful bind. The socket is closed
  // whichever way it went.
  int ok = ::bind(fd, reinterpret_cast<sockaddr*>(&in), len) == 0 &&
           ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) == 0;
  ::close(fd);
  if (!ok) return fail_last_os("bind 127.0.0.1");
  return ntohs(in.sin_port);
}

// Steps must run in this order. The control helper registers the source root first. Next the data
// path is listened for, selected and printed. Only then may --break-port change it, and the
// workers start last.
Status run(const Options& o) {
  RemoteEndpointSpec spec;
  spec.host = "127.0.0.1";
  // The spec records only the first command word as its ssh command, while helpers are always
  // started from the full command.
  spec.ssh_command = {o.command[0]};
  const std::string endpoint = format_remote_endpoint(spec);
  VEZ_TRY(auto control, start_helper(o.command, endpoint, ControlRole{}));

  req::RegisterSourceRoots registration;
  registration.base.path = o.dir;
  registration.selections.push_back(SourceSelection{o.file, false});
  VEZ_TRY(WireResponse registered, control->round_trip(std::move(registration)));
  auto* roots = std::get_if<resp::SourceRootsRegistered>(&registered);
  // One selection was registered, so exactly one root must come back. Its selection is reused by
  // every worker's read.
  if (!roots || roots->roots.size() != 1) return fail("the helper registered no source root");

  // Replaces the usual candidate probe. Addresses not starting with "127." are dropped before
  // probing, and ssh_target gives no target for any endpoint.
  auto loopback_only = [](const RemoteEndpointSpec& s, const std::vector<AdvertisedAddress>& all,
                          uint16_t port) {
    std::vector<AdvertisedAddress> kept;
    for (const AdvertisedAddress& a : all) {
      if (a.address.starts_with("127.")) kept.push_back(a);
    }
    ProbeOptions options;
    options.ssh_target = [](const DataProbeEndpoint&) { return std::nullopt; };
    return probe_tcp_candidates(DataProbeEndpoint{s.host, s.port, s.ssh_command}, kept, port,
                                options);
  };
  VEZ_TRY(PendingDataPath pending,
          listen_for_data_connections(spec, *control, o.plaintext, o.ports.first, o.ports.last,
                                      o.congestion, loopback_only));
  VEZ_TRY(select_reachable_data_paths(spec, std::move(pending)));
  EndpointSessionSnapshot snapshot = snapshot_session_data_paths(spec);
  // The snapshot is taken after selection, so reachable and selected show the probe's results. A
  // reachable still unset prints "unset".
  std::printf("port %u\n", snapshot.tcp_data_path->port);
  for (const TcpCandidate& c : snapshot.tcp_data_path->candidates) {
    std::printf("candidate %s %u %s %s\n", c.address.c_str(), c.speed_mbps,
                !c.reachable ? "unset" : *c.reachable ? "true" : "false",
                c.selected ? "true" : "false");
  }
  std::printf("transport %s\n",
              std::string(data_transport_kind_name(session_data_transport_kind(spec))).c_str());
  // Rewrites the selected path's port while holding the data-paths mutex. Later data connections
  // then aim at the dead port and reach no listener.
  if (o.break_port) {
    VEZ_TRY(uint16_t port, dead_port());
    MutexLock lock(spec.data_paths->mutex);
    spec.data_paths->path->port = port;
  }
  std::fflush(stdout);

  // Helper starter for workers: each call starts a new helper with the same command and endpoint
  // text, with Hello sent for that worker's role. The two bool arguments are ignored.
  RemoteWorkerEndpoint remote{spec, [&](const RemoteEndpointSpec&, bool, const WorkerRole& role,
                                        bool) { return start_helper(o.command, endpoint, role); }};
  WorkerEndpoint workers_endpoint = remote;
  // One result slot per worker, written only by its own thread. The threads are joined before any
  // slot is read.
  std::vector<Result<std::unique_ptr<RemoteSession>>> workers(static_cast<size_t>(o.workers));
  {
    std::vector<platform::Thread> threads;
    for (size_t i = 0; i < workers.size(); ++i) {
      auto started = platform::start_thread("vez-driver", [&, i] {
        workers[i] = init_local_source_worker(workers_endpoint, false,
                                              SourceRole{roots->roots}, false);
      });
      // A thread that failed to start leaves its error in its slot. The read loop below returns
      // that error when it reaches that index.
      if (!started) {
        workers[i] = fail(std::move(started.error()));
        continue;
      }
      threads.push_back(std::move(*started));
    }
    for (platform::Thread& t : threads) t.join();
  }
  std::string first;
  for (size_t i = 0; i < workers.size(); ++i) {
    // Workers are handled in index order, and the first failed slot ends run, so later workers
    // read nothing.
    VEZ_TRY(std::unique_ptr<RemoteSession> worker, std::move(workers[i]));
    req::ReadBlock read;
    read.path = o.dir + "/" + o.file;
    read.source = roots->roots[0].selection;
    // Each worker asks for o.length bytes in one request. Only worker 0's bytes are kept for PATH.
    read.length = o.length;
    VEZ_TRY(WireResponse reply, worker->round_trip(read));
    VEZ_TRY(reply, error_with_context_message(std::move(reply), "read"));
    auto* block = std::get_if<resp::Block>(&reply);
    if (!block) return fail("unexpected reply to the read");
    std::printf("worker %zu %zu\n", i, block->data.size());
    if (i == 0) first.assign(block->data.begin(), block->data.end());
  }
  // Printed a second time, after the workers ran, so the test can compare it with the kind printed
  // before they started.
  std::printf("transport %s\n",
              std::string(data_transport_kind_name(session_data_transport_kind(spec))).c_str());
  // Writes worker 0's bytes in binary mode, replacing any existing file at PATH.
  std::ofstream(o.out, std::ios::binary) << first;
  return {};
}

}  // namespace
}  // namespace vez

int main(int argc, char** argv) {
  auto options = vez::parse(argc, argv);
  // A parse error is wrapped into a Status, so parse and run failures take the same path to the
  // "tcp_driver:" message and exit 1.
  vez::Status result = options ? vez::run(*options) : vez::Status(std::unexpected(options.error()));
  std::fflush(stdout);
  if (!result) {
    std::fprintf(stderr, "tcp_driver: %s\n", result.error().to_string().c_str());
    return 1;
  }
  return 0;
}
