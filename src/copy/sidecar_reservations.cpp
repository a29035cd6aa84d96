#include "copy/sidecar_reservations.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "fsops/hashing.h"

namespace vez {
namespace {

struct KeyDigest {
  uint64_t high;
  uint64_t low;
};

KeyDigest key_digest(std::string_view key) {
  DigestBuffer digest = digest_bytes(HashAlgorithm::kXxh3_128, key);
  KeyDigest out;
  std::memcpy(&out.high, digest.data(), sizeof out.high);
  std::memcpy(&out.low, digest.data() + sizeof out.high, sizeof out.low);
  return out;
}

constexpr size_t kFirstSlots = 64;
constexpr size_t kChunkBytes = size_t{1} << 20;

}  // namespace

SidecarReservations::SidecarReservations() : shards_(kShards) {}

SidecarReservations::Shard& SidecarReservations::shard_of(uint64_t high) {
  return shards_[high >> (64 - kShardBits)];
}

const SidecarReservations::Shard& SidecarReservations::shard_of(uint64_t high) const {
  return shards_[high >> (64 - kShardBits)];
}

SidecarReservations::Slot* SidecarReservations::find(uint64_t high, uint64_t low) {
  return const_cast<Slot*>(std::as_const(*this).find(high, low));
}

// The digest's top bits pick the shard; linear probing starts at the slot
// the low half scales to (a shard need not be a power of two). A shard
// always has an empty slot, so a probe ends.
const SidecarReservations::Slot* SidecarReservations::find(uint64_t high, uint64_t low) const {
  const std::vector<Slot>& slots = shard_of(high).slots;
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
void SidecarReservations::grow_shard(uint64_t high) {
  std::vector<Slot>& slots = shard_of(high).slots;
  std::vector<Slot> old = std::move(slots);
  slots.assign(old.empty() ? kFirstSlots : old.size() + old.size() / 2, Slot{});
  for (const Slot& slot : old) {
    if (slot.text != 0) *find(slot.high, slot.low) = slot;
  }
}

// Texts go into chunks of a mebibyte (or one text's size) that are never
// moved, so the arena grows without copying what it holds.
uint64_t SidecarReservations::append_text(std::string_view display) {
  if (arena_.empty() || arena_.back().size() + display.size() + 1 > arena_.back().capacity()) {
    arena_.emplace_back().reserve(std::max(kChunkBytes, display.size() + 1));
  }
  std::string& chunk = arena_.back();
  uint64_t at = (uint64_t{arena_.size() - 1} << 32) | chunk.size();
  chunk.append(display);
  chunk.push_back('\0');
  return at + 1;
}

std::string_view SidecarReservations::text_at(uint64_t text) const {
  --text;
  return std::string_view(arena_[text >> 32].c_str() + (text & 0xffffffffu));
}

std::optional<std::string> SidecarReservations::reserve(std::string_view key,
                                                        std::string_view display) {
  KeyDigest d = key_digest(key);
  Shard& shard = shard_of(d.high);
  if ((shard.count + 1) * 5 > shard.slots.size() * 4) grow_shard(d.high);
  Slot* slot = find(d.high, d.low);
  if (slot->text == 0) {
    *slot = Slot{d.high, d.low, append_text(display)};
    ++shard.count;
    ++count_;
    return std::nullopt;
  }
  std::string_view earlier = text_at(slot->text);
  if (earlier == display) return std::nullopt;
  std::string previous(earlier);
  slot->text = append_text(display);
  return previous;
}

std::optional<std::string_view> SidecarReservations::owner(std::string_view key) const {
  KeyDigest d = key_digest(key);
  const Slot* slot = find(d.high, d.low);
  if (slot == nullptr || slot->text == 0) return std::nullopt;
  return text_at(slot->text);
}

size_t SidecarReservations::memory_bytes() const {
  size_t bytes = 0;
  for (const Shard& shard : shards_) bytes += shard.slots.capacity() * sizeof(Slot);
  for (const std::string& chunk : arena_) bytes += chunk.capacity();
  return bytes;
}

void SidecarReservations::clear() {
  for (Shard& shard : shards_) {
    std::vector<Slot>().swap(shard.slots);
    shard.count = 0;
  }
  std::vector<std::string>().swap(arena_);
  count_ = 0;
}

}  // namespace vez
