// The hidden modes through which a receiving machine opens an SSH
// destination for a forwarded authorization (see return_helpers.cpp).
#pragma once

#include "base/error.h"
#include "destination/forward_relay.h"

namespace vez {

// `--return-connect` / `--return-connect-install`: replaces this process
// with ssh to `target`, with `install` after putting this build's helper in
// the target's cache (through the installer start-up handed the connection
// layer); returns only on failure (the install's errors, the exec error).
Result<int> run_return_connect(const destination::AuthTarget& target, bool install);

// `--return-receiver`: one copy request on standard input (10 seconds),
// answered Approved or Error, then the copy's session; exit status 0.
Result<int> run_return_receiver();

}  // namespace vez
