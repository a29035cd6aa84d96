/*
 * Reports whether VEZ_DEBUG is present and writes one newline-terminated line to descriptor 2,
 * ignoring the write result.
 */
#include "tune/tune_output.h"

#include <cstdlib>
#include <string>

#include "platform/fd_io.h"

namespace vez {

bool tuning_debug_enabled() { return std::getenv("VEZ_DEBUG") != nullptr; }

void print_tuning_stderr_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  (void)platform::write_all(2, text);
}

}  // namespace vez
