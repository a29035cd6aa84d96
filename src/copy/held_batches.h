// The destination batches a deferred plan holds until every source is
// known, packed for the time they wait.
//
// A held batch keeps its leaves and directories as one byte string: every
// text is front-coded against the same text of the entry before it (the
// entries of one walk share most of their path), and every number is a
// varint: times and inode numbers as zigzag-encoded steps from the entry
// before (a change time from its own entry's modification time), mode,
// owner and device XOR the entry before's. A leaf of a small file takes
// some 35 bytes instead of the 300 its structs and strings take. Batches
// that already carry looked-up destination states stay as they are.
//
// Each batch's packed bytes are a page block of their own (platform/
// page_blocks.h): batches are packed on the planning thread and released one
// by one as the plan goes on, and their memory goes back to the system then
// instead of staying in the planning thread's heap for the rest of the copy.
//
// Not thread-safe: the planner's thread owns it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "copy/planner.h"
#include "platform/page_blocks.h"

namespace vez {

class HeldBatches {
 public:
  void push(DestinationBatch batch);
  size_t count() const { return held_.size(); }
  // Whether a leaf of the batch was claimed by another source first.
  bool has_claimed(size_t i) const { return held_.at(i).claimed; }
  // The batch as pushed; the packed copy stays until `release`.
  DestinationBatch unpack(size_t i) const;
  // Frees the batch's storage; it cannot be unpacked again.
  void release(size_t i);
  // Bytes held by the packed batches.
  size_t memory_bytes() const;

 private:
  struct Held {
    std::string base;
    std::shared_ptr<const PlannedSource> source;
    platform::PageString packed;
    uint64_t directories = 0;
    uint64_t leaves = 0;
    bool claimed = false;
    // A batch with looked-up states, kept unpacked.
    std::optional<DestinationBatch> whole;
  };
  std::vector<Held> held_;
};

}  // namespace vez
