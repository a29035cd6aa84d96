/*
 * Builds the kNotBuilt error that names a request family this build cannot serve.
 */
#include "worker/worker_pending.h"

#include <fmt/format.h>

namespace vez {

Error not_built_yet(std::string_view what) {
  return Error(fmt::format("this build does not include {} yet", what), ErrorKind::kNotBuilt);
}

}  // namespace vez
