/*
 * Runs a hook; a nonzero answer becomes errno and reports the call as failed.
 */
#include "platform/fault_points.h"

#include <cerrno>

namespace vez::platform::detail {

bool run_fault_hook(FaultHook hook, FsCall call) {
  int code = hook(call);
  if (code == 0) return false;
  errno = code;
  return true;
}

}  // namespace vez::platform::detail
