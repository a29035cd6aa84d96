/*
 * Chooses, starts and remembers the worker count of a copy for the auto-tuner.
 * choose_copy_starting_workers runs first and returns a decision carrying the legacy cache key and
 * the route context of the start. start_copy_tuning then spawns the first workers and builds the
 * controller policy. record_copy_tuning_result takes that same decision at the end and writes the
 * recommended count back only where the key or route still matches. The history is optional
 * throughout; when present, each step records an event in it.
 */
#include "tune/copy_tuning.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "output/output.h"
#include "tune/tuning_cache.h"
#include "tune/worker_tuner.h"

namespace vez {
namespace {

// An absent file-system kind is written to the event as JSON null rather than omitted.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string copy_tuning_mode_text(bool inplace, bool compress, uint64_t bandwidth, bool checksum,
                                  std::string_view hash, bool integrity,
                                  std::optional<std::string_view> transfer_hash) {
  // fmt prints the flags as true or false, giving e.g. inplace=false;compress=true;bandwidth=0;…
  // ending in transfer_hash=None; a difference in any one field makes the texts differ.
  return fmt::format(
      "inplace={};compress={};bandwidth={};checksum={};hash={};integrity={};transfer_hash={}",
      inplace, compress, bandwidth, checksum, hash, integrity,
      transfer_hash ? fmt::format("Some({})", *transfer_hash) : std::string("None"));
}

CopyTuningStartDecision choose_copy_starting_workers(const std::shared_ptr<TuningHistory>& history,
                                                     WorkerTuner& tuner,
                                                     const CopyTuningStartInputs& in) {
  CopyTuningStartDecision decision;
  decision.starting_count = in.starting_count;
  // Only an automatic count without overrides consults the legacy cache or the history hint;
  // otherwise the given count stands, though a history still records the route.
  const bool tuned = in.automatic && !in.overrides;

  if (tuned) {
    decision.legacy_key = tuning_cache_key(in.source, in.destination);
    if (decision.legacy_key) {
      if (std::optional<uint64_t> n = tuning_cache_lookup_workers(*decision.legacy_key)) {
        // A remembered count is capped: 48 remembered with a cap of 32 starts 32 workers, and
        // legacy_workers reports 32.
        decision.starting_count = std::min(*n, in.worker_cap);
        decision.legacy_workers = decision.starting_count;
        tuner.set_tuned_worker_target(decision.starting_count);
      }
    }
  }

  if (history) {
    TuningRouteContext route =
        build_tuning_route_context(*history, in.source, in.destination, in.source_filesystem,
                                   in.destination_filesystem, in.mode);
    set_tuning_history_route(*history, route);
    record_tuning_event(
        *history, "context",
        nlohmann::json{{"key", serialize_tuning_route_context(route)},
                       {"source_type", text_or_null(in.source_filesystem_kind)},
                       {"destination_type", text_or_null(in.destination_filesystem_kind)}});
    if (tuned) {
      // The hint is looked up after the legacy cache, so it replaces that count while
      // legacy_workers keeps the cached value for the event.
      decision.hint = tuning_history_starting_workers(*history, route, in.remote_ssh_side);
      if (decision.hint) {
        decision.starting_count = std::min<uint64_t>(decision.hint->workers, in.worker_cap);
        tuner.set_tuned_worker_target(decision.starting_count);
      }
    }
    // The reason follows the same precedence. With a hint it is history even when the cache also
    // answered; default means automatic with nothing remembered, or with overrides given.
    const char* reason = decision.hint             ? "history"
                         : decision.legacy_workers ? "legacy_cache"
                         : in.automatic            ? "default"
                                                   : "explicit";
    record_tuning_event(
        *history, "starting_count",
        nlohmann::json{
            {"workers", decision.starting_count},
            {"reason", reason},
            {"hint",
             decision.hint ? tuning_start_event_json(*decision.hint) : nlohmann::json(nullptr)},
            {"legacy_workers", decision.legacy_workers ? nlohmann::json(*decision.legacy_workers)
                                                       : nlohmann::json(nullptr)}});
    decision.route = std::move(route);
  }

  if (in.verbosity >= 2) {
    if (decision.hint) {
      print_stderr_line(
          fmt::format("vez: auto-tuning: starting with {} connections from transfer {} ({} match)",
                      decision.starting_count, decision.hint->run, decision.hint->matched));
    } else if (decision.legacy_workers) {
      print_stderr_line(
          fmt::format("vez: auto-tuning: starting with {} connections remembered for this path",
                      *decision.legacy_workers));
    }
  }
  return decision;
}

std::optional<WorkerTuningPolicy> start_copy_tuning(const std::shared_ptr<TuningHistory>& history,
                                                    bool automatic, WorkerTuner& tuner,
                                                    const WorkerSpawner& spawn, uint64_t count,
                                                    const std::optional<TuningStartHint>& hint,
                                                    uint64_t ceiling) {
  if (history) {
    record_tuning_event(
        *history, "workers_start",
        nlohmann::json{{"workers", count}, {"active", count}, {"automatic", automatic}});
  }
  tuner.set_tuned_worker_target(count);
  for (size_t slot : tuner.begin_warming_tuning_workers(count)) spawn(slot);
  if (!automatic) return std::nullopt;
  // The ceiling is raised to at least 1, so a ceiling of 0 still allows the minimum of one worker.
  WorkerTuningPolicy policy = new_worker_tuning_policy(count, 1, std::max<uint64_t>(ceiling, 1));
  // Doubling is skipped only when the hint's count reached the copy unchanged: a refine hint of 16
  // with a count of 16 disables it, but a count capped to 12 keeps it.
  if (hint && hint->refine && hint->workers == count) policy.startup_doubling = false;
  return policy;
}

void record_copy_tuning_result(const std::shared_ptr<TuningHistory>& history,
                               const CopyTuningStartDecision& start,
                               const WorkerTuningPolicy& policy, const CopyTuningEndInputs& in) {
  // Nothing is remembered from a copy that failed or stopped, or from a controller that never
  // completed a comparison.
  if (!in.clean || policy.comparisons == 0) return;
  if (!in.overrides && history && start.route) {
    // File-system digests of the route context may be revised during a
    // copy; the route alone decides whether this is the same path.
    TuningRouteContext now =
        build_tuning_route_context(*history, in.source, in.destination, in.source_filesystem,
                                   in.destination_filesystem, in.mode);
    if (now.route == start.route->route) {
      set_tuning_history_recommendation(*history, policy.recommended,
                                        tuning_discovery_complete(policy));
    }
  }
  // legacy_key exists only when the start was tuned. The history recommendation above is written
  // before this check, so a changed key skips only the cache.
  if (start.legacy_key) {
    std::optional<std::string> key = tuning_cache_key(in.source, in.destination);
    if (!key || *key != *start.legacy_key) {
      if (debug_output_enabled()) {
        print_stderr_line(
            "vez: auto-tuning: transport or network context changed during transfer; not "
            "updating cache");
      }
      return;
    }
    store_tuning_cache_workers(*key, policy.recommended);
  }
}

}  // namespace vez
