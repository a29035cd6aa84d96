// The host and port of an SSH endpoint's text, after any "USER@".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vez {

struct HostPortText {
  std::string_view host;
  std::optional<std::string_view> port;  // the text after the port's ":"
};

// Splits "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT"; `whole` is the
// endpoint as the user wrote it, for the refusals. The parts view `rest`.
Result<HostPortText> split_host_port(std::string_view rest, const std::string& whole);

}  // namespace vez
