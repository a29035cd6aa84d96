// Choosing and reaching the direct TCP data paths of an endpoint.
//
// A listener advertises its addresses with their link speeds; this module
// turns them into candidates, adds the host the endpoint's SSH connection
// reaches, probes every candidate with short connection attempts, selects
// the reachable ones worth using (the fastest, and those at least half as
// fast), and connects data connections to the selected addresses in turn.
//
// Threads: probe_tcp_candidates starts one detached resolver thread per
// candidate and one detached probe thread per distinct socket address; it
// returns at most about 1.1 seconds after the probes start, leaving late
// threads to finish on their own. A TcpDataPath is a value; copies share
// its rotation counter and reverse acceptor, so every thread may connect
// through its own copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"
#include "report/data_transport_kind.h"
#include "wire/json_records.h"
#include "wire/records.h"
#include "wire/tcp_records.h"

namespace vez {

struct ReverseTcpAcceptor;

inline constexpr size_t kMaxAdvertisedAddresses = 64;
inline constexpr size_t kMaxProbeCandidates = 65;
inline constexpr size_t kMaxResolvedProbeAddresses = 128;

// "Ssh", "EncryptedTcp", "PlaintextTcp".
std::string_view data_transport_kind_name(DataTransportKind kind);

// What probing needs to know of the endpoint: the host the SSH connection
// reaches and how ssh is run.
struct DataProbeEndpoint {
  std::string host;
  std::optional<uint16_t> port;          // the SSH port, when one was given
  std::vector<std::string> ssh_command;  // program and its fixed words
};

struct ProbeOptions {
  std::chrono::milliseconds connect_timeout{1000};
  std::chrono::milliseconds deadline{1100};  // after the probes started
  // The SSH target of the endpoint, or none when no candidate should be
  // added for it; ssh_probe_target when empty.
  std::function<std::optional<std::string>(const DataProbeEndpoint&)> ssh_target;
};

// The host the endpoint's SSH connection reaches: the host itself unless the
// ssh program is OpenSSH (its first word ends in "ssh"), which is asked with
// "-G" (the fixed words, "-G", "-p PORT" when a port is set, "--", the
// host) for its "hostname" line. None when the command cannot be started.
std::optional<std::string> ssh_probe_target(const DataProbeEndpoint& endpoint);

// Steps before probing: more than 64 advertised addresses fail with "TCP
// listener advertised too many addresses (limit 64)"; the advertised
// addresses become RemoteInterface candidates; the SSH target, unless equal
// to an advertised address, is inserted before the first overlay-network
// candidate (or appended) as an SshTarget candidate of speed 0; more than 65
// candidates fail with "too many TCP probe candidates".
Result<std::vector<TcpCandidate>> probe_candidates(const std::vector<AdvertisedAddress>& advertised,
                                                   const std::optional<std::string>& ssh_target);

// Builds the candidates and probes them on `port`: every candidate is
// resolved (a name that does not resolve is unreachable), every distinct
// socket address is tried once with a connect timeout, and probing ends when
// the outcome can no longer change the selection or at the deadline;
// candidates still unsettled then keep reachable unset. Fails as
// probe_candidates does, with "TCP candidates resolved to too many
// addresses (limit 128)", or when a thread cannot start ("start TCP address
// resolver: ...", "start TCP address probe: ...").
Result<std::vector<TcpCandidate>> probe_tcp_candidates(
    const DataProbeEndpoint& endpoint, const std::vector<AdvertisedAddress>& advertised,
    uint16_t port, const ProbeOptions& options = {});

// Sets `selected` on every candidate: none without a reachable one; only the
// first reachable one when no reachable candidate has a known speed; else
// every reachable one at least half as fast as the fastest reachable one.
void select_tcp_candidates_by_link_speed(std::vector<TcpCandidate>& candidates);

// The selected data path of an endpoint.
struct TcpDataPath {
  std::vector<std::string> addresses;     // never empty
  std::vector<uint8_t> token;             // 16 bytes; empty for a named destination
  std::optional<wire::TcpRecordKey> key;  // none: plaintext records
  std::optional<std::string> congestion_control;
  std::optional<std::string> failure_text;
  std::shared_ptr<std::atomic<uint64_t>> next_address = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<ReverseTcpAcceptor> acceptor;  // a named destination's reverse connections
  uint16_t port = 0;
  bool failed = false;
};

// The connect timeout of a data connection.
inline constexpr std::chrono::milliseconds kDataConnectTimeout{4000};

// A connected socket to one of the path's addresses on its port. Successive
// calls on one path (and its copies) start at successive addresses; each
// address is tried once, each of its resolved socket addresses in resolver
// order. Failures: "no data address"; the last error when every attempt
// failed ("cannot resolve {address}", or "{socket address}: {error}"); a
// congestion control the kernel refuses ends the connect at once with a
// kTcpCongestion error under "could not configure the connecting data socket
// to {socket address}".
Result<platform::UniqueFd> connect_data_address(
    const TcpDataPath& path, std::chrono::milliseconds timeout = kDataConnectTimeout);

// "[host]:port" for a host text holding ":", else "host:port".
std::string format_socket_address(std::string_view host, uint16_t port);

}  // namespace vez
