// The TCP port range remote listeners bind their data listeners in.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace vez {

struct PortRange {
  uint16_t first = 0;
  uint16_t last = 0;

  friend bool operator==(const PortRange&, const PortRange&) = default;
};

// "A-B" (split at the first "-") or a single port "N" meaning N-N. Each
// side may carry white space around it and one leading "+", and must be a
// decimal number in 0..65535; the last port must not be below the first.
// Anything else fails with "bad port range {text}", the text as given.
Result<PortRange> parse_tcp_port_range(std::string_view text);

}  // namespace vez
