// The two output services the auto-tuner uses: whether debug output is on
// (VEZ_DEBUG present, whatever its value) and one diagnostic line on
// standard error. Any thread may call them; a failed write is ignored.
#pragma once

#include <string_view>

namespace vez {

bool tuning_debug_enabled();
void print_tuning_stderr_line(std::string_view line);

}  // namespace vez
