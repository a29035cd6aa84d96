#include "copy/packed_files.h"

#include <cstdio>
#include <cstdlib>

#include "copy/packing.h"

namespace vez {
namespace {

[[noreturn]] void table_fault(const char* what) {
  std::fprintf(stderr, "vez: internal error: copy file table: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

using packing::put_varint;
using packing::take_varint;

// The directory part (through the last '/') and the last component.
std::pair<std::string_view, std::string_view> cut_last(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return {{}, text};
  return {text.substr(0, slash + 1), text.substr(slash + 1)};
}

}  // namespace

const PackedFileTable::Slot& PackedFileTable::slot(uint64_t file) const {
  if (file >= count_) table_fault("a file index beyond the planned files");
  return blocks_[file / kBlockFiles]->slots[file % kBlockFiles];
}

uint32_t PackedFileTable::part_number(size_t field, std::string_view part) {
  // Files of one directory come together: most texts repeat the part the
  // same text of the previous file had.
  if (has_last_part_[field] && *parts_[last_part_[field]] == part) return last_part_[field];
  auto [it, added] = part_numbers_.try_emplace(std::string(part), 0);
  if (added) {
    if (parts_.size() >= UINT32_MAX) table_fault("too many directory parts");
    it->second = static_cast<uint32_t>(parts_.size());
    parts_.push_back(&it->first);
  }
  last_part_[field] = it->second;
  has_last_part_[field] = true;
  return it->second;
}

uint32_t PackedFileTable::root_number(RegisteredRootId root) {
  for (size_t i = roots_.size(); i-- > 0;) {
    if (roots_[i] == root) return static_cast<uint32_t>(i);
  }
  roots_.push_back(root);
  return static_cast<uint32_t>(roots_.size() - 1);
}

uint64_t PackedFileTable::append(const ScheduledFileRecord& r) {
  uint64_t index = count_;
  if (index % kBlockFiles == 0) {
    if (!blocks_.empty()) blocks_.back()->arena.shrink_to_fit();
    blocks_.push_back(std::make_unique<Block>());
    blocks_.back()->slots.reserve(kBlockFiles);
  }
  Block& block = *blocks_.back();
  if (block.arena.size() > UINT32_MAX) table_fault("a block's texts outgrew their offsets");
  Slot s;
  s.size = r.size;
  s.mtime = r.mtime;
  s.mtime_nsec = r.mtime_nsec;
  s.mode = r.mode;
  s.uid = r.uid;
  s.gid = r.gid;
  s.text = static_cast<uint32_t>(block.arena.size());
  s.root = root_number(r.source.root);
  s.kind = r.kind;
  if (r.in_place) s.flags |= kInPlace;
  if (r.copy_alone) s.flags |= kCopyAlone;
  if (r.mapped_source) s.flags |= kMapped;
  if (r.expected_digest || r.has_expected_identity() || r.destination_anchor || r.attempts != 0) {
    s.flags |= kRare;
    rare_[index] = Rare{r.expected_digest, r.expected_identity, r.destination_anchor, r.attempts};
  }
  const std::string_view texts[kTexts] = {r.source_path, r.source.relative, r.destination_path,
                                          r.key,         r.display_name,
                                          r.mapped_source ? *r.mapped_source : std::string_view()};
  std::string_view previous;
  for (size_t i = 0; i < (r.mapped_source ? kTexts : kTexts - 1); ++i) {
    auto [part, last] = cut_last(texts[i]);
    put_varint(block.arena, part_number(i, part));
    if (i > 0 && last == previous) {
      put_varint(block.arena, 1);
    } else {
      put_varint(block.arena, uint64_t{last.size()} << 1);
      block.arena.append(last);
    }
    previous = last;
  }
  block.slots.push_back(s);
  ++count_;
  return index;
}

ScheduledFileRecord PackedFileTable::unpack(uint64_t file) const {
  const Slot& s = slot(file);
  const Block& block = *blocks_[file / kBlockFiles];
  ScheduledFileRecord r;
  r.source.root = roots_[s.root];
  r.kind = s.kind;
  r.size = s.size;
  r.mtime = s.mtime;
  r.mtime_nsec = s.mtime_nsec;
  r.mode = s.mode;
  r.uid = s.uid;
  r.gid = s.gid;
  r.in_place = (s.flags & kInPlace) != 0;
  r.copy_alone = (s.flags & kCopyAlone) != 0;
  if (s.flags & kRare) {
    const Rare& rare = rare_.at(file);
    r.expected_digest = rare.expected_digest;
    r.expected_identity = rare.expected_identity;
    r.destination_anchor = rare.destination_anchor;
    r.attempts = rare.attempts;
  }
  const bool mapped = (s.flags & kMapped) != 0;
  if (mapped) r.mapped_source.emplace();
  std::string* texts[kTexts] = {&r.source_path, &r.source.relative, &r.destination_path,
                                &r.key,         &r.display_name,    mapped ? &*r.mapped_source
                                                                           : nullptr};
  const char* at = block.arena.data() + s.text;
  std::string_view previous;
  for (size_t i = 0; i < (mapped ? kTexts : kTexts - 1); ++i) {
    uint64_t part = take_varint(at);
    uint64_t head = take_varint(at);
    std::string_view last = previous;
    if ((head & 1) == 0) {
      last = std::string_view(at, head >> 1);
      at += head >> 1;
    }
    const std::string& directory = *parts_[part];
    texts[i]->reserve(directory.size() + last.size());
    texts[i]->append(directory).append(last);
    previous = last;
  }
  return r;
}

size_t PackedFileTable::memory_bytes() const {
  size_t total = blocks_.capacity() * sizeof(blocks_[0]) + parts_.capacity() * sizeof(parts_[0]);
  for (const auto& block : blocks_) {
    total += sizeof(Block) + block->slots.capacity() * sizeof(Slot) + block->arena.capacity();
  }
  for (const auto& [part, number] : part_numbers_) total += sizeof(number) + part.capacity() + 32;
  total += rare_.size() * (sizeof(Rare) + 32);
  return total;
}

}  // namespace vez
