/*
 * Makes each signed request redeemable once by leaving a record file named after its request ID in
 * a private state directory. A redeem takes an exclusive flock on a lock file there, checks the
 * grant against the receiver's expectations, and refuses if a record already exists, even an
 * identical one. Otherwise it writes the record to a randomly named temporary file, syncs it, and
 * hard-links it to the final name. The record therefore appears whole or not at all, and an
 * existing one is never overwritten. Every state file must be a regular file owned by the
 * effective user with mode 0600.
 */
#include "attest/replay_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "fsops/private_state.h"
#include "platform/fd_io.h"
#include "platform/fs.h"
#include "wire/validators.h"

namespace vez::attest {
namespace {

using platform::retry_eintr;

constexpr std::string_view kReplayMagic{"VEZCLM\0\0", 8};
constexpr const char* kLockName = ".redeem-lock";
constexpr int kLockOpenRetries = 16;

// The check every state file of the store gets.
Status require_private_regular(int fd, std::string_view label) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_last_os(fmt::format("inspect {}", label));
  // The mode comparison covers all twelve permission bits, so a setuid, setgid or sticky bit also
  // fails; ownership is compared with the effective uid.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600) {
    return fail(fmt::format("{} must be a target-owned mode-0600 regular file", label));
  }
  return {};
}

Result<std::string> random_hex_name_part() {
  // 16 random bytes give a 32-character hex part for the temporary file name.
  uint8_t random[16];
  if (::getentropy(random, sizeof random) != 0) {
    return fail_last_os("generate private state filename");
  }
  return encode_hex_lowercase(random);
}

// Big-endian u64 at offset `at`; the caller guarantees eight bytes are there.
uint64_t be64_at(std::string_view s, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::string_view as_chars(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A record found under the final name: an exact match still refuses.
Status refuse_found_record(std::string_view bytes, const RequestId& id, const Digest32& digest) {
  // A malformed or mismatched record fails with its own message; only an exact match reaches the
  // replay refusal.
  VEZ_TRY(check_replay_redeem_record(bytes, id, digest));
  return fail("signed request has already been redeemed");
}

}  // namespace

std::string replay_record_name(const RequestId& id) { return "redeemed-" + encode_hex_lowercase(id); }

struct timespec monotonic_now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

Result<ReplayStateDir> open_replay_state_dir(std::string_view path) {
  const std::string shown = utf8_lossy(path);
  const std::string context = fmt::format("open replay state directory {}", shown);
  // A NUL would cut the path short at c_str() and open a different directory.
  if (path.find('\0') != std::string_view::npos) {
    return fail(Error("path contains a NUL byte", ErrorKind::kInvalidInput).context(context));
  }
  std::string p(path);
  // O_NOFOLLOW refuses a symlink as the final path component.
  int fd = retry_eintr(
      [&] { return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return fail_os(platform::refused_link_errno(AT_FDCWD, p.c_str(), errno), context);
  // Shared, so copies of the ReplayStateDir use one descriptor.
  auto dir = std::make_shared<platform::UniqueFd>(fd);
  VEZ_TRY(check_private_dir_fd(dir->get(), path));
  return ReplayStateDir{std::string(path), std::move(dir)};
}

Result<std::optional<std::string>> read_replay_record(const ReplayStateDir& dir,
                                                      std::string_view name) {
  std::string n(name);
  int fd = retry_eintr(
      [&] { return ::openat(dir.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    // A missing record is the normal not-yet-redeemed case, not an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail_last_os(fmt::format("open replay record {}", utf8_lossy(name)));
  }
  platform::UniqueFd file(fd);
  VEZ_TRY(require_private_regular(file.get(), "replay redeem"));
  std::string out;
  char buf[kReplayRecordBytes + 1];
  // Reads at most one byte past the fixed size, so an over-long file is caught without reading it
  // all: a file ten bytes too long stops one byte over and is refused.
  while (out.size() <= kReplayRecordBytes) {
    ssize_t got = ::read(file.get(), buf, kReplayRecordBytes + 1 - out.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_last_os();
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  if (out.size() > kReplayRecordBytes) {
    return fail("replay redeem exceeds its fixed format; refusing request");
  }
  return std::optional<std::string>(std::move(out));
}

Status check_replay_redeem_record(std::string_view bytes, const RequestId& id,
                                  const Digest32& grant_digest) {
  // Layout: 8-byte magic, big-endian redeem time at 8, request ID at 16..48, grant digest at
  // 48..80.
  if (bytes.size() != kReplayRecordBytes || bytes.substr(0, 8) != kReplayMagic) {
    return fail("replay state is malformed; refusing signed request");
  }
  if (be64_at(bytes, 8) > static_cast<uint64_t>(kMaxGrantTime)) {
    return fail("replay state has an invalid timestamp; refusing signed request");
  }
  // The ID stored inside must match the one in the file name it was found under.
  if (bytes.substr(16, 32) != as_chars(id)) {
    return fail("replay state request ID does not match its filename");
  }
  // The same ID with another digest means a different grant already used this request ID.
  if (bytes.substr(48, 32) != as_chars(grant_digest)) {
    return fail("request ID was already redeemed by a different signed grant");
  }
  return {};
}

Result<std::string> encode_replay_redeem_record(const RequestId& id, const Digest32& grant_digest,
                                                uint64_t redeem_time) {
  // The reader applies the same bound to the stored timestamp.
  if (redeem_time > static_cast<uint64_t>(kMaxGrantTime)) {
    return fail("replay redeem timestamp is outside the supported range");
  }
  std::string out(kReplayMagic);
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>(redeem_time >> shift));
  out += as_chars(id);
  out += as_chars(grant_digest);
  return out;
}

Status publish_replay_record(int temp_fd, std::string_view bytes, int dir_fd,
                             const std::string& temp_name, const std::string& final_name) {
  // The contents are synced before linking, so the final name is given only to a complete, durable
  // record.
  VEZ_TRY(platform::write_all(temp_fd, bytes));
  if (retry_eintr([&] { return platform::full_fsync(temp_fd); }) != 0) return fail_last_os();
  // linkat never replaces an existing name: if the final name exists it fails with EEXIST, which
  // the caller turns into a replay refusal.
  if (::linkat(dir_fd, temp_name.c_str(), dir_fd, final_name.c_str(), 0) != 0) {
    return fail_last_os();
  }
  // The directory is synced after the link so the record's name survives a crash, and again after
  // the unlink so the temporary name's removal does too.
  if (retry_eintr([&] { return platform::full_fsync(dir_fd); }) != 0) return fail_last_os();
  if (::unlinkat(dir_fd, temp_name.c_str(), 0) != 0) return fail_last_os();
  if (retry_eintr([&] { return platform::full_fsync(dir_fd); }) != 0) return fail_last_os();
  return {};
}

Status redeem_signed_request(const ReplayStateDir& dir, const RequestId& id,
                             const Digest32& grant_digest,
                             const ReceiverGrantExpectations& expected,
                             const TransferGrant& grant) {
  // An all-zero ID is refused before any file is touched.
  if (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; })) {
    return fail("request ID must be random and nonzero");
  }
  int lock_fd = -1;
  // Retries only when the open fails with ENOENT, up to kLockOpenRetries more times 1 ms apart (17
  // attempts in all); any other error ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    lock_fd = retry_eintr([&] {
      return ::openat(dir.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (lock_fd >= 0 || errno != ENOENT || attempt == kLockOpenRetries) break;
    ::usleep(1'000);
  }
  if (lock_fd < 0) return fail_last_os(fmt::format("open replay lock in {}", utf8_lossy(dir.path)));
  platform::UniqueFd lock(lock_fd);
  VEZ_TRY(require_private_regular(lock.get(), "replay lock"));
  // The exclusive lock stays held until `lock` closes on return, so the check, lookup and publish
  // below run one redeem at a time among users of this lock file.
  if (retry_eintr([&] { return ::flock(lock.get(), LOCK_EX); }) != 0) {
    return fail_last_os("lock replay redeem store");
  }

  // The grant is checked under the lock; its result is the redeem time stored in the record.
  VEZ_TRY(int64_t redeem_time, check_grant_against_receiver(expected, grant, monotonic_now()));
  const std::string final_name = replay_record_name(id);
  VEZ_TRY(std::optional<std::string> found, read_replay_record(dir, final_name));
  // Any existing record refuses, even one for this same grant.
  if (found) return refuse_found_record(*found, id, grant_digest);

  VEZ_TRY(std::string random, random_hex_name_part());
  // The random part keeps temporary names distinct, and O_EXCL refuses a name that already exists.
  const std::string temp_name = fmt::format(".redeemed-{}-{}.tmp", encode_hex_lowercase(id), random);
  int fd = retry_eintr([&] {
    return ::openat(dir.get(), temp_name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (fd < 0) return fail_last_os(fmt::format("create replay redeem in {}", utf8_lossy(dir.path)));
  platform::UniqueFd temp(fd);
  // Each failure after the temporary file exists removes it; on success publish_replay_record has
  // already unlinked it.
  auto remove_temp = [&] { ::unlinkat(dir.get(), temp_name.c_str(), 0); };
  if (auto ok = require_private_regular(temp.get(), "temporary replay redeem"); !ok) {
    remove_temp();
    return ok;
  }
  auto record = encode_replay_redeem_record(id, grant_digest, static_cast<uint64_t>(redeem_time));
  if (!record) {
    remove_temp();
    return fail(std::move(record.error()));
  }
  auto published = publish_replay_record(temp.get(), *record, dir.get(), temp_name, final_name);
  if (published) return {};
  remove_temp();
  Error error = std::move(published.error());
  // EEXIST means the final name appeared, and the record there decides the refusal; if it is gone
  // again, the original error is returned with context.
  if (error.os_code() == EEXIST) {
    VEZ_TRY(std::optional<std::string> again, read_replay_record(dir, final_name));
    if (again) return refuse_found_record(*again, id, grant_digest);
  }
  error.context("durably publish replay redeem");
  return fail(std::move(error));
}

}  // namespace vez::attest
