// The destination planner driven without a destination: entries made by
// hand, a destination whose answers are scripted, and a planner run that
// tells what was decided per destination path.
#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "copy/planner.h"
#include "copy/scheduler.h"
#include "report/progress.h"
#include "session/remote_session.h"
#include "testing/quiet_session.h"

namespace vez::planner_testing {

inline constexpr int64_t kMtime = 1700000000;

inline Entry file_entry(std::string path, uint64_t size, int64_t mtime = kMtime) {
  Entry e;
  e.path = std::move(path);
  e.kind = EntryKind::kFile;
  e.size = size;
  e.mtime = mtime;
  e.mode = 0100644;
  e.dev = 1;
  e.ino = 100 + size;
  return e;
}

inline Entry special_entry(std::string path, EntryKind kind, uint32_t type) {
  Entry e;
  e.path = std::move(path);
  e.kind = kind;
  e.mode = type | 0644;
  e.mtime = kMtime;
  e.dev = 1;
  e.ino = 50 + static_cast<uint64_t>(kind);
  return e;
}

inline Entry dir_entry(std::string path) {
  Entry e;
  e.path = std::move(path);
  e.kind = EntryKind::kDir;
  e.mode = 040755;
  e.dev = 1;
  e.ino = 7;
  return e;
}

inline Entry symlink_entry(std::string path, std::string target) {
  Entry e;
  e.path = std::move(path);
  e.kind = EntryKind::kSymlink;
  e.mode = 0120777;
  e.mtime = kMtime;
  e.dev = 1;
  e.ino = 40;
  e.link = std::move(target);
  return e;
}

// A destination whose stats come from `present` and whose sidecar paths
// come from `sidecars` (a path missing there is answered with an error
// text, or with a sidecar of its own when `any_sidecar` is set). Every request is kept in `sent`;
// every change is applied with success.
class ScriptedDestination final : public testing::QuietSession {
 public:
  std::map<std::string, Entry> present;
  std::map<std::string, std::string> sidecars;
  bool any_sidecar = false;
  std::vector<WireRequest> sent;

  Result<std::optional<std::vector<uint8_t>>> send_request_returning_buffer(
      WireRequest request) override {
    pending_.push_back(answer(request));
    sent.push_back(std::move(request));
    return std::optional<std::vector<uint8_t>>();
  }
  Result<WireResponse> read_response() override {
    if (pending_.empty()) return fail("no reply owed");
    WireResponse r = std::move(pending_.front());
    pending_.pop_front();
    return r;
  }

  // The paths of every sidecar request, in order (PlanBatch's and
  // CheckPaths' alike).
  std::vector<std::vector<std::string>> sidecar_requests() const {
    std::vector<std::vector<std::string>> out;
    for (const WireRequest& r : sent) {
      if (const auto* plan = std::get_if<req::PlanBatch>(&r)) {
        if (!plan->partial_paths.empty()) out.push_back(plan->partial_paths);
      } else if (const auto* check = std::get_if<req::CheckPaths>(&r)) {
        out.push_back(check->paths);
      }
    }
    return out;
  }

  // Every change sent, in order.
  std::vector<DestinationMutation> mutations() const {
    std::vector<DestinationMutation> out;
    for (const WireRequest& r : sent) {
      if (const auto* apply = std::get_if<req::ApplyMutations>(&r)) {
        out.insert(out.end(), apply->mutations.begin(), apply->mutations.end());
      }
    }
    return out;
  }

 private:
  std::vector<std::optional<Entry>> states(const std::vector<std::string>& paths) const {
    std::vector<std::optional<Entry>> out;
    for (const std::string& p : paths) {
      auto it = present.find(p);
      if (it == present.end()) {
        out.emplace_back();
      } else {
        out.emplace_back(it->second);
      }
    }
    return out;
  }
  std::vector<PathResult> sidecar_results(const std::vector<std::string>& paths) const {
    std::vector<PathResult> out;
    for (const std::string& p : paths) {
      auto it = sidecars.find(p);
      if (it == sidecars.end() && any_sidecar) {
        char slot[17];
        std::snprintf(slot, sizeof slot, "%016zx", std::hash<std::string>{}(p));
        size_t cut = p.rfind('/');
        out.push_back(p.substr(0, cut + 1) + "." + p.substr(cut + 1) + ".vez-tmp." + slot);
      } else if (it == sidecars.end()) {
        out.push_back(
            std::unexpected("cannot create a partial beside " + p + ": path is too long"));
      } else {
        out.push_back(it->second);
      }
    }
    return out;
  }
  WireResponse answer(const WireRequest& request) const {
    if (const auto* plan = std::get_if<req::PlanBatch>(&request)) {
      resp::BatchPlan reply;
      reply.partial_paths = sidecar_results(plan->partial_paths);
      reply.directories = states(plan->directory_paths);
      reply.others = states(plan->other_paths);
      return reply;
    }
    if (const auto* check = std::get_if<req::CheckPaths>(&request)) {
      return resp::PathResults{sidecar_results(check->paths)};
    }
    if (const auto* stat = std::get_if<req::StatGuarded>(&request)) {
      return resp::Stats{states(stat->paths)};
    }
    if (const auto* stat = std::get_if<req::Stat>(&request)) {
      return resp::Stats{states(stat->paths)};
    }
    if (const auto* apply = std::get_if<req::ApplyMutations>(&request)) {
      resp::Applied applied;
      applied.results.resize(apply->mutations.size());
      return applied;
    }
    return resp::Err{"unexpected request"};
  }

  std::deque<WireResponse> pending_;
};

// One planner over a scripted destination "/d" (shown as "d"), preserving
// modification times, as `vez rsync -a src/ d/` into an existing d.
struct PlannerRun {
  CopyWorkerOptions options;
  ScriptedDestination destination;
  CopyScheduler scheduler{4194304, 1048576};
  std::shared_ptr<ProgressReporter> progress = progress_reporter_new(false, false, std::nullopt);
  std::unique_ptr<DestinationPlanner> planner;
  bool socket_nodes = false;
  bool defer_planning = false;
  bool explicit_list = false;

  PlannerRun() {
    destination.present["/d"] = dir_entry("");
    options.preserve_mask = metadata_flag::kTimes;
  }
  DestinationPlanner& start() {
    PlannerSetup setup;
    setup.options = &options;
    setup.destination = &destination;
    setup.scheduler = &scheduler;
    setup.progress = progress.get();
    setup.destination_root = "/d";
    setup.destination_display_root = "d";
    setup.socket_nodes = socket_nodes;
    setup.defer_planning = defer_planning;
    setup.explicit_list = explicit_list;
    planner = std::make_unique<DestinationPlanner>(std::move(setup));
    return *planner;
  }
  // Plans one batch of the source `source` (the root entry first).
  Status plan(std::vector<Entry> entries, std::string source = "src") {
    return planner->plan_destination_batch(std::move(entries), PlannedSource{std::move(source), {}},
                                           "", "/d");
  }
  void unchanged(const std::string& name, uint64_t size) {
    destination.present["/d/" + name] = file_entry("", size);
  }
  // The files handed to the workers, by destination path.
  std::map<std::string, ScheduledFileRecord> scheduled() {
    std::map<std::string, ScheduledFileRecord> out;
    for (uint64_t i = 0; i < scheduler.planned_file_count(); ++i) {
      std::shared_ptr<const ScheduledFileRecord> r = scheduler.file_record(i);
      out.emplace(r->destination_path, *r);
    }
    return out;
  }
};

}  // namespace vez::planner_testing
