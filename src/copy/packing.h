// Varints of the copy's packed tables (unsigned LEB128): appended to and
// read back from bytes this process wrote itself, so reading trusts them.
#pragma once

#include <cstdint>
#include <string>

namespace vez::packing {

// Ends the process after "vez: internal error: TABLE: WHAT": a packed table
// asked to hold more than its fields can say.
[[noreturn]] void table_fault(const char* table, const char* what);

// `out`: a std::string, or a byte string of another allocator.
template <class Bytes>
inline void put_varint(Bytes& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

inline uint64_t take_varint(const char*& at) {
  uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    auto byte = static_cast<unsigned char>(*at++);
    value |= uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

}  // namespace vez::packing
