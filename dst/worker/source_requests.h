// The source side of the two requests with which a copy learns what it is
// going to copy: Scan (the walk itself is the session's; this decides what
// it may walk) and Stat with registered source references. A pinned leaf is
// looked up twice around the building of its Entry, so an object swapped in
// between is noticed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "wire/messages.h"
#include "worker/worker_state.h"

namespace vez {

// What a source scan walks: a registered source.
struct SourceScanTarget {
  std::string relative;
  SourceTarget target;
};

// nullopt: the session scans the request's own path as usual. Refusals:
// "source scan is not valid on a destination worker", "source scan omitted
// its registered source reference", the lookup errors.
Result<std::optional<SourceScanTarget>> handle_source_scan_request(
    const WorkerSessionState& state, const std::optional<RegisteredPath>& source);

// Stat: one optional Entry per path. Without source references on a
// destination, plain or unconfined session this is the destination stat.
Result<std::vector<std::optional<Entry>>> stat_sources(const WorkerSessionState& state,
                                                       const req::Stat& request);

}  // namespace vez
