/*
 * Runs the server side of a return connection. run_destination_register validates the name and
 * reads the secret frame; register_name then checks the socket, pings through it, takes NAME.lock,
 * proves ownership, publishes NAME.json, answers Ready and hands off to keep_alive. A
 * CleanupGuard, created once the socket passes its checks, removes the socket on every return
 * path, and removes NAME.json once it has been recorded. Each removal happens only while the
 * device and inode still match. Interrupted-connection errors, and a lock still held for the same
 * secret or a proven owner, become status 75; other errors pass up unchanged.
 */
#include "destination/register_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>

#include "base/text.h"
#include "crypto/random.h"
#include "destination/frames.h"
#include "destination/identity.h"
#include "destination/registry.h"
#include "destination/state_files.h"
#include "output/output.h"
#include "platform/fd_io.h"
#include "platform/process.h"

namespace vez::destination {
namespace {

// Bounds the first Ping, each keep_alive Ping and the identity proofs.
constexpr std::chrono::seconds kHandshakeTimeout{10};
constexpr std::chrono::seconds kSecretTimeout{10};
// Short live check of the registration left by the helper that holds NAME.lock.
constexpr std::chrono::seconds kLiveCheckTimeout{1};
// keep_alive pings after this long without any byte on standard input.
constexpr int kKeepAliveIdleMs = 15'000;
// Exit status that makes the receiving machine reconnect after its back-off instead of giving up.
constexpr int kReconnect = 75;

// Device and inode pair naming a file apart from its path, so a later lstat can tell whether a
// path still holds the same file.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Uses lstat, so a symlink at the path is identified itself and not its target; nullopt when the
// path cannot be examined.
std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Removes the socket and NAME.json on every way out, each only while it is
// still the file this helper recorded.
class CleanupGuard {
 public:
  CleanupGuard(std::string socket, FileId id) : socket_(std::move(socket)), socket_id_(id) {}
  // NAME.json goes before the socket. A path that now holds another file is left alone; for
  // example, a newer helper's NAME.json arrives by rename of a freshly created file, so it has a
  // different inode.
  ~CleanupGuard() {
    if (json_) remove_if_same(json_->first, json_->second);
    remove_if_same(socket_, socket_id_);
  }
  CleanupGuard(const CleanupGuard&) = delete;
  CleanupGuard& operator=(const CleanupGuard&) = delete;
  // Called only after NAME.json has been written, so a failure before that leaves any existing
  // NAME.json untouched.
  void record_registration(std::string path, FileId id) { json_.emplace(std::move(path), id); }

 private:
  // A missing path gives nullopt from file_id and is skipped.
  static void remove_if_same(const std::string& path, FileId id) {
    std::optional<FileId> now = file_id(path);
    if (now && now->dev == id.dev && now->ino == id.ino) ::unlink(path.c_str());
  }
  std::string socket_;
  FileId socket_id_;
  std::optional<std::pair<std::string, FileId>> json_;
};

// The registration secret: the first frame on standard input, a JSON string.
Result<std::string> read_secret_frame() {
  // Descriptor 0 is standard input; the frame must arrive within kSecretTimeout and fit
  // kNamedMessageLimit.
  VEZ_TRY(std::string body, read_descriptor_frame(0, system_clock().now() + kSecretTimeout,
                                                  kNamedMessageLimit, kNamedMessageLabel));
  Result<std::string> secret = json::read_text<std::string>(body);
  // A body that is not a JSON string, an empty string and invalid UTF-8 all give the same error.
  if (!secret || secret->empty() || !is_valid_utf8(*secret)) return fail("invalid credential");
  return secret;
}

// Constant-time comparison, used to check the offered secret against the one stored by the lock
// holder.
bool same_secret(std::string_view a, std::string_view b) {
  return crypto::constant_time_equal(byte_span(a), byte_span(b));
}

// Writes the registration over NAME.json through a new temporary file.
Status write_registration_file(const std::string& registry, const std::string& target,
                               const Registration& registration) {
  // Serialized before any file is created, so a serialization error leaves nothing behind.
  VEZ_TRY(std::string json_text, write_registration_json(registration));
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string temp;
  platform::UniqueFd fd;
  // Draws a new six-character name only while the name already exists (EEXIST); any other open
  // error ends the write.
  for (;;) {
    std::array<unsigned char, 6> random{};
    crypto::random_bytes(random);
    std::string suffix;
    // Maps each random byte onto the 62 characters, giving a name such as .tmpAb3xYz.
    for (unsigned char byte : random) suffix += kLetters[byte % kLetters.size()];
    temp = join_path(registry, ".tmp" + suffix);
    // O_EXCL with O_NOFOLLOW refuses any existing file or symlink at the name; mode 0600 keeps the
    // secret inside the registration private.
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) break;
    if (errno != EEXIST) return fail_last_os("create " + temp);
  }
  Status written = platform::write_all(fd.get(), json_text);
  // Closed before the rename. The rename replaces NAME.json in one step, so readers see either the
  // old file or the complete new one.
  fd.reset();
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) {
    written = fail_last_os("rename " + temp);
  }
  // After a failed write or rename the temporary file is removed and NAME.json stays as it was.
  if (!written) ::unlink(temp.c_str());
  return written;
}

// True when the link to the receiving machine dropped. That covers a timeout or early end of input
// at the top level or anywhere in the cause chain, and any of the listed socket errno values;
// run_destination_register turns these into status 75.
bool interrupted_connection(const Error& error) {
  if (error.is(ErrorKind::kTimedOut) || error.is(ErrorKind::kUnexpectedEof)) return true;
  for (const ErrorCause& cause : error.chain()) {
    if (cause.type == ErrorCause::Type::kIo &&
        (cause.io_kind == ErrorKind::kTimedOut || cause.io_kind == ErrorKind::kUnexpectedEof)) {
      return true;
    }
  }
  switch (error.os_code()) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case EPIPE:
    case EAGAIN:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Holds the registration while standard input stays open. Input bytes are read and discarded, and
// end of input returns 0 once the SSH session is gone. Fifteen seconds of silence trigger a Ping,
// which must be answered by Ready.
Result<int> keep_alive(const Registration& registration) {
  for (;;) {
    pollfd fd{0, POLLIN, 0};
    const int ready = ::poll(&fd, 1, kKeepAliveIdleMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail_last_os();
    if (ready > 0) {
      unsigned char byte = 0;
      const ssize_t n = ::read(0, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_last_os();
      if (n == 0) return 0;
      continue;
    }
    // A failed Ping returns its error here, and run_destination_register maps interrupted ones to
    // 75.
    VEZ_TRY(ReturnExchange exchange,
            exchange_on_return_channel(registration, Message{Ping{}}, kHandshakeTimeout));
    if (!std::holds_alternative<Ready>(exchange.reply)) {
      return fail("return connection is no longer ready");
    }
  }
}

Result<int> register_name(const std::string& name, const std::string& socket,
                          const std::string& secret) {
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0) return fail_last_os();
  // lstat rejects a symlink instead of following it. The path must be a socket of the effective
  // user with no group or other permission bits.
  if (!S_ISSOCK(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return fail("return socket must be owned and private");
  }
  // Created only after the checks, so a socket that failed them is never removed.
  CleanupGuard guard(socket, FileId{st.st_dev, st.st_ino});

  Registration registration;
  registration.identity = std::string(own_build_identity());
  registration.socket = socket;
  registration.secret = secret;
  VEZ_TRY(registration.program, platform::current_executable_path());

  // Proves that the forward reaches a ready receiving machine before anything in the registry is
  // touched.
  VEZ_TRY(ReturnExchange hello,
          exchange_on_return_channel(registration, Message{Ping{}}, kHandshakeTimeout));
  if (!std::holds_alternative<Ready>(hello.reply)) return fail("receiving laptop handshake failed");
  hello.stream.reset();

  VEZ_TRY(std::string registry, ensure_private_home_directory(kRegistryDirectory));
  const std::string lock_path = join_path(registry, name + ".lock");
  // The lock file is never removed; exclusion comes from the flock alone, which ends when this
  // process exits.
  platform::UniqueFd lock(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return fail_last_os("open " + lock_path);
  int locked;
  do {
    // Non-blocking, so a held lock leads at once to the choice between refusing and asking for a
    // reconnect.
    locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno != EWOULDBLOCK) return fail_last_os("lock " + lock_path);
    // Another helper holds the lock. If its registration still answers Ping with Ready within one
    // second, the name is really in use and the request is refused.
    if (Result<Registration> current = lookup_destination_registration(name)) {
      Result<ReturnExchange> live =
          exchange_on_return_channel(*current, Message{Ping{}}, kLiveCheckTimeout);
      if (live && std::holds_alternative<Ready>(live->reply)) {
        return fail("destination @" + name +
                    " is already connected; choose another receiver name to use both "
                    "connections at the same time");
      }
    }
    // When NAME.json carries this same secret, the holder is an earlier attempt of this same
    // return connection, so the caller retries with 75.
    if (Result<Registration> again = lookup_destination_registration(name);
        again && same_secret(again->secret, secret)) {
      print_stderr_line("vez: previous return connection is still closing");
      return kReconnect;
    }
    // Otherwise a name with no NAME.owner is refused. When it has one, this receiving machine must
    // first prove it is that owner before it gets 75.
    VEZ_TRY(std::optional<std::string> owner, read_destination_owner(registry, name));
    if (!owner) return fail("destination @" + name + " is already registered by another connection");
    VEZ_TRY(verify_receiver_identity(name, registration, owner, kHandshakeTimeout));
    print_stderr_line("vez: previous return connection is still closing");
    return kReconnect;
  }

  VEZ_TRY(std::optional<std::string> owner, read_destination_owner(registry, name));
  // With the lock held, the identity is checked against the recorded owner. The key it returns is
  // then recorded, which sets the owner on first use.
  VEZ_TRY(std::string key,
          verify_receiver_identity(name, registration, owner, kHandshakeTimeout));
  VEZ_TRY(record_destination_owner(registry, name, key));
  const std::string json_path = join_path(registry, name + ".json");
  // Published only after ownership is settled and while the lock is held.
  VEZ_TRY(write_registration_file(registry, json_path, registration));
  // If the file cannot be identified, the guard will not remove NAME.json.
  if (std::optional<FileId> id = file_id(json_path)) guard.record_registration(json_path, *id);

  std::string frame;
  // One Ready frame on standard output tells the receiving machine the name is online.
  VEZ_TRY(append_frame(frame, write_destination_reply(DestinationReply(Ready{})),
                       kNamedMessageLimit, kNamedMessageLabel));
  VEZ_TRY(platform::write_all(1, frame));
  return keep_alive(registration);
}

}  // namespace

Result<int> run_destination_register(std::string_view name, std::string_view socket) {
  // The name is checked before the secret is read, so a bad name fails without waiting on standard
  // input.
  if (!is_valid_utf8(name)) return fail("invalid name");
  VEZ_TRY(validate_destination_name(name));
  // Reading the secret inside the same lambda lets a secret timeout or early end of input count as
  // an interrupted connection too.
  Result<int> result = [&]() -> Result<int> {
    VEZ_TRY(std::string secret, read_secret_frame());
    return register_name(std::string(name), std::string(socket), secret);
  }();
  if (!result && interrupted_connection(result.error())) {
    print_error_line("vez: return connection interrupted: ", result.error());
    return kReconnect;
  }
  return result;
}

}  // namespace vez::destination
