// The planned files of one copy, packed for the time they wait.
//
// Every file the planner registers stays in the table until the run ends,
// so a run of a million files keeps a million entries: each is a fixed
// 48-byte slot (size, times, mode, owner, kind, flags, root, text offset)
// and a few bytes of path text. The five texts of a file (source path,
// source reference, destination path, key, display name, and a mapping's
// source) are each cut at their last '/': the directory part is kept once
// per run in a table of parts (files of one directory share it) and named
// by its number, and the last component is kept only when it differs from
// the component of the text before it, which it seldom does. A file's
// texts are a short byte string in its block's arena:
//   for each text: varint(part number), varint(length << 1 | same), bytes
// where `same` (1) means the last component repeats the previous text's.
// What few files carry (an expected digest or identity, a directory
// anchor, a retry count) lives in a side table keyed by the file.
//
// Not thread-safe: the scheduler's file-table lock guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "copy/scheduler.h"

namespace vez {

class PackedFileTable {
 public:
  // Appends the file; returns its index (the count before).
  uint64_t append(const ScheduledFileRecord& record);
  // The file as appended, with a fresh completion counter.
  ScheduledFileRecord unpack(uint64_t file) const;
  uint64_t size_of(uint64_t file) const { return slot(file).size; }
  uint64_t count() const { return count_; }
  // Bytes held by slots, arenas, the parts table and the side table.
  size_t memory_bytes() const;

 private:
  static constexpr uint64_t kBlockFiles = 1024;
  struct Slot {
    uint64_t size = 0;
    int64_t mtime = 0;
    uint32_t mtime_nsec = 0;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t text = 0;  // offset in the block's arena
    uint32_t root = 0;  // position in roots_
    EntryKind kind = EntryKind::kFile;
    uint8_t flags = 0;
  };
  struct Block {
    std::vector<Slot> slots;
    std::string arena;
  };
  struct Rare {
    std::optional<DigestInput> expected_digest;
    PathPrecondition expected_identity;
    std::optional<DirectoryAnchor> destination_anchor;
    uint32_t attempts = 0;
  };
  static constexpr uint8_t kInPlace = 1;
  static constexpr uint8_t kCopyAlone = 2;
  static constexpr uint8_t kMapped = 4;
  static constexpr uint8_t kRare = 8;
  static constexpr size_t kTexts = 6;

  const Slot& slot(uint64_t file) const;
  uint32_t part_number(size_t field, std::string_view part);
  uint32_t root_number(RegisteredRootId root);

  std::vector<std::unique_ptr<Block>> blocks_;
  uint64_t count_ = 0;
  std::unordered_map<std::string, uint32_t> part_numbers_;
  std::vector<const std::string*> parts_;  // keys of part_numbers_, by number
  uint32_t last_part_[kTexts] = {};
  bool has_last_part_[kTexts] = {};
  std::vector<RegisteredRootId> roots_;
  std::unordered_map<uint64_t, Rare> rare_;
};

}  // namespace vez
