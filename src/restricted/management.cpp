/*
 * Enrolls a remote receiver over ssh and keeps the local enrollment state under
 * ~/.local/state/vez/restricted, in one directory per enrollment named by its id. Every remote
 * action first probes the receiver with uname and picks an executable: this binary when the
 * platforms match, otherwise one from the registered release source. A shell script stages that
 * executable, runs it in install or revoke mode and pipes it the JSON request. enroll_receiver
 * holds a lock on the state root while it works. It reuses an enrollment that covers the
 * destination or a matching pending one, otherwise writes a new key and pending.json, then commits
 * metadata.json from the receiver's answer.
 */
#include "restricted/management.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <span>

#include "base/shell_words.h"
#include "base/text.h"
#include "crypto/random.h"
#include "fsops/private_state.h"
#include "platform/fd_io.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "restricted/receiver_account.h"

namespace vez::restricted {
namespace {

// Used both on uname output lines and on ssh's stderr before it goes into a diagnostic.
std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The transport flag marks failures of ssh itself rather than of the remote command;
// enroll_receiver retries through the jump host only on those.
ManagementFailure ssh_failure(const EnrollmentEndpoint& endpoint, const Error& cause,
                              bool transport) {
  return ManagementFailure{
      Error("restricted enrollment SSH to " + display_enrollment_endpoint(endpoint) +
            " failed: " + cause.to_string()),
      transport};
}

// Streams input into ssh's stdin while draining stdout and stderr in a single poll loop, so
// neither side blocks on a full pipe. It returns stdout only when ssh exits with status 0.
ManagementResult<std::string> run_enrollment_ssh(const EnrollmentEndpoint& endpoint,
                                                 const std::optional<EnrollmentEndpoint>& via,
                                                 std::string_view command, std::string_view input) {
  platform::SpawnOptions options;
  options.argv.push_back("ssh");
  for (std::string& arg : enrollment_ssh_args(endpoint, via, command)) {
    options.argv.push_back(std::move(arg));
  }
  options.env = platform::current_environment();
  options.stdin_mode = platform::StdioMode::kPipe;
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kPipe;
  auto child = platform::spawn_process(options);
  if (!child) return std::unexpected(ssh_failure(endpoint, child.error(), true));

  std::optional<Error> write_error;
  std::string out;
  std::string err;
  size_t written = 0;
  if (input.empty()) {
    // With no input, stdin is closed at once, so the remote command sees end of input immediately.
    child->stdin_pipe.reset();
  } else {
    // Writes take what the pipe has room for, so that reading ssh's output
    // never waits behind a write of the rest of the executable.
    const int flags = ::fcntl(child->stdin_pipe.get(), F_GETFL);
    if (flags >= 0) ::fcntl(child->stdin_pipe.get(), F_SETFL, flags | O_NONBLOCK);
  }
  // Each pipe drops out once it is reset; the loop ends when all three are closed.
  while (child->stdout_pipe || child->stderr_pipe || child->stdin_pipe) {
    struct pollfd fds[3] = {{child->stdin_pipe.get(), POLLOUT, 0},
                            {child->stdout_pipe.get(), POLLIN, 0},
                            {child->stderr_pipe.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      Error error = Error::last_os();
      child->kill();
      (void)child->wait();
      return std::unexpected(ssh_failure(endpoint, error, true));
    }
    // Any event on stdin, including error or hangup, leads to a write attempt. A failed write
    // records the error and closes stdin, but reading continues so that the exit status and
    // diagnostic are still collected.
    if (fds[0].revents != 0) {
      ssize_t n = ::write(child->stdin_pipe.get(), input.data() + written, input.size() - written);
      // EINTR and EAGAIN leave written unchanged, and the rest is retried after the next poll.
      if (n < 0 && errno != EINTR && errno != EAGAIN) {
        write_error = Error::last_os();
        child->stdin_pipe.reset();
      } else if (n == 0) {
        write_error = Error::io(ErrorKind::kWriteZero, "failed to write whole buffer");
        child->stdin_pipe.reset();
      } else if (n > 0) {
        written += static_cast<size_t>(n);
        // Closing stdin after the last byte gives the remote cat its end of file, so the staging
        // script can continue.
        if (written == input.size()) child->stdin_pipe.reset();
      }
    }
    for (int i = 1; i <= 2; ++i) {
      if (fds[i].revents == 0) continue;
      platform::UniqueFd& pipe = i == 1 ? child->stdout_pipe : child->stderr_pipe;
      char buffer[65536];
      ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
      // EINTR skips this pipe only for this round. End of file or any other error closes it.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        pipe.reset();
        continue;
      }
      (i == 1 ? out : err).append(buffer, static_cast<size_t>(n));
    }
  }
  auto status = child->wait();
  if (!status) return std::unexpected(ssh_failure(endpoint, status.error(), true));
  const std::optional<int> code = platform::exit_code_of(*status);
  if (code == 0) {
    // A write error is reported only when ssh exits 0; on a nonzero status the exit status and
    // stderr explain the failure instead.
    if (write_error) return std::unexpected(ssh_failure(endpoint, *write_error, true));
    return out;
  }
  std::string diagnostic(trim(utf8_lossy(err)));
  if (diagnostic.empty()) diagnostic = "no diagnostic";
  return std::unexpected(ManagementFailure{
      Error("restricted enrollment SSH to " + display_enrollment_endpoint(endpoint) +
            " failed: " + platform::describe_wait_status(*status) + ": " + diagnostic),
      code == 255});
}

// Null until set_release_executable_source is called; while it is null, receivers on other
// platforms fail with kNotBuilt.
std::atomic<ReleaseExecutableSource> release_executable_source{nullptr};

// Lifts a plain Result into a ManagementResult as a non-transport failure.
template <typename T>
ManagementResult<T> plain(Result<T> result) {
  if (result) return std::move(*result);
  return std::unexpected(ManagementFailure{std::move(result.error()), false});
}

// Canonicalizes the running executable's path, then checks and reads the same opened descriptor,
// so the regular-file check applies to the bytes returned.
Result<std::string> read_own_executable() {
  VEZ_TRY_CTX(std::string path, platform::current_executable_path(),
              "resolve local vez executable");
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) {
    return fail_last_os("canonicalize local vez executable " + path);
  }
  const std::string canonical = buffer;
  platform::UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_last_os("open local vez executable " + canonical);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_last_os("inspect local vez executable " + canonical);
  if (!S_ISREG(st.st_mode)) {
    return fail("local vez executable " + canonical + " must be a regular file");
  }
  VEZ_TRY_CTX(std::string bytes, platform::read_to_end(fd.get()),
              "read local vez executable " + canonical);
  return bytes;
}

constexpr std::string_view kStateChain[] = {".local", "state", "vez", "restricted"};

// Scans every subdirectory of the state root. It silently skips entries that are not real
// directories (lstat does not follow links), fail the private check, lack a readable parsable
// file, carry another version, or whose id does not match the directory name. Only a readdir error
// fails the listing.
template <typename Record>
Result<std::vector<std::pair<Record, std::string>>> list_records(std::string_view file,
                                                                 std::string_view label) {
  VEZ_TRY(std::string root, enrollment_state_dir());
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return fail_last_os("list " + root);
  std::vector<std::pair<Record, std::string>> out;
  for (;;) {
    // Reset so that a null from readdir can be told apart as end of directory (errno 0) or as an
    // error.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int code = errno;
      ::closedir(dir);
      if (code != 0) return fail_os(code);
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = join(root, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!open_private_dir_checked(path)) continue;
    auto text = read_private_file_by_path(join(path, file), label, kEnrollmentRequestLimit);
    if (!text) continue;
    auto record = json::read_text<Record>(*text);
    if (!record || record->version != kEnrollmentRecordVersion) continue;
    if (enrollment_id_text(record->id) != name) continue;
    out.emplace_back(std::move(*record), path);
  }
  return out;
}

// An exclusive flock on the directory, held while the descriptor lives.
Result<platform::UniqueFd> lock_directory(std::string_view path) {
  VEZ_TRY(platform::UniqueFd fd, open_private_directory(path));
  VEZ_TRY(lock_private_directory(fd.get()));
  return fd;
}

// Writes metadata.json before removing pending.json, so at no point does the directory hold
// neither file. The unlink and directory fsync happen under the directory lock.
Status commit_local_enrollment(std::string_view directory, const LocalEnrollment& record) {
  VEZ_TRY(write_private_state_locked(directory, "metadata.json", to_json(record), 0600));
  VEZ_TRY(platform::UniqueFd fd, lock_directory(directory));
  for (;;) {
    if (::unlinkat(fd.get(), "pending.json", 0) == 0) {
      if (::fsync(fd.get()) != 0) return fail_last_os();
      return {};
    }
    if (errno == EINTR) continue;
    // A missing pending.json is accepted, which lets a refresh of an already committed enrollment
    // commit again.
    if (errno == ENOENT) return {};
    return fail_last_os("remove private state file");
  }
}

// The key is written before pending.json, so any pending record that is listed already has its key
// beside it.
Result<std::string> write_pending_enrollment(const PendingEnrollment& record,
                                             const crypto::Ed25519PrivateKey& key) {
  VEZ_TRY(std::string root, enrollment_state_dir());
  const std::string directory = join(root, enrollment_id_text(record.id));
  VEZ_TRY(create_private_directory_mode(directory, 0700));
  std::string text = crypto::encode_openssh_private_key(key, enrollment_marker(record.id));
  Status written = write_private_state_locked(directory, "enrollment-key", text, 0600);
  // The encoded private key is zeroed whether or not the write succeeded, before the status is
  // checked.
  std::fill(text.begin(), text.end(), '\0');
  VEZ_TRY(written);
  VEZ_TRY(write_private_state_locked(directory, "pending.json", to_json(record), 0600));
  return directory;
}

ManagementResult<InstallResponse> exchange_install_request(
    const EnrollmentEndpoint& endpoint, const std::optional<EnrollmentEndpoint>& via,
    const InstallRequest& request) {
  auto output =
      run_management_request(endpoint, via, request.id, ManagementMode::kInstall, to_json(request));
  if (!output) return std::unexpected(std::move(output.error()));
  auto response = json::read_text<InstallResponse>(*output);
  if (!response) {
    return std::unexpected(ManagementFailure{
        std::move(response.error()).context("decode restricted enrollment response"), false});
  }
  // The response must echo the request's version, id and login. Decode and mismatch failures are
  // not transport failures, so they are never retried through the jump host.
  if (response->version != kEnrollmentRecordVersion || response->id != request.id ||
      response->target_login != request.target_login) {
    return std::unexpected(ManagementFailure{
        Error("restricted enrollment response did not match the request"), false});
  }
  return std::move(*response);
}

}  // namespace

void set_release_executable_source(ReleaseExecutableSource source) {
  release_executable_source.store(source);
}

// Eight random bytes give sixteen hex digits, e.g. ".vez-receiver-<id>-0a1b…", so concurrent runs
// for one id stage different files.
std::string staging_name(const EnrollmentId& id) {
  unsigned char random[8];
  crypto::random_bytes(std::span<unsigned char>(random, sizeof random));
  return ".vez-receiver-" + enrollment_id_text(id) + "-" + encode_hex_lowercase(random);
}

std::vector<std::string> enrollment_ssh_args(const EnrollmentEndpoint& endpoint,
                                             const std::optional<EnrollmentEndpoint>& via,
                                             std::string_view command) {
  // Disables agent forwarding, X11 forwarding, GSSAPI delegation, tty allocation, connection
  // sharing and local commands, so that ssh configuration cannot add channels to this session.
  std::vector<std::string> args = {"-a", "-x",
                                   "-k", "-T",
                                   "-o", "ClearAllForwardings=yes",
                                   "-o", "ControlMaster=no",
                                   "-o", "ControlPath=none",
                                   "-o", "ForwardX11=no",
                                   "-o", "PermitLocalCommand=no"};
  if (!via) {
    // Without a jump host, ProxyJump and ProxyCommand are forced to none, overriding any
    // configured proxy.
    args.insert(args.end(), {"-o", "ProxyJump=none", "-o", "ProxyCommand=none"});
  } else {
    std::vector<std::string> words;
    if (via->port) {
      words.push_back("-p");
      words.push_back(std::to_string(*via->port));
    }
    words.push_back("--");
    words.push_back(via->destination);
    std::string joined;
    for (const std::string& word : words) {
      if (!joined.empty()) joined += ' ';
      joined += quote_shell_word(word);
    }
    std::string doubled;
    // ssh expands % tokens in ProxyCommand, so each literal % is doubled; a destination "a%b"
    // becomes "a%%b".
    for (char c : joined) {
      doubled += c;
      if (c == '%') doubled += '%';
    }
    args.push_back("-o");
    // The inner ssh carries the same hardening options and only forwards stdio to the target host
    // and port through -W.
    args.push_back(
        "ProxyCommand=ssh -a -x -k -T -o ClearAllForwardings=yes -o ControlMaster=no -o "
        "ControlPath=none -o ForwardX11=no -o PermitLocalCommand=no -W '[%h]:%p' " +
        doubled);
  }
  if (endpoint.port) {
    args.push_back("-p");
    args.push_back(std::to_string(*endpoint.port));
  }
  // "--" ends option parsing, so a destination that starts with '-' cannot be read as an option.
  args.push_back("--");
  args.push_back(endpoint.destination);
  args.emplace_back(command);
  return args;
}

// The script stages stdin (the executable) as a mode 700 file under $HOME/.local/libexec, pipes
// the quoted request into it, and removes it on exit. HUP, INT and TERM exit with 128 plus the
// signal number, so the EXIT trap still deletes the staged file.
Result<std::string> management_script(std::string_view staging, ManagementMode mode,
                                      std::string_view request) {
  if (!is_valid_utf8(request)) return fail("management request is not UTF-8");
  const std::string option =
      mode == ManagementMode::kInstall ? "--restricted-install" : "--restricted-revoke";
  return "set -eu; d=\"$HOME/.local/libexec\"; p=\"$d/" + std::string(staging) +
         "\"; umask 077; mkdir -p -- \"$d\"; trap 'rm -f -- \"$p\"' EXIT; trap 'exit 129' HUP; "
         "trap 'exit 130' INT; trap 'exit 143' TERM; cat >\"$p\"; chmod 700 \"$p\"; printf '%s' " +
         quote_shell_word(request) + " | \"$p\" " + option;
}

// Both arm64 and aarch64 spellings are accepted on Linux and Darwin; any other pair yields
// nullopt.
std::optional<std::string> helper_target_for_platform(std::string_view os,
                                                      std::string_view machine) {
  os = trim(os);
  machine = trim(machine);
  if (os == "Linux" && machine == "x86_64") return "linux-x86_64";
  if (os == "Linux" && (machine == "aarch64" || machine == "arm64")) return "linux-aarch64";
  if (os == "Darwin" && machine == "x86_64") return "macos-x86_64";
  if (os == "Darwin" && (machine == "arm64" || machine == "aarch64")) return "macos-arm64";
  return std::nullopt;
}

// The first line is taken as the OS and the second as the machine, with a trailing \r stripped;
// extra lines are ignored. For "Linux\nx86_64\n" the loop stops once start reaches the end, giving
// two lines and "linux-x86_64".
Result<std::string> target_from_probe(std::string_view output) {
  if (!is_valid_utf8(output)) return fail("receiver platform is not UTF-8");
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Empty output produces no lines, while "Linux" alone produces one line and fails for lack of an
  // architecture.
  if (lines.empty()) return fail("receiver platform probe returned no operating system");
  if (lines.size() < 2) return fail("receiver platform probe returned no architecture");
  auto target = helper_target_for_platform(lines[0], lines[1]);
  if (!target) {
    return fail("restricted enrollment does not support " + std::string(lines[0]) + " " +
                std::string(lines[1]));
  }
  return *target;
}

// Makes two ssh runs, a platform probe and then the management script fed with the executable, and
// passes any failure from either through with its transport flag.
ManagementResult<std::string> run_management_request(const EnrollmentEndpoint& endpoint,
                                                     const std::optional<EnrollmentEndpoint>& via,
                                                     const EnrollmentId& id, ManagementMode mode,
                                                     std::string_view request) {
  auto probe = run_enrollment_ssh(endpoint, via, "set -eu; uname -s; uname -m", "");
  if (!probe) return std::unexpected(std::move(probe.error()));
  auto target = plain(target_from_probe(*probe));
  if (!target) return std::unexpected(std::move(target.error()));
  ManagementResult<std::string> executable;
  // When the receiver matches this build's platform, the running binary itself is sent.
  if (*target == platform::platform_name()) {
    executable = plain(read_own_executable());
  } else if (ReleaseExecutableSource source = release_executable_source.load()) {
    executable = plain(source(*target));
  } else {
    return std::unexpected(
        ManagementFailure{Error("this build does not include the verified " + *target +
                                    " receiver executable from a release yet",
                                ErrorKind::kNotBuilt),
                          false});
  }
  if (!executable) return std::unexpected(std::move(executable.error()));
  auto script = plain(management_script(staging_name(id), mode, request));
  if (!script) return std::unexpected(std::move(script.error()));
  return run_enrollment_ssh(endpoint, via, *script, *executable);
}

Result<std::string> enrollment_state_dir() {
  VEZ_TRY(Account account, resolve_current_account());
  // The chain is created under the account's home and then checked again with
  // open_private_dir_checked, and either failure gets the same context.
  auto made = create_private_directory(account.home, kStateChain);
  if (made) {
    if (auto checked = open_private_dir_checked(*made); !checked) {
      made = std::unexpected(std::move(checked.error()));
    }
  }
  if (!made) {
    return fail(std::move(made.error())
                    .context("validate restricted enrollment state on the invoking machine"));
  }
  return *made;
}

Result<std::vector<std::pair<LocalEnrollment, std::string>>> list_local_enrollments() {
  return list_records<LocalEnrollment>("metadata.json", "local enrollment metadata");
}

Result<std::vector<std::pair<PendingEnrollment, std::string>>> list_pending_enrollments() {
  VEZ_TRY(auto records,
          list_records<PendingEnrollment>("pending.json", "pending local enrollment metadata"));
  // Sorted by id, so enroll_receiver's first matching pending record is the same on every run.
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.first.id < b.first.id; });
  return records;
}

Result<crypto::OpenSshPrivateKey> load_enrollment_key(std::string_view enrollment_dir) {
  VEZ_TRY(std::string text,
          read_private_file_by_path(join(enrollment_dir, "enrollment-key"),
                                    "enrollment private key", kEnrollmentKeyLimit));
  auto parsed = crypto::parse_openssh_private_key(text);
  // Zeroed after parsing, even when parsing failed.
  std::fill(text.begin(), text.end(), '\0');
  if (!parsed) return fail(std::move(parsed.error()).context("parse enrollment private key"));
  return std::move(*parsed);
}

std::string enrollment_public_key_line(const crypto::SshPublicKey& key, const EnrollmentId& id) {
  return crypto::format_ssh_public_key_line(key, enrollment_marker(id));
}

// Maps a requested path into the enrollment's canonical scope. With requested_parent
// "/home/u/data" and canonical "/srv/data/out", "spelled" is "/home/u/data/out", and
// "/home/u/data/out/x" maps to "/srv/data/out/x". "/home/u/data/outer" fails the '/' boundary
// check and returns nullopt.
Result<std::optional<std::string>> resolve_enrolled_destination(const LocalEnrollment& record,
                                                                std::string_view requested) {
  VEZ_TRY(std::string path, resolve_requested_destination(requested, record.remote_home));
  if (path == "/") return fail("restricted destination / is not supported");
  const std::string& canonical = record.canonical_destination;
  const size_t slash = canonical.rfind('/');
  // A canonical destination with no slash or ending in one cannot be matched, so it covers
  // nothing.
  if (slash == std::string::npos || slash + 1 >= canonical.size()) return std::nullopt;
  // The destination as the request spelled it: its parent before any link
  // was resolved, and its own name.
  const std::string spelled = join(record.requested_parent, canonical.substr(slash + 1));
  if (path == spelled) return canonical;
  if (path.size() > spelled.size() && path.starts_with(spelled) && path[spelled.size()] == '/') {
    return canonical + path.substr(spelled.size());
  }
  return std::nullopt;
}

Result<EnrolledReceiver> enroll_receiver(std::string_view host, std::optional<uint16_t> port,
                                         std::string_view target_login,
                                         std::string_view requested_destination,
                                         const std::optional<EnrollmentEndpoint>& via,
                                         bool refresh) {
  // The endpoint is checked first, before any state or ssh is touched: its
  // texts end up in command lines.
  VEZ_TRY(EnrollmentEndpoint endpoint, enrollment_endpoint_from_ssh(target_login, host, port));
  VEZ_TRY(std::string root, enrollment_state_dir());
  // The root lock is held until return, serializing enrollment against other holders of this lock
  // on the same state root.
  VEZ_TRY(platform::UniqueFd root_lock, lock_directory(root));

  // The enrollment of exactly this destination, else the first one whose
  // scope holds it.
  VEZ_TRY(auto active, list_local_enrollments());
  std::optional<EnrolledReceiver> covering;
  for (auto& [record, directory] : active) {
    // Only enrollments of the same host, port and login are considered.
    if (record.host != host || record.port != port || record.target_login != target_login) {
      continue;
    }
    VEZ_TRY(std::optional<std::string> covered,
            resolve_enrolled_destination(record, requested_destination));
    if (!covered) continue;
    const bool exact = *covered == record.canonical_destination;
    if (!covering || exact) covering = EnrolledReceiver{record, directory, *covered};
    if (exact) break;
  }
  // Without refresh, a covering enrollment is returned without any ssh run.
  if (covering && !refresh) return *covering;
  std::optional<std::pair<LocalEnrollment, std::string>> matched;
  if (covering) {
    // A refresh sends the requested destination as the enrollment's own:
    // one inside a wider enrollment would narrow that enrollment, and the
    // copies into the rest of its scope would enroll a key of their own.
    const LocalEnrollment& wider = covering->enrollment;
    if (covering->destination != wider.canonical_destination) {
      return fail(fmt::format(
          "{} lies inside enrollment {} of {}, which keeps that scope: refresh that enrollment "
          "with its own destination, or revoke it before enrolling {} apart",
          escape_path_for_display(covering->destination), enrollment_id_text(wider.id),
          escape_path_for_display(wider.canonical_destination),
          escape_path_for_display(requested_destination)));
    }
    matched.emplace(wider, covering->directory);
  }

  EnrollmentId id{};
  std::string directory;
  std::optional<crypto::SshPublicKey> public_key;
  // Becomes part of the error context if the install request fails, and says what state is left
  // behind.
  std::string retry_note = "remains pending for a safe retry";
  if (matched) {
    id = matched->first.id;
    directory = matched->second;
    VEZ_TRY(crypto::OpenSshPrivateKey key, load_enrollment_key(directory));
    public_key = key.public_key;
    retry_note = "remains active with its previous metadata; the receiver refresh can be retried";
  } else {
    VEZ_TRY(auto pending, list_pending_enrollments());
    for (auto& [record, path] : pending) {
      // A pending record is reused only for the exact same requested destination text, so its key
      // and id survive a failed attempt.
      if (record.host == host && record.port == port && record.target_login == target_login &&
          record.requested_destination == requested_destination) {
        id = record.id;
        directory = path;
        VEZ_TRY(crypto::OpenSshPrivateKey key, load_enrollment_key(directory));
        public_key = key.public_key;
        break;
      }
    }
    if (!public_key) {
      id = generate_uuid_v4();
      const crypto::Ed25519PrivateKey key = crypto::Ed25519PrivateKey::generate();
      public_key = crypto::ssh_public_key(key.public_key());
      PendingEnrollment record;
      record.id = id;
      record.host = std::string(host);
      record.port = port;
      record.target_login = std::string(target_login);
      record.requested_destination = std::string(requested_destination);
      // The pending record and key are stored before any ssh run, so a failed install leaves them
      // for the next attempt to reuse.
      VEZ_TRY(directory, write_pending_enrollment(record, key));
    }
  }

  InstallRequest request;
  request.id = id;
  request.target_login = std::string(target_login);
  request.requested_destination = std::string(requested_destination);
  request.public_key = enrollment_public_key_line(*public_key, id);

  const std::string id_text = enrollment_id_text(id);
  // The first attempt always goes direct. Only a transport failure is retried through the jump
  // host, and both errors are reported if that also fails.
  auto response = exchange_install_request(endpoint, std::nullopt, request);
  if (!response) {
    ManagementFailure first = std::move(response.error());
    if (via && first.transport) {
      response = exchange_install_request(endpoint, via, request);
      if (!response) {
        return fail(std::move(response.error().error)
                        .context("enrollment " + id_text + " " + retry_note +
                                 "; direct enrollment also failed: " + first.error.to_string()));
      }
    } else {
      return fail(std::move(first.error).context("enrollment " + id_text + " " + retry_note));
    }
  }

  // The stored record takes the receiver's resolved paths and receipt key from the response, and
  // is committed before it is returned.
  LocalEnrollment record;
  record.id = id;
  record.host = std::string(host);
  record.port = port;
  record.target_login = std::string(target_login);
  record.remote_home = response->remote_home;
  record.requested_parent = response->requested_parent;
  record.canonical_root = response->canonical_root;
  record.receiver_path = response->receiver_path;
  record.receipt_public_key = response->receipt_public_key;
  record.canonical_destination = response->canonical_destination;
  VEZ_TRY(commit_local_enrollment(directory, record));
  return EnrolledReceiver{record, directory, response->canonical_destination};
}

}  // namespace vez::restricted
