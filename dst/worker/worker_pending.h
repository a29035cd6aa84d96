// Requests whose serving modules this build does not contain yet (the
// descriptor streams of descriptor copies, served by the remote server
// side): the dispatcher answers them with this error, so a client learns
// what is missing instead of receiving a wrong answer.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vez {

// "this build does not include {what} yet" (ErrorKind::kNotBuilt).
Error not_built_yet(std::string_view what);

inline constexpr std::string_view kDescriptorStreams = "descriptor streams";

}  // namespace vez
