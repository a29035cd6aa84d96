/*
 * Carries out, on the receiving account, the install and revoke modes whose request arrives as
 * JSON on standard input. Install checks the request against the running account, canonicalizes
 * the destination and refuses overlap with the receiver's protected locations. It then copies the
 * running executable to ~/.local/libexec/vez-receiver, writes allowed-signers, a receipt key and
 * config.json under ~/.local/share/vez/restricted/{id}, adds a command-restricted authorized_keys
 * line and prints an InstallResponse. Revoke removes that line, marks the state revoked, waits for
 * lease holders and deletes the state, plus the executable once no enrollment remains. Both modes
 * hold an exclusive lock on ~/.ssh throughout.
 */
#include "restricted/receiver_account.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <span>

#include "base/text.h"
#include "fsops/private_state.h"
#include "output/output.h"
#include "platform/fd_io.h"
#include "platform/process.h"
#include "restricted/authorized_keys.h"

namespace vez::restricted {
namespace {

// Cap of 16 MiB on each authorized_keys file read here.
constexpr uint64_t kAuthorizedKeysLimit = 16'777'216;
constexpr std::string_view kStateRoot = ".local/share/vez/restricted";
constexpr std::string_view kReceiverRelative = ".local/libexec/vez-receiver";

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    // Empty parts from repeated or trailing slashes and "." parts are dropped, so "/a//b/." yields
    // {"a","b"}; ".." is kept as a literal component.
    if (!part.empty() && part != ".") parts.push_back(part);
    i = slash + 1;
  }
  return parts;
}

// `inner` equals `outer` or lies beneath it, component by component.
bool is_within(std::string_view inner, std::string_view outer) {
  auto a = components(inner);
  auto b = components(outer);
  // Compared by whole components, so "/a/bc" is not within "/a/b", while "/a/b/" and "/a/b" count
  // as equal.
  if (a.size() < b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

std::string parent_of(std::string_view path) {
  size_t slash = path.rfind('/');
  // Both "x" (no slash) and "/x" give "/".
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> real_path(std::string_view path) {
  char buffer[PATH_MAX];
  if (::realpath(std::string(path).c_str(), buffer) == nullptr) return fail_last_os();
  return std::string(buffer);
}

// Standard input up to `limit` + 1 bytes.
Result<std::string> read_request(std::string_view too_large) {
  std::string data;
  char buffer[65536];
  // At most kEnrollmentRequestLimit + 1 bytes are read; that one extra byte is how an oversized
  // request is told apart from one of exactly the limit.
  while (data.size() <= kEnrollmentRequestLimit) {
    const size_t want = std::min(sizeof buffer, kEnrollmentRequestLimit + 1 - data.size());
    ssize_t n = ::read(0, buffer, want);
    if (n < 0) {
      // An interrupted read is retried, not treated as failure; end of input ends the loop.
      if (errno == EINTR) continue;
      return fail_last_os();
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  if (data.size() > kEnrollmentRequestLimit) return fail(std::string(too_large));
  return data;
}

// ~/.ssh created when missing, opened and locked exclusively.
Result<platform::UniqueFd> lock_ssh_directory(std::string_view home) {
  const std::string path = join(home, ".ssh");
  // The directory is created with mode 0700 if absent, then opened and locked; the returned
  // descriptor holds the lock until it is closed.
  VEZ_TRY(create_private_directory_mode(path, 0700));
  VEZ_TRY(platform::UniqueFd fd, open_private_directory(path));
  VEZ_TRY(lock_private_directory(fd.get()));
  return fd;
}

Result<std::string> read_authorized_keys(int ssh_fd) {
  VEZ_TRY(std::optional<std::string> content,
          read_private_state_file(ssh_fd, "authorized_keys", kAuthorizedKeysLimit, false));
  // A missing authorized_keys reads as empty, so a first enrollment starts from no lines.
  return content.value_or(std::string());
}

// sshd may also read ~/.ssh/authorized_keys2. We never write it, but a line
// there that authorizes the enrollment key would outlive a revocation, so
// both modes refuse to go on while one exists.
Status check_authorized_keys2(int ssh_fd, const AuthorizedKeysEntry& entry,
                              std::string_view message) {
  VEZ_TRY(std::optional<std::string> content,
          read_private_state_file(ssh_fd, "authorized_keys2", kAuthorizedKeysLimit, false));
  // A missing authorized_keys2 passes the check.
  if (!content) return {};
  std::string_view rest = *content;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // Lines are tested one by one; a final line without a newline is still tested before the loop
    // breaks.
    const std::string_view line = rest.substr(0, nl);
    if (line_authorizes_enrollment_key(line, entry)) return fail(std::string(message));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return {};
}

Status write_authorized_keys(int ssh_fd, std::string_view content) {
  // Written atomically with mode 0600 through the locked ~/.ssh descriptor.
  return write_atomic_private_state_file(ssh_fd, "authorized_keys", content, 0600, false);
}

Result<std::string> install_receiver_executable(std::string_view home, std::string_view bytes) {
  static constexpr std::string_view kChain[] = {".local", "libexec"};
  // Creates ~/.local and ~/.local/libexec as private directories as needed; the file is written
  // through the directory descriptor, then checked again by its full path.
  VEZ_TRY(std::string dir, create_private_directory(home, kChain));
  VEZ_TRY(platform::UniqueFd fd, open_private_directory(dir));
  VEZ_TRY(write_atomic_receiver_file(fd.get(), "vez-receiver", bytes));
  const std::string path = join(home, kReceiverRelative);
  VEZ_TRY(require_regular_executable(path, "restricted receiver"));
  return path;
}

struct EnrollmentStatePaths {
  std::string directory;
  std::string allowed_signers;
  std::string replay;
};

Result<EnrollmentStatePaths> create_enrollment_state_directories(std::string_view home,
                                                                 const EnrollmentId& id) {
  static constexpr std::string_view kChain[] = {".local", "share", "vez", "restricted"};
  VEZ_TRY(std::string root, create_private_directory(home, kChain));
  // The restricted root is checked to be a private directory before per-enrollment directories are
  // made inside it.
  VEZ_TRY(open_private_dir_checked(root));
  const std::string directory = join(root, enrollment_id_text(id));
  VEZ_TRY(create_private_directory_mode(directory, 0700));
  const std::string replay = join(directory, "replay");
  VEZ_TRY(create_private_directory_mode(replay, 0700));
  // The allowed-signers path is only named here; install_restricted_receiver writes it.
  return EnrollmentStatePaths{directory, join(directory, "allowed-signers"), replay};
}

Result<std::string> utf8_text(std::string_view bytes, std::string_view message) {
  if (!is_valid_utf8(bytes)) return fail(std::string(message));
  return std::string(bytes);
}

Result<ReceiverEnrollment> load_receiver_configuration(std::string_view enrollment_dir,
                                                       const EnrollmentId& id) {
  VEZ_TRY(std::string text,
          read_private_file_by_path(join(enrollment_dir, "config.json"),
                                    "restricted receiver configuration", kEnrollmentRequestLimit));
  VEZ_TRY(ReceiverEnrollment config, json::read_text<ReceiverEnrollment>(text));
  // Both the record version and the enrollment ID must match, so a config.json copied from another
  // enrollment is refused.
  if (config.version != kEnrollmentRecordVersion || config.id != id) {
    return fail("restricted receiver configuration does not match enrollment");
  }
  return config;
}

// Whether `path` is missing or an empty private directory.
Result<bool> directory_is_empty_or_missing(const std::string& path) {
  struct stat st {};
  // lstat rather than stat, so a symlink in place of the directory is not followed and is rejected
  // by the private-directory check below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return fail_last_os("inspect " + path);
  }
  VEZ_TRY(open_private_dir_checked(path));
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail_last_os("list " + path);
  bool empty = true;
  // errno is cleared first because readdir signals both end of listing and error by returning
  // null; only a changed errno marks an error.
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  const int read_errno = errno;
  ::closedir(dir);
  // A read error matters only if no entry was found; once one entry is seen the answer is already
  // known.
  if (empty && read_errno != 0) return fail_os(read_errno);
  return empty;
}

Status remove_directory_if_empty(const std::string& path) {
  // A directory that still has entries returns ENOTEMPTY or EEXIST depending on the system; both,
  // and an already missing one, count as success.
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) {
    return {};
  }
  return fail_last_os("remove empty " + path);
}

void sleep_until_next_poll(const struct timespec& deadline) {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Time left to the deadline in nanoseconds, clamped to 0–100 ms: 3 s left sleeps 100 ms, 30 ms
  // left sleeps 30 ms, a passed deadline sleeps 0.
  int64_t left_ns =
      (deadline.tv_sec - now.tv_sec) * 1'000'000'000LL + (deadline.tv_nsec - now.tv_nsec);
  left_ns = std::clamp<int64_t>(left_ns, 0, 100'000'000);
  struct timespec pause {
    0, static_cast<long>(left_ns)
  };
  ::nanosleep(&pause, nullptr);
}

bool reached(const struct timespec& now, const struct timespec& at) {
  // True once now is at or after at, comparing seconds first and nanoseconds only when the seconds
  // are equal.
  return now.tv_sec > at.tv_sec || (now.tv_sec == at.tv_sec && now.tv_nsec >= at.tv_nsec);
}

int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
  // With FTW_DEPTH a directory is reported after its contents, so rmdir finds it empty; an entry
  // already gone counts as removed.
  const int rc = (type == FTW_DP || type == FTW_D) ? ::rmdir(path) : ::unlink(path);
  return rc == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  // A slash is added only when base lacks a trailing one: "/a" and "/a/" both give "/a/name", and
  // an empty base gives "/name".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Status remove_tree(const std::string& path) {
  // FTW_PHYS makes the walk remove symlinks themselves rather than follow them; 16 caps the
  // directory descriptors nftw keeps open.
  if (::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
    // A path that is already missing counts as removed.
    if (errno == ENOENT) return {};
    return fail_last_os();
  }
  return {};
}

Result<std::string> resolve_requested_destination(std::string_view text, std::string_view home) {
  std::string path;
  // Empty text and "~" mean the home; "~/x" and a relative "x" both become home/x; "~name" is not
  // expanded and lands under home as a literal component.
  if (text.empty() || text == "~") {
    path = std::string(home);
  } else if (text == "/") {
    path = "/";
  } else if (text.starts_with("~/")) {
    path = join(home, text.substr(2));
  } else if (text.front() == '/') {
    path = std::string(text);
  } else {
    path = join(home, text);
  }
  std::string out;
  for (std::string_view part : components(path)) {
    // ".." is refused rather than resolved, so the result cannot climb out of the named place;
    // "~/a//./b" with home "/home/u" gives "/home/u/a/b".
    if (part == "..") return fail("restricted destination must not contain .. components");
    out += '/';
    out += part;
  }
  // Text that reduces to no components, such as "/" or "/.", gives "/".
  if (out.empty()) out = "/";
  return out;
}

Result<std::string> locate_ssh_keygen() {
  // /usr/bin/ssh-keygen is tried before any PATH entry, so a PATH directory cannot take precedence
  // over it.
  std::vector<std::string> candidates = {"/usr/bin/ssh-keygen"};
  if (const char* path = ::getenv("PATH")) {
    std::string_view list = path;
    size_t i = 0;
    for (;;) {
      size_t colon = list.find(':', i);
      std::string_view dir = list.substr(i, colon == std::string_view::npos ? colon : colon - i);
      candidates.push_back(join(dir, "ssh-keygen"));
      if (colon == std::string_view::npos) break;
      i = colon + 1;
    }
  }
  for (const std::string& candidate : candidates) {
    // Relative PATH entries are skipped; only absolute candidates are considered.
    if (candidate.empty() || candidate.front() != '/') continue;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    // The first regular file with any execute bit wins and is returned canonical; a failed
    // realpath on it fails the search instead of moving on.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    auto canonical = real_path(candidate);
    if (!canonical) return fail(std::move(canonical.error()).context("canonicalize " + candidate));
    return *canonical;
  }
  return fail("restricted receiver requires ssh-keygen for SSHSIG verification");
}

Result<std::vector<ProtectedLocation>> build_protected_location_list(
    std::string_view home, std::string_view receiver_path,
    std::optional<std::string_view> ssh_keygen) {
  const size_t slash = receiver_path.rfind('/');
  // The receiver path must have a parent; "/vez-receiver" has "/" as its parent.
  if (receiver_path.empty() || receiver_path == "/" || slash == std::string_view::npos) {
    return fail("restricted receiver path has no parent directory");
  }
  std::vector<ProtectedLocation> out;
  out.push_back({join(home, ".ssh"), "SSH configuration directory"});
  out.push_back({slash == 0 ? std::string("/") : std::string(receiver_path.substr(0, slash)),
                 "receiver executable directory"});
  out.push_back({join(home, kStateRoot), "enrollment state directory"});
  if (ssh_keygen) out.push_back({std::string(*ssh_keygen), "signature verifier executable"});
  return out;
}

Status check_destination_overlap(std::string_view destination,
                                 const std::vector<ProtectedLocation>& protected_locations) {
  for (const ProtectedLocation& location : protected_locations) {
    // Overlap is tested both ways: a destination inside a protected place and a destination that
    // contains one, such as the home itself containing ~/.ssh, are both refused.
    if (is_within(destination, location.path) || is_within(location.path, destination)) {
      return fail("command-restricted destination " + std::string(destination) +
                  " overlaps the receiver's protected " + location.label + " " + location.path +
                  "; choose a destination outside the receiver control plane");
    }
  }
  return {};
}

Status check_receiver_not_revoked(std::string_view enrollment_dir) {
  struct stat st {};
  // Any entry named "revoked", whatever its kind, blocks re-enrollment until revocation has
  // finished and removed the state.
  if (::lstat(join(enrollment_dir, "revoked").c_str(), &st) == 0) {
    return fail("receiver enrollment is revoked; finish receiver revoke before enrolling again");
  }
  if (errno == ENOENT) return {};
  return fail_last_os("inspect receiver revocation state");
}

Result<platform::UniqueFd> open_active_receiver_leases(std::string_view enrollment_dir) {
  const std::string path = join(enrollment_dir, "active-receivers");
  platform::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return fail_last_os("open active receiver leases");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid()) {
    return fail("active receiver leases must be a private, singly linked regular file");
  }
  return fd;
}

Status wait_for_revoked_receivers(std::string_view enrollment_dir, int lease_fd) {
  // The revoked marker is written before waiting, so check_receiver_not_revoked refuses
  // re-enrollment even if this wait times out.
  VEZ_TRY(write_private_state_locked(enrollment_dir, "revoked", "revoked\n", 0600));
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  struct timespec deadline = now;
  // Ten seconds for lease holders to let go, with a progress line on standard error each second.
  deadline.tv_sec += 10;
  struct timespec notice = now;
  notice.tv_sec += 1;
  for (;;) {
    // The exclusive non-blocking lock succeeds only when no other holder keeps a lock on the lease
    // file; EWOULDBLOCK means one still does.
    if (::flock(lease_fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail_last_os("lock active receiver leases");
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (reached(now, deadline)) {
      return fail(
          "receiver enrollment is revoked but active receivers have not stopped; retry receiver "
          "revoke (last state: active receiver leases are still held)");
    }
    if (reached(now, notice)) {
      print_stderr_line("vez: waiting for revoked receivers to stop");
      notice = now;
      notice.tv_sec += 1;
    }
    sleep_until_next_poll(deadline);
  }
}

Result<crypto::Ed25519PrivateKey> load_or_create_receipt_signing_key(
    std::string_view enrollment_dir, const EnrollmentId& id) {
  const std::string path = join(enrollment_dir, "receipt-key");
  struct stat st {};
  // An existing key is reused, so repeated installs report the same receipt public key.
  if (::lstat(path.c_str(), &st) == 0) {
    VEZ_TRY(std::string text,
            read_private_file_by_path(path, "receipt signing key", kEnrollmentKeyLimit));
    auto parsed = crypto::parse_openssh_private_key(text);
    // The file must parse as an unencrypted Ed25519 key; any other key type is reported as such
    // rather than as a parse error.
    if (!parsed || !parsed->ed25519) {
      Error error = parsed ? Error("not an unencrypted Ed25519 key") : parsed.error();
      return fail(std::move(error).context("parse receipt signing key"));
    }
    return *parsed->ed25519;
  }
  if (errno != ENOENT) return fail_last_os("inspect " + path);
  crypto::Ed25519PrivateKey key = crypto::Ed25519PrivateKey::generate();
  std::string text =
      crypto::encode_openssh_private_key(key, "vez-receipt:" + enrollment_id_text(id));
  Status written = write_private_state_locked(enrollment_dir, "receipt-key", text, 0600);
  // The encoded private key text is zeroed whether or not the write succeeded, before the write's
  // status is checked.
  std::fill(text.begin(), text.end(), '\0');
  VEZ_TRY(written);
  return key;
}

Status install_restricted_receiver() {
  VEZ_TRY(std::string input, read_request("restricted enrollment request is too large"));
  VEZ_TRY_CTX(InstallRequest request, json::read_text<InstallRequest>(input),
              "decode restricted enrollment request");
  if (request.version != kEnrollmentRecordVersion) {
    return fail("unsupported restricted enrollment request version");
  }
  // The ID is checked before it becomes a directory name and signer principal below.
  if (!is_rfc4122_uuid(request.id)) return fail("enrollment ID must be an RFC 4122 UUID");
  VEZ_TRY(Account account, resolve_current_account());
  if (request.target_login != account.name) {
    return fail("enrollment target login does not match the remote account");
  }
  const std::string& home = account.home;
  VEZ_TRY(std::string requested,
          resolve_requested_destination(request.requested_destination, home));
  const std::string requested_parent = parent_of(requested);
  // Only the parent is resolved: the destination itself may not exist yet, and its last component
  // is appended unresolved.
  auto canonical_root_or = real_path(requested_parent);
  if (!canonical_root_or) {
    return fail(std::move(canonical_root_or.error())
                    .context("resolve restricted destination parent " + requested_parent));
  }
  const std::string canonical_root = *canonical_root_or;
  struct stat st {};
  if (::stat(canonical_root.c_str(), &st) != 0) return fail_last_os();
  if (!S_ISDIR(st.st_mode)) return fail("restricted destination parent is not a directory");
  // Checked after the parent stat, since parent_of("/") is "/" and passes the checks above.
  if (requested == "/") return fail("restricted destination / is not supported");
  const std::string canonical_destination = join(canonical_root, last_component(requested));
  // An existing final component that is a symlink is refused, so enrollment names the real target
  // and not the link.
  if (::lstat(canonical_destination.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return fail(
        "command-restricted enrollment does not follow a destination-root symlink; enroll its "
        "explicit referent instead");
  }
  auto canonical_home_or = real_path(home);
  if (!canonical_home_or) {
    return fail(std::move(canonical_home_or.error()).context("resolve receiver home " + home));
  }
  const std::string canonical_home = *canonical_home_or;
  VEZ_TRY(std::string ssh_keygen, locate_ssh_keygen());
  // Protected locations are built from the canonical home and the standard receiver path, the same
  // list the receiver later enforces.
  VEZ_TRY(auto protected_locations,
          build_protected_location_list(canonical_home, join(canonical_home, kReceiverRelative),
                                        ssh_keygen));
  VEZ_TRY(check_destination_overlap(canonical_destination, protected_locations));
  // Device and inode of the root are recorded so a later replacement of the directory at that path
  // can be detected.
  platform::UniqueFd root_fd(::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return fail_last_os("open restricted root " + canonical_root);
  if (::fstat(root_fd.get(), &st) != 0) return fail_last_os("inspect restricted root");
  const uint64_t root_dev = st.st_dev;
  const uint64_t root_ino = st.st_ino;
  VEZ_TRY(EnrollmentPublicKey public_key, parse_enrollment_public_key(request.public_key));
  const std::string id_text = enrollment_id_text(request.id);
  const std::string signer = "vez-enrollment-" + id_text;
  const std::string allowed_signers =
      signer + " " + public_key.key_type + " " + public_key.key_data + "\n";

  // The executable is read into memory before any state is touched; the bytes are what gets staged
  // as the receiver.
  VEZ_TRY_CTX(std::string self_path, platform::current_executable_path(),
              "resolve restricted receiver path");
  VEZ_TRY(require_regular_executable(self_path, "restricted receiver"));
  std::string self_bytes;
  {
    platform::UniqueFd self(::open(self_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!self) return fail_last_os("read restricted receiver " + self_path);
    VEZ_TRY_CTX(self_bytes, platform::read_to_end(self.get()),
                "read restricted receiver " + self_path);
  }

  // From here to the end the ~/.ssh lock is held, so concurrent installs and revokes on this
  // account are serialized.
  VEZ_TRY(platform::UniqueFd ssh_fd, lock_ssh_directory(home));
  // The key is checked against authorized_keys2 before anything is written
  // (the standard receiver path stands in: only the key matters there).
  VEZ_TRY(AuthorizedKeysEntry planned,
          build_authorized_keys_entry(request.id, join(home, kReceiverRelative), public_key));
  VEZ_TRY(check_authorized_keys2(
      ssh_fd.get(), planned,
      "enrollment key is already authorized by a line in authorized_keys2; remove it first"));
  // The real entry names the path the executable was actually installed at.
  VEZ_TRY(std::string receiver_path, install_receiver_executable(home, self_bytes));
  VEZ_TRY(AuthorizedKeysEntry entry,
          build_authorized_keys_entry(request.id, receiver_path, public_key));
  VEZ_TRY(std::string current, read_authorized_keys(ssh_fd.get()));
  // Existing lines carrying this enrollment's marker are normalized first, so reinstalling reports
  // "unchanged" instead of adding a second line.
  VEZ_TRY(auto edited,
          add_authorized_keys_entry(
              normalize_authorized_keys(current, enrollment_marker(request.id)), entry));
  VEZ_TRY(EnrollmentStatePaths paths, create_enrollment_state_directories(home, request.id));
  // Checked after the state directory exists, so a pending revocation of this ID refuses the
  // install.
  VEZ_TRY(check_receiver_not_revoked(paths.directory));
  VEZ_TRY(write_private_state_locked(paths.directory, "allowed-signers", allowed_signers, 0600));
  VEZ_TRY(std::string root_text,
          utf8_text(canonical_root, "canonical restricted root is not UTF-8"));
  VEZ_TRY(std::string keygen_text, utf8_text(ssh_keygen, "ssh-keygen path is not UTF-8"));
  VEZ_TRY(std::string receiver_text,
          utf8_text(receiver_path, "restricted receiver path is not UTF-8"));
  VEZ_TRY(crypto::Ed25519PrivateKey receipt_key,
          load_or_create_receipt_signing_key(paths.directory, request.id));
  const std::string receipt_public = crypto::format_ssh_public_key_line(
      crypto::ssh_public_key(receipt_key.public_key()), "vez-receipt:" + id_text);

  ReceiverEnrollment config;
  config.id = request.id;
  config.target_login = request.target_login;
  config.signer = signer;
  config.root = root_text;
  config.root_dev = root_dev;
  config.root_ino = root_ino;
  config.ssh_keygen = keygen_text;
  config.receiver_path = receiver_text;
  VEZ_TRY(config.destination,
          utf8_text(canonical_destination, "canonical destination is not UTF-8"));
  // authorized_keys is written last: a failure at any earlier step leaves the key unauthorized,
  // and once authorized its allowed-signers, receipt key and config.json are already in place.
  VEZ_TRY(write_private_state_locked(paths.directory, "config.json", to_json(config), 0600));
  VEZ_TRY(write_authorized_keys(ssh_fd.get(), edited.first));

  InstallResponse response;
  response.id = request.id;
  response.target_login = request.target_login;
  VEZ_TRY(response.remote_home, utf8_text(home, "remote account home is not UTF-8"));
  VEZ_TRY(response.requested_parent,
          utf8_text(requested_parent, "requested destination parent is not UTF-8"));
  response.canonical_root = root_text;
  response.canonical_destination = config.destination;
  response.receiver_path = receiver_text;
  response.receipt_public_key = receipt_public;
  response.change = edited.second == AuthorizedKeysChange::kInstalled ? "installed" : "unchanged";
  return platform::write_all(1, to_json(response));
}

Status inspect_or_revoke_restricted_receiver() {
  VEZ_TRY(std::string input, read_request("restricted revocation request is too large"));
  // Unlike install, a decoding error here carries no added context.
  VEZ_TRY(RevokeRequest request, json::read_text<RevokeRequest>(input));
  if (request.version != kEnrollmentRecordVersion) {
    return fail("unsupported restricted revocation request version");
  }
  if (!is_rfc4122_uuid(request.id)) return fail("enrollment ID must be an RFC 4122 UUID");
  VEZ_TRY(Account account, resolve_current_account());
  if (request.target_login != account.name) {
    return fail("revocation target login does not match the remote account");
  }
  const std::string& home = account.home;
  VEZ_TRY(platform::UniqueFd ssh_fd, lock_ssh_directory(home));
  const std::string state_root = join(home, kStateRoot);
  std::string enrollment_dir = join(state_root, enrollment_id_text(request.id));
  std::string receiver_path = join(home, kReceiverRelative);
  bool has_state = false;
  struct stat st {};
  // When state exists, the receiver path comes from its config; otherwise the standard path is
  // assumed for building the entry to remove.
  if (::lstat(enrollment_dir.c_str(), &st) == 0) {
    has_state = true;
    VEZ_TRY(open_private_dir_checked(enrollment_dir));
    VEZ_TRY(ReceiverEnrollment config, load_receiver_configuration(enrollment_dir, request.id));
    if (config.target_login != request.target_login) {
      return fail("revocation target login does not match receiver state");
    }
    receiver_path = config.receiver_path;
  } else if (errno != ENOENT) {
    return fail_last_os("inspect restricted receiver state");
  }
  VEZ_TRY(EnrollmentPublicKey public_key, parse_enrollment_public_key(request.public_key));
  VEZ_TRY(AuthorizedKeysEntry entry,
          build_authorized_keys_entry(request.id, receiver_path, public_key));
  VEZ_TRY(check_authorized_keys2(ssh_fd.get(), entry,
                                 "enrollment key is also authorized by a line in "
                                 "authorized_keys2; refusing revocation"));
  // Run for its checks only: a state root that exists but is not a private directory fails here,
  // before anything is changed.
  VEZ_TRY(directory_is_empty_or_missing(state_root));
  platform::UniqueFd lease_fd;
  if (has_state) {
    // The lease file is opened before the key is removed, so the wait below can begin as soon as
    // authorized_keys is rewritten.
    VEZ_TRY(lease_fd, open_active_receiver_leases(enrollment_dir));
  }
  VEZ_TRY(std::string current, read_authorized_keys(ssh_fd.get()));
  VEZ_TRY(auto edited,
          remove_authorized_keys_entry(
              normalize_authorized_keys(current, enrollment_marker(request.id)), entry));
  // The key line is removed before waiting on receivers, so no new login with the enrollment key
  // can start during the wait.
  VEZ_TRY(write_authorized_keys(ssh_fd.get(), edited.first));
  if (has_state) {
    VEZ_TRY(wait_for_revoked_receivers(enrollment_dir, lease_fd.get()));
    // The lease descriptor is closed before the tree holding its file is removed.
    lease_fd.reset();
    if (auto removed = remove_tree(enrollment_dir); !removed) {
      return fail(
          std::move(removed.error()).context("remove revoked receiver state " + enrollment_dir));
    }
  }
  // The executable is removed only when no enrollment line remains and the state root is empty or
  // gone.
  if (!has_enrollment_entries(edited.first)) {
    VEZ_TRY(bool empty, directory_is_empty_or_missing(state_root));
    if (empty) {
      const std::string standard = join(home, kReceiverRelative);
      // A recorded receiver path that differs from the standard one is refused rather than
      // deleted.
      if (components(receiver_path) != components(standard)) {
        return fail("refusing to remove unexpected restricted receiver path " + receiver_path);
      }
      VEZ_TRY(remove_directory_if_empty(state_root));
      // Removes ~/.local/share/vez too when it is left empty; ~/.local/share and the libexec
      // directory are left in place.
      VEZ_TRY(remove_directory_if_empty(join(home, ".local/share/vez")));
      if (::lstat(standard.c_str(), &st) == 0) {
        // The standard path must still be a regular executable before it is unlinked.
        VEZ_TRY(require_regular_executable(standard, "restricted receiver"));
        if (::unlink(standard.c_str()) != 0) {
          return fail_last_os("remove final restricted receiver " + standard);
        }
      } else if (errno != ENOENT) {
        return fail_last_os("inspect " + standard);
      }
    }
  }
  // The ~/.ssh lock is released before the final message is written to standard output.
  ssh_fd.reset();
  return platform::write_all(1, "revoked " + enrollment_id_text(request.id) + "\n");
}

Result<platform::UniqueFd> lock_receiver_ssh_directory(std::string_view home) {
  return lock_ssh_directory(home);
}

Result<std::string> canonical_path(std::string_view path) { return real_path(path); }

std::string enrollment_directory_path(std::string_view home, const EnrollmentId& id) {
  return join(join(home, kStateRoot), enrollment_id_text(id));
}

Result<ReceiverEnrollment> load_enrollment_configuration(std::string_view enrollment_dir,
                                                         const EnrollmentId& id) {
  return load_receiver_configuration(enrollment_dir, id);
}

}  // namespace vez::restricted
