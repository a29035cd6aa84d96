/*
 * Builds the verbose diagnostics lines for standard error and a text summary of TCP socket
 * statistics. transport_diagnostics_lines passes the source and then the destination through
 * side_lines. side_lines starts with session_diagnostics_lines and adds candidate addresses,
 * congestion control and the planned transport. One concurrency line is then appended. When quiet
 * is set or verbosity is below 2, both line builders return nothing, and each print_ variant
 * passes every line to print_stderr_line. format_tcp_lifetime_report pools the local and remote
 * socket ends of all records and reduces each statistic to a sum, a mean or a minimum.
 */
#include "report/transport_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "base/saturating.h"
#include "output/output.h"
#include "report/progress.h"

namespace vez {
namespace {

// Keeps the text after the last slash, so "/usr/bin/ssh" gives "ssh"; a word without a slash is
// returned whole.
std::string program_display_name(std::string_view word) {
  size_t slash = word.rfind('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

// The checks run in a fixed order and the first match wins: a side with a return authorization
// reports the approved return connection even when a grant is also set. The option names follow cp
// or rsync syntax.
std::string_view provenance(const SideDiagnostics& side, bool cp_syntax) {
  if (side.return_authorization) return "approved return connection";
  if (side.bootstrap_allowed && side.installed_now) return "managed; installed now";
  if (side.bootstrap_allowed) return "managed helper cache";
  if (side.grant_or_route) return "restricted grant";
  if (side.explicit_helper_path) return cp_syntax ? "--vez-path" : "--rsync-path";
  return cp_syntax ? "remote PATH (--no-bootstrap)" : "remote PATH (--vez-no-bootstrap)";
}

// Whole thousands are shown in Gbit: 10000 gives "10 Gbit/s advertised", while 2500 stays "2500
// Mbit/s advertised". Zero means the speed is unknown.
std::string speed_text(uint32_t mbps) {
  if (mbps == 0) return "link speed unknown";
  if (mbps % 1000 == 0) return fmt::format("{} Gbit/s advertised", mbps / 1000);
  return fmt::format("{} Mbit/s advertised", mbps);
}

// Strips ASCII whitespace from both ends; text made only of whitespace gives an empty string.
std::string trim(std::string_view text) {
  size_t first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

// Trims each line and joins the lines with "; ". For example, "a\n b\n" gives "a; b": the final
// newline moves start to the end, so no empty piece follows.
std::string joined_lines(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (!out.empty() || start != 0) out += "; ";
    out += trim(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// An absent route, or one that does not start with "named-v2:", is false.
bool is_named_route(const std::optional<std::string>& route) {
  return route && route->size() >= 9 && route->starts_with("named-v2:");
}

// Appends in this order: session lines, one line per candidate address, the congestion control
// line, then the transport line. A dry run words the transport as planned for a real transfer.
void side_lines(const TransportDiagnosticsOptions& options, const SideDiagnostics& side,
                std::vector<std::string>& out) {
  const std::string_view planned = options.dry_run ? "planned for a real transfer" : "planned";
  for (std::string& line : session_diagnostics_lines(side, !options.rsync_syntax)) {
    out.push_back(std::move(line));
  }
  if (side.candidates) {
    // Only reachable candidates set the fastest speed. all_unknown holds when none is reachable or
    // every reachable one advertises 0.
    uint32_t fastest = 0;
    bool any_reachable = false;
    for (const DiagnosticsCandidate& c : *side.candidates) {
      if (c.state != CandidateReachability::kReachable) continue;
      any_reachable = true;
      fastest = std::max(fastest, c.speed_mbps);
    }
    const bool all_unknown = !any_reachable || fastest == 0;
    for (const DiagnosticsCandidate& c : *side.candidates) {
      std::string state;
      switch (c.state) {
        case CandidateReachability::kUntested:
          state = "untested (probe unfinished at route selection)";
          break;
        case CandidateReachability::kNotReachable:
          state = "not reachable";
          break;
        case CandidateReachability::kReachable:
          if (c.selected) {
            state = fmt::format("reachable, {}, selected by preflight", speed_text(c.speed_mbps));
          } else {
            // Picks the explanation for an unselected reachable candidate. With a fastest speed of
            // 10000, a candidate at 0 gets "a faster advertised path was available" and a
            // candidate at 1000 gets the "less than half" text.
            std::string_view reason =
                all_unknown         ? "link speeds unknown; first reachable path preferred"
                : c.speed_mbps == 0 ? "a faster advertised path was available"
                                    : "less than half the fastest advertised link speed";
            state =
                fmt::format("reachable, {}, not selected ({})", speed_text(c.speed_mbps), reason);
          }
          break;
      }
      out.push_back(
          fmt::format("  TCP {}{}: {}", c.address, c.ssh_target ? " (SSH target)" : "", state));
    }
  }
  // A named-v2 route reports the sending server listener and the receiving machine; every other
  // route reports the remote listener and the local side.
  const std::string cc = side.congestion_control.value_or("unavailable");
  const bool named = is_named_route(side.grant_or_route);
  const std::string_view first_label = named ? "sending server listener" : "remote listener";
  const std::string_view second_label = named ? "receiving machine" : "local";
  // Without a requested algorithm, only the listener's algorithm is shown, labelled as the host
  // default.
  if (!options.requested_congestion) {
    out.push_back(fmt::format("  congestion control: {} {} (host default)", first_label, cc));
  } else {
    out.push_back(fmt::format("  congestion control: {} {}; {} data sockets request {}",
                              first_label, cc, second_label, *options.requested_congestion));
  }
  switch (side.transport) {
    case DataTransportKind::kEncryptedTcp:
    case DataTransportKind::kPlaintextTcp:
      out.push_back(fmt::format(
          "  transport: {} {} (reachability preflight passed)",
          side.transport == DataTransportKind::kEncryptedTcp ? "encrypted TCP" : "plaintext TCP",
          planned));
      break;
    case DataTransportKind::kSsh: {
      if (options.no_tcp) {
        out.push_back(fmt::format("  transport: SSH {} ({})", planned,
                                  options.rsync_syntax ? "--vez-no-tcp" : "--no-tcp"));
        break;
      }
      // A TCP failure is reported only when TCP was planned; otherwise the recorded reason is
      // used. A reason of several lines is joined into one.
      std::optional<std::string> reason;
      if (side.tcp_planned && side.tcp_failure) {
        reason = side.tcp_failure;
      } else {
        reason = side.recorded_reason;
      }
      if (!reason) {
        out.push_back(fmt::format("  transport: SSH {}", planned));
      } else {
        out.push_back(fmt::format("  transport: SSH {} (TCP unavailable: {})", planned,
                                  joined_lines(*reason)));
      }
      break;
    }
  }
}

void print_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) print_stderr_line(line);
}

// The pointer to member selects the field. If any end lacks the value, the whole sum is
// unavailable rather than a partial total.
std::optional<uint64_t> sum_of(const std::vector<const TcpSocketStats*>& ends,
                               std::optional<uint64_t> TcpSocketStats::*field) {
  uint64_t sum = 0;
  for (const TcpSocketStats* end : ends) {
    const std::optional<uint64_t>& value = end->*field;
    if (!value) return std::nullopt;
    sum = saturating_add(sum, *value);
  }
  return sum;
}

// Converts microseconds with two decimals: 1234 gives "1.23 ms".
std::string milliseconds_text(const std::optional<uint64_t>& micros) {
  if (!micros) return "unavailable";
  return fmt::format("{:.2f} ms", static_cast<double>(*micros) / 1000.0);
}

// Gives the share of busy time: limited 250 of busy 1000 gives "25.0%". A missing value, or a busy
// time of zero, gives "unavailable", so no division by zero happens.
std::string limited_text(const std::optional<uint64_t>& limited,
                         const std::optional<uint64_t>& busy) {
  if (!limited || !busy || *busy == 0) return "unavailable";
  return fmt::format("{:.1f}%", static_cast<double>(*limited) * 100.0 / static_cast<double>(*busy));
}

}  // namespace

// The endpoint header is always present. The control, ssh client and helper lines need a
// handshake, and the ssh client line also needs a known OpenSSH version.
std::vector<std::string> session_diagnostics_lines(const SideDiagnostics& side, bool cp_syntax) {
  std::vector<std::string> out;
  out.push_back(fmt::format("vez: {}:", side.endpoint));
  if (!side.has_handshake) return out;
  out.push_back(fmt::format("  control: connected via {}; remote {}",
                            program_display_name(side.ssh_command_word), side.remote_platform));
  if (side.openssh_version) {
    out.push_back(fmt::format("  ssh client: OpenSSH {}.{}", side.openssh_version->first,
                              side.openssh_version->second));
  }
  out.push_back(fmt::format("  helper: {} ({})", side.helper_build, provenance(side, cp_syntax)));
  return out;
}

std::vector<std::string> transport_diagnostics_lines(const TransportDiagnosticsOptions& options,
                                                     const SideDiagnostics* source,
                                                     const SideDiagnostics* destination) {
  std::vector<std::string> out;
  if (options.quiet || options.verbosity < 2) return out;
  // Becomes true when any present side plans SSH data transport.
  bool target_ssh = false;
  for (const SideDiagnostics* side : {source, destination}) {
    if (!side) continue;
    side_lines(options, *side, out);
    if (side->transport == DataTransportKind::kSsh) target_ssh = true;
  }
  // With neither side present, the run is local and counts workers; otherwise it counts
  // connections. For example, a count of 1 with a remote side reads "1 connection".
  const bool remote = source || destination;
  const uint64_t count = options.worker_count;
  const std::string_view mode = options.automatic_workers ? "auto-tuned" : "fixed";
  std::string_view unit;
  if (!remote) {
    out.push_back("vez: transport: local filesystem");
    unit = count == 1 ? "worker" : "workers";
  } else {
    unit = count == 1 ? "connection" : "connections";
  }
  // Auto-tuned workers with an SSH side report the count as a target. Otherwise a dry run reports
  // what a real transfer would start.
  if (options.automatic_workers && target_ssh) {
    out.push_back(fmt::format("vez: concurrency: target {} {} ({}){}", count, unit, mode,
                              options.dry_run ? "; dry-run starts no workers" : ""));
  } else if (options.dry_run) {
    out.push_back(fmt::format(
        "vez: concurrency: a real transfer would start with {} {} ({}); dry-run starts no workers",
        count, unit, mode));
  } else {
    out.push_back(fmt::format("vez: concurrency: starting with {} {} ({})", count, unit, mode));
  }
  return out;
}

void print_transport_diagnostics(const TransportDiagnosticsOptions& options,
                                 const SideDiagnostics* source,
                                 const SideDiagnostics* destination) {
  print_lines(transport_diagnostics_lines(options, source, destination));
}

std::vector<std::string> small_copy_transport_diagnostics_lines(
    const TransportDiagnosticsOptions& options, const SideDiagnostics* remote) {
  std::vector<std::string> out;
  if (options.quiet || options.verbosity < 2) return out;
  // Session lines appear only for a remote side. The concurrency line is always added when
  // verbosity allows.
  if (remote) {
    out = session_diagnostics_lines(*remote, !options.rsync_syntax);
    out.push_back("  transport: control connection (small files sent in one request)");
  }
  out.push_back(
      "vez: concurrency: no data connections (small files sent on the control connection)");
  return out;
}

void print_small_copy_transport_diagnostics(const TransportDiagnosticsOptions& options,
                                            const SideDiagnostics* remote) {
  print_lines(small_copy_transport_diagnostics_lines(options, remote));
}

// A part of 5 out of a whole of 1000 shows "0.500% of sent". A whole that is absent or zero keeps
// the count without a percentage, and a missing part gives "unavailable".
std::string format_count_with_share(std::optional<uint64_t> part, std::optional<uint64_t> whole) {
  if (!part) return "unavailable";
  if (whole && *whole != 0) {
    return fmt::format("{} ({:.3f}% of sent)", format_count_grouped(*part),
                       static_cast<double>(*part) * 100.0 / static_cast<double>(*whole));
  }
  return fmt::format("{} (percentage unavailable)", format_count_grouped(*part));
}

// Every line starts with a newline, so the result can be appended to an existing line. Each record
// contributes up to two socket ends, local and remote.
std::string format_tcp_lifetime_report(std::span<const TcpLifetimeRecord> records,
                                       bool data_over_ssh) {
  std::vector<const TcpSocketStats*> ends;
  for (const TcpLifetimeRecord& record : records) {
    if (record.local) ends.push_back(&*record.local);
    if (record.remote) ends.push_back(&*record.remote);
  }
  if (ends.empty()) {
    return data_over_ssh ? "\n  tcp statistics: unavailable (data used SSH)"
                         : "\n  tcp statistics: unavailable on this platform/kernel";
  }
  auto sum = [&](std::optional<uint64_t> TcpSocketStats::*field) { return sum_of(ends, field); };
  // Truncating mean over all ends, which are not empty at this point: RTTs of 1000 and 2001
  // microseconds give 1500, printed as "1.50 ms".
  auto mean = [&](std::optional<uint64_t> TcpSocketStats::*field) -> std::optional<uint64_t> {
    std::optional<uint64_t> total = sum(field);
    if (!total) return std::nullopt;
    return *total / ends.size();
  };
  // The minimum RTT is reported only when every end has one; if any end lacks it, the result is
  // "unavailable".
  uint64_t lowest = kSaturated;
  bool every_min_rtt = true;
  for (const TcpSocketStats* end : ends) {
    if (!end->min_rtt_us) every_min_rtt = false;
    if (end->min_rtt_us) lowest = std::min(lowest, *end->min_rtt_us);
  }
  const std::string min_rtt_text =
      every_min_rtt ? milliseconds_text(lowest) : milliseconds_text(std::nullopt);

  // Counts distinct path labels, so several records on one path count as one.
  std::set<std::string> paths;
  for (const TcpLifetimeRecord& record : records) paths.insert(record.path_label);

  // The map orders algorithm names, and ends without a name come last, for example "bbr (2 socket
  // ends), cubic (1 socket ends), unavailable (1 socket ends)".
  std::map<std::string, uint64_t> by_name;
  uint64_t unnamed = 0;
  for (const TcpSocketStats* end : ends) {
    if (end->congestion_control) {
      ++by_name[*end->congestion_control];
    } else {
      ++unnamed;
    }
  }
  std::string cc;
  for (const auto& [name, count] : by_name) {
    if (!cc.empty()) cc += ", ";
    cc += fmt::format("{} ({} socket ends)", name, count);
  }
  if (unnamed != 0) {
    if (!cc.empty()) cc += ", ";
    cc += fmt::format("unavailable ({} socket ends)", unnamed);
  }

  std::optional<uint64_t> cwnd = mean(&TcpSocketStats::send_cwnd_bytes);
  std::optional<uint64_t> delivery = sum(&TcpSocketStats::delivery_rate);
  std::optional<uint64_t> busy = sum(&TcpSocketStats::busy_time_us);
  std::optional<uint64_t> ce = sum(&TcpSocketStats::ecn_ce_delivered);
  std::string out;
  out += fmt::format("\n  tcp connection lifetimes sampled: {} across {} path(s) ({} socket ends)",
                     records.size(), paths.size(), ends.size());
  out += fmt::format("\n  tcp congestion control: {}", cc);
  // Retransmitted packets are shown against segments sent, and retransmitted bytes against bytes
  // sent.
  out += fmt::format("\n  tcp retransmissions (loss signal): {} packets, {} bytes",
                     format_count_with_share(sum(&TcpSocketStats::retransmissions),
                                             sum(&TcpSocketStats::segments_sent)),
                     format_count_with_share(sum(&TcpSocketStats::bytes_retransmitted),
                                             sum(&TcpSocketStats::bytes_sent)));
  out += fmt::format("\n  tcp RTT: current average {}, minimum {}",
                     milliseconds_text(mean(&TcpSocketStats::rtt_us)), min_rtt_text);
  // The send window is averaged per end, while the delivery rate is summed across all ends.
  out += fmt::format("\n  tcp congestion: average send window {}, aggregate delivery rate {}",
                     cwnd ? format_byte_size(*cwnd) : "unavailable",
                     delivery ? format_byte_size(*delivery) + "/s" : "unavailable");
  out += fmt::format("\n  tcp window-limited time: receive {}, send-buffer {}",
                     limited_text(sum(&TcpSocketStats::receive_window_limited_us), busy),
                     limited_text(sum(&TcpSocketStats::send_buffer_limited_us), busy));
  out +=
      fmt::format("\n  tcp ECN CE deliveries: {}", ce ? format_count_grouped(*ce) : "unavailable");
  if (data_over_ssh) out += "\n  ssh data connections: kernel TCP loss statistics unavailable";
  return out;
}

}  // namespace vez
