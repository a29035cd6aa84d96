/*
 * Checks the exact text of the transport diagnostics report. Each test builds a
 * TransportDiagnosticsOptions and zero, one or two SideDiagnostics snapshots. It passes them to
 * transport_diagnostics_lines, session_diagnostics_lines or small_copy_transport_diagnostics_lines
 * and compares the lines that come back. It also checks the two formatters used in statistics:
 * format_count_with_share and format_tcp_lifetime_report. vv() and ssh_side() give a baseline that
 * shows every line. Most cases copy that baseline and change one field, so each expected string
 * pins the wording that field controls.
 */
#include "report/transport_report.h"

#include <gtest/gtest.h>

#include "testing/output_capture.h"

namespace vez {
namespace {

using Lines = std::vector<std::string>;

// Baseline options: verbosity 2 with a fixed count of 8. The LocalCopies cases show that verbosity
// 1 yields no lines at all, so 2 is the lowest level at which the report appears.
TransportDiagnosticsOptions vv() {
  // automatic_workers false is what prints "(fixed)"; flipping it to true prints "(auto-tuned)".
  return TransportDiagnosticsOptions{.verbosity = 2, .automatic_workers = false, .worker_count = 8};
}

// A remote side with every field filled in, so the session block prints all of its lines: header,
// control, ssh client, helper, congestion control and transport.
SideDiagnostics ssh_side() {
  // explicit_helper_path true makes the helper line end in "(--vez-path)". The provenance test
  // clears it so the other labels can show.
  return SideDiagnostics{.endpoint = "ann@host",
                         .ssh_command_word = "/usr/bin/ssh",
                         .has_handshake = true,
                         .remote_platform = "linux-x86_64",
                         .helper_build = "vez 0.7.0 (abc123)",
                         .openssh_version = std::make_pair(9u, 2u),
                         .explicit_helper_path = true,
                         .congestion_control = "cubic",
                         .transport = DataTransportKind::kSsh};
}

// With both sides null, the report names the local filesystem and counts "workers". A count of 1
// takes the singular "worker".
TEST(TransportReport, LocalCopies) {
  EXPECT_EQ(transport_diagnostics_lines(vv(), nullptr, nullptr),
            (Lines{"vez: transport: local filesystem",
                   "vez: concurrency: starting with 8 workers (fixed)"}));
  TransportDiagnosticsOptions one = vv();
  one.worker_count = 1;
  one.automatic_workers = true;
  EXPECT_EQ(transport_diagnostics_lines(one, nullptr, nullptr),
            (Lines{"vez: transport: local filesystem",
                   "vez: concurrency: starting with 1 worker (auto-tuned)"}));
  // quiet suppresses the whole report even at verbosity 2.
  TransportDiagnosticsOptions quiet = vv();
  quiet.quiet = true;
  EXPECT_TRUE(transport_diagnostics_lines(quiet, nullptr, nullptr).empty());
  TransportDiagnosticsOptions verbose = vv();
  verbose.verbosity = 1;
  EXPECT_TRUE(transport_diagnostics_lines(verbose, nullptr, nullptr).empty());
}

// The side is passed as the third argument here, and it still prints as its own "vez: ann@host:"
// block with indented lines. Once a remote side is present, the concurrency line counts
// "connections" rather than "workers".
TEST(TransportReport, SshSideWithoutTcp) {
  TransportDiagnosticsOptions options = vv();
  options.no_tcp = true;
  SideDiagnostics side = ssh_side();
  EXPECT_EQ(transport_diagnostics_lines(options, nullptr, &side),
            (Lines{"vez: ann@host:", "  control: connected via ssh; remote linux-x86_64",
                   "  ssh client: OpenSSH 9.2", "  helper: vez 0.7.0 (abc123) (--vez-path)",
                   "  congestion control: remote listener cubic (host default)",
                   "  transport: SSH planned (--no-tcp)",
                   "vez: concurrency: starting with 8 connections (fixed)"}));
  // rsync_syntax renames the flags the report quotes: --vez-path becomes --rsync-path and --no-tcp
  // becomes --vez-no-tcp. Indexes 3 and 5 are the helper and transport lines of the seven-line
  // block above.
  options.rsync_syntax = true;
  Lines rsync = transport_diagnostics_lines(options, nullptr, &side);
  EXPECT_EQ(rsync[3], "  helper: vez 0.7.0 (abc123) (--rsync-path)");
  EXPECT_EQ(rsync[5], "  transport: SSH planned (--vez-no-tcp)");
}

// Dry-run wording. The transport line gains "for a real transfer" and the concurrency line ends
// with "dry-run starts no workers". An SSH data path says "target 4 connections", while a TCP path
// says "a real transfer would start with 4 connections".
TEST(TransportReport, DryRunConcurrencyForms) {
  TransportDiagnosticsOptions options = vv();
  options.dry_run = true;
  options.automatic_workers = true;
  options.worker_count = 4;
  SideDiagnostics ssh = ssh_side();
  // The recorded reason is split into lines, each line is trimmed, and the pieces are joined with
  // "; ". The trailing newline adds no empty piece, so the result is "probe timed out; second
  // line".
  ssh.recorded_reason = "probe timed out\n  second line  \n";
  Lines lines = transport_diagnostics_lines(options, &ssh, nullptr);
  // The transport line is always second to last and the concurrency line is last, so these cases
  // index from the end rather than counting the session lines.
  EXPECT_EQ(
      lines[lines.size() - 2],
      "  transport: SSH planned for a real transfer (TCP unavailable: probe timed out; second "
      "line)");
  EXPECT_EQ(lines.back(),
            "vez: concurrency: target 4 connections (auto-tuned); dry-run starts no workers");
  SideDiagnostics tcp = ssh_side();
  tcp.transport = DataTransportKind::kEncryptedTcp;
  lines = transport_diagnostics_lines(options, &tcp, nullptr);
  EXPECT_EQ(
      lines[lines.size() - 2],
      "  transport: encrypted TCP planned for a real transfer (reachability preflight passed)");
  EXPECT_EQ(lines.back(),
            "vez: concurrency: a real transfer would start with 4 connections (auto-tuned); "
            "dry-run starts no workers");
  // Outside a dry run, a plaintext TCP path prints "planned" with no dry-run suffix and "starting
  // with" on the concurrency line.
  options.dry_run = false;
  tcp.transport = DataTransportKind::kPlaintextTcp;
  lines = transport_diagnostics_lines(options, &tcp, nullptr);
  EXPECT_EQ(lines[lines.size() - 2],
            "  transport: plaintext TCP planned (reachability preflight passed)");
  EXPECT_EQ(lines.back(), "vez: concurrency: starting with 4 connections (auto-tuned)");
  // A TCP failure text of the planned data path wins over the snapshot's reason.
  ssh.tcp_planned = true;
  ssh.tcp_failure = "connect 10.0.0.1:47600: refused";
  lines = transport_diagnostics_lines(options, &ssh, nullptr);
  EXPECT_EQ(lines[lines.size() - 2],
            "  transport: SSH planned (TCP unavailable: connect 10.0.0.1:47600: refused)");
  // Even outside a dry run, an SSH data path phrases concurrency as a "target" rather than
  // "starting with".
  EXPECT_EQ(lines.back(), "vez: concurrency: target 4 connections (auto-tuned)");
  // With neither a failure text nor a recorded reason left, the parenthesis is dropped entirely.
  ssh.tcp_failure.reset();
  ssh.recorded_reason.reset();
  lines = transport_diagnostics_lines(options, &ssh, nullptr);
  EXPECT_EQ(lines[lines.size() - 2], "  transport: SSH planned");
}

// Candidate lines list each TCP endpoint and explain why it was or was not chosen.
TEST(TransportReport, CandidatesAndCongestionLabels) {
  SideDiagnostics side = ssh_side();
  side.transport = DataTransportKind::kEncryptedTcp;
  // The fields, as the expected lines show, are: address, advertised speed in Mbit/s (0 means
  // unknown), SSH-target flag, selected flag, and reachability. 10000 prints as "10 Gbit/s" while
  // 2500 stays in Mbit/s. 2500 is below 10000 / 2, so it gets the "less than half" reason. The
  // unknown-speed path gets the "faster advertised path" reason because a speed was advertised
  // elsewhere.
  side.candidates = std::vector<DiagnosticsCandidate>{
      {"10.0.0.2:47600", 10000, false, true, CandidateReachability::kReachable},
      {"10.0.0.3:47600", 2500, false, false, CandidateReachability::kReachable},
      {"10.0.0.4:47600", 0, false, false, CandidateReachability::kReachable},
      {"192.168.1.9:47600", 1000, true, false, CandidateReachability::kNotReachable},
      {"[fe80::1]:47600", 0, false, false, CandidateReachability::kUntested},
  };
  // A grant_or_route of this form makes the helper line read "(restricted grant)" instead of
  // "(--vez-path)".
  side.grant_or_route = "named-v2:abc";
  TransportDiagnosticsOptions options = vv();
  // With a congestion request and an encrypted TCP side passed first, the congestion line names
  // both ends: the sending server's listener algorithm and what the receiving machine's data
  // sockets request.
  options.requested_congestion = "bbr";
  Lines lines = transport_diagnostics_lines(options, &side, nullptr);
  // The first three lines (header, control, ssh client) match the baseline, so only the rest is
  // compared.
  EXPECT_EQ(Lines(lines.begin() + 3, lines.end()),
            (Lines{"  helper: vez 0.7.0 (abc123) (restricted grant)",
                   "  TCP 10.0.0.2:47600: reachable, 10 Gbit/s advertised, selected by preflight",
                   "  TCP 10.0.0.3:47600: reachable, 2500 Mbit/s advertised, not selected (less "
                   "than half the fastest advertised link speed)",
                   "  TCP 10.0.0.4:47600: reachable, link speed unknown, not selected (a faster "
                   "advertised path was available)",
                   "  TCP 192.168.1.9:47600 (SSH target): not reachable",
                   "  TCP [fe80::1]:47600: untested (probe unfinished at route selection)",
                   "  congestion control: sending server listener cubic; receiving machine data "
                   "sockets request bbr",
                   "  transport: encrypted TCP planned (reachability preflight passed)",
                   "vez: concurrency: starting with 8 connections (fixed)"}));

  // When every candidate advertises 0, the unselected reachable path gets the "link speeds
  // unknown; first reachable path preferred" reason instead of the faster-path one.
  side.candidates = std::vector<DiagnosticsCandidate>{
      {"10.0.0.2:47600", 0, false, true, CandidateReachability::kReachable},
      {"10.0.0.3:47600", 0, false, false, CandidateReachability::kReachable},
  };
  side.grant_or_route = "named-v2";  // too short for a named route
  // With no listener algorithm and nothing requested, the congestion line falls back to "remote
  // listener unavailable (host default)".
  side.congestion_control.reset();
  options.requested_congestion.reset();
  lines = transport_diagnostics_lines(options, &side, nullptr);
  EXPECT_EQ(lines[5],
            "  TCP 10.0.0.3:47600: reachable, link speed unknown, not selected (link speeds "
            "unknown; first reachable path preferred)");
  EXPECT_EQ(lines[6], "  congestion control: remote listener unavailable (host default)");
}

// Helper provenance labels, one per case. Each case builds a side through with() and reads only
// the last line of session_diagnostics_lines, which is the helper line.
TEST(TransportReport, HelperProvenanceAndHeaderOnly) {
  struct Case {
    SideDiagnostics side;
    bool cp;
    const char* helper;
  };
  // with() starts from a side whose explicit path is cleared, so the "--vez-path" label cannot
  // mask the field under test. It then applies the case's change; the comma operator in some
  // lambdas sets two fields in one statement.
  auto with = [](auto change) {
    SideDiagnostics s = ssh_side();
    s.explicit_helper_path = false;
    change(s);
    return s;
  };
  // Precedence: return authorization beats bootstrap, and installed_now beats the plain cache.
  // With nothing set, the label is "remote PATH", and the bool argument picks the flag spelling:
  // --no-bootstrap when true, --vez-no-bootstrap when false.
  const Case cases[] = {
      {with([](auto& s) { s.return_authorization = true, s.bootstrap_allowed = true; }), true,
       "approved return connection"},
      {with([](auto& s) { s.bootstrap_allowed = true, s.installed_now = true; }), true,
       "managed; installed now"},
      {with([](auto& s) { s.bootstrap_allowed = true; }), true, "managed helper cache"},
      {with([](auto& s) { s.grant_or_route = "grant"; }), true, "restricted grant"},
      {with([](auto&) {}), true, "remote PATH (--no-bootstrap)"},
      {with([](auto&) {}), false, "remote PATH (--vez-no-bootstrap)"},
  };
  for (const Case& c : cases) {
    Lines lines = session_diagnostics_lines(c.side, c.cp);
    EXPECT_EQ(lines.back(), std::string("  helper: vez 0.7.0 (abc123) (") + c.helper + ")");
  }
  // Without a handshake only the header line remains. Without an OpenSSH version the ssh client
  // line is dropped, which leaves 3 lines: header, control and helper.
  SideDiagnostics bare = ssh_side();
  bare.has_handshake = false;
  EXPECT_EQ(session_diagnostics_lines(bare, true), (Lines{"vez: ann@host:"}));
  SideDiagnostics no_probe = ssh_side();
  no_probe.openssh_version.reset();
  EXPECT_EQ(session_diagnostics_lines(no_probe, true).size(), 3u);
}

// For a small copy, files travel on the control connection. The transport and concurrency lines
// say so instead of naming a data path.
TEST(TransportReport, SmallCopy) {
  SideDiagnostics side = ssh_side();
  EXPECT_EQ(small_copy_transport_diagnostics_lines(vv(), &side),
            (Lines{"vez: ann@host:", "  control: connected via ssh; remote linux-x86_64",
                   "  ssh client: OpenSSH 9.2", "  helper: vez 0.7.0 (abc123) (--vez-path)",
                   "  transport: control connection (small files sent in one request)",
                   "vez: concurrency: no data connections (small files sent on the control "
                   "connection)"}));
  // With no side, only the concurrency line is produced.
  EXPECT_EQ(small_copy_transport_diagnostics_lines(vv(), nullptr),
            (Lines{"vez: concurrency: no data connections (small files sent on the control "
                   "connection)"}));
  // The print_ variant writes the same lines to stderr, each followed by a newline.
  testing::OutputCapture capture(0);
  print_small_copy_transport_diagnostics(vv(), nullptr);
  EXPECT_EQ(capture.take_stderr(),
            "vez: concurrency: no data connections (small files sent on the control connection)\n");
}

// The count is printed with thousands separators and the share to three decimals. 1 of 3 gives
// 33.333%. A denominator of 0 or no denominator gives "percentage unavailable"; a missing count
// gives just "unavailable".
TEST(TransportReport, CountWithShare) {
  EXPECT_EQ(format_count_with_share(0, 1000), "0 (0.000% of sent)");
  EXPECT_EQ(format_count_with_share(5, 0), "5 (percentage unavailable)");
  EXPECT_EQ(format_count_with_share(1234, std::nullopt), "1,234 (percentage unavailable)");
  EXPECT_EQ(format_count_with_share(std::nullopt, 10), "unavailable");
  EXPECT_EQ(format_count_with_share(1, 3), "1 (33.333% of sent)");
}

// One socket end's kernel statistics. The counters scale with `scale`, so ends built with 1, 2 and
// 3 give averages and sums that are easy to check by hand. Busy time, receive-limited time and RTT
// variance stay fixed.
TcpSocketStats full_end(std::string cc, uint64_t scale) {
  return TcpSocketStats{.congestion_control = std::move(cc),
                        .bytes_sent = 1000000 * scale,
                        .bytes_retransmitted = 1000 * scale,
                        .segments_sent = 1000 * scale,
                        .segments_received = 10,
                        .retransmissions = 2 * scale,
                        .rtt_us = 1000 * scale,
                        .rtt_variance_us = 5,
                        .min_rtt_us = 100 * scale,
                        .send_cwnd_bytes = 65536 * scale,
                        .delivery_rate = 1048576 * scale,
                        .busy_time_us = 1000000,
                        .receive_window_limited_us = 250000,
                        .send_buffer_limited_us = 0,
                        .ecn_ce_delivered = 1000 * scale};
}

// With no records: if the data went over SSH, the block says so. A record whose ends carry no
// statistics reports the platform/kernel as the cause instead.
TEST(TransportReport, TcpLifetimeBlock) {
  EXPECT_EQ(format_tcp_lifetime_report({}, true),
            "\n  tcp statistics: unavailable (data used SSH)");
  TcpLifetimeRecord empty{.path_label = "ssh"};
  EXPECT_EQ(format_tcp_lifetime_report(std::span(&empty, 1), false),
            "\n  tcp statistics: unavailable on this platform/kernel");

  // Three socket ends on one path label: cubic with scale 1 and 3, and bbr with scale 2, whose
  // record has no remote end.
  std::vector<TcpLifetimeRecord> records = {
      {full_end("cubic", 1), full_end("cubic", 3), "10.0.0.2"},
      {full_end("bbr", 2), std::nullopt, "10.0.0.2"},
  };
  // Worked sums over scales 1+3+2 = 6. Retransmissions are 2·6 = 12 of 1000·6 = 6000 segments,
  // which is 0.200%. Retransmitted bytes are 6,000 of 6,000,000, which is 0.100%. Mean RTT is
  // 6000/3 µs = 2.00 ms, and the minimum RTT is 100 µs. Mean send window is 65536·6/3 = 128 KiB.
  // Delivery rates add up to 6 MiB/s. Receive-limited time is 750,000 of 3,000,000 busy µs, which
  // is 25.0%.
  EXPECT_EQ(format_tcp_lifetime_report(records, false),
            "\n  tcp connection lifetimes sampled: 2 across 1 path(s) (3 socket ends)"
            "\n  tcp congestion control: bbr (1 socket ends), cubic (2 socket ends)"
            "\n  tcp retransmissions (loss signal): 12 (0.200% of sent) packets, 6,000 (0.100% of "
            "sent) bytes"
            "\n  tcp RTT: current average 2.00 ms, minimum 0.10 ms"
            "\n  tcp congestion: average send window 128 KiB, aggregate delivery rate 6.00 MiB/s"
            "\n  tcp window-limited time: receive 25.0%, send-buffer 0.0%"
            "\n  tcp ECN CE deliveries: 6,000");

  // The bbr end now lacks RTT and a congestion name and has zero busy time. The added record
  // contributes two cubic ends on a second path.
  records[1].local->rtt_us.reset();
  records[1].local->congestion_control.reset();
  records[1].local->busy_time_us = 0;
  records.push_back({full_end("cubic", 1), full_end("cubic", 1), "10.0.0.3"});
  // The true argument appends the SSH data-connection line after the TCP block.
  std::string text = format_tcp_lifetime_report(records, true);
  EXPECT_NE(text.find("\n  tcp connection lifetimes sampled: 3 across 2 path(s) (5 socket ends)"),
            std::string::npos);
  EXPECT_NE(text.find("\n  tcp congestion control: cubic (4 socket ends), unavailable (1 socket "
                      "ends)\n"),
            std::string::npos);
  // One end without RTT makes the current average unavailable, while the minimum still comes from
  // the other ends.
  EXPECT_NE(text.find("\n  tcp RTT: current average unavailable, minimum 0.10 ms\n"),
            std::string::npos)
      << text;
  // Busy time sums only four ends (4,000,000 µs), but receive-limited time sums all five
  // (1,250,000 µs): 31.25%, printed with one decimal as 31.2%.
  EXPECT_NE(text.find("\n  tcp window-limited time: receive 31.2%, send-buffer 0.0%\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\n  ssh data connections: kernel TCP loss statistics unavailable"));
}

}  // namespace
}  // namespace vez
