// The records a copy leaves in its tuning-history run: the "start" record
// the run opens with and the outcome record it closes with, both built
// from the copy request and the progress reporter's counters.
//
// Pure; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "copy/copy_request.h"
#include "tune/copy_tuning.h"

namespace vez {

class ProgressReporter;

// {"policy_version": 7, "automatic", "configured_workers" (null when
// automatic), "worker_limit" (null when none), "bandwidth_limit",
// "compression", "inplace", "checksum", "comparison_hash",
// "transfer_integrity", "transfer_hash" (null when none), "overrides"
// ("None" without overrides), "sample_ms": 2500, "file_credit": 524288}.
nlohmann::json copy_tuning_start_record(const CopyRequest& request);

// {"elapsed_ms", "copying_ms" (null when no bytes moved), "bytes", "files",
// "unchanged_bytes", "errors"}.
nlohmann::json copy_tuning_outcome_record(const ProgressReporter& reporter);

// The settings text runs of one route must share to learn from each other.
std::string copy_tuning_mode(const CopyRequest& request);

// The start inputs of a copy between local trees, with the count chosen so
// far and the worker cap.
CopyTuningStartInputs copy_tuning_start_inputs(const CopyRequest& request, uint64_t starting,
                                               uint64_t worker_cap);

// The --stats connections value of a tuned copy: "auto: settled at {} (path
// {a -> b -> ...}, peak {})".
std::string tuned_connections_text(const WorkerTuningPolicy& policy);

}  // namespace vez
