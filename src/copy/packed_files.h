// The planned files of one copy, packed for the time they wait.
//
// Every file the planner registers stays in the table until the run ends,
// so a run of a million files keeps a million entries. Each is a short byte
// string in its block's arena and a 4-byte offset to it:
//   varint size, varint zigzag(mtime - block's first mtime), varint nsec,
//   varint mode, uid and gid (each XOR the block's first file's),
//   byte kind | flags << 3, varint root, varint directory set,
//   byte `same` mask, then the last components that do not repeat
// The size comes first: it is read alone far more often than the rest.
// The five texts of a file (source path, source reference, destination
// path, key, display name, and a mapping's source) are each cut at their
// last '/'. The directory parts are kept once per run in a table of parts,
// and the parts of one file's texts together once more as a directory set
// (files of one directory share one), named by its number. A last component
// is kept only when it differs from the component of the text before it,
// which it seldom does: bit i of the mask says text i repeats text i - 1's
// last component; a kept one is varint(length) and its bytes. A small file
// of a tree takes some 30 bytes.
// What few files carry (an expected digest or identity, a directory
// anchor, a retry count) lives in a side table keyed by the file.
//
// Not thread-safe: the scheduler's file-table lock guards it.
#pragma once

#include <array>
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
  uint64_t size_of(uint64_t file) const;
  uint64_t count() const { return count_; }
  // Bytes held by the arenas and offsets, the part tables and the side table.
  size_t memory_bytes() const;

 private:
  static constexpr uint64_t kBlockFiles = 1024;
  static constexpr size_t kTexts = 6;
  struct Block {
    std::vector<uint32_t> offsets;  // of each file's bytes in `arena`
    std::string arena;
    // The first file's values, which the others are coded against.
    int64_t mtime = 0;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
  };
  struct Rare {
    std::optional<DigestInput> expected_digest;
    PathPrecondition expected_identity;
    std::optional<DirectoryAnchor> destination_anchor;
    uint32_t attempts = 0;
  };
  using PartSet = std::array<uint32_t, kTexts>;
  struct PartSetHash {
    size_t operator()(const PartSet& set) const;
  };
  static constexpr uint8_t kInPlace = 1;
  static constexpr uint8_t kCopyAlone = 2;
  static constexpr uint8_t kMapped = 4;
  static constexpr uint8_t kRare = 8;

  const char* bytes_of(uint64_t file) const;
  uint32_t part_number(size_t field, std::string_view part);
  uint32_t part_set_number(const PartSet& set);
  uint32_t root_number(RegisteredRootId root);

  std::vector<std::unique_ptr<Block>> blocks_;
  uint64_t count_ = 0;
  std::unordered_map<std::string, uint32_t> part_numbers_;
  std::vector<const std::string*> parts_;  // keys of part_numbers_, by number
  uint32_t last_part_[kTexts] = {};
  bool has_last_part_[kTexts] = {};
  std::unordered_map<PartSet, uint32_t, PartSetHash> part_set_numbers_;
  std::vector<PartSet> part_sets_;  // by number
  std::vector<RegisteredRootId> roots_;
  std::unordered_map<uint64_t, Rare> rare_;
};

}  // namespace vez
