// Looking up the one source object of a stream copy (a pipe or a file read
// as a byte stream), optionally confined beneath a root directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fsops/rooted.h"
#include "platform/unique_fd.h"

namespace vez {

// The looked-up object: its status as looked up, the directory holding it
// (empty for a directory reached without a known parent) and its name
// there. Nothing of the object itself is opened, so a FIFO is never opened
// and no reader ever appears on it.
struct StreamSourceEntry {
  PathStat stat;
  platform::UniqueFd parent;
  std::string name;
};

// Resolves `path` through the operator path layer: beneath `root` when one
// is given (the walk may not leave it; the root must be a directory: "source
// root must be a directory"), else from the working directory or "/".
// Symbolic links on the way, and a final one, are followed only with
// `follow`; without it a link component fails the lookup and a final link is
// the result itself. Errors are those of the operator path layer.
Result<StreamSourceEntry> open_stream_source_root(std::string_view path,
                                                  std::optional<std::string_view> root,
                                                  bool follow);

}  // namespace vez
