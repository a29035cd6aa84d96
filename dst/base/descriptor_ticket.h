// A ticket for one descriptor lent by a descriptor broker: the broker's
// socket path, its 32-byte session secret, the registered root and what kind
// of descriptor the ticket yields. Shared by the broker, the wire records
// that carry tickets and the worker sessions that redeem them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vez {

enum class DescriptorTicketKind : unsigned char {
  kDirectory = 0,    // the registered root directory
  kSourceLeaf = 1,   // the exact source object registered beside a root
  kStreamRead = 2,   // a stream file opened for reading
  kStreamWrite = 3,  // a stream file opened for writing
};
inline constexpr int kDescriptorTicketKindCount = 4;

// Identifies one registered root within one broker; counted from 1, never
// reused.
using RegisteredRootId = uint64_t;

struct DescriptorTicket {
  std::string socket_path;  // raw path bytes, not necessarily UTF-8
  std::array<unsigned char, 32> secret{};  // never shown in any text form
  RegisteredRootId root_id = 0;
  DescriptorTicketKind kind = DescriptorTicketKind::kDirectory;

  friend bool operator==(const DescriptorTicket&, const DescriptorTicket&) = default;
};

}  // namespace vez
