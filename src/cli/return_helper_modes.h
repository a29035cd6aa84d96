// The hidden modes through which a receiving machine opens an SSH
// destination for a forwarded authorization (see return_helper_modes.cpp).
#pragma once

#include <string_view>

#include "base/error.h"

namespace vez {

// `--return-connect ENCODED` / `--return-connect-install ENCODED`: replaces
// this process with ssh to the decoded target; returns only on failure
// ("invalid return target", the target check, the install's errors, the
// exec error).
Result<int> run_return_connect(std::string_view encoded_target, bool install);

// `--return-receiver`: one copy request on standard input (10 seconds),
// answered Approved or Error, then the copy's session; exit status 0.
Result<int> run_return_receiver();

}  // namespace vez
