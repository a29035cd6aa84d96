// The legacy tuning cache: one small JSON file per user, `tuning.json`,
// remembering per route the worker count the auto-tuner of the last copy
// over that route ended with, guarded by the lock file tuning.json.lock.
// Also the route key and the network fingerprint (a digest of the
// link-layer addresses of the machine's default gateways) that make a key
// specific to the network the machine is attached to.
//
// Failure: best effort. Every failure makes the cache behave as if absent;
// only a failed store is reported, as "vez: tuning cache {path}: {error}"
// and only when VEZ_DEBUG is set. A count above kMaxRememberedWorkers read
// from the file is ignored as if none were remembered (a damaged file must
// not make a copy start thousands of workers).
//
// Threads: any thread; the file is shared between processes through the
// lock file (shared for lookups, exclusive for stores) and replaced by
// rename, so readers see the old or the new file whole.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/routing_table.h"
#include "platform/unique_fd.h"

namespace vez {

// The largest worker count taken from a remembered hint.
inline constexpr uint64_t kMaxRememberedWorkers = 128;

// How a side of a copy moves its data, as the tuning keys name it.
enum class TuningTransport : unsigned char { kLocal, kSsh, kEncryptedTcp, kPlaintextTcp };

// "Local", "Ssh", "EncryptedTcp", "PlaintextTcp".
std::string_view tuning_transport_name(TuningTransport transport);

// One side of a copy as the tuning keys see it. `remote` is the endpoint
// text of a remote side (the host, "user@host", "host:port", "[v6]:port")
// and empty for a local side, including a receiver on this machine;
// `transport` is read from the side's session when the key is built (kLocal
// for a local side).
struct TuningEndpoint {
  std::optional<std::string> remote;
  TuningTransport transport = TuningTransport::kLocal;

  bool is_remote() const { return remote.has_value(); }
  // "local" or the remote endpoint text.
  std::string text() const { return remote ? *remote : "local"; }
};

using platform::LinkAddress;
using platform::RoutingSnapshot;

// For each default gateway in order, the link-layer address of its
// neighbour entry (same interface and address); gateways without one
// contribute nothing.
std::vector<LinkAddress> default_gateway_link_addresses(const RoutingSnapshot& snapshot);

// 64 lowercase hex digits: BLAKE3 in key-derivation mode ("vez tuning
// network context v1") over the sorted, distinct, unicast, non-zero
// addresses; none when no address is left.
std::optional<std::string> network_context_id_for(const std::vector<LinkAddress>& addresses);
// The fingerprint of this machine's current routing table.
std::optional<std::string> tuning_network_context_id();

// The cache file: VEZ_TUNING_CACHE (empty: none), else
// $XDG_CACHE_HOME/vez/tuning.json, else $HOME/.cache/vez/tuning.json.
std::optional<std::string> tuning_cache_path();
// `path` with its extension replaced by `extension` (appended when it has
// none): tuning.json -> tuning.json.lock for "json.lock".
std::string replace_extension(std::string_view path, std::string_view extension);

// "{src}>{dst}|{transports}" plus "|network-v1={fingerprint}" when one is
// given; none when both sides are local.
std::optional<std::string> tuning_cache_key_for(const TuningEndpoint& source,
                                                const TuningEndpoint& destination,
                                                const std::optional<std::string>& fingerprint);
// The same with this machine's fingerprint.
std::optional<std::string> tuning_cache_key(const TuningEndpoint& source,
                                            const TuningEndpoint& destination);

// Creates the directory of `file_path` with every missing ancestor (`mode`
// before the umask); nothing for a path without a directory part.
Status create_parent_directories(std::string_view file_path, unsigned mode);

struct TuningCache {
  std::map<std::string, uint64_t> paths;
};

// Parses a cache document; none for an invalid one.
std::optional<TuningCache> parse_tuning_cache(std::string_view text);
// The written form: pretty, two-space indent, keys in byte order, no final
// newline.
std::string serialize_tuning_cache(const TuningCache& cache);

enum class TuningCacheLock : unsigned char { kShared, kExclusive };
// Opens (creating, mode 0600, no-follow) and flocks the lock file:
// "tuning cache lock is not a regular file".
Result<platform::UniqueFd> lock_tuning_cache(const std::string& cache_path, TuningCacheLock mode);

// None for a missing, unreadable or invalid file.
std::optional<TuningCache> read_tuning_cache(const std::string& cache_path);

// The remembered count for `key` (0 reads as 1); none when absent, when the
// cache is unusable, or when the count is above kMaxRememberedWorkers.
std::optional<uint64_t> tuning_cache_lookup_workers(std::string_view key);

// Stores `workers` (0 as 1) under `key`, replacing the file by rename.
void store_tuning_cache_workers(std::string_view key, uint64_t workers);
// The same, returning the failure instead of reporting it.
Status store_tuning_cache_workers_at(const std::string& cache_path, std::string_view key,
                                     uint64_t workers);

}  // namespace vez
