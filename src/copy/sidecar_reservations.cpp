#include "copy/sidecar_reservations.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "fsops/batch_pool.h"
#include "fsops/hashing.h"

namespace vez {
namespace {

constexpr size_t kFirstSlots = 64;
// A shard's first text chunk; each later chunk is as large as what the
// shard already holds, up to 16 KiB: the 64 shards' last chunks together
// leave at most 1 MiB unused, and a shard of few texts stays small.
constexpr size_t kFirstChunkBytes = size_t{4} << 10;
constexpr size_t kLargestChunkBytes = size_t{16} << 10;
// Below this many reservations a batch is made on the calling thread.
constexpr size_t kParallelBatch = 256;

}  // namespace

SidecarReservations::Key SidecarReservations::key_of(std::string_view key) {
  DigestBuffer digest = digest_bytes(HashAlgorithm::kXxh3_128, key);
  Key out;
  std::memcpy(&out.high, digest.data(), sizeof out.high);
  std::memcpy(&out.low, digest.data() + sizeof out.high, sizeof out.low);
  return out;
}

SidecarReservations::SidecarReservations() : shards_(kShards) {}

size_t SidecarReservations::shard_index(uint64_t high) { return high >> (64 - kShardBits); }

// Linear probing starts at the slot the low half scales to (a shard need
// not be a power of two). A shard always has an empty slot, so a probe
// ends.
SidecarReservations::Slot* SidecarReservations::find(Shard& shard, uint64_t high, uint64_t low) {
  return const_cast<Slot*>(find(std::as_const(shard), high, low));
}

const SidecarReservations::Slot* SidecarReservations::find(const Shard& shard, uint64_t high,
                                                           uint64_t low) {
  const std::vector<Slot>& slots = shard.slots;
  if (slots.empty()) return nullptr;
  size_t n = slots.size();
  for (size_t i = static_cast<size_t>((static_cast<unsigned __int128>(low) * n) >> 64);;
       i = i + 1 == n ? 0 : i + 1) {
    const Slot& slot = slots[i];
    if (slot.text == 0 || (slot.high == high && slot.low == low)) return &slot;
  }
}

// Growing by half keeps a shard between 53% and 80% full; a shard holds
// about a 64th of the table, so growing one holds little twice.
void SidecarReservations::grow(Shard& shard) {
  std::vector<Slot> fresh;
  fresh.reserve(shard.slots.empty() ? kFirstSlots : shard.slots.size() + shard.slots.size() / 2);
  move_slots(shard, std::move(fresh));
}

// Moves the shard's records into `fresh`, whose capacity is the new size.
void SidecarReservations::move_slots(Shard& shard, std::vector<Slot> fresh) {
  std::vector<Slot> old = std::move(shard.slots);
  fresh.assign(fresh.capacity(), Slot{});
  shard.slots = std::move(fresh);
  for (const Slot& slot : old) {
    if (slot.text != 0) *find(shard, slot.high, slot.low) = slot;
  }
}

void SidecarReservations::make_text_room(Shard& shard, size_t bytes) {
  std::vector<std::string>& arena = shard.arena;
  if (!arena.empty() && arena.back().capacity() - arena.back().size() >= bytes) return;
  size_t chunk = std::clamp(shard.text_bytes, kFirstChunkBytes, kLargestChunkBytes);
  arena.emplace_back().reserve(std::max(chunk, bytes));
}

// Texts go into chunks that are never moved, so the arena grows without
// copying what it holds.
uint64_t SidecarReservations::append_text(Shard& shard, std::string_view display) {
  make_text_room(shard, display.size() + 1);
  std::vector<std::string>& arena = shard.arena;
  std::string& chunk = arena.back();
  uint64_t at = (uint64_t{arena.size() - 1} << 32) | chunk.size();
  chunk.append(display);
  chunk.push_back('\0');
  shard.text_bytes += display.size() + 1;
  return at + 1;
}

std::string_view SidecarReservations::text_at(const Shard& shard, uint64_t text) {
  --text;
  return std::string_view(shard.arena[text >> 32].c_str() + (text & 0xffffffffu));
}

std::optional<std::string> SidecarReservations::reserve_in(Shard& shard, const Key& d,
                                                           std::string_view display) {
  if ((shard.count + 1) * 5 > shard.slots.size() * 4) grow(shard);
  return place(shard, d, display);
}

// reserve_in() once the shard has room for one more record.
std::optional<std::string> SidecarReservations::place(Shard& shard, const Key& d,
                                                      std::string_view display) {
  Slot* slot = find(shard, d.high, d.low);
  if (slot->text == 0) {
    *slot = Slot{d.high, d.low, append_text(shard, display)};
    ++shard.count;
    return std::nullopt;
  }
  std::string_view earlier = text_at(shard, slot->text);
  if (earlier == display) return std::nullopt;
  std::string previous(earlier);
  slot->text = append_text(shard, display);
  return previous;
}

std::optional<std::string> SidecarReservations::reserve(std::string_view key,
                                                        std::string_view display) {
  return reserve(key_of(key), display);
}

std::optional<std::string> SidecarReservations::reserve(const Key& key, std::string_view display) {
  Shard& shard = shards_[shard_index(key.high)];
  size_t before = shard.count;
  std::optional<std::string> earlier = reserve_in(shard, key, display);
  count_ += shard.count - before;
  return earlier;
}

// Each shard is changed by one thread, taking its own reservations in the
// batch's order; a slot lives in exactly one shard, so every answer is the
// one a pass over the batch in order would give. What a shard will need
// (a larger slot table, room for the owner texts) is made here on the
// calling thread first: the shards of a table fill evenly and tend to grow
// in the same batch, and growing them one after another holds one shard
// twice, never the whole table; the table's memory also stays in one heap
// however the pool's threads share out the shards.
std::vector<std::optional<std::string>> SidecarReservations::reserve_batch(
    const std::vector<Key>& keys, const std::vector<std::string_view>& displays) {
  size_t n = keys.size();
  std::vector<std::optional<std::string>> earlier(n);
  if (n < kParallelBatch) {
    for (size_t i = 0; i < n; ++i) earlier[i] = reserve(keys[i], displays[i]);
    return earlier;
  }
  // The batch's positions grouped by shard, in batch order within each.
  std::vector<uint32_t> starts(kShards + 1, 0);
  for (const Key& key : keys) ++starts[shard_index(key.high) + 1];
  for (size_t s = 0; s < kShards; ++s) starts[s + 1] += starts[s];
  std::vector<uint32_t> order(n);
  std::vector<size_t> text_bytes(kShards, 0);
  {
    std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
    for (size_t i = 0; i < n; ++i) {
      size_t s = shard_index(keys[i].high);
      order[next[s]++] = uint32_t(i);
      text_bytes[s] += displays[i].size() + 1;
    }
  }
  for (size_t s = 0; s < kShards; ++s) {
    Shard& shard = shards_[s];
    size_t most = shard.count + (starts[s + 1] - starts[s]);
    size_t size = shard.slots.size();
    while (most * 5 > size * 4) size = size == 0 ? kFirstSlots : size + size / 2;
    if (size != shard.slots.size()) {
      std::vector<Slot> fresh;
      fresh.reserve(size);
      move_slots(shard, std::move(fresh));
    }
    make_text_room(shard, text_bytes[s]);
  }
  std::vector<size_t> added = parallel_batch_map(
      kShards, [] { return 0; },
      [&](int&, size_t s) {
        Shard& shard = shards_[s];
        size_t before = shard.count;
        for (uint32_t at = starts[s]; at < starts[s + 1]; ++at) {
          uint32_t i = order[at];
          earlier[i] = place(shard, keys[i], displays[i]);
        }
        return shard.count - before;
      });
  for (size_t a : added) count_ += a;
  return earlier;
}

std::optional<std::string_view> SidecarReservations::owner(std::string_view key) const {
  Key d = key_of(key);
  const Shard& shard = shards_[shard_index(d.high)];
  const Slot* slot = find(shard, d.high, d.low);
  if (slot == nullptr || slot->text == 0) return std::nullopt;
  return text_at(shard, slot->text);
}

size_t SidecarReservations::memory_bytes() const {
  size_t bytes = 0;
  for (const Shard& shard : shards_) {
    bytes += shard.slots.capacity() * sizeof(Slot);
    for (const std::string& chunk : shard.arena) bytes += chunk.capacity();
  }
  return bytes;
}

void SidecarReservations::clear() {
  for (Shard& shard : shards_) {
    std::vector<Slot>().swap(shard.slots);
    std::vector<std::string>().swap(shard.arena);
    shard.count = 0;
    shard.text_bytes = 0;
  }
  count_ = 0;
}

}  // namespace vez
