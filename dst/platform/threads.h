// Small thread helpers.
#pragma once

#include <string_view>

namespace vez::platform {

// Names the calling thread (shown by ps, top and debuggers). Linux keeps at
// most 15 bytes; a longer name is cut to fit. Never fails.
void set_current_thread_name(std::string_view name);

}  // namespace vez::platform
