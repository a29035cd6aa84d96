// The transport diagnostics of a copy: with -vv, how the copy reaches each
// remote side and how its data travels (helper, advertised TCP addresses
// and the preflight's choice, congestion control, TCP or SSH data, starting
// concurrency), printed on standard error; and the TCP connection-lifetime
// block that --stats appends to its statistics on standard output.
//
// How to use: the copy driver describes each remote side in a
// SideDiagnostics (from its endpoint settings and session snapshot)
// and calls print_transport_diagnostics after the data transport is set
// up, print_small_copy_transport_diagnostics after a small copy, and
// format_tcp_lifetime_report with the lifetime records its workers
// gathered. The *_lines functions return the exact lines for tests.
//
// Nothing here fails: missing values print as "unavailable" or leave their
// line out. Pure text apart from the print calls; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "report/data_transport_kind.h"
#include "wire/records.h"

namespace vez {

enum class CandidateReachability : unsigned char { kUntested, kNotReachable, kReachable };

struct DiagnosticsCandidate {
  std::string address;      // format_socket_address of the address and the advertised port
  uint32_t speed_mbps = 0;  // 0: unknown
  bool ssh_target = false;
  bool selected = false;
  CandidateReachability state = CandidateReachability::kUntested;
};

// One remote side: its endpoint settings and its session snapshot.
struct SideDiagnostics {
  std::string endpoint;          // format_remote_endpoint
  std::string ssh_command_word;  // the first word of the SSH command ("ssh")
  bool has_handshake = false;    // the snapshot holds handshake details
  std::string remote_platform;   // from the helper's answer
  std::string helper_build;      // the helper's build identity
  std::optional<std::pair<unsigned, unsigned>> openssh_version;  // probe_openssh_version
  bool return_authorization = false;
  bool bootstrap_allowed = false;
  bool installed_now = false;                 // read under the connection state's lock
  std::optional<std::string> grant_or_route;  // restricted grant or named route
  bool explicit_helper_path = false;
  std::optional<std::vector<DiagnosticsCandidate>> candidates;
  std::optional<std::string> congestion_control;  // in use on the data sockets
  DataTransportKind transport = DataTransportKind::kSsh;
  bool tcp_planned = false;
  std::optional<std::string> tcp_failure;      // the data path's TCP failure text
  std::optional<std::string> recorded_reason;  // the snapshot's reason
};

struct TransportDiagnosticsOptions {
  bool quiet = false;
  uint8_t verbosity = 0;
  bool rsync_syntax = false;
  bool dry_run = false;
  std::optional<std::string> requested_congestion;  // --tcp-congestion
  bool no_tcp = false;
  bool automatic_workers = true;
  uint64_t worker_count = 0;  // the starting worker count
};

// The header block of one side: "vez: {endpoint}:", then with handshake
// details the control, ssh client and helper lines.
std::vector<std::string> session_diagnostics_lines(const SideDiagnostics& side, bool cp_syntax);
// The full report; a null side is in-process or a local receiver and is
// not reported. Empty when quiet or below -vv.
std::vector<std::string> transport_diagnostics_lines(const TransportDiagnosticsOptions& options,
                                                     const SideDiagnostics* source,
                                                     const SideDiagnostics* destination);
void print_transport_diagnostics(const TransportDiagnosticsOptions& options,
                                 const SideDiagnostics* source, const SideDiagnostics* destination);
// A copy done on the control connection; `remote` null for an in-process
// side.
std::vector<std::string> small_copy_transport_diagnostics_lines(
    const TransportDiagnosticsOptions& options, const SideDiagnostics* remote);
void print_small_copy_transport_diagnostics(const TransportDiagnosticsOptions& options,
                                            const SideDiagnostics* remote);

// One data connection of a finished worker session: the statistics of its
// two ends and the label of the data path it used.
struct TcpLifetimeRecord {
  std::optional<TcpSocketStats> local;
  std::optional<TcpSocketStats> remote;
  std::string path_label;
};
// The lifetime block, beginning with a newline, for the --stats block.
std::string format_tcp_lifetime_report(std::span<const TcpLifetimeRecord> records,
                                       bool data_over_ssh);
// "unavailable", "{count} ({:.3}% of sent)" or "{count} (percentage
// unavailable)".
std::string format_count_with_share(std::optional<uint64_t> part, std::optional<uint64_t> whole);

}  // namespace vez
