// Whole reads and writes on plain descriptors, retrying short transfers and
// interruptions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vez::platform {

// Writes all of `bytes` to `fd`. Fails with the OS error, or with
// "failed to write whole buffer" (kWriteZero) when a write makes no progress.
Status write_all(int fd, std::string_view bytes);

// Reads `fd` to its end. Fails with the OS error of a failed read.
Result<std::string> read_to_end(int fd);

}  // namespace vez::platform
