// Closing a persistence scope: every SSH master kept in it is asked to exit,
// every file of its endpoints is removed, then the scope itself.
//
// Closing removes only what it recognises. It first marks the scope as
// closing (".vez-persistence-closing", which makes new recordings fail) and
// audits every entry: the markers, the endpoint records "KEY.json", and for
// a key with a record its socket KEY and the files KEY.pool, KEY.pool.lock,
// KEY.recv, KEY.recv-lock and KEY.recv-json. Anything else refuses the
// whole close before a master is stopped or a file removed. Then, endpoint
// by endpoint in the order of their records: background receiving and the
// session pool are stopped, a live master is sent `ssh -O exit`, the socket
// and the record are removed. The closing marker goes last, then the scope
// marker and the directory.
//
// A failed close leaves the scope closing with the endpoints done so far
// gone; running it again continues where it stopped.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace vez {

// How long a master may take to answer `ssh -O exit` before that ssh is
// killed and the close fails.
inline constexpr std::chrono::seconds kMasterExitWait{10};

// Closes `scope` (see above). Failures, besides those of reading the
// records and the system errors of the markers: "refusing to remove
// persistence scope {} because it contains unrecognized entry \"{}\"",
// "ask SSH master for {} to exit", "SSH master for {} refused to exit ({}):
// {}", "refusing to remove unexpected directory at SSH control path {}",
// "remove SSH control socket {}", "remove endpoint record {}", "remove
// persistence marker from {}", "remove persistence scope {}".
Status close_persistence_scope(std::string_view scope,
                               std::chrono::milliseconds exit_wait = kMasterExitWait);

}  // namespace vez
