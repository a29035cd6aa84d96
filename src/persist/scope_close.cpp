/*
 * Closes a persistence scope. It reads the endpoint records, creates the closing marker, and
 * refuses the whole close if any directory entry is not recognized. Then it tears down each
 * endpoint in record order (background receiver, session pool, SSH master, socket, record) and
 * finally removes the closing marker, the scope marker and the directory. stop_master runs `ssh -O
 * exit` through run_bounded, which drains both pipes while waiting against a deadline. Any failing
 * step returns at once, leaving the endpoints done so far removed and the closing marker in place.
 */
#include "persist/scope_close.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "persist/receiving.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "session/persistence_scope.h"
#include "session/session_pool.h"

namespace vez {
namespace {

using platform::UniqueFd;

// The files derived from an endpoint key, besides the socket named by the key itself and the
// KEY.json record.
constexpr std::array<std::string_view, 5> kEndpointSuffixes = {".pool", ".pool.lock", ".recv",
                                                               ".recv-lock", ".recv-json"};

// A slash is added only when `dir` lacks one: ("/s", "k") and ("/s/", "k") both give "/s/k".
std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// errno is reset before each readdir, since a null return means either the end or an error; only a
// nonzero errno after the loop is a failure. Names come in readdir order, without "." and "..".
Result<std::vector<std::string>> list_names(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail_last_os();
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int code = errno;
  ::closedir(d);
  if (code != 0) return fail_os(code);
  return names;
}

// Accepts the two markers, any "X.json" whose stem is a valid endpoint key (even without a
// record), a recorded key itself, and a key plus one of kEndpointSuffixes. With key "k",
// "k.pool.lock" passes, while "x.recv" fails unless "x" is a key. Names that are not valid UTF-8
// always fail.
bool recognized(std::string_view name, const std::set<std::string, std::less<>>& keys) {
  if (!is_valid_utf8(name)) return false;
  if (name == kScopeMarkerName || name == kScopeClosingName) return true;
  if (name.ends_with(".json") && is_endpoint_key(name.substr(0, name.size() - 5))) return true;
  if (keys.contains(name)) return true;
  for (std::string_view suffix : kEndpointSuffixes) {
    if (name.ends_with(suffix) && keys.contains(name.substr(0, name.size() - suffix.size()))) {
      return true;
    }
  }
  return false;
}

// Trims the C-locale blanks; input made only of blanks gives "".
std::string trimmed(std::string_view text) {
  const std::string_view blanks = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

struct ExitAnswer {
  std::optional<int> status;  // none: no answer in time, the ssh was killed
  std::string stderr_text;
};

// Runs `argv` with an empty standard input and waits for it at most
// `limit`, reading its output meanwhile.
Result<ExitAnswer> run_bounded(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  options.env = platform::current_environment();
  options.stdin_mode = platform::StdioMode::kNull;
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kPipe;
  VEZ_TRY(platform::ChildProcess child, platform::spawn_process(options));

  const auto deadline = std::chrono::steady_clock::now() + limit;
  ExitAnswer answer;
  // A pipe is reset at EOF or on a read error. Once both are closed, the loop stops polling them
  // and checks for the child's exit instead.
  std::array<UniqueFd*, 2> pipes = {&child.stdout_pipe, &child.stderr_pipe};
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Waits at most 50 ms, otherwise the time left plus 1 ms so the wake-up does not fall just
    // before the deadline. For example, 20 ms left gives 21.
    const int wait_ms = static_cast<int>(std::min<int64_t>(
        50, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
    std::vector<pollfd> fds;
    for (UniqueFd* pipe : pipes) {
      if (*pipe) fds.push_back({pipe->get(), POLLIN, 0});
    }
    if (fds.empty()) {
      VEZ_TRY(std::optional<int> status, child.try_wait());
      if (status) {
        answer.status = *status;
        return answer;
      }
      ::poll(nullptr, 0, wait_ms);
      continue;
    }
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    // EINTR just loops again. Any other poll error kills and reaps the child before it is
    // returned.
    if (ready < 0 && errno != EINTR) {
      const int code = errno;
      child.kill();
      (void)child.wait();
      return fail_os(code, "poll");
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        // stdout is drained but discarded, so the child cannot block on a full pipe. stderr is
        // kept while under 64 KiB, and because the size check comes before the append, it may
        // exceed that by up to 4095 bytes.
        if (p.fd == child.stderr_pipe.get() && answer.stderr_text.size() < 65536) {
          answer.stderr_text.append(buffer, static_cast<size_t>(n));
        }
        continue;
      }
      // EINTR and EAGAIN keep the pipe open; EOF or any other error closes it.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      for (UniqueFd* pipe : pipes) {
        if (*pipe && pipe->get() == p.fd) pipe->reset();
      }
    }
  }
  // Reached only at the deadline, with `status` left empty so the caller sees no answer; the child
  // is killed and reaped.
  child.kill();
  (void)child.wait();
  return answer;
}

// Asks the master of one endpoint to exit; done when it did or when nothing
// accepts on its socket any more.
Status stop_master(const std::string& base, const EndpointRecord& record,
                   std::chrono::milliseconds limit) {
  const std::string endpoint = format_endpoint_record(record);
  // The control path goes through escape_ssh_percent for ssh's percent handling, and "--" ends the
  // options before the host.
  std::vector<std::string> argv = {"ssh", "-S", escape_ssh_percent(base), "-O", "exit"};
  if (record.user) {
    argv.push_back("-l");
    argv.push_back(*record.user);
  }
  if (record.port) {
    argv.push_back("-p");
    argv.push_back(std::to_string(*record.port));
  }
  argv.push_back("--");
  argv.push_back(record.host);
  VEZ_TRY_CTX(ExitAnswer answer, run_bounded(std::move(argv), limit),
              "ask SSH master for " + endpoint + " to exit");
  if (!answer.status) {
    const std::string said = trimmed(utf8_lossy(answer.stderr_text));
    // 10000 ms reads "10 seconds", while 1500 ms reads "1500 ms".
    const std::string wait = limit.count() % 1000 == 0
                                 ? std::to_string(limit.count() / 1000) + " seconds"
                                 : std::to_string(limit.count()) + " ms";
    return fail("SSH master for " + endpoint + " refused to exit (no answer within " + wait +
                "): " + (said.empty() ? std::string("ssh -O exit was stopped") : said));
  }
  if (platform::exit_code_of(*answer.status) == 0) return {};
  // A nonzero exit still counts as done once the socket no longer accepts connections.
  if (!control_socket_accepts(base)) return {};
  return fail("SSH master for " + endpoint + " refused to exit (" +
              platform::describe_wait_status(*answer.status) +
              "): " + trimmed(utf8_lossy(answer.stderr_text)));
}

// Each step's failure ends this endpoint's close. The master is asked to exit only while its
// socket accepts; whatever then sits at the control path, unless it is a directory, is unlinked,
// with ENOENT tolerated. The record is removed last and must exist.
Status close_endpoint(std::string_view scope, const ScopeEndpoint& endpoint,
                      std::chrono::milliseconds limit) {
  const std::string base = join_path(scope, endpoint.key);
  VEZ_TRY(stop_background_receiver(base, true));
  VEZ_TRY(stop_session_pool(base));
  if (control_socket_accepts(base)) VEZ_TRY(stop_master(base, endpoint.record, limit));
  struct stat st;
  if (::lstat(base.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return fail("refusing to remove unexpected directory at SSH control path " + base);
    }
    if (::unlink(base.c_str()) != 0 && errno != ENOENT) {
      return fail_last_os("remove SSH control socket " + base);
    }
  }
  const std::string record_path = base + ".json";
  if (::unlink(record_path.c_str()) != 0)
    return fail_last_os("remove endpoint record " + record_path);
  return {};
}

}  // namespace

Status close_persistence_scope(std::string_view scope, std::chrono::milliseconds exit_wait) {
  VEZ_TRY(std::vector<ScopeEndpoint> endpoints, read_scope_endpoint_records(scope));
  // The marker is created, or reused on a rerun, before the audit, so a refused audit still leaves
  // the scope closing.
  const std::string closing = join_path(scope, kScopeClosingName);
  {
    // Opened without waiting: a FIFO planted at the marker's name must not
    // hold the close forever.
    UniqueFd fd(platform::open_state_file(closing.c_str(), O_RDONLY | O_CREAT));
    if (!fd) return fail_last_os();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail_last_os();
    if (!S_ISREG(st.st_mode)) {
      return fail("persistence scope closing marker " + closing + " must be a regular file");
    }
  }

  // Keys come from the records read before any removal, so the audit accepts only files of
  // endpoints that still have a record.
  std::set<std::string, std::less<>> keys;
  for (const ScopeEndpoint& e : endpoints) keys.insert(e.key);
  VEZ_TRY(std::vector<std::string> names, list_names(std::string(scope)));
  for (const std::string& name : names) {
    if (!recognized(name, keys)) {
      return fail("refusing to remove persistence scope " + std::string(scope) +
                  " because it contains unrecognized entry " + debug_quote_bytes(name));
    }
  }

  for (const ScopeEndpoint& endpoint : endpoints)
    VEZ_TRY(close_endpoint(scope, endpoint, exit_wait));

  // The closing marker goes before the scope marker, and both must still exist; the directory must
  // then be empty for rmdir to succeed.
  if (::unlink(closing.c_str()) != 0) return fail_last_os();
  const std::string marker = join_path(scope, kScopeMarkerName);
  if (::unlink(marker.c_str()) != 0) {
    return fail_last_os("remove persistence marker from " + std::string(scope));
  }
  if (::rmdir(std::string(scope).c_str()) != 0) {
    return fail_last_os("remove persistence scope " + std::string(scope));
  }
  return {};
}

}  // namespace vez
