// The entry of an ordinary `vez cp` or `vez rsync`: the invocation becomes
// the copy job and the copy driver runs it.
#include "cli/copy_request_builder.h"
#include "cli/handlers.h"
#include "copy/driver.h"

namespace vez {

Result<int> copy_entry_point(NativeInvocation invocation) {
  VEZ_TRY(CopyRequest request, build_copy_request(invocation));
  return run_copy(request);
}

}  // namespace vez
