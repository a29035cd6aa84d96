// Decoding of gzip files, the form release archives are published in. The
// one user of zlib.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace vez {

// Reads the gzip stream from descriptor `in` through an 8 KiB buffer and
// hands the decoded bytes to `sink`, stopping once `limit` decoded bytes
// were handed over (the rest of the stream is not decoded). A stream that
// is not gzip, is corrupt or ends early fails; a read failure is returned
// as the OS error.
Status gunzip_into(int in, uint64_t limit, const std::function<Status(std::string_view)>& sink);

}  // namespace vez
