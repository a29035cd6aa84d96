/*
 * Stores scheduled file records compactly, in blocks of kBlockFiles records; each block has one
 * byte arena, an offset per record, and the first record's mtime, mode, uid and gid as baselines.
 * append cuts each text into a directory part and a last component, interns the directory parts
 * and the tuple of their numbers in shared tables, and writes varints plus only those last
 * components that differ from the previous text's. Fields few records carry sit in a side map
 * keyed by index, behind a flag. unpack reverses append from the same baselines and tables, and
 * any internal inconsistency aborts the process.
 */
#include "copy/packed_files.h"

#include <cstdio>
#include <cstdlib>

#include "copy/packing.h"
#include "wire/body_codec.h"

namespace vez {

namespace packing {

// Flushing before abort makes sure the message reaches stderr, since abort ends the process
// without unwinding.
void table_fault(const char* table, const char* what) {
  std::fprintf(stderr, "vez: internal error: %s: %s\n", table, what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace packing

namespace {

[[noreturn]] void files_fault(const char* what) { packing::table_fault("copy file table", what); }

using packing::put_varint;
using packing::take_varint;

// The directory part (through the last '/') and the last component.
std::pair<std::string_view, std::string_view> cut_last(std::string_view text) {
  // The directory part keeps its trailing slash so unpack can rebuild by plain concatenation:
  // "a/b/c.txt" gives "a/b/" and "c.txt", and "c.txt" gives an empty part and "c.txt".
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return {{}, text};
  return {text.substr(0, slash + 1), text.substr(slash + 1)};
}

}  // namespace

const char* PackedFileTable::bytes_of(uint64_t file) const {
  // The block is file / kBlockFiles and the record within it is file % kBlockFiles, so any index
  // below count_ exists.
  if (file >= count_) files_fault("a file index beyond the planned files");
  const Block& block = *blocks_[file / kBlockFiles];
  return block.arena.data() + block.offsets[file % kBlockFiles];
}

uint64_t PackedFileTable::size_of(uint64_t file) const {
  const char* at = bytes_of(file);
  // Size is the first varint of every record, so it is read without decoding the rest.
  return take_varint(at);
}

size_t PackedFileTable::PartSetHash::operator()(const PartSet& set) const {
  uint64_t h = 0x9e3779b97f4a7c15ull;
  // Each part number is mixed in by xor then multiply, and the high bits are folded down at the
  // end.
  for (uint32_t part : set) h = (h ^ part) * 0x100000001b3ull;
  return static_cast<size_t>(h ^ (h >> 29));
}

uint32_t PackedFileTable::part_set_number(const PartSet& set) {
  // Most files repeat the set of the file before them.
  if (!part_sets_.empty() && part_sets_.back() == set) {
    return static_cast<uint32_t>(part_sets_.size() - 1);
  }
  // A new set gets its position in part_sets_ as its number, so unpack indexes part_sets_
  // directly.
  auto [it, added] = part_set_numbers_.try_emplace(set, 0);
  if (added) {
    if (part_sets_.size() >= UINT32_MAX) files_fault("too many directory sets");
    it->second = static_cast<uint32_t>(part_sets_.size());
    part_sets_.push_back(set);
  }
  return it->second;
}

uint32_t PackedFileTable::part_number(size_t field, std::string_view part) {
  // Files of one directory come together: most texts repeat the part the
  // same text of the previous file had.
  if (has_last_part_[field] && *parts_[last_part_[field]] == part) return last_part_[field];
  auto [it, added] = part_numbers_.try_emplace(std::string(part), 0);
  if (added) {
    if (parts_.size() >= UINT32_MAX) files_fault("too many directory parts");
    it->second = static_cast<uint32_t>(parts_.size());
    // parts_ points at the map's own keys rather than copies, so those keys must stay at fixed
    // addresses.
    parts_.push_back(&it->first);
  }
  last_part_[field] = it->second;
  has_last_part_[field] = true;
  return it->second;
}

uint32_t PackedFileTable::root_number(RegisteredRootId root) {
  // Scans from the newest root; a root's number is its position in roots_.
  for (size_t i = roots_.size(); i-- > 0;) {
    if (roots_[i] == root) return static_cast<uint32_t>(i);
  }
  roots_.push_back(root);
  return static_cast<uint32_t>(roots_.size() - 1);
}

uint64_t PackedFileTable::append(const ScheduledFileRecord& r) {
  uint64_t index = count_;
  // The kind takes the low three bits of the flag byte, with the flags shifted above it.
  if (static_cast<unsigned>(r.kind) > 7) files_fault("an entry kind beyond three bits");
  if (index % kBlockFiles == 0) {
    // The finished block's arena will not grow again, so its spare capacity is released.
    if (!blocks_.empty()) blocks_.back()->arena.shrink_to_fit();
    auto block = std::make_unique<Block>();
    block->offsets.reserve(kBlockFiles);
    block->mtime = r.mtime;
    block->mode = r.mode;
    block->uid = r.uid;
    block->gid = r.gid;
    blocks_.push_back(std::move(block));
  }
  Block& block = *blocks_.back();
  // Offsets are 32-bit, so an arena past UINT32_MAX bytes could not be addressed.
  if (block.arena.size() > UINT32_MAX) files_fault("a block's texts outgrew their offsets");
  uint8_t flags = 0;
  if (r.in_place) flags |= kInPlace;
  if (r.copy_alone) flags |= kCopyAlone;
  if (r.mapped_source) flags |= kMapped;
  if (r.expected_digest || r.has_expected_identity() || r.destination_anchor || r.attempts != 0) {
    flags |= kRare;
    rare_[index] = Rare{r.expected_digest, r.expected_identity, r.destination_anchor, r.attempts};
  }
  const size_t texts = r.mapped_source ? kTexts : kTexts - 1;
  const std::string_view text[kTexts] = {r.source_path, r.source.relative, r.destination_path,
                                         r.key,         r.display_name,
                                         r.mapped_source ? *r.mapped_source : std::string_view()};
  PartSet set{};
  std::string_view last[kTexts];
  for (size_t i = 0; i < texts; ++i) {
    auto [part, component] = cut_last(text[i]);
    set[i] = part_number(i, part);
    last[i] = component;
  }
  std::string& out = block.arena;
  block.offsets.push_back(static_cast<uint32_t>(out.size()));
  put_varint(out, r.size);
  // The subtraction runs on unsigned values so it wraps instead of overflowing, and zigzag keeps
  // small negative differences short: block mtime 1000 and record mtime 998 give -2, stored as 3.
  put_varint(out, zigzag64(static_cast<int64_t>(static_cast<uint64_t>(r.mtime) -
                                                static_cast<uint64_t>(block.mtime))));
  put_varint(out, r.mtime_nsec);
  // Xor with the baseline stores 0, a single byte, whenever a value equals the block's first
  // record.
  put_varint(out, r.mode ^ block.mode);
  put_varint(out, r.uid ^ block.uid);
  put_varint(out, r.gid ^ block.gid);
  out.push_back(static_cast<char>(static_cast<uint8_t>(r.kind) | flags << 3));
  put_varint(out, root_number(r.source.root));
  put_varint(out, part_set_number(set));
  // Bit i marks a last component equal to text i-1's: source_path "a/x.jpg" and relative "x.jpg"
  // share "x.jpg", so bit 1 is set and the second copy is not written.
  uint8_t same = 0;
  for (size_t i = 1; i < texts; ++i) {
    if (last[i] == last[i - 1]) same |= uint8_t{1} << i;
  }
  out.push_back(static_cast<char>(same));
  for (size_t i = 0; i < texts; ++i) {
    if (same & (uint8_t{1} << i)) continue;
    put_varint(out, last[i].size());
    out.append(last[i]);
  }
  ++count_;
  return index;
}

ScheduledFileRecord PackedFileTable::unpack(uint64_t file) const {
  const char* at = bytes_of(file);
  const Block& block = *blocks_[file / kBlockFiles];
  ScheduledFileRecord r;
  r.size = take_varint(at);
  r.mtime = static_cast<int64_t>(static_cast<uint64_t>(block.mtime) +
                                 static_cast<uint64_t>(unzigzag64(take_varint(at))));
  r.mtime_nsec = static_cast<uint32_t>(take_varint(at));
  r.mode = static_cast<uint32_t>(take_varint(at)) ^ block.mode;
  r.uid = static_cast<uint32_t>(take_varint(at)) ^ block.uid;
  r.gid = static_cast<uint32_t>(take_varint(at)) ^ block.gid;
  auto kind_and_flags = static_cast<uint8_t>(*at++);
  r.kind = static_cast<EntryKind>(kind_and_flags & 7);
  const uint8_t flags = kind_and_flags >> 3;
  r.source.root = roots_[take_varint(at)];
  const PartSet& set = part_sets_[take_varint(at)];
  const auto same = static_cast<uint8_t>(*at++);
  r.in_place = (flags & kInPlace) != 0;
  r.copy_alone = (flags & kCopyAlone) != 0;
  if (flags & kRare) {
    const Rare& rare = rare_.at(file);
    r.expected_digest = rare.expected_digest;
    r.expected_identity = rare.expected_identity;
    r.destination_anchor = rare.destination_anchor;
    r.attempts = rare.attempts;
  }
  const bool mapped = (flags & kMapped) != 0;
  if (mapped) r.mapped_source.emplace();
  std::string* texts[kTexts] = {&r.source_path, &r.source.relative, &r.destination_path,
                                &r.key,         &r.display_name,    mapped ? &*r.mapped_source
                                                                           : nullptr};
  std::string_view last;
  // When the bit is set, last still holds the previous text's component, matching the texts append
  // skipped.
  for (size_t i = 0; i < (mapped ? kTexts : kTexts - 1); ++i) {
    if ((same & (uint8_t{1} << i)) == 0) {
      uint64_t length = take_varint(at);
      last = std::string_view(at, length);
      at += length;
    }
    const std::string& directory = *parts_[set[i]];
    texts[i]->reserve(directory.size() + last.size());
    texts[i]->append(directory).append(last);
  }
  return r;
}

size_t PackedFileTable::memory_bytes() const {
  // An estimate: the fixed 32 and 16 bytes per map entry stand for hash node overhead, not
  // measured sizes.
  size_t total = blocks_.capacity() * sizeof(blocks_[0]) + parts_.capacity() * sizeof(parts_[0]) +
                 part_sets_.capacity() * sizeof(PartSet);
  for (const auto& block : blocks_) {
    total += sizeof(Block) + block->offsets.capacity() * sizeof(uint32_t) + block->arena.capacity();
  }
  for (const auto& [part, number] : part_numbers_) total += sizeof(number) + part.capacity() + 32;
  total += part_set_numbers_.size() * (sizeof(PartSet) + sizeof(uint32_t) + 16);
  total += rare_.size() * (sizeof(Rare) + 32);
  return total;
}

}  // namespace vez
