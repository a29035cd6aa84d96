#include "copy/sidecar_reservations.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "copy/packing.h"
#include "fsops/hashing.h"

namespace vez {
namespace {

constexpr size_t kFirstSlots = 64;
constexpr size_t kChunkBytes = size_t{1} << 20;
constexpr unsigned kOwnerBits = 40;
constexpr uint64_t kOwnerMask = (uint64_t{1} << kOwnerBits) - 1;
constexpr uint64_t kRestartEvery = 16;

[[noreturn]] void reservations_fault(const char* what) {
  packing::table_fault("sidecar reservations", what);
}

using packing::put_varint;
using packing::take_varint;

}  // namespace

SidecarReservations::Key SidecarReservations::key_of(std::string_view key) {
  DigestBuffer digest = digest_bytes(HashAlgorithm::kXxh3_128, key);
  Key out;
  std::memcpy(&out.high, digest.data(), sizeof out.high);
  std::memcpy(&out.low, digest.data() + sizeof out.high, sizeof out.low);
  return out;
}

SidecarReservations::SidecarReservations() : shards_(kShards) {}

SidecarReservations::Shard& SidecarReservations::shard_of(uint64_t high) {
  return shards_[high >> (64 - kShardBits)];
}

const SidecarReservations::Shard& SidecarReservations::shard_of(uint64_t high) const {
  return shards_[high >> (64 - kShardBits)];
}

SidecarReservations::Slot* SidecarReservations::find(uint64_t high, uint64_t tag) {
  return const_cast<Slot*>(std::as_const(*this).find(high, tag));
}

// The digest's top bits pick the shard; linear probing starts at the slot
// the rest of the high half scales to (a shard need not be a power of two),
// so that a shard grows from what its slots keep. A shard always has an
// empty slot, so a probe ends.
const SidecarReservations::Slot* SidecarReservations::find(uint64_t high, uint64_t tag) const {
  const auto& slots = shard_of(high).slots;
  if (slots.empty()) return nullptr;
  size_t n = slots.size();
  uint64_t spread = high << kShardBits;
  for (size_t i = static_cast<size_t>((static_cast<unsigned __int128>(spread) * n) >> 64);;
       i = i + 1 == n ? 0 : i + 1) {
    const Slot& slot = slots[i];
    if ((slot.rest & kOwnerMask) == 0 || (slot.high == high && slot.rest >> kOwnerBits == tag)) {
      return &slot;
    }
  }
}

// Growing by half keeps a shard between 53% and 80% full; a shard holds
// about a 64th of the table, so growing one holds little twice.
void SidecarReservations::grow_shard(uint64_t high) {
  auto& slots = shard_of(high).slots;
  auto old = std::move(slots);
  slots.assign(old.empty() ? kFirstSlots : old.size() + old.size() / 2, Slot{});
  for (const Slot& slot : old) {
    if ((slot.rest & kOwnerMask) != 0) *find(slot.high, slot.rest >> kOwnerBits) = slot;
  }
}

// Texts go into chunks of a mebibyte (or one text's size) that are never
// moved, so the arena grows without copying what it holds. A text is
// varint(length shared with the text before), varint(length of the rest)
// and the rest; one that opens a chunk, and every 16th, shares nothing.
uint64_t SidecarReservations::append_text(std::string_view display) {
  const uint64_t owner = owners_;
  if (owner + 1 > kOwnerMask) reservations_fault("too many owners");
  const size_t largest = display.size() + 20;
  bool restart = owner % kRestartEvery == 0;
  if (arena_.empty() || arena_.back().size() + largest > arena_.back().capacity()) {
    if (arena_.size() >= UINT32_MAX) reservations_fault("too many arena chunks");
    arena_.emplace_back().reserve(std::max(kChunkBytes, largest));
    restart = true;
  }
  Chunk& chunk = arena_.back();
  size_t shared = 0;
  if (restart) {
    restarts_.push_back(Restart{owner, (uint64_t{arena_.size() - 1} << 32) | chunk.size()});
  } else {
    size_t limit = std::min(last_text_.size(), display.size());
    while (shared < limit && last_text_[shared] == display[shared]) ++shared;
  }
  put_varint(chunk, shared);
  put_varint(chunk, display.size() - shared);
  chunk.append(display.substr(shared));
  last_text_.assign(display);
  ++owners_;
  return owner;
}

std::string SidecarReservations::text_of(uint64_t owner) const {
  auto after = std::upper_bound(restarts_.begin(), restarts_.end(), owner,
                                [](uint64_t n, const Restart& r) { return n < r.owner; });
  const Restart& restart = *std::prev(after);
  const char* at = arena_[restart.at >> 32].data() + (restart.at & 0xffffffffu);
  std::string text;
  for (uint64_t n = restart.owner;; ++n) {
    uint64_t shared = take_varint(at);
    uint64_t rest = take_varint(at);
    text.resize(shared);
    text.append(at, rest);
    at += rest;
    if (n == owner) return text;
  }
}

std::optional<std::string> SidecarReservations::reserve(std::string_view key,
                                                        std::string_view display) {
  return reserve(key_of(key), display);
}

std::vector<std::optional<std::string>> SidecarReservations::reserve_batch(
    const std::vector<Key>& keys, const std::vector<std::string_view>& displays) {
  std::vector<std::optional<std::string>> answers;
  answers.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) answers.push_back(reserve(keys[i], displays[i]));
  return answers;
}

std::optional<std::string> SidecarReservations::reserve(const Key& d, std::string_view display) {
  const uint64_t tag = d.low >> kOwnerBits;
  Shard& shard = shard_of(d.high);
  if ((shard.count + 1) * 5 > shard.slots.size() * 4) grow_shard(d.high);
  Slot* slot = find(d.high, tag);
  if ((slot->rest & kOwnerMask) == 0) {
    *slot = Slot{d.high, tag << kOwnerBits | (append_text(display) + 1)};
    ++shard.count;
    ++count_;
    return std::nullopt;
  }
  std::string earlier = text_of((slot->rest & kOwnerMask) - 1);
  if (earlier == display) return std::nullopt;
  slot->rest = tag << kOwnerBits | (append_text(display) + 1);
  return earlier;
}

std::optional<std::string> SidecarReservations::owner(std::string_view key) const {
  const Key d = key_of(key);
  const Slot* slot = find(d.high, d.low >> kOwnerBits);
  if (slot == nullptr || (slot->rest & kOwnerMask) == 0) return std::nullopt;
  return text_of((slot->rest & kOwnerMask) - 1);
}

size_t SidecarReservations::memory_bytes() const {
  size_t bytes = restarts_.capacity() * sizeof(Restart);
  for (const Shard& shard : shards_) bytes += shard.slots.capacity() * sizeof(Slot);
  for (const Chunk& chunk : arena_) bytes += chunk.capacity();
  return bytes;
}

void SidecarReservations::clear() {
  for (Shard& shard : shards_) {
    decltype(shard.slots)().swap(shard.slots);
    shard.count = 0;
  }
  std::vector<Chunk>().swap(arena_);
  std::vector<Restart>().swap(restarts_);
  std::string().swap(last_text_);
  owners_ = 0;
  count_ = 0;
}

}  // namespace vez
