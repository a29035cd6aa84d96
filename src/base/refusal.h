// The refusal of a command line or of its environment: an error of kind
// kUsage (the program's exit status 2) carrying the message as is.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vez {

inline Error refusal(std::string_view message) {
  return Error(std::string(message), ErrorKind::kUsage);
}

}  // namespace vez
