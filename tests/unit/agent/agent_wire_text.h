// SSH wire text for building test inputs: u32 lengths and strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vez::agent::test {

inline std::string be32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}
inline std::string str(std::string_view s) {
  return be32(static_cast<uint32_t>(s.size())) + std::string(s);
}

}  // namespace vez::agent::test
