#include "copy/held_batches.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "copy/packing.h"
#include "wire/body_codec.h"

namespace vez {
namespace {

using packing::put_varint;
using packing::take_varint;

// Appends `text` as the length it shares with `previous` and the rest, and
// makes it the next text's `previous`.
void put_front_coded(std::string& out, std::string& previous, std::string_view text) {
  size_t shared = 0;
  size_t limit = std::min(previous.size(), text.size());
  while (shared < limit && previous[shared] == text[shared]) ++shared;
  put_varint(out, shared);
  put_varint(out, text.size() - shared);
  out.append(text.substr(shared));
  previous.assign(text);
}

void put_held_entry(std::string& out, std::string& previous_path, std::string& previous_link,
               const Entry& e) {
  put_front_coded(out, previous_path, e.path);
  out.push_back(static_cast<char>(e.kind));
  put_varint(out, e.size);
  put_varint(out, zigzag64(e.mtime));
  put_varint(out, e.mtime_nsec);
  put_varint(out, e.mode);
  put_varint(out, e.uid);
  put_varint(out, e.gid);
  put_varint(out, e.rdev);
  put_varint(out, e.dev);
  put_varint(out, e.ino);
  put_varint(out, zigzag64(e.ctime));
  put_varint(out, e.ctime_nsec);
  out.push_back(e.link ? 1 : 0);
  if (e.link) put_front_coded(out, previous_link, *e.link);
}

// Reads what the functions above wrote: bytes of this process's own.
class HeldReader {
 public:
  explicit HeldReader(const std::string& bytes) : at_(bytes.data()) {}

  uint64_t varint() { return take_varint(at_); }
  unsigned char byte() { return static_cast<unsigned char>(*at_++); }
  std::string text(std::string& previous) {
    uint64_t shared = varint();
    uint64_t rest = varint();
    std::string out = previous.substr(0, shared);
    out.append(at_, rest);
    at_ += rest;
    previous = out;
    return out;
  }
  Entry entry(std::string& previous_path, std::string& previous_link) {
    Entry e;
    e.path = text(previous_path);
    e.kind = static_cast<EntryKind>(byte());
    e.size = varint();
    e.mtime = unzigzag64(varint());
    e.mtime_nsec = static_cast<uint32_t>(varint());
    e.mode = static_cast<uint32_t>(varint());
    e.uid = static_cast<uint32_t>(varint());
    e.gid = static_cast<uint32_t>(varint());
    e.rdev = varint();
    e.dev = varint();
    e.ino = varint();
    e.ctime = unzigzag64(varint());
    e.ctime_nsec = static_cast<uint32_t>(varint());
    if (byte() != 0) e.link = text(previous_link);
    return e;
  }

 private:
  const char* at_;
};

// The texts each field is front-coded against: the same field of the entry
// before.
struct PreviousTexts {
  std::string destination, relative, mapped, path, link;
};

enum HeldLeafFlag : unsigned char { kHeldRegular = 1, kHeldClaimed = 2, kHeldMapped = 4 };

}  // namespace

void HeldBatches::push(DestinationBatch batch) {
  Held held;
  held.claimed = std::any_of(batch.leaves.begin(), batch.leaves.end(),
                             [](const PlannedLeaf& leaf) { return leaf.claimed; });
  if (batch.directory_states || batch.leaf_states) {
    held.whole = std::move(batch);
    held_.push_back(std::move(held));
    return;
  }
  held.base = std::move(batch.base);
  held.source = std::move(batch.source);
  held.directories = batch.directories.size();
  held.leaves = batch.leaves.size();
  PreviousTexts p;
  for (const PlannedDirectory& d : batch.directories) {
    put_front_coded(held.packed, p.destination, d.destination_path);
    put_front_coded(held.packed, p.relative, d.relative);
    put_held_entry(held.packed, p.path, p.link, d.source);
  }
  for (const PlannedLeaf& leaf : batch.leaves) {
    unsigned char flags = (leaf.regular ? kHeldRegular : 0) | (leaf.claimed ? kHeldClaimed : 0) |
                          (leaf.mapped_source ? kHeldMapped : 0);
    held.packed.push_back(static_cast<char>(flags));
    put_front_coded(held.packed, p.destination, leaf.destination_path);
    put_front_coded(held.packed, p.relative, leaf.relative);
    if (leaf.mapped_source) put_front_coded(held.packed, p.mapped, *leaf.mapped_source);
    put_held_entry(held.packed, p.path, p.link, leaf.source);
  }
  held.packed.shrink_to_fit();
  held_.push_back(std::move(held));
}

DestinationBatch HeldBatches::unpack(size_t i) const {
  const Held& held = held_.at(i);
  if (held.whole) return *held.whole;
  DestinationBatch batch;
  batch.base = held.base;
  batch.source = held.source;
  batch.directories.reserve(held.directories);
  batch.leaves.reserve(held.leaves);
  HeldReader in(held.packed);
  PreviousTexts p;
  for (uint64_t k = 0; k < held.directories; ++k) {
    PlannedDirectory d;
    d.destination_path = in.text(p.destination);
    d.relative = in.text(p.relative);
    d.source = in.entry(p.path, p.link);
    batch.directories.push_back(std::move(d));
  }
  for (uint64_t k = 0; k < held.leaves; ++k) {
    PlannedLeaf leaf;
    unsigned char flags = in.byte();
    leaf.regular = (flags & kHeldRegular) != 0;
    leaf.claimed = (flags & kHeldClaimed) != 0;
    leaf.destination_path = in.text(p.destination);
    leaf.relative = in.text(p.relative);
    if (flags & kHeldMapped) leaf.mapped_source = in.text(p.mapped);
    leaf.source = in.entry(p.path, p.link);
    batch.leaves.push_back(std::move(leaf));
  }
  return batch;
}

void HeldBatches::release(size_t i) {
  // Swapped out, not assigned: a string assigned an empty one keeps its
  // buffer.
  Held gone;
  std::swap(held_.at(i), gone);
}

size_t HeldBatches::memory_bytes() const {
  size_t n = held_.capacity() * sizeof(Held);
  for (const Held& held : held_) n += held.packed.capacity() + held.base.capacity();
  return n;
}

}  // namespace vez
