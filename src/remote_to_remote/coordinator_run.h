// The local ssh that runs the coordinator of a copy between two hosts, and
// this machine's side of it while it runs: the manifest fed to it, its
// output relayed here, the receipt lines picked out of that output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote_to_remote/relayed_receipt.h"

namespace vez {

struct CoordinatorRun {
  int status = 0;                                // the wait status of the local ssh
  std::optional<RelayedReceiptCapture> capture;  // none: no receipt line arrived
};

// Runs the coordinator's ssh (`argv`) and stays with it to its end: feeds
// `manifest` to its standard input, relays its standard output (each line
// made terminal-safe when standard output is a terminal), and spools the
// receipt lines out of it when `expect_receipt`.
//
// Its standard input stays open, after the manifest, until ssh has ended:
// the coordinator takes the end of its input for the end of this vez
// (VEZ_INTERNAL_ATTACHED_INPUT), so a Ctrl-C, a kill or a lost connection
// here stops the copy there instead of leaving it to run on unseen. A
// failed relay closes it too: this run fails, and the coordinator has no
// business going on. Errors: "spawn {program}: ...", "read remote
// coordinator output: ...", the receipt relay's, "wait for {program}: ...",
// and "send mapping to remote coordinator: ..." when ssh ended 0 but did
// not take the whole manifest.
Result<CoordinatorRun> run_attached_coordinator(const std::vector<std::string>& argv,
                                                bool expect_receipt, std::string_view manifest);

// Runs the ssh that launches a detached coordinator, with no standard
// input, and keeps the first 64 KiB of its standard output in `captured`.
// Its wait status.
Result<int> run_detached_launch(const std::vector<std::string>& argv, std::string& captured);

}  // namespace vez
