// `vez rm` and `vez clean-partials` on this machine or an SSH host.
//
// run_rm_command opens one worker session to the machine that holds the
// selected paths (in process for a local endpoint, the helper over SSH for
// a remote one), hands the whole removal to the native removal engine there
// and turns its trace lines and outcome batches into terminal output, the
// progress line, --results records, a summary line ("vez: removed N
// entries in M:SS[, extras]", "would remove" for a dry run) and an exit
// status: 0 when nothing failed, 23 when some entry failed (each printed
// as "vez: remove {path}: {message}"). Missing selectors and entries that
// were already gone do not change the status.
//
// Failures returned (the caller prints "vez: {error}" and exits 1): "all
// paths must be on the same host", the results stream's open errors, the
// session's connect errors, planning refusals of the engine (for a remote
// endpoint prefixed "{endpoint}: remove: "), and "--results stream became
// unavailable; stopping native removal". The "result" record is written
// whenever the stream is usable, "failed" with exit code 1 in those cases.
//
// Runs on the calling thread; the progress ticker runs beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "wire/messages.h"

namespace vez {

// Where a selector's path lives; none: this machine.
struct RemovalEndpoint {
  std::string host;
  std::optional<std::string> user;
  std::optional<uint16_t> port;
  friend bool operator==(const RemovalEndpoint&, const RemovalEndpoint&) = default;
};

struct RemovalSelector {
  std::string path;  // as written, raw bytes
  RemoveSelectorKind kind = RemoveSelectorKind::kNonDirectory;
  std::optional<RemovalEndpoint> endpoint;
};

// Everything one removal run reads, built by the command-line front end.
struct RemovalRequest {
  std::vector<RemovalSelector> selectors;
  std::optional<std::string> cwd;
  std::optional<std::string> root;
  bool follow = false;  // --follow or --follow-src
  bool dry_run = false;
  bool quiet = false;
  uint8_t verbose = 0;
  bool progress = false;
  bool no_progress = false;
  uint64_t workers = 8;
  bool workers_automatic = true;  // 32 for a local endpoint
  std::optional<std::string> results;
  std::optional<int32_t> results_fd;
  // How a remote endpoint is reached.
  std::optional<std::string> rsh;
  std::optional<std::string> vez_path;
  bool no_bootstrap = false;
  std::optional<std::string> pscope;  // the persistence scope of the SSH connection
};

Result<int> run_rm_command(const RemovalRequest& request);

}  // namespace vez
