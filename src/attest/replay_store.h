// The replay store: every signed-request ID a receiving account accepted,
// one 80-byte record file per ID in the enrollment's private replay
// directory, so that a grant (or another grant reusing its ID) is refused
// for ever after.
//
// Record, big-endian: "VEZCLM\0\0", the redeem time (u64 seconds, at most
// 253,402,300,799), the request ID (32 bytes), the SHA-256 of the signed
// grant message (32 bytes). Its name is "redeemed-" and the 64 lowercase
// hexadecimal digits of the request ID.
//
// Redeeming runs under an exclusive flock on ".redeem-lock", shared by all
// receivers of the account: the receiver clock is checked again, the record
// looked up, and a new record written to a temporary file, flushed, linked
// under its final name (a link never replaces a name) and the directory
// flushed, before the copy may start. A record that is malformed, foreign
// or oversized refuses the grant; nothing is ever repaired or overwritten.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "attest/grant.h"
#include "attest/grant_rules.h"
#include "base/error.h"
#include "platform/unique_fd.h"

namespace vez::attest {

inline constexpr size_t kReplayRecordBytes = 80;

// An open replay directory. Copies share the descriptor.
struct ReplayStateDir {
  std::string path;  // for messages
  std::shared_ptr<platform::UniqueFd> fd;
  int get() const { return fd->get(); }
};

// "redeemed-{64 hex digits}".
std::string replay_record_name(const RequestId& id);

// Opens and checks a private directory: "open replay state directory {}",
// and check_private_dir_fd's refusals.
Result<ReplayStateDir> open_replay_state_dir(std::string_view path);

// The record's bytes (at most 80), or nullopt when there is none: "open
// replay record {}", "inspect replay redeem", "replay redeem must be a
// target-owned mode-0600 regular file", "replay redeem exceeds its fixed
// format; refusing request".
Result<std::optional<std::string>> read_replay_record(const ReplayStateDir& dir,
                                                      std::string_view name);

// Accepts a record of exactly this request ID and grant digest (callers
// turn that into "signed request has already been redeemed"). Refusals:
// "replay state is malformed; refusing signed request", "replay state has
// an invalid timestamp; refusing signed request", "replay state request ID
// does not match its filename", "request ID was already redeemed by a
// different signed grant".
Status check_replay_redeem_record(std::string_view bytes, const RequestId& id,
                                  const Digest32& grant_digest);

// "replay redeem timestamp is outside the supported range".
Result<std::string> encode_replay_redeem_record(const RequestId& id, const Digest32& grant_digest,
                                                uint64_t redeem_time);

// Writes, flushes, links `final_name` to `temp_name`, flushes the
// directory, removes the temporary name and flushes again. A final name
// that exists fails with the operating system's "already exists".
Status publish_replay_record(int temp_fd, std::string_view bytes, int dir_fd,
                             const std::string& temp_name, const std::string& final_name);

// Redeems `id` once, under the account's replay lock.
Status redeem_signed_request(const ReplayStateDir& dir, const RequestId& id,
                             const Digest32& grant_digest,
                             const ReceiverGrantExpectations& expected, const TransferGrant& grant);

// The monotonic clock as the receiver reads it.
struct timespec monotonic_now();

}  // namespace vez::attest
