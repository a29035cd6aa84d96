// More SSH connections for one restricted copy. Every connection made with
// an enrollment key lands in the forced command, and only the first carries
// the grant, which cannot be presented twice. So the live receiver opens a
// private admission socket "w-XXXXXX/s" in the enrollment directory and
// hands the sender a ticket, "{directory name}:{64 hex digits of a 32-byte
// secret}", in its HelloOk. A further connection asks for
// `vez --server --restricted-worker={ticket}`; the process sshd starts for
// it (the relay) sends the 32 secret bytes on the socket and from then on
// only copies bytes between its standard input and output and the socket.
// The live receiver serves each admitted connection as one more connection
// of the same grant, in its own process, under the same authority.
#pragma once

#include <memory>
#include <string_view>

#include "server/server_session.h"

namespace vez::restricted {

// The admission of `authority`'s SSH workers, started for a control session
// (see WorkerAdmissionStarter). When it cannot start, the ticket says why:
// "start restricted SSH workers: {cause}".
WorkerAdmissionStarter ssh_worker_admission_starter(std::shared_ptr<RequestAuthority> authority);

// The relay of the worker form, run in the enrollment directory: checks the
// ticket, that the enrollment is not revoked and the admission directory,
// joins the live receiver and relays until its socket ends. Errors: "invalid
// SSH worker ticket", the revocation refusal, the private-directory check,
// "join live restricted copy: {os error}", "relay restricted SSH worker:
// {cause}".
Status join_live_restricted_copy(std::string_view ticket);

}  // namespace vez::restricted
