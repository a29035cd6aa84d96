/*
 * Packs each destination batch into one byte string on push and rebuilds it on unpack. Both
 * directions walk the directories first, then the leaves, field by field in the same order. Texts
 * are front-coded against a PreviousTexts record, and numbers are coded as steps or XORs against
 * its PreviousNumbers, so the writer and the reader must update that record identically. Each
 * batch starts from an empty record, so batches decode independently. A batch that carries
 * looked-up states is kept whole instead. release empties a slot but keeps it, so later indices
 * and count() stay as they were.
 */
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
  // Example: previous "a/b/c", text "a/b/d" gives shared 4, rest 1, and appends only "d".
  size_t shared = 0;
  size_t limit = std::min(previous.size(), text.size());
  while (shared < limit && previous[shared] == text[shared]) ++shared;
  put_varint(out, shared);
  put_varint(out, text.size() - shared);
  out.append(text.substr(shared));
  // The reader's text() updates its own previous the same way, which keeps the two in step.
  previous.assign(text);
}

// The numbers of the entry before, which the next entry's are coded
// against: entries of one walk have near times and inode numbers and
// mostly one mode, owner and device.
struct PreviousNumbers {
  // All start at zero, so the first entry of a batch is coded against zeros.
  uint64_t mtime = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// A signed difference, wrapping: zigzag-encoded so that a small step either
// way takes a byte or two.
uint64_t step(uint64_t value, uint64_t from) { return zigzag64(static_cast<int64_t>(value - from)); }
// The inverse of step: wrapping addition restores the value. Example: value 100 from 103 is a
// difference of -3, zigzag 5; unstep(5, 103) gives 103 + (-3) = 100.
uint64_t unstep(uint64_t coded, uint64_t from) {
  return from + static_cast<uint64_t>(unzigzag64(coded));
}

void put_held_entry(std::string& out, std::string& previous_path, std::string& previous_link,
                    PreviousNumbers& n, const Entry& e) {
  put_front_coded(out, previous_path, e.path);
  // One byte; HeldReader casts it straight back to EntryKind.
  out.push_back(static_cast<char>(e.kind));
  put_varint(out, e.size);
  const auto mtime = static_cast<uint64_t>(e.mtime);
  put_varint(out, step(mtime, n.mtime));
  put_varint(out, e.mtime_nsec);
  // An unchanged mode XORs to 0, which takes one varint byte.
  put_varint(out, e.mode ^ n.mode);
  put_varint(out, e.uid ^ n.uid);
  put_varint(out, e.gid ^ n.gid);
  // Device numbers and nanoseconds are written as plain varints, not coded against the entry
  // before.
  put_varint(out, e.rdev);
  put_varint(out, e.dev ^ n.dev);
  put_varint(out, step(e.ino, n.ino));
  // The base is this entry's own mtime, not the previous one, so the reader must decode mtime
  // before ctime.
  put_varint(out, step(static_cast<uint64_t>(e.ctime), mtime));
  put_varint(out, e.ctime_nsec);
  // A flag byte tells the reader whether a link text follows.
  out.push_back(e.link ? 1 : 0);
  if (e.link) put_front_coded(out, previous_link, *e.link);
  // Updated only after the whole entry is written; HeldReader::entry does the same at its end.
  n = PreviousNumbers{mtime, e.mode, e.uid, e.gid, e.dev, e.ino};
}

// Reads what the functions above wrote: bytes of this process's own.
class HeldReader {
 public:
  // The reader has no length; it stops because unpack reads exactly the counted directories and
  // leaves.
  explicit HeldReader(const char* bytes) : at_(bytes) {}

  uint64_t varint() { return take_varint(at_); }
  unsigned char byte() { return static_cast<unsigned char>(*at_++); }
  // Rebuilds a text from the first `shared` characters of previous plus `rest` new bytes.
  std::string text(std::string& previous) {
    uint64_t shared = varint();
    uint64_t rest = varint();
    std::string out = previous.substr(0, shared);
    out.append(at_, rest);
    at_ += rest;
    previous = out;
    return out;
  }
  Entry entry(std::string& previous_path, std::string& previous_link, PreviousNumbers& n) {
    Entry e;
    e.path = text(previous_path);
    e.kind = static_cast<EntryKind>(byte());
    e.size = varint();
    const uint64_t mtime = unstep(varint(), n.mtime);
    e.mtime = static_cast<int64_t>(mtime);
    e.mtime_nsec = static_cast<uint32_t>(varint());
    e.mode = static_cast<uint32_t>(varint()) ^ n.mode;
    e.uid = static_cast<uint32_t>(varint()) ^ n.uid;
    e.gid = static_cast<uint32_t>(varint()) ^ n.gid;
    e.rdev = varint();
    e.dev = varint() ^ n.dev;
    e.ino = unstep(varint(), n.ino);
    // Uses the mtime decoded just above, matching put_held_entry.
    e.ctime = static_cast<int64_t>(unstep(varint(), mtime));
    e.ctime_nsec = static_cast<uint32_t>(varint());
    if (byte() != 0) e.link = text(previous_link);
    n = PreviousNumbers{mtime, e.mode, e.uid, e.gid, e.dev, e.ino};
    return e;
  }

 private:
  const char* at_;
};

// The texts each field is front-coded against: the same field of the entry
// before.
struct PreviousTexts {
  // Directories and leaves share one record, so the first leaf's texts are coded against the last
  // directory's.
  std::string destination, relative, mapped, path, link;
  PreviousNumbers numbers;
};

// Bits of the single flags byte written before each leaf.
enum HeldLeafFlag : unsigned char { kHeldRegular = 1, kHeldClaimed = 2, kHeldMapped = 4 };

}  // namespace

void HeldBatches::push(DestinationBatch batch) {
  Held held;
  // Computed before any move, so has_claimed answers for whole batches too.
  held.claimed = std::any_of(batch.leaves.begin(), batch.leaves.end(),
                             [](const PlannedLeaf& leaf) { return leaf.claimed; });
  // Batches with directory or leaf states are stored unpacked in `whole`.
  if (batch.directory_states || batch.leaf_states) {
    held.whole = std::move(batch);
    held_.push_back(std::move(held));
    return;
  }
  held.base = std::move(batch.base);
  held.source = std::move(batch.source);
  // The counts tell unpack how many directories and leaves to read back.
  held.directories = batch.directories.size();
  held.leaves = batch.leaves.size();
  // Packed on the heap, then kept in a block of its own (see held_batches.h).
  std::string packed;
  PreviousTexts p;
  for (const PlannedDirectory& d : batch.directories) {
    put_front_coded(packed, p.destination, d.destination_path);
    put_front_coded(packed, p.relative, d.relative);
    put_held_entry(packed, p.path, p.link, p.numbers, d.source);
  }
  for (const PlannedLeaf& leaf : batch.leaves) {
    // The mapped bit tells unpack whether a mapped_source text follows.
    unsigned char flags = (leaf.regular ? kHeldRegular : 0) | (leaf.claimed ? kHeldClaimed : 0) |
                          (leaf.mapped_source ? kHeldMapped : 0);
    packed.push_back(static_cast<char>(flags));
    put_front_coded(packed, p.destination, leaf.destination_path);
    put_front_coded(packed, p.relative, leaf.relative);
    if (leaf.mapped_source) put_front_coded(packed, p.mapped, *leaf.mapped_source);
    put_held_entry(packed, p.path, p.link, p.numbers, leaf.source);
  }
  // Copied out of the heap string into the page-backed storage.
  held.packed.assign(packed.begin(), packed.end());
  held_.push_back(std::move(held));
}

DestinationBatch HeldBatches::unpack(size_t i) const {
  const Held& held = held_.at(i);
  // Returns a copy, so the held batch stays until release.
  if (held.whole) return *held.whole;
  DestinationBatch batch;
  batch.base = held.base;
  batch.source = held.source;
  batch.directories.reserve(held.directories);
  batch.leaves.reserve(held.leaves);
  HeldReader in(held.packed.data());
  // A fresh record, matching the empty one push started from.
  PreviousTexts p;
  for (uint64_t k = 0; k < held.directories; ++k) {
    PlannedDirectory d;
    d.destination_path = in.text(p.destination);
    d.relative = in.text(p.relative);
    d.source = in.entry(p.path, p.link, p.numbers);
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
    leaf.source = in.entry(p.path, p.link, p.numbers);
    batch.leaves.push_back(std::move(leaf));
  }
  return batch;
}

void HeldBatches::release(size_t i) {
  // Swapped out, not assigned: a string assigned an empty one keeps its
  // buffer.
  Held gone;
  // The slot stays in place, so count() and the indices of later batches do not change.
  std::swap(held_.at(i), gone);
}

size_t HeldBatches::memory_bytes() const {
  // Counts the slot array, the packed bytes and each base; the contents of whole batches are not
  // counted.
  size_t n = held_.capacity() * sizeof(Held);
  for (const Held& held : held_) n += held.packed.capacity() + held.base.capacity();
  return n;
}

}  // namespace vez
