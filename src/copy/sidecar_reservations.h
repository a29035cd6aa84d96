// The sidecar slots a copy's planning has reserved, one per regular file the
// copy may write, kept for the whole planning of the run.
//
// A run of ten million files keeps ten million reservations, so each is
// small: the slot key (a partial path's directory and hash characters, as
// partial_name_key gives it) is kept as its 128-bit XXH3 digest, and the
// owner's display text as bytes in an append-only arena. A record is the
// digest and the arena offset (24 bytes) in an open-addressing table of 64
// shards, each 53% to 80% full (a shard grows alone, so growing never holds
// the whole table twice); the owner text costs its own length and a
// terminating zero byte in its shard's arena. Keys are never compared as text: two keys with one
// digest would count as one slot, which can only refuse a copy, never let
// two targets share a sidecar; owner texts are compared byte for byte.
//
// Not thread-safe: the planner's thread owns it (reserve_batch spreads its
// own work over the pool and returns when all of it is done).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // same as one reserve() after another. The shards of a large batch are
  // filled on the metadata pool, each by one thread.
  std::vector<std::optional<std::string>> reserve_batch(
      const std::vector<Key>& keys, const std::vector<std::string_view>& displays);
  // The text of the slot's owner, when `key` is reserved. The view lasts
  // until the next reserve() or clear().
  std::optional<std::string_view> owner(std::string_view key) const;

  size_t size() const { return count_; }
  // Bytes held by the table and the arena.
  size_t memory_bytes() const;
  // Forgets every reservation and gives the memory back.
  void clear();

 private:
  struct Slot {
    uint64_t high = 0;
    uint64_t low = 0;
    uint64_t text = 0;  // chunk << 32 | offset in the shard's arena, plus 1; 0: empty
  };
  struct Shard {
    std::vector<Slot> slots;
    size_t count = 0;
    std::vector<std::string> arena;  // chunks of owner texts, each ended by a zero byte
    size_t text_bytes = 0;
  };
  static constexpr unsigned kShardBits = 6;
  static constexpr size_t kShards = size_t{1} << kShardBits;

  static size_t shard_index(uint64_t high);
  static Slot* find(Shard& shard, uint64_t high, uint64_t low);
  static const Slot* find(const Shard& shard, uint64_t high, uint64_t low);
  static void grow(Shard& shard);
  static void move_slots(Shard& shard, std::vector<Slot> fresh);
  static void make_text_room(Shard& shard, size_t bytes);
  static std::optional<std::string> place(Shard& shard, const Key& key,
                                          std::string_view display);
  static uint64_t append_text(Shard& shard, std::string_view display);
  static std::string_view text_at(const Shard& shard, uint64_t text);
  static std::optional<std::string> reserve_in(Shard& shard, const Key& key,
                                               std::string_view display);

  std::vector<Shard> shards_;
  size_t count_ = 0;
};

}  // namespace vez
