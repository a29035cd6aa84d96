// The server side of a return connection: "vez --destination-register NAME
// SOCKET", run by a receiving machine's SSH connection as its remote command.
//
// SOCKET is the server-side end of that connection's Unix-socket forward.
// The registration secret arrives as the first frame on standard input (a
// JSON string, read within 10 seconds), never on the command line. The mode
// checks the socket, pings the receiving machine through it, takes the name's
// lock in the destination registry, proves that the receiving machine owns
// the name (recording its key on first use), publishes NAME.json, answers
// Ready on standard output and then keeps the registration alive until its
// standard input ends (the SSH connection is gone), pinging the receiving
// machine after every 15 seconds without input. NAME.json and the socket are
// removed on the way out unless something else has taken their place.
//
// Exit statuses: 0 when standard input ended; 75 for an interrupted
// connection and for a name still held by the same receiving machine's
// previous helper (the receiving machine reconnects after its back-off);
// errors (exit 1) for every refusal.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vez::destination {

// The mode with its two arguments. Prints its own "vez: …" lines for the
// statuses 75; returns the exit status or the error to print.
Result<int> run_destination_register(std::string_view name, std::string_view socket);

}  // namespace vez::destination
