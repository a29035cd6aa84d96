// The SSH sides of a copy: how an endpoint operand with a host becomes the
// endpoint specification its sessions are opened from, and how the control
// and worker sessions of such a side are opened. A side without a host is
// served in this process by the driver's own sessions.
//
// Every session of a remote side runs `vez --server` on the host through
// the user's ssh (session/connect.h): the control session as the side's
// ControlMaster. Each worker connects over the side's direct TCP data path
// while it has a working one (copy/data_transport.h), else over that master
// (a copy of small files only) or over an ssh connection of its own.
//
// Failures are the session layer's, with the endpoint text in them; a
// failed control connect of the source side wins over the destination's.
// open_copy_control_sessions runs the source connect on a thread of its own
// and joins it before returning; everything else runs on the caller's
// thread, and worker threads may open worker sessions in parallel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "copy/copy_request.h"
#include "report/transport_report.h"
#include "session/endpoint_spec.h"
#include "session/remote_session.h"
#include "wire/records.h"

namespace vez {

// The endpoint specification of each side; none for this machine.
struct CopySides {
  std::optional<RemoteEndpointSpec> source;
  std::optional<RemoteEndpointSpec> destination;

  bool any_remote() const { return source || destination; }
};

// The sides of `request` (its first source names the source side). Fails
// as endpoint_ssh_settings does (an unsplittable --rsh, an explicit port
// with a non-ssh --rsh, a control directory that cannot be made).
Result<CopySides> copy_sides(const CopyRequest& request);

// True when both sides are served by the same machine and account: both
// local, or both the same user, host and port. Only then can one side's
// session compare the other's registered roots with its own directories.
bool sides_share_a_server(const CopyRequest& request);

// Whether the destination side can create socket nodes beneath its
// confined root: this machine's own answer for a local destination, the
// helper's handshake for a remote one (false before a handshake).
bool destination_creates_socket_nodes(const CopySides& sides);

struct CopyControlSessions {
  std::unique_ptr<RemoteSession> source;
  std::unique_ptr<RemoteSession> destination;
};

// The control sessions of both sides, opened at the same time; a local side
// gets `open_local()`. With VEZ_DEBUG and a remote side, "vez: control
// connections up in {:.2}s".
Result<CopyControlSessions> open_copy_control_sessions(
    const CopySides& sides, const CopyRequest& request,
    const std::function<std::unique_ptr<RemoteSession>()>& open_local);

// A worker session of a remote source side that reads below `roots`, or of
// a remote destination side that writes below `root` (none for a receiver
// confined to its enrolled root, which guards every request itself).
// `over_master` lets it join the side's ssh master (a copy of small files
// only).
Result<std::unique_ptr<RemoteSession>> open_remote_source_worker(
    const RemoteEndpointSpec& spec, const CopyRequest& request,
    const std::vector<RegisteredSourceRoot>& roots, bool over_master);
Result<std::unique_ptr<RemoteSession>> open_remote_destination_worker(
    const RemoteEndpointSpec& spec, const CopyRequest& request,
    const std::optional<DestinationRootTicket>& root, bool over_master);

// The route of the dry-run summary: "local filesystem; {N} workers (fixed)",
// "{T} to {E}; {N} initial connections (auto-tuned)", "{T} from {E}; ...",
// or "{T} from {E} through this machine, {T} to {E}; ...", where T is how
// the side's data travels ("ssh", "encrypted TCP", "plaintext TCP").
std::string copy_route_description(const CopySides& sides, uint64_t workers, bool automatic);

// What -vv reports of a remote side after its control session's handshake
// and its data-path selection: endpoint, ssh program and its version, the
// helper's platform and build and where the helper came from, the probed
// data addresses, congestion control and how its data travels.
// `tcp_planned`: TCP data was not switched off.
SideDiagnostics copy_side_diagnostics(const RemoteEndpointSpec& spec, bool tcp_planned);

// print_transport_diagnostics with each remote side's diagnostics.
void print_copy_transport_diagnostics(const TransportDiagnosticsOptions& options,
                                      const CopySides& sides);

}  // namespace vez
