// Checks applied to wire values before they reach the file system or drive
// a long-running stream, and the limits that keep answers decodable.
//
// Every function here is pure: it takes values and returns a value or an
// error whose text is exactly the refusal; callers add context or send the
// text to the peer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hash_algorithm.h"
#include "wire/messages.h"

namespace vez {

// The relative part of a RegisteredPath: empty (the root itself) or
// components joined by single "/" with no empty, "." or ".." component and
// no NUL. Refusals, first failing check wins: "registered path must be
// relative", "registered path contains NUL", "registered path contains an
// unsafe component". Non-UTF-8 bytes are accepted.
Status check_registered_path(std::string_view relative);

// Joins `child` beneath `base` (one "/" between two non-empty parts) and
// checks the piece and the result with check_registered_path.
Result<RegisteredPath> validate_registered_path_request(const RegisteredPath& base,
                                                        std::string_view child);

// The source base of RegisterSourceRoots: "a confined source base requires
// an explicit path", "source base may not be empty", "source base contains
// NUL".
Status check_confined_source_base(const std::optional<std::string>& base, bool confined);

inline constexpr uint32_t kMinReadStreamBlock = 512;
inline constexpr uint32_t kMaxReadStreamBlock = 67'108'864;
inline constexpr uint64_t kFileOffsetLimit = 9'223'372'036'854'775'807ull;

// "read stream requires a nonempty increasing interval", "read stream offset
// exceeds the file offset limit", "read stream block must be between 512
// bytes and 64 MiB".
Status check_read_stream_request(const req::ReadStream& stream);

// The block read at the stream's current `start`: min(block_size,
// end - start) bytes. Requires start < end.
req::ReadBlock read_stream_block_request(const req::ReadStream& stream);

// The checks of a RegisteredSourceRoot before it is installed on a worker,
// in order: "source root requires a directory descriptor ticket", "source
// root ticket and registered path identify different roots", "source root
// leaf selection and expected identity disagree", "exact source leaf
// selection must be one literal component", "source leaf type and symlink
// target disagree", "registered source symlink target is too long", "source
// leaf requires an exact-object descriptor ticket", "source leaf ticket and
// registered path identify different roots", "source parent and leaf
// tickets belong to different endpoint sessions".
Status check_source_root_ticket(const RegisteredSourceRoot& root);
inline constexpr size_t kMaxSourceSymlinkTarget = 2048;

// A granted SSH worker ticket "NAME:HEX": NAME is 2 to 32 ASCII letters,
// digits and "-" beginning "w-"; HEX is 64 lowercase hexadecimal digits,
// the 32-byte admission secret. Anything else: "invalid SSH worker ticket".
struct SshWorkerAdmission {
  std::string name;
  std::array<uint8_t, 32> secret{};
};
Result<SshWorkerAdmission> parse_ssh_worker_ticket(std::string_view text);

// An interface's link speed in Mbit/s as AdvertisedAddress carries it:
// truncated towards zero within 0 to 4,294,967,295; 0 for a negative,
// larger, infinite or not-a-number speed.
uint32_t advertised_link_speed_mbps(double speed);

// Hash answers. The serving side hashes blocks of 64 KiB to 64 MiB and at
// most 2,129,919 blocks per answer (what fits one 65 MiB frame). A client
// asks for at most kMaxHashBlocksPerAnswer, so that the answer decodes
// within a quarter of its decode budget (512 units per digest) even while
// other decoded messages hold the rest.
inline constexpr uint64_t kMinHashBlockSize = 65'536;
inline constexpr uint64_t kMaxHashBlockSize = 67'108'864;
inline constexpr uint64_t kMaxHashBlocksServed = 2'129'919;
inline constexpr uint64_t kMaxHashBlocksPerAnswer = 262'144;

// The serving side's limits on a hash answer (HashBlocks, HoldBasis): a
// block size of 64 KiB to 64 MiB and at most kMaxHashBlocksServed blocks,
// else "hash block size or response count is outside protocol limits".
Status check_hash_block_limits(uint64_t block_size, uint64_t length);

// The most bytes one ReadBlock, or all elements of one ReadSmallBlocks,
// may ask for.
inline constexpr uint64_t kMaxReadLength = 67'108'864;

// ceil(length / block_size); block_size must not be 0.
uint64_t hash_block_count(uint64_t length, uint64_t block_size);
// The smallest block size, `minimum` doubled as often as needed (and at
// least kMinHashBlockSize), for which `length` needs at most
// kMaxHashBlocksPerAnswer blocks; kMaxHashBlockSize at most.
uint64_t hash_block_size_for(uint64_t length, uint64_t minimum);
// How many digests the answer to `request` can carry: HashBlocks and
// HoldBasis one per block of length, SeedBasis one per block of each reuse
// range; nullopt for other requests.
std::optional<uint64_t> requested_hash_blocks(const WireRequest& request);
// Refuses a HashBlocks, HoldBasis or SeedBasis request whose answer would
// carry more than kMaxHashBlocksPerAnswer digests: "hash request needs {}
// blocks; a client decodes at most {} per answer". Other requests pass.
Status check_hash_answer_fits_client(const WireRequest& request);

}  // namespace vez
