// What the serving side needs to know about a request before it serves it:
// which connections may carry it, the destination guards it carries, and
// how much file data it moves.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "wire/messages.h"

namespace vez {

// Tags only the control connection may send: 1, 3, 4, 6 to 10, 30, 32, 33,
// 38, 39, 40 and 43.
bool is_control_only_request(uint32_t tag);
// Tags a source worker may send: 2, 5, 21, 22, 23, 27, 29, 31, 34, 35, 37
// and 41.
bool is_source_worker_request(uint32_t tag);

// Every destination guard field of `request`, present or not, in wire
// order: the last field of the guard-carrying requests (tags 2, 5, 12 to
// 19, 21, 24, 25, 27, 28, 40 and 42) and of each WriteSmallFiles element.
// The pointers stay valid while `request` is not changed otherwise.
std::vector<std::optional<ContainerGuard>*> guard_fields(WireRequest& request);
// True when one of the request's guard fields holds a guard.
bool carries_guard(const WireRequest& request);

// The file data a request moves, as the serving side counts it for its
// statistics: ReadBlock one block of its length, ReadSmallBlocks one block
// per element and their lengths, WriteRange one block of its data,
// WriteSmallFiles one block per element and their data; nothing for the
// rest.
struct DataVolume {
  uint64_t blocks = 0;
  uint64_t bytes = 0;
  friend bool operator==(const DataVolume&, const DataVolume&) = default;
};
DataVolume request_data_volume(const WireRequest& request);

}  // namespace vez
