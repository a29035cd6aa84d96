// The sidecar slots a copy's planning has reserved, one per regular file the
// copy may write, kept for the whole planning of the run.
//
// A run of ten million files keeps ten million reservations, so each is
// small: the slot key (a partial path's directory and hash characters, as
// partial_name_key gives it) is kept as 88 bits of its XXH3 digest, and the
// owner's display text in an append-only arena. A record is the digest and
// the owner's number (16 bytes) in an open-addressing table of 64 shards,
// each 53% to 80% full (a shard grows alone, so growing never holds the
// whole table twice). Owner texts are front-coded against the text before
// them (owners come in walk order, so a text mostly repeats the directory
// of the one before), with a restart every 16 texts: an owner costs the
// length of what differs and two or three bytes. Keys are never compared as
// text: two keys with one digest would count as one slot, which can only
// refuse a copy, never let two targets share a sidecar; owner texts are
// compared byte for byte.
//
// The shards and the arena's chunks are page blocks (platform/page_blocks.h):
// the table is built on the planning thread and dropped when planning ends,
// and its memory goes back then instead of staying in that thread's heap.
//
// Not thread-safe: the planner's thread owns it. Keys may be made
// (key_of) on any thread, so a batch's hashing can be spread out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_blocks.h"

namespace vez {

class SidecarReservations {
 public:
  // A slot key as the table keeps it. Making one reads nothing of the
  // table, so the keys of a batch may be made on several threads.
  struct Key {
    uint64_t high = 0;
    uint64_t low = 0;
  };
  static Key key_of(std::string_view key);

  SidecarReservations();

  // Reserves the slot `key` for the target shown as `display`. When the slot
  // was already reserved for another text, returns that earlier owner's text
  // and gives the slot to `display`; otherwise returns nothing.
  std::optional<std::string> reserve(std::string_view key, std::string_view display);
  std::optional<std::string> reserve(const Key& key, std::string_view display);
  // reserve() for every key of a batch, in order: one answer per key, the
  // same as one reserve() after another.
  std::vector<std::optional<std::string>> reserve_batch(
      const std::vector<Key>& keys, const std::vector<std::string_view>& displays);
  // The text of the slot's owner, when `key` is reserved.
  std::optional<std::string> owner(std::string_view key) const;

  size_t size() const { return count_; }
  // Bytes held by the table and the arena.
  size_t memory_bytes() const;
  // Forgets every reservation and gives the memory back.
  void clear();

 private:
  // `rest`: the digest's next 24 bits above the owner's number plus 1 (40
  // bits; 0 marks an empty slot).
  struct Slot {
    uint64_t high = 0;
    uint64_t rest = 0;
  };
  struct Shard {
    std::vector<Slot, platform::PageAllocator<Slot>> slots;
    size_t count = 0;
  };
  // Where owner texts restart (are kept whole): the first owner's number
  // and its place (chunk << 32 | offset).
  struct Restart {
    uint64_t owner = 0;
    uint64_t at = 0;
  };
  static constexpr unsigned kShardBits = 6;
  static constexpr size_t kShards = size_t{1} << kShardBits;

  Shard& shard_of(uint64_t high);
  const Shard& shard_of(uint64_t high) const;
  Slot* find(uint64_t high, uint64_t tag);
  const Slot* find(uint64_t high, uint64_t tag) const;
  void grow_shard(uint64_t high);
  uint64_t append_text(std::string_view display);
  std::string text_of(uint64_t owner) const;

  std::vector<Shard> shards_;
  size_t count_ = 0;
  using Chunk = platform::PageString;
  std::vector<Chunk> arena_;  // chunks of front-coded texts
  std::vector<Restart> restarts_;
  uint64_t owners_ = 0;  // texts appended
  std::string last_text_;
};

}  // namespace vez
