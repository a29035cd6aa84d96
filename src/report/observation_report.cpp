// A report compares samples rather than reading live counters: every
// sample carries whole-lifetime counters, so the interval figures are the
// difference to the sample the previous report used and the cumulative
// figures the difference to the first one. Actors are matched by position
// (registries never drop an actor), counters that went backwards count as
// zero, and a sample no newer than its predecessor gives no interval
// figures at all. Samples from helpers are bounded before they are kept,
// so one session can make the coordinator hold at most two samples of 64
// actors.
#include "report/observation_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/saturating.h"

namespace vez {

using Json = nlohmann::json;

namespace {

// These bounds apply only to samples from helpers; peer_sample_acceptable drops a sample that
// exceeds any of them, keeping none of it.
constexpr size_t kMaxPeerActors = 64;
constexpr size_t kMaxPeerProcessBytes = 96;
constexpr size_t kMaxPeerRoleBytes = 32;

// Saturating subtraction: minus(5, 8) is 0, so a counter that moved backwards adds nothing instead
// of wrapping.
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

CpuTimes cpu_minus(const CpuTimes& a, const CpuTimes& b) {
  return CpuTimes{minus(a.user_ns, b.user_ns), minus(a.system_ns, b.system_ns)};
}

// State 0 is skipped and states with zero time are left out, so only observed states appear. For
// values {0, 300, 100} with a total of 400, the shares are 0.75 and 0.25.
std::map<std::string, double> shares_of(const std::array<uint64_t, kActorStateCount>& values,
                                        uint64_t total) {
  std::map<std::string, double> out;
  // A zero total uses divisor 1, which avoids dividing by zero; in that case every value is zero
  // and the map comes out empty.
  double divisor = total == 0 ? 1.0 : static_cast<double>(total);
  for (size_t s = 1; s < kActorStateCount; ++s) {
    if (values[s] == 0) continue;
    out.emplace(actor_state_name(s), static_cast<double>(values[s]) / divisor);
  }
  return out;
}

// Turns state names into readable words for the human summary lines.
std::string spaced(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

double seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// Besides the size bounds, every actor state must be below kActorStateCount, so lookups by state
// in the reports stay within their arrays.
bool peer_sample_acceptable(const ServerSnapshot& sample) {
  if (sample.process.size() > kMaxPeerProcessBytes) return false;
  if (sample.actors.size() > kMaxPeerActors) return false;
  for (const ActorSnapshot& actor : sample.actors) {
    if (actor.state >= kActorStateCount || actor.role.size() > kMaxPeerRoleBytes) return false;
  }
  return true;
}

}  // namespace

void PeerObservation::set_local_tcp(std::optional<TcpSocketStats> stats) {
  MutexLock lock(local_tcp_mutex_);
  local_tcp_ = std::move(stats);
}

// A rejected sample leaves both first_ and latest_ untouched. The first accepted sample becomes
// the permanent cumulative base; each later one replaces latest_, stamped with its arrival time on
// the peer clock, which is what sample_age_ms is measured against.
void record_peer_observation(PeerObservation& peer, ServerSnapshot sample) {
  if (!peer_sample_acceptable(sample)) return;
  {
    MutexLock lock(peer.first_mutex_);
    if (!peer.first_) peer.first_ = sample;
  }
  uint64_t now = peer.clock_();
  MutexLock lock(peer.latest_mutex_);
  peer.latest_ = std::make_pair(now, std::move(sample));
}

// A counter delta exists only when both samples carry that counter; otherwise it is nullopt, which
// is distinct from a zero change.
TcpCounterDelta tcp_counter_delta(const TcpSocketStats& newer, const TcpSocketStats& older) {
  auto diff = [](const std::optional<uint64_t>& a, const std::optional<uint64_t>& b) {
    return a && b ? std::optional<uint64_t>(minus(*a, *b)) : std::nullopt;
  };
  return TcpCounterDelta{
      diff(newer.bytes_sent, older.bytes_sent),
      diff(newer.retransmissions, older.retransmissions),
      diff(newer.busy_time_us, older.busy_time_us),
      diff(newer.receive_window_limited_us, older.receive_window_limited_us),
      diff(newer.send_buffer_limited_us, older.send_buffer_limited_us),
  };
}

// Actors are paired by position. When base is null or shorter than current, the unmatched actors
// report their whole-lifetime counters.
std::vector<ActorReport> collect_observation_records(const ServerSnapshot& current,
                                                     const ServerSnapshot* base) {
  std::vector<ActorReport> out;
  out.reserve(current.actors.size());
  for (size_t i = 0; i < current.actors.size(); ++i) {
    const ActorSnapshot& c = current.actors[i];
    const ActorSnapshot* b = base && i < base->actors.size() ? &base->actors[i] : nullptr;
    ActorReport report;
    std::array<uint64_t, kActorStateCount> d{};
    for (size_t s = 0; s < kActorStateCount; ++s) {
      d[s] = b ? minus(c.times[s], b->times[s]) : c.times[s];
      // State 0 time counts toward observed_ns but shares_of gives it no share, so an actor's
      // fractions can sum to less than 1.
      report.observed_ns = saturating_add(report.observed_ns, d[s]);
    }
    report.fractions = shares_of(d, report.observed_ns);
    for (size_t s = 0; s < kActorStateCount; ++s) {
      uint64_t bytes = b ? minus(c.bytes[s], b->bytes[s]) : c.bytes[s];
      if (bytes > 0) report.bytes.emplace(actor_state_name(s), bytes);
    }
    report.role = c.role;
    report.state_at_sample = std::string(actor_state_name(c.state));
    if (c.thread_cpu) {
      // Helper CPU is reported as a difference only when both samples carry it; otherwise it is
      // the lifetime figure.
      report.helper_cpu =
          b && b->thread_cpu ? cpu_minus(*c.thread_cpu, *b->thread_cpu) : *c.thread_cpu;
    }
    out.push_back(std::move(report));
  }
  return out;
}

// Shares under 1% are dropped and the rest ordered largest first; the stable sort keeps name order
// for ties. {"a": 0.5, "b": 0.005} gives "a 50%".
std::string format_state_shares(const std::map<std::string, double>& shares) {
  std::vector<std::pair<std::string, double>> kept;
  for (const auto& [name, share] : shares) {
    if (share >= 0.01) kept.emplace_back(name, share);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (const auto& [name, share] : kept) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {:.0f}%", spaced(name), share * 100);
  }
  return out;
}

// first is the base for cumulative figures and previous the base for interval figures.
// previous_tcp holds the last data-socket stats, so each report's TCP delta covers the time since
// the one before.
struct TransferObservations::Endpoint {
  std::string label;
  std::optional<ServerSnapshot> first;
  std::optional<ServerSnapshot> previous;
  std::optional<TcpSocketStats> previous_tcp;
  std::shared_ptr<ObservationRegistry> local;  // in-process source
  std::shared_ptr<PeerObservation> peer;       // remote source
  DataSocketSampler sampler;                   // remote source; may be empty
};

TransferObservations::TransferObservations(ObservationClock clock)
    : clock_(clock), registry_(make_observation_registry(clock)) {}

TransferObservations::~TransferObservations() = default;

// Only the first call takes the baseline snapshot; later calls just re-enable the registry. The
// own process's CPU is recorded both as its first value and as its last reported value, so the
// first render already has an interval base.
void TransferObservations::start() {
  started_.store(true, std::memory_order_release);
  registry_->enable();
  MutexLock baseline(baseline_mutex_);
  if (baseline_) return;
  ServerSnapshot s = registry_->snapshot();
  if (s.cpu) {
    {
      MutexLock lock(first_cpu_mutex_);
      first_cpu_[s.process] = *s.cpu;
    }
    MutexLock lock(last_reported_mutex_);
    last_reported_[s.process] = {s.at_ns, *s.cpu};
  }
  baseline_ = std::move(s);
}

// The snapshot taken here serves as both the cumulative and the interval base, so a local
// endpoint's first report covers only the time since it was added.
void TransferObservations::add_local_endpoint(std::string label,
                                              std::shared_ptr<ObservationRegistry> session) {
  ServerSnapshot s = session->snapshot();
  auto endpoint = std::make_unique<Endpoint>();
  endpoint->label = std::move(label);
  endpoint->first = s;
  endpoint->previous = std::move(s);
  endpoint->local = std::move(session);
  MutexLock lock(endpoints_mutex_);
  endpoints_.push_back(std::move(endpoint));
}

// The sampler is called once here to seed the TCP base; the snapshot bases come later, from the
// peer's first accepted sample, in endpoint_report.
void TransferObservations::add_remote_endpoint(std::string label,
                                               std::shared_ptr<PeerObservation> peer,
                                               DataSocketSampler sampler) {
  auto endpoint = std::make_unique<Endpoint>();
  endpoint->label = std::move(label);
  if (sampler) endpoint->previous_tcp = sampler();
  endpoint->peer = std::move(peer);
  endpoint->sampler = std::move(sampler);
  MutexLock lock(endpoints_mutex_);
  endpoints_.push_back(std::move(endpoint));
}

// Builds one endpoint's report and advances its bases. latest collects, for each process, the
// newest sample seen in this render, with its age and CPU. candidates collects each peer process's
// earliest first sample, which render uses to seed CPU baselines for processes seen for the first
// time.
EndpointReport TransferObservations::endpoint_report(
    Endpoint& e,
    std::map<std::string, std::tuple<uint64_t, uint64_t, std::optional<CpuTimes>>>& latest,
    std::map<std::string, std::pair<uint64_t, CpuTimes>>& candidates) {
  EndpointReport report;
  report.label = e.label;
  std::optional<ServerSnapshot> current;
  std::optional<uint64_t> age;
  if (e.local) {
    current = e.local->snapshot();
    // In-process snapshots are taken at render time, so their age is zero.
    age = 0;
  } else if (e.peer) {
    PeerObservation& peer = *e.peer;
    std::optional<ServerSnapshot> peer_first;
    {
      MutexLock lock(peer.first_mutex_);
      peer_first = peer.first_;
    }
    if (peer_first && peer_first->cpu) {
      auto it = candidates.find(peer_first->process);
      if (it == candidates.end() || it->second.first > peer_first->at_ns) {
        candidates[peer_first->process] = {peer_first->at_ns, *peer_first->cpu};
      }
    }
    // A remote endpoint has no bases until the peer's first sample arrives; until then both stay
    // empty, and the cumulative actors are skipped.
    if (!e.previous) {
      e.previous = peer_first;
      e.first = e.previous;
    }
    {
      MutexLock lock(peer.latest_mutex_);
      if (peer.latest_) {
        current = peer.latest_->second;
        uint64_t now = clock_();
        // The age is the time since latest_ arrived, in milliseconds; a clock reading behind the
        // arrival stamp gives 0.
        age = minus(now, peer.latest_->first) / 1'000'000;
      }
    }
    std::optional<TcpSocketStats> tcp;
    if (e.sampler) tcp = e.sampler();
    // When the sampler is missing or returns nothing, the stats stored through set_local_tcp are
    // used instead.
    if (!tcp) {
      MutexLock lock(peer.local_tcp_mutex_);
      tcp = peer.local_tcp_;
    }
    if (tcp && e.previous_tcp) report.tcp_delta = tcp_counter_delta(*tcp, *e.previous_tcp);
    if (tcp) e.previous_tcp = tcp;
    report.tcp = std::move(tcp);
  }
  report.sample_age_ms = age;
  if (current && e.first)
    report.cumulative_actors = collect_observation_records(*current, &*e.first);
  // The coordinator's own process is left out here, since render has already entered it under
  // latest from its registry snapshot.
  if (current && current->process != observation_process_id()) {
    auto it = latest.find(current->process);
    if (it == latest.end() || std::get<1>(it->second) < current->at_ns) {
      latest[current->process] = {age.value_or(0), current->at_ns, current->cpu};
    }
  }
  if (!current) return report;
  report.process = current->process;
  report.peer_tcp = current->tcp;
  // With no interval base yet, current becomes the base, so this report carries no interval
  // figures.
  if (!e.previous) {
    e.previous = current;
  } else if (current->at_ns > e.previous->at_ns) {
    report.elapsed_ms = (current->at_ns - e.previous->at_ns) / 1'000'000;
    if (current->tcp && e.previous->tcp) {
      report.peer_tcp_delta = tcp_counter_delta(*current->tcp, *e.previous->tcp);
    }
    report.actors = collect_observation_records(*current, &*e.previous);
    e.previous = std::move(current);
  }
  return report;
}

// Interval worker figures run from the previous render, or from start, to now, and the baseline is
// replaced at the end of each render. The cumulative worker figures are the raw lifetime counters
// of the current snapshot.
ObservationReport TransferObservations::render() {
  ObservationReport report;
  ServerSnapshot c = registry_->snapshot();
  MutexLock baseline(baseline_mutex_);
  const ServerSnapshot* b = baseline_ ? &*baseline_ : nullptr;

  std::array<uint64_t, kActorStateCount> interval{};
  std::array<uint64_t, kActorStateCount> cumulative{};
  for (size_t s = 1; s < kActorStateCount; ++s) {
    for (size_t i = 0; i < c.actors.size(); ++i) {
      uint64_t value = c.actors[i].times[s];
      const ActorSnapshot* base = b && i < b->actors.size() ? &b->actors[i] : nullptr;
      interval[s] = saturating_add(interval[s], base ? minus(value, base->times[s]) : value);
      cumulative[s] = saturating_add(cumulative[s], value);
    }
  }
  WorkerSummary& w = report.workers;
  w.observed = c.actors.size();
  for (const ActorSnapshot& actor : c.actors) {
    // Actors in state 2 count as awaiting work, those in state 3 as parked; every actor not in
    // state 0 or 3 counts as active.
    if (actor.state == 2) ++w.awaiting_work;
    if (actor.state == 3) ++w.parked;
    if (actor.state != 0 && actor.state != 3) ++w.active;
  }
  w.parked_ns = interval[3];
  w.cumulative_parked_ns = cumulative[3];
  // Parked time is reported on its own and then zeroed, so it adds nothing to observed time or to
  // the fractions.
  interval[3] = 0;
  cumulative[3] = 0;
  for (size_t s = 1; s < kActorStateCount; ++s) {
    w.observed_ns = saturating_add(w.observed_ns, interval[s]);
    w.cumulative_observed_ns = saturating_add(w.cumulative_observed_ns, cumulative[s]);
  }
  w.fractions = shares_of(interval, w.observed_ns);
  w.cumulative_fractions = shares_of(cumulative, w.cumulative_observed_ns);
  report.elapsed_ms = b ? minus(c.at_ns, b->at_ns) / 1'000'000 : 0;

  std::map<std::string, std::tuple<uint64_t, uint64_t, std::optional<CpuTimes>>> latest;
  // The own process enters with age 0; endpoint_report adds the other processes.
  latest[c.process] = {0, c.at_ns, c.cpu};
  std::map<std::string, std::pair<uint64_t, CpuTimes>> candidates;
  const std::string own = c.process;
  baseline_ = std::move(c);

  {
    MutexLock lock(endpoints_mutex_);
    for (auto& endpoint : endpoints_) {
      report.endpoints.push_back(endpoint_report(*endpoint, latest, candidates));
    }
  }

  {
    // Both locks are held across the loop so the CPU baselines and the last-reported entries
    // change together.
    MutexLock last_lock(last_reported_mutex_);
    MutexLock first_lock(first_cpu_mutex_);
    for (const auto& [p, entry] : candidates) {
      // try_emplace seeds a process's baselines only the first time it is seen; entries that
      // already exist keep their older base.
      first_cpu_.try_emplace(p, entry.second);
      last_reported_.try_emplace(p, entry);
    }
    for (const auto& [p, entry] : latest) {
      const auto& [age, at_ns, cpu] = entry;
      ProcessReport process;
      process.process = p;
      process.local = p == own;
      process.sample_age_ms = age;
      auto first = first_cpu_.find(p);
      if (cpu && first != first_cpu_.end()) process.cumulative_cpu = cpu_minus(*cpu, first->second);
      auto last = last_reported_.find(p);
      if (last != last_reported_.end()) {
        // Interval CPU and elapsed time need a strictly newer sample; the last-reported entry
        // advances only when CPU is present.
        if (at_ns > last->second.first) {
          process.elapsed_ms = (at_ns - last->second.first) / 1'000'000;
          if (cpu) {
            process.cpu = cpu_minus(*cpu, last->second.second);
            last->second = {at_ns, *cpu};
          }
        }
      } else if (cpu) {
        last_reported_[p] = {at_ns, *cpu};
      }
      report.processes.push_back(std::move(process));
    }
  }

  std::vector<std::string> lines;
  std::string shares = format_state_shares(w.cumulative_fractions);
  lines.push_back(fmt::format(
      "Observed worker time: {} ({:.6f}s observed; {} {}; parking excluded: {:.3f}s; wait states, "
      "not proven causes)",
      shares.empty() ? std::string("no worker activity") : shares,
      seconds(w.cumulative_observed_ns), w.observed, w.observed == 1 ? "worker" : "workers",
      seconds(w.cumulative_parked_ns)));
  for (const EndpointReport& endpoint : report.endpoints) {
    auto visible = [](const ActorReport& a) { return a.observed_ns != 0 || !a.bytes.empty(); };
    // An endpoint is listed only when at least one of its cumulative actors has observed time or
    // bytes.
    if (std::none_of(endpoint.cumulative_actors.begin(), endpoint.cumulative_actors.end(),
                     visible)) {
      continue;
    }
    lines.push_back(fmt::format("  {} (process {}; sample age {}ms):", endpoint.label,
                                endpoint.process.value_or("unknown"),
                                endpoint.sample_age_ms.value_or(0)));
    for (const ActorReport& actor : endpoint.cumulative_actors) {
      if (!visible(actor)) continue;
      std::string actor_shares = format_state_shares(actor.fractions);
      std::string byte_text;
      for (const auto& [name, count] : actor.bytes) {
        if (!byte_text.empty()) byte_text += ", ";
        byte_text += fmt::format("{} {} bytes", spaced(name), count);
      }
      lines.push_back(
          fmt::format("    {}: {} ({:.6f}s observed){}{}", actor.role,
                      actor_shares.empty() ? std::string("no observed operation") : actor_shares,
                      seconds(actor.observed_ns), byte_text.empty() ? "" : "; ", byte_text));
    }
  }
  for (const ProcessReport& process : report.processes) {
    // Processes without a CPU baseline or a CPU reading get no CPU line.
    if (!process.cumulative_cpu) continue;
    lines.push_back(fmt::format("  Process {}{} CPU: user {:.3f}s, system {:.3f}s", process.process,
                                process.local ? " (coordinator)" : "",
                                seconds(process.cumulative_cpu->user_ns),
                                seconds(process.cumulative_cpu->system_ns)));
  }
  // Lines are joined by newlines with no trailing one; the worker line is always present, so the
  // summary is never empty.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) report.summary += '\n';
    report.summary += lines[i];
  }
  return report;
}

namespace {

// Absent values become JSON null rather than being left out, so every key is present in each
// object.
Json optional_json(const std::optional<uint64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json cpu_json(const std::optional<CpuTimes>& cpu) {
  if (!cpu) return nullptr;
  return Json{{"user_ns", cpu->user_ns}, {"system_ns", cpu->system_ns}};
}

Json shares_json(const std::map<std::string, double>& shares) {
  Json out = Json::object();
  for (const auto& [name, share] : shares) out[name] = share;
  return out;
}

Json delta_json(const std::optional<TcpCounterDelta>& delta) {
  if (!delta) return nullptr;
  return Json{{"bytes_sent", optional_json(delta->bytes_sent)},
              {"retransmissions", optional_json(delta->retransmissions)},
              {"busy_time_us", optional_json(delta->busy_time_us)},
              {"receive_window_limited_us", optional_json(delta->receive_window_limited_us)},
              {"send_buffer_limited_us", optional_json(delta->send_buffer_limited_us)}};
}

Json actors_json(const std::vector<ActorReport>& actors) {
  Json out = Json::array();
  for (const ActorReport& actor : actors) {
    Json bytes = Json::object();
    for (const auto& [name, count] : actor.bytes) bytes[name] = count;
    out.push_back(Json{{"role", actor.role},
                       {"state_at_sample", actor.state_at_sample},
                       {"observed_ns", actor.observed_ns},
                       {"fractions", shares_json(actor.fractions)},
                       {"bytes", std::move(bytes)},
                       {"helper_cpu", cpu_json(actor.helper_cpu)}});
  }
  return out;
}

Json optional_tcp_json(const std::optional<TcpSocketStats>& stats) {
  return stats ? tcp_socket_stats_json(*stats) : Json(nullptr);
}

}  // namespace

// Each statistic not reported by the platform appears as null, so every key is always present.
Json tcp_socket_stats_json(const TcpSocketStats& s) {
  return Json{
      {"congestion_control", s.congestion_control ? Json(*s.congestion_control) : Json(nullptr)},
      {"bytes_sent", optional_json(s.bytes_sent)},
      {"bytes_retransmitted", optional_json(s.bytes_retransmitted)},
      {"segments_sent", optional_json(s.segments_sent)},
      {"segments_received", optional_json(s.segments_received)},
      {"retransmissions", optional_json(s.retransmissions)},
      {"rtt_us", optional_json(s.rtt_us)},
      {"rtt_variance_us", optional_json(s.rtt_variance_us)},
      {"min_rtt_us", optional_json(s.min_rtt_us)},
      {"send_cwnd_bytes", optional_json(s.send_cwnd_bytes)},
      {"delivery_rate", optional_json(s.delivery_rate)},
      {"busy_time_us", optional_json(s.busy_time_us)},
      {"receive_window_limited_us", optional_json(s.receive_window_limited_us)},
      {"send_buffer_limited_us", optional_json(s.send_buffer_limited_us)},
      {"ecn_ce_delivered", optional_json(s.ecn_ce_delivered)},
  };
}

// Serializes the rendered report; interval and cumulative figures sit side by side, with null
// where a figure was not available.
Json observation_activity_json(const ObservationReport& report) {
  const WorkerSummary& w = report.workers;
  Json workers{{"observed", w.observed},
               {"active", w.active},
               {"awaiting_work", w.awaiting_work},
               {"parked", w.parked},
               {"observed_ns", w.observed_ns},
               {"parked_ns", w.parked_ns},
               {"cumulative_parked_ns", w.cumulative_parked_ns},
               {"fractions", shares_json(w.fractions)},
               {"cumulative_fractions", shares_json(w.cumulative_fractions)}};
  Json processes = Json::array();
  for (const ProcessReport& p : report.processes) {
    processes.push_back(Json{{"process", p.process},
                             {"local", p.local},
                             {"sample_age_ms", p.sample_age_ms},
                             {"elapsed_ms", optional_json(p.elapsed_ms)},
                             {"cpu", cpu_json(p.cpu)},
                             {"cumulative_cpu", cpu_json(p.cumulative_cpu)}});
  }
  Json endpoints = Json::array();
  for (const EndpointReport& e : report.endpoints) {
    endpoints.push_back(Json{{"label", e.label},
                             {"sample_age_ms", optional_json(e.sample_age_ms)},
                             {"elapsed_ms", optional_json(e.elapsed_ms)},
                             {"process", e.process ? Json(*e.process) : Json(nullptr)},
                             {"actors", actors_json(e.actors)},
                             {"cumulative_actors", actors_json(e.cumulative_actors)},
                             {"tcp", optional_tcp_json(e.tcp)},
                             {"tcp_delta", delta_json(e.tcp_delta)},
                             {"peer_tcp", optional_tcp_json(e.peer_tcp)},
                             {"peer_tcp_delta", delta_json(e.peer_tcp_delta)}});
  }
  return Json{{"summary", report.summary},
              {"elapsed_ms", report.elapsed_ms},
              {"workers", std::move(workers)},
              {"processes", std::move(processes)},
              {"endpoints", std::move(endpoints)}};
}

}  // namespace vez
