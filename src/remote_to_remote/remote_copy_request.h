// A `vez cp` between two SSH hosts as typed fields: what the front end
// (cli/remote_copy_request_builder) hands the driver. Nothing here knows
// the parsed command line; the driver and its tests build this directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/hash_algorithm.h"
#include "copy/copy_request.h"
#include "report/results_stream.h"
#include "restricted/copy_grant.h"
#include "tune/transfer_tuning.h"

namespace vez {

// How the coordinator logs in to its peer (--peer-auth).
enum class PeerLogin : unsigned char {
  kRestricted,      // the destination account's enrollment key, a signed grant
  kBroker,          // a constrained agent broker here signs the peer login
  kOwnCredentials,  // no agent forwarded
  kFullAgent,       // the whole local agent forwarded
};

// The options the delegated `vez cp` is handed as the user gave them.
struct DelegatedCopyOptions {
  bool compress = true;
  bool checksum = false;  // compare contents, by `compare_hash`
  HashAlgorithm compare_hash = HashAlgorithm::kBlake3;
  std::optional<HashAlgorithm> transfer_hash;
  std::optional<std::string> resource_limits;  // the --resource-limits value, when any is set
  std::optional<TransferTuning> tuning;        // --performance-tuning, when given
  bool only_new = false;
  bool only_existing = false;
  bool skip_newer = false;
  bool follow = false, follow_src = false, follow_dst = false;
  bool prune = false;
  bool inplace = false;
  std::vector<std::string> ignore;  // --ignore patterns in command-line order
  bool preserve_permissions = false;
  bool preserve_ownership = false;
  bool preserve_specials = false;
  bool stats = false;
  std::optional<uint64_t> max_delete;
  bool no_tcp = false;
  bool tcp_plain = false;
  std::optional<std::string> tcp_congestion;
  std::string tcp_ports = "47600-47699";
};

struct RemoteToRemoteRequest {
  // The sources, each on an SSH endpoint, and the destination on another.
  std::vector<CopySource> sources;
  CopyDestination destination;
  PlacementKind placement = PlacementKind::kNone;
  PlacementCondition condition = PlacementCondition::kNone;
  std::optional<std::string> cwd, root;
  // A --mapping manifest, read here and fed to the coordinator; its links
  // are followed when `follow_mapping_links`.
  std::optional<std::string> mapping;
  bool follow_mapping_links = false;

  // Where the copy runs and how it reaches the other host.
  bool coordinate_at_destination = false;  // --coordinate-at dst
  PeerLogin peer_login = PeerLogin::kRestricted;
  bool detach = false;
  std::optional<std::string> rsh;
  std::optional<std::string> vez_path;
  bool no_bootstrap = false;
  // The copy's connection count (--workers, else the --resource-limits
  // workers), which bounds the broker's signatures.
  std::optional<uint64_t> workers;

  // The grant of a command-restricted destination, as the command line asks
  // for it; the mapping bytes are the driver's.
  restricted::RestrictedCopySettings grant;
  // --receiver-max-entries, --receiver-max-bytes or --receiver-receipt.
  bool receiver_limits_given = false;

  DelegatedCopyOptions delegated;

  bool dry_run = false;
  bool quiet = false;
  uint8_t verbose = 0;
  bool progress = false;
  bool no_progress = false;
  // --results or --results-fd.
  std::optional<ResultsOptions> results;
};

}  // namespace vez
