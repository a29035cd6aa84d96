/*
 * Runs a copy whose sources and destination are both ssh hosts by handing the whole copy to a vez
 * on one of those hosts, the coordinator, over ssh. run_remote_coordinated_copy checks the
 * operands and chooses how the coordinator reaches the peer: an explicit --rsh, full agent
 * forwarding, the coordinator's own credentials, or a constrained agent broker that may be backed
 * by a command-restricted grant. It then builds the delegated cp words with
 * build_delegated_arguments, prefixes internal environment assignments, and launches ssh either
 * detached (run_detached_launch) or attached (run_attached). A managed-helper exit of 125 or 126
 * leads to one helper install and one retry. is_remote_coordinated_copy decides when this path
 * applies.
 */
#include "cli/remote_to_remote.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "agent/agent_broker.h"
#include "base/base64.h"
#include "base/hash_algorithm.h"
#include "base/shell_words.h"
#include "base/text.h"
#include "base/value_text.h"
#include "cli/cli.h"
#include "cli/relayed_receipt.h"
#include "cli/report_options.h"
#include "cli/restricted_settings.h"
#include "cli/value_parsers.h"
#include "mapping/mapping_manifest.h"
#include "output/output.h"
#include "platform/process.h"
#include "report/results_stream.h"
#include "restricted/copy_grant.h"
#include "restricted/enrollment_records.h"
#include "restricted/management.h"
#include "restricted/ssh_client_config.h"
#include "session/connect.h"
#include "session/endpoint_spec.h"
#include "session/openssh_version.h"
#include "session/ssh_command.h"
#include "tune/transfer_tuning.h"
#include "update/helper_bootstrap.h"

namespace vez {
namespace {

// One size serves several limits: the read block for coordinator output, the largest single write
// of the manifest, how long a partial line may grow before it is flushed, and roughly how much
// detached-launch output is kept.
constexpr size_t kRelayBlock = 65536;

// The last command-line selector is the destination and all earlier ones are sources.
struct Sides {
  std::vector<SourceSelector> sources;
  SourceSelector destination;
};

// Needs at least two selectors, which is_remote_coordinated_copy checks. For selectors a, b, c
// this gives sources {a, b} and destination c.
Sides sides_of(const NativeInvocation& inv) {
  Sides s;
  s.sources.assign(inv.selectors.begin(), inv.selectors.end() - 1);
  s.destination = inv.selectors.back();
  return s;
}

// A selector without a parsed endpoint (a local path) and a named destination both count as not
// ssh.
bool ssh_endpoint(const std::optional<ParsedEndpoint>& e) {
  return e && !e->is_named_destination();
}

// Operands travel as unpadded base64, matching --delegated-operands-b64, so any path bytes reach
// the coordinator as one word.
std::string encode_operand(std::string_view path) {
  return encode_base64(path, Base64Padding::kForbidden);
}

// Any kind not listed here, including a plain source, is sent as --src.
std::string_view selector_marker(SelectorKind kind) {
  switch (kind) {
    case SelectorKind::kContents:
      return "--srcs-in";
    case SelectorKind::kNonDirectory:
      return "--src-non-dir";
    case SelectorKind::kDirectory:
      return "--src-dir";
    default:
      return "--src";
  }
}

// Only in brokered mode are the peer's user and host from its trusted ssh config passed alongside
// the endpoint's own user, host and port. Every other mode passes no overrides.
std::string endpoint_text(const ParsedEndpoint& e, const DelegationPlan& plan) {
  const bool brokered = plan.mode.kind == AgentForwardingMode::Kind::kBrokered;
  std::optional<std::string_view> user, host;
  if (brokered && plan.peer_user_override) user = *plan.peer_user_override;
  if (brokered && plan.peer_host_override) host = *plan.peer_host_override;
  std::optional<std::string_view> own_user;
  if (e.user) own_user = *e.user;
  return format_remote_peer_endpoint(e.host, own_user, e.port, user, host);
}

// Columns of the terminal on standard error, 80 when unknown.
uint64_t terminal_width() {
  // A failed ioctl (standard error is not a terminal) and a zero column count both give 80.
  struct winsize ws {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;
  return ws.ws_col;
}

// Relays the coordinator's standard output line by line, each made
// terminal-safe (tab and newline kept): a remote host's output must not
// drive this terminal. A failed write warns once (the output layer) and
// the relay goes on, so the coordinator never blocks.
class EscapedRelay {
 public:
  // Everything up to the last newline is printed in one call and the newline is dropped, while the
  // tail waits for more bytes. For example, pending "ab\ncd" prints "ab" and keeps "cd". If no
  // newline arrives within kRelayBlock bytes, the whole buffer is printed as a line, so a remote
  // host cannot make this buffer grow without bound.
  void feed(std::string_view bytes) {
    pending_.append(bytes);
    size_t end = pending_.rfind('\n');
    if (end == std::string::npos && pending_.size() < kRelayBlock) return;
    size_t cut = end == std::string::npos ? pending_.size() : end;
    print_human_line(std::string_view(pending_).substr(0, cut));
    pending_.erase(0, end == std::string::npos ? cut : cut + 1);
  }
  // Called at end of output so that a last line without a newline is still shown.
  void finish() {
    if (!pending_.empty()) print_human_line(pending_);
    pending_.clear();
  }

 private:
  // Bytes after the last newline seen, always fewer than kRelayBlock between calls.
  std::string pending_;
};

struct CoordinatorRun {
  // A raw wait status; callers read it through platform::exit_code_of, which yields nothing for a
  // signal.
  int status = 0;
  std::optional<RelayedReceiptCapture> capture;  // none: no receipt line arrived
};

// Ordinary coordinator output next to receipt lines: as it arrives, or
// line by line made terminal-safe when standard output is a terminal.
ReceiptLineRelay::Sink ordinary_output_sink(bool terminal) {
  // When standard output is not a terminal, bytes pass through unchanged, and the line end removed
  // by the receipt relay is written back.
  if (!terminal) {
    return [](std::string_view bytes, bool line_end) -> Status {
      if (!bytes.empty()) VEZ_TRY(write_stdout_bytes(bytes));
      if (line_end) VEZ_TRY(write_stdout_bytes("\n"));
      return {};
    };
  }
  // The pending line sits behind a shared_ptr, so copies of the sink share one buffer.
  auto line = std::make_shared<std::string>();
  return [line](std::string_view bytes, bool line_end) -> Status {
    line->append(bytes);
    // The sink waits for a line end, or for kRelayBlock bytes of one long line. That long line is
    // then written as escaped chunks with no newline between them.
    if (!line_end && line->size() < kRelayBlock) return {};
    std::string shown = render_terminal_safe_text(*line);
    line->clear();
    if (line_end) shown += '\n';
    return write_stdout_bytes(shown);
  };
}

// Runs the coordinator's ssh and stays with it to its end: feeds the
// mapping manifest to its standard input, relays its standard output, and
// picks the receipt lines out of it when a receipt is expected.
//
// Its standard input stays open, after the manifest, until ssh has ended:
// the coordinator takes the end of its input for the end of this vez
// (VEZ_INTERNAL_ATTACHED_INPUT), so a Ctrl-C, a kill or a lost connection
// here stops the copy there instead of leaving it to run on unseen. A
// failed relay closes it too: this run fails, and the coordinator has no
// business going on.
Result<CoordinatorRun> run_attached(const std::vector<std::string>& argv, bool expect_receipt,
                                    std::string_view manifest) {
  platform::SpawnOptions options;
  options.argv = argv;
  options.env = platform::current_environment();
  options.stdin_mode = platform::StdioMode::kPipe;
  // Standard output is piped only when it must be escaped for a terminal or searched for receipt
  // lines. Otherwise the coordinator writes straight to this process's standard output.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  const bool piped = terminal || expect_receipt;
  options.stdout_mode = piped ? platform::StdioMode::kPipe : platform::StdioMode::kInherit;
  options.stderr_mode = platform::StdioMode::kInherit;
  VEZ_TRY_CTX(platform::ChildProcess child, platform::spawn_process(options),
              fmt::format("spawn {}", argv.front()));
  // Both pipes are owned here, and resetting either closes that end.
  platform::UniqueFd input = std::move(child.stdin_pipe);
  platform::UniqueFd output = std::move(child.stdout_pipe);
  // Written as the pipe takes it, so that relaying the output never waits
  // behind the rest of the manifest.
  if (const int flags = ::fcntl(input.get(), F_GETFL); flags >= 0) {
    ::fcntl(input.get(), F_SETFL, flags | O_NONBLOCK);
  }
  CoordinatorRun run;
  // At most one relay is active. The receipt relay takes precedence and does its own terminal
  // escaping through ordinary_output_sink.
  std::optional<ReceiptLineRelay> receipts;
  std::optional<EscapedRelay> escaped;
  if (expect_receipt) {
    run.capture.emplace();
    receipts.emplace(*run.capture, ordinary_output_sink(terminal));
  } else if (terminal) {
    escaped.emplace();
  }
  Status relayed;
  std::optional<Error> feed_error;
  size_t fed = 0;
  // Reused for each read.
  std::vector<char> block(kRelayBlock);
  // Feeding stops once input is closed, a write has failed, or all the manifest is written. With
  // no mapping the manifest is empty, so input is never written but stays open.
  auto feeding = [&] { return input && !feed_error && fed < manifest.size(); };
  // The loop ends only when the output relay has closed and feeding is over. Input is not closed
  // on completion of the manifest, so the coordinator keeps an open standard input until ssh
  // exits.
  while (output || feeding()) {
    pollfd fds[2];
    nfds_t count = 0;
    int out_at = -1, in_at = -1;
    if (output) {
      out_at = static_cast<int>(count);
      fds[count++] = {output.get(), POLLIN, 0};
    }
    if (feeding()) {
      in_at = static_cast<int>(count);
      fds[count++] = {input.get(), POLLOUT, 0};
    }
    // Waits with no timeout. A signal retries, and any other poll failure ends both directions and
    // fails the run.
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      relayed = fail(Error::last_os().context("read remote coordinator output"));
      output.reset();
      input.reset();
      break;
    }
    // Any revents, including an error or hangup, triggers a write attempt, so a dead pipe surfaces
    // here as a write error rather than a silent stall.
    if (in_at >= 0 && fds[in_at].revents != 0) {
      // Partial writes are normal on the non-blocking pipe: fed advances by what was taken. EAGAIN
      // simply waits for the next poll.
      const size_t want = std::min(manifest.size() - fed, kRelayBlock);
      const ssize_t n = ::write(input.get(), manifest.data() + fed, want);
      if (n > 0) {
        fed += static_cast<size_t>(n);
      } else if (n == 0) {
        // A zero-byte write is turned into an error so that the loop cannot spin without progress.
        feed_error = Error::io(ErrorKind::kWriteZero, "failed to write whole buffer");
      } else if (errno != EINTR && errno != EAGAIN) {
        feed_error = Error::last_os();
      }
    }
    if (out_at >= 0 && fds[out_at].revents != 0) {
      const ssize_t got = ::read(output.get(), block.data(), block.size());
      // An interrupted read goes back to poll, skipping the rest of this pass.
      if (got < 0 && errno == EINTR) continue;
      Status step;
      if (got < 0) {
        step = fail(Error::last_os().context("read remote coordinator output"));
      } else if (got == 0) {
        // At end of output the relays flush any held partial line, and the receipt relay finishes
        // its parse.
        if (receipts) step = receipts->finish();
        if (escaped) escaped->finish();
      } else {
        const std::string_view bytes(block.data(), static_cast<size_t>(got));
        if (receipts) step = receipts->feed(bytes);
        if (escaped) escaped->feed(bytes);
      }
      // Closed when the relay ends, so a coordinator that goes on writing
      // meets a broken pipe instead of blocking.
      if (got <= 0 || !step) output.reset();
      // A relay failure also closes the coordinator's input, which per the rule above makes the
      // coordinator stop.
      if (!step) {
        relayed = std::move(step);
        input.reset();
      }
    }
  }
  // Failures writing ordinary output only warn, so the copy's result does not depend on this
  // terminal.
  if (receipts && receipts->output_error()) warn_human_output_failed(*receipts->output_error());
  // Input is closed only after ssh has ended.
  VEZ_TRY_CTX(run.status, child.wait(), fmt::format("wait for {}", argv.front()));
  input.reset();
  // A failed manifest feed is reported only when the coordinator still exited 0. Otherwise its own
  // failing status is what the caller judges.
  if (feed_error && platform::exit_code_of(run.status) == 0) {
    return fail(std::move(*feed_error).context("send mapping to remote coordinator"));
  }
  if (!relayed) return fail(std::move(relayed).error());
  // A capture that saw no receipt line is dropped, so callers see nullopt instead of an empty
  // capture.
  if (run.capture && run.capture->state == RelayedReceiptCapture::State::kNone) run.capture.reset();
  return run;
}

// Used for detached launches. Standard input is null and standard output is read to its end so
// that the child never blocks on a full pipe. Only the start is kept: appending stops once 64 KiB
// is reached, so at most 64 KiB plus one 4 KiB block is kept.
Result<CoordinatorRun> run_detached_launch(const std::vector<std::string>& argv,
                                           std::string& captured) {
  platform::SpawnOptions options;
  options.argv = argv;
  options.env = platform::current_environment();
  options.stdin_mode = platform::StdioMode::kNull;
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kInherit;
  VEZ_TRY_CTX(platform::ChildProcess child, platform::spawn_process(options),
              fmt::format("spawn {}", argv.front()));
  platform::UniqueFd out = std::move(child.stdout_pipe);
  char block[4096];
  while (true) {
    ssize_t got = ::read(out.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (captured.size() < kRelayBlock) captured.append(block, static_cast<size_t>(got));
  }
  VEZ_TRY_CTX(int status, child.wait(), fmt::format("wait for {}", argv.front()));
  // Leaves capture empty: a detached launch relays no receipt.
  return CoordinatorRun{status};
}

// The broker's connection budget: one per worker and the control session;
// a restricted receiver admits at most 128 workers.
Result<size_t> constrained_agent_slot_count(const NativeInvocation& inv, bool restricted_grant) {
  // An explicit worker count overrides the one in --resource-limits.
  std::optional<uint64_t> w;
  if (inv.workers) {
    w = inv.workers;
  } else if (inv.limits && inv.limits->workers) {
    w = inv.limits->workers;
  }
  // With no worker count, the budget is 128 workers plus the control session.
  if (!w) return 129;
  // A restricted grant caps workers at 128 before adding the control session: 200 workers give 129
  // slots, and 16 give 17.
  if (restricted_grant) return static_cast<size_t>(std::min<uint64_t>(*w, 128) + 1);
  // Adding one to the largest value would overflow.
  if (*w == std::numeric_limits<uint64_t>::max())
    return fail("SSH connection count is too large for the constrained agent broker");
  return static_cast<size_t>(*w + 1);
}

// A --mapping manifest as read here: its exact bytes, fed to the
// coordinator, and what keeps a restricted receiver from admitting it.
struct PreparedMapping {
  // Sent to the coordinator byte for byte, and committed to by a grant.
  std::string bytes;
  // Copied from the parsed manifest and passed to the grant as its mapping_error.
  std::optional<std::string> restriction_note;
};

// Reads and checks the manifest before any host is contacted, so that a
// manifest the coordinator would refuse stops the copy here.
Result<PreparedMapping> prepare_mapping(const NativeInvocation& inv) {
  PreparedMapping prepared;
  // Links are followed while reading when --follow is given, or both --follow-src and --follow-dst
  // are.
  VEZ_TRY(prepared.bytes, read_mapping_manifest_bytes(
                              *inv.mapping, inv.follow || (inv.follow_src && inv.follow_dst)));
  // Parsed only to validate the manifest and read its note. The raw bytes, not a re-serialized
  // form, are what get sent.
  VEZ_TRY(std::shared_ptr<const MappingManifest> manifest,
          parse_mapping_manifest(prepared.bytes, MappingBytes::kDrop));
  prepared.restriction_note = manifest->restriction_note;
  return prepared;
}

// Signs the copy's grant with the destination account's enrollment,
// enrolling it first unless the copy is a dry run.
Result<restricted::RestrictedCopyGrant> prepare_grant(const NativeInvocation& inv,
                                                      const Sides& sides,
                                                      const ParsedEndpoint& peer,
                                                      std::string_view peer_user,
                                                      const PreparedMapping* mapping) {
  restricted::RestrictedCopySettings settings = restricted_copy_settings(inv);
  if (mapping) {
    // The grant commits to the exact bytes the coordinator is fed.
    settings.mapping_bytes = mapping->bytes;
    settings.mapping_error = mapping->restriction_note;
  }
  settings.tcp_plain = inv.tcp_plain;
  settings.tcp_ports = inv.tcp_ports;
  // A file list is assumed when the settings already say so or when --files-from supplied entries.
  settings.file_list = settings.file_list || !inv.files_from_entries.empty();
  settings.pscope = inv.pscope.has_value();
  // The coordinator verifies transferred pieces only as asked (the
  // delegated --integrity-checking=transfer=); the grant holds it to that.
  settings.hash_policy = HashPolicy{inv.compare_hash, inv.transfer_hash.has_value(), inv.transfer_hash};
  // The grant names source paths only, because all sources share one host. The destination is
  // pinned to the peer's host, port and path.
  std::vector<std::string> sources;
  for (const SourceSelector& source : sides.sources) sources.push_back(source.path);
  restricted::RestrictedDestination destination{peer.host, peer.port, sides.destination.path};
  // The last argument allows enrollment only when this is not a dry run.
  return restricted::prepare_restricted_copy_grant(settings, sources, destination, peer_user,
                                                   !inv.dry_run);
}

// An unknown version (nullopt) is not treated as too old. For example, 8.8 is below, while 8.9 and
// 9.0 are not.
bool version_below_8_9(const std::optional<OpenSshVersion>& v) {
  return v && (v->major < 8 || (v->major == 8 && v->minor < 9));
}

}  // namespace

// Applies only to cp with at least one source and a destination, no descriptor copy, and no
// --coordinate-at local. The first source and the destination must both be ssh endpoints and
// different from each other. Other sources are checked later in run_remote_coordinated_copy.
bool is_remote_coordinated_copy(const NativeInvocation& inv) {
  if (inv.command != CommandKind::kCp || inv.selectors.size() < 2) return false;
  if (inv.descriptor_copy || inv.coordinate_at == CoordinateAt::kLocal) return false;
  const Sides s = sides_of(inv);
  return ssh_endpoint(s.sources.front().endpoint) && ssh_endpoint(s.destination.endpoint) &&
         s.sources.front().endpoint != s.destination.endpoint;
}

Result<std::vector<std::string>> build_delegated_arguments(const NativeInvocation& inv,
                                                          const DelegationPlan& plan) {
  const Sides s = sides_of(inv);
  std::vector<std::string> a = {"cp", "--delegated-operands-b64"};
  // With a grant and a results stream, the verified receipt supplies the stream, so the
  // coordinator's own summary is suppressed.
  if (plan.results_stream && plan.restricted_grant) a.push_back("--suppress-summary");
  std::string group;
  // Short flags are grouped. A dry, quiet run with verbose 2 gives "-nqvv".
  if (inv.dry_run) group += 'n';
  if (inv.quiet) group += 'q';
  group.append(inv.verbose, 'v');
  if (!group.empty()) a.push_back("-" + group);
  if (inv.compression == Compression::kUncompressed) a.push_back("--no-compress");
  if (inv.checksum) {
    // A Blake3 comparison is sent as --hash, and any other algorithm as
    // --integrity-checking=compare=NAME.
    if (inv.compare_hash == HashAlgorithm::kBlake3) {
      a.push_back("--hash");
    } else {
      a.push_back(fmt::format("--integrity-checking=compare={}", hash_algorithm_name(inv.compare_hash)));
    }
  }
  // The transfer check is always stated, as "off" when none, so the coordinator's behaviour
  // matches the hash policy a grant commits to.
  a.push_back(fmt::format("--integrity-checking=transfer={}",
                          inv.transfer_hash ? hash_algorithm_name(*inv.transfer_hash) : "off"));
  // Limits are sent only when they differ from the defaults.
  if (inv.limits && *inv.limits != ResourceLimits{})
    a.push_back("--resource-limits=" + format_resource_limits(*inv.limits));
  if (inv.ignore_existing) a.push_back("--only-new");
  if (inv.existing) a.push_back("--only-existing");
  if (inv.update) a.push_back("--skip-newer");
  if (inv.follow) {
    a.push_back("--follow");
  } else {
    if (inv.follow_src) a.push_back("--follow-src");
    if (inv.follow_dst) a.push_back("--follow-dst");
  }
  if (inv.delete_extraneous) a.push_back("--prune");
  if (inv.inplace) a.push_back("--inplace");
  for (const std::string& p : inv.ignore) a.push_back("--ignore=" + p);
  if (inv.perms) a.push_back("--preserve=permissions");
  // Owner and group both map to the one ownership preserve flag.
  if (inv.owner || inv.group) a.push_back("--preserve=ownership");
  if (inv.devices) a.push_back("--preserve=specials");
  if (inv.tuning && !inv.performance_tuning.empty())
    a.push_back("--performance-tuning=" + format_transfer_tuning(*inv.tuning));
  if (inv.stats) a.push_back("--stats");
  if (inv.max_delete) a.push_back(fmt::format("--max-delete={}", *inv.max_delete));
  // This check comes after the options above, so it fails before any host is contacted but after
  // the words are built.
  if (plan.results_stream && !plan.restricted_grant) {
    return fail(
        "--results with a direct remote-to-remote copy needs a command-restricted receiver "
        "enrollment (its verified receipt is the stream) or --coordinate-at local to route the "
        "transfer through this machine");
  }
  // A restricted receiver run does not forward the bootstrap and helper-path choices.
  if (!plan.restricted_grant) {
    if (inv.no_bootstrap) a.push_back("--no-bootstrap");
    if (inv.vez_path) a.push_back("--vez-path=" + *inv.vez_path);
  }
  if (inv.no_tcp) a.push_back("--no-tcp");
  if (inv.tcp_plain) a.push_back("--tcp-plain");
  if (inv.tcp_congestion) a.push_back("--tcp-congestion=" + *inv.tcp_congestion);
  a.push_back("--tcp-ports=" + inv.tcp_ports);
  // The next word is the ssh command the coordinator uses to reach the peer, chosen by the agent
  // forwarding mode.
  a.push_back("--rsh");
  switch (plan.mode.kind) {
    case AgentForwardingMode::Kind::kUnchanged:
      a.push_back(inv.rsh.value_or("ssh"));
      break;
    case AgentForwardingMode::Kind::kBrokered:
      a.push_back(plan.peer_ssh_command);
      break;
    case AgentForwardingMode::Kind::kFullAgent:
      a.push_back("ssh -a -o IdentityAgent=SSH_AUTH_SOCK -o IdentitiesOnly=no");
      break;
    case AgentForwardingMode::Kind::kDisabled:
      a.push_back("ssh -a");
      break;
  }
  if (inv.no_progress || inv.quiet) {
    a.push_back("--no-progress");
  } else if (inv.progress) {
    a.push_back("--progress");
  }
  // A coordinator at the destination pulls from the source named by --from. Otherwise it pushes to
  // the peer named by --to below.
  if (plan.coordinate_at_destination) {
    a.push_back("--from");
    a.push_back(endpoint_text(*s.sources.front().endpoint, plan));
  }
  // --root takes precedence over --cwd.
  if (inv.root) {
    a.push_back("--root");
    a.push_back(encode_operand(*inv.root));
  } else if (inv.cwd) {
    a.push_back("--cwd");
    a.push_back(encode_operand(*inv.cwd));
  }
  // "-" makes the coordinator read the manifest from standard input, which run_attached feeds.
  if (inv.mapping) {
    a.push_back("--mapping=-");
  } else {
    for (const SourceSelector& src : s.sources) {
      a.push_back(std::string(selector_marker(src.kind)));
      a.push_back(encode_operand(src.path));
    }
  }
  if (!plan.coordinate_at_destination) {
    a.push_back("--to");
    a.push_back(endpoint_text(*s.destination.endpoint, plan));
  }
  std::string_view marker;
  // Placement family and mode pick one marker. For example, into with existing gives
  // --into-existing, and as with new gives --as-new.
  const bool into = inv.placement == PlacementFamily::kInto;
  if (inv.placement == PlacementFamily::kNone) return fail("native transfer is missing explicit placement");
  switch (inv.placement_mode) {
    case PlacementMode::kPlain:
      marker = into ? "--into" : "--as";
      break;
    case PlacementMode::kNew:
      marker = into ? "--into-new" : "--as-new";
      break;
    case PlacementMode::kExisting:
      marker = into ? "--into-existing" : "--as-existing";
      break;
  }
  a.push_back(std::string(marker));
  // With a grant, the destination path signed into the grant replaces the typed path.
  a.push_back(encode_operand(plan.grant_destination_path.value_or(s.destination.path)));
  return a;
}

Result<int> run_remote_coordinated_copy(const NativeInvocation& inv) {
  // The start time from which elapsed_ms is measured for the receipt and for the failure summary.
  const auto started = std::chrono::steady_clock::now();
  const Sides sides = sides_of(inv);
  // A remote coordinator copies from a single source host, so mixed source hosts are refused here.
  for (const SourceSelector& src : sides.sources) {
    if (src.endpoint != sides.sources.front().endpoint)
      return fail("all sources must be on the same host");
  }
  const bool at_destination = inv.coordinate_at == CoordinateAt::kDst;
  const ParsedEndpoint& source_endpoint = *sides.sources.front().endpoint;
  const ParsedEndpoint& destination_endpoint = *sides.destination.endpoint;
  // Coordinating at the destination with restricted auth and no --rsh is refused before anything
  // runs.
  if (at_destination && !inv.rsh && inv.peer_auth == PeerAuth::kRestricted) {
    return fail(
        "--coordinate-at dst requires a read-restricted source enrollment, which is not "
        "implemented yet; use --peer-auth broker, --peer-auth own-credentials with the "
        "coordinator's own credentials for the peer, or an explicit --rsh policy");
  }
  // Step 1.
  VEZ_TRY(std::vector<std::string> rsh_words, split_rsh_command(inv.rsh));
  // An empty --rsh falls back to plain ssh.
  if (rsh_words.empty()) rsh_words = {"ssh"};
  // Step 2.
  const ParsedEndpoint& coordinator = at_destination ? destination_endpoint : source_endpoint;
  const ParsedEndpoint& peer = at_destination ? source_endpoint : destination_endpoint;
  const std::string& coordinator_host = coordinator.host;
  // Step 3.
  if (!inv.rsh && inv.detach && inv.peer_auth != PeerAuth::kOwnCredentials) {
    return fail(fmt::format(
        "a constrained agent exists only while vez is attached; --detach requires --peer-auth "
        "own-credentials and credentials on {}, or an explicit --rsh policy",
        coordinator_host));
  }
  std::optional<PreparedMapping> mapping;
  // The mapping is read and checked before any host is contacted.
  if (inv.mapping) {
    VEZ_TRY(mapping, prepare_mapping(inv));
  }
  // Step 4.
  DelegationPlan plan;
  plan.coordinate_at_destination = at_destination;
  plan.results_stream = inv.results.has_value() || inv.results_fd.has_value();
  std::optional<agent::ConstrainedAgentBroker> broker;
  std::optional<restricted::RestrictedCopyGrant> grant;
  std::string peer_known_hosts;
  std::optional<std::string> trusted_peer_user;
  // The checks run in order, so --rsh wins over everything. Step 3 already limits --detach without
  // --rsh to own credentials.
  if (inv.rsh) {
    plan.mode.kind = AgentForwardingMode::Kind::kUnchanged;
  } else if (inv.detach) {
    plan.mode.kind = AgentForwardingMode::Kind::kDisabled;
  } else if (inv.peer_auth == PeerAuth::kFullAgent) {
    plan.mode.kind = AgentForwardingMode::Kind::kFullAgent;
  } else if (inv.peer_auth == PeerAuth::kOwnCredentials) {
    plan.mode.kind = AgentForwardingMode::Kind::kDisabled;
  } else {
    // 4a.
    const std::optional<OpenSshVersion> version = probe_openssh_version("ssh");
    if (version_below_8_9(version)) {
      return fail(fmt::format(
          "constrained agent forwarding needs {} or newer {}, but {} is {}; use --peer-auth "
          "own-credentials with credentials on the coordinator host, --peer-auth full-agent, or "
          "an explicit --rsh policy",
          to_text(OpenSshVersion{8, 9}), "on this machine", "ssh", to_text(*version)));
    }
    // 4b.
    auto read_host = [](const ParsedEndpoint& e) {
      std::optional<std::string_view> login;
      if (e.user) login = *e.user;
      return restricted::read_ssh_client_config("ssh", login, e.host, e.port);
    };
    VEZ_TRY(restricted::TrustedSshHost coordinator_record, read_host(coordinator));
    VEZ_TRY(restricted::TrustedSshHost peer_record, read_host(peer));
    // 4c, 4d.
    plan.peer_ssh_command = build_peer_ssh_command(peer_record.port, peer_record.host_key_algorithms);
    plan.peer_user_override = peer_record.user;
    plan.peer_host_override = peer_record.hostname;
    trusted_peer_user = peer_record.user;
    std::vector<std::string> key_texts;
    // The peer's host keys, in known_hosts form, go to the coordinator through an environment
    // assignment in step 10.
    for (const crypto::SshPublicKey& k : peer_record.host_keys)
      key_texts.push_back(crypto::format_ssh_public_key_line(k, ""));
    peer_known_hosts = peer_known_hosts_text(
        known_hosts_lookup_name(peer_record.hostname, peer_record.port), key_texts);
    // 4e.
    if (!at_destination && inv.peer_auth == PeerAuth::kRestricted) {
      auto prepared =
          prepare_grant(inv, sides, peer, peer_record.user, mapping ? &*mapping : nullptr);
      if (!prepared) {
        return fail(std::move(prepared.error())
                        .context("prepare command-restricted destination enrollment; use "
                                 "--peer-auth broker to explicitly request authentication-only "
                                 "confinement"));
      }
      grant = std::move(*prepared);
      if (!inv.quiet) {
        print_stderr_line("vez: using command-restricted destination enrollment " +
                          restricted::enrollment_id_text(grant->enrollment.id));
      }
      plan.restricted_grant = true;
      plan.grant_destination_path = grant->destination;
    }
    // 4f, 4g.
    VEZ_TRY(size_t slots, constrained_agent_slot_count(inv, grant.has_value()));
    agent::TrustedHostPair pair{std::move(coordinator_record), std::move(peer_record)};
    // With a grant, the broker signs with the enrollment key. Otherwise it serves identities from
    // the ambient agent.
    if (grant) {
      VEZ_TRY(crypto::OpenSshPrivateKey key,
              restricted::load_enrollment_key(grant->enrollment_dir));
      VEZ_TRY(broker, agent::start_enrollment_agent_broker(std::move(pair), slots, key));
    } else {
      VEZ_TRY(broker, agent::start_ambient_agent_broker(std::move(pair), slots));
    }
    plan.mode.kind = AgentForwardingMode::Kind::kBrokered;
    // The coordinator's ssh uses the ambient socket as its identity agent and forwards the broker
    // socket for the peer.
    plan.mode.identity_agent = utf8_lossy(broker->ambient_socket);
    plan.mode.forward_agent = utf8_lossy(broker->broker.socket_path());
  }
  // Step 5.
  if (!grant && (inv.receiver_max_entries || inv.receiver_max_bytes || inv.receiver_receipt)) {
    return fail(
        "--receiver-max-entries, --receiver-max-bytes, and --receiver-receipt address the "
        "command-restricted receiver, but this transfer does not use the enrolled receiver");
  }
  // Step 6.
  std::optional<std::string_view> coordinator_user;
  if (coordinator.user) coordinator_user = *coordinator.user;
  // The coordinator as printed to the user and as passed for a dry run's plan.
  const std::string coordinator_text =
      format_remote_peer_endpoint(coordinator.host, coordinator_user, coordinator.port);
  SshEndpointOptions options;
  options.host = coordinator.host;
  options.user = coordinator.user;
  options.port = coordinator.port;
  if (inv.rsh) {
    options.rsh = rsh_words;
  }
  options.vez_path = inv.vez_path;
  options.no_bootstrap = inv.no_bootstrap;
  options.quiet = inv.quiet;
  VEZ_TRY(RemoteEndpointSpec session, endpoint_ssh_settings(options));
  // Without --rsh, agent forwarding is turned off on the session command used to probe the host
  // and install the helper.
  if (!inv.rsh) session.ssh_command.push_back("-a");
  // Records whether a managed helper is in use, which needs_helper below checks.
  const bool bootstrap = session.managed_helper;
  // Step 8.
  VEZ_TRY(std::vector<std::string> arguments, build_delegated_arguments(inv, plan));
  // Step 9.
  if (inv.detach) {
    std::vector<std::string> kept;
    for (std::string& word : arguments) {
      if (word == "--progress" || word == "--no-progress" || word.starts_with("--width=")) continue;
      kept.push_back(std::move(word));
    }
    kept.insert(kept.begin() + 1, {"-v", "--no-progress"});
    arguments = std::move(kept);
    // One control session is opened and closed first, so an unreachable coordinator fails here
    // before the detached launch.
    VEZ_TRY(auto opened,
            connect_remote_session(session, true, false, WorkerRole(ControlRole{}), false));
    opened.reset();
  }
  // Step 10.
  std::vector<std::string> assignments;
  if (grant) {
    assignments.push_back(fmt::format("VEZ_INTERNAL_NATIVE_RESTRICTED_GRANT={}",
                                      quote_shell_word(grant->envelope_text)));
  }
  if (!peer_known_hosts.empty()) {
    assignments.push_back(
        fmt::format("{}={}", kPeerKnownHostsInternal, quote_shell_word(peer_known_hosts)));
  }
  if (inv.dry_run) {
    assignments.push_back(
        fmt::format("VEZ_INTERNAL_NATIVE_PLAN_SOURCE_HOST={}", quote_shell_word(coordinator_text)));
  }
  // The width is sent only when progress is shown and standard error is a terminal.
  if (!inv.no_progress && !inv.quiet && ::isatty(STDERR_FILENO) == 1) {
    assignments.push_back(fmt::format("VEZ_INTERNAL_NATIVE_PROGRESS_WIDTH={}", terminal_width()));
  }
  // An attached coordinator reads the manifest from its standard input,
  // then holds on to it as the sign that this vez is still there.
  const std::string_view manifest = mapping ? std::string_view(mapping->bytes) : "";
  // Tells the coordinator how many manifest bytes to expect: a 1200-byte manifest gives
  // VEZ_INTERNAL_ATTACHED_INPUT=1200, and a copy with no mapping gives 0.
  if (!inv.detach) {
    assignments.push_back(fmt::format("VEZ_INTERNAL_ATTACHED_INPUT={}", manifest.size()));
  }
  std::string remote_command = debug_output_enabled() ? "VEZ_DEBUG=1 " : "";
  for (size_t i = 0; i < assignments.size(); ++i) {
    if (i) remote_command += ' ';
    remote_command += assignments[i];
  }
  if (!assignments.empty()) remote_command += ' ';
  remote_command += format_remote_command(session, arguments);
  // A detached command is wrapped in a launch script whose log is named after the first source
  // path.
  if (inv.detach) {
    remote_command = detach_launch_script(detach_log_name(sides.sources.front().path), remote_command);
  }
  // Step 11.
  if (!inv.rsh && inv.peer_auth == PeerAuth::kFullAgent) {
    print_stderr_line(fmt::format(
        "vez: warning: --peer-auth full-agent exposes every capability in your SSH agent to {} "
        "for this transfer",
        coordinator_host));
  }
  const std::vector<std::string> ssh_argv = build_coordinator_ssh_command(
      rsh_words, coordinator_user, coordinator.port, coordinator.host, remote_command, plan.mode);
  // Exit 125 or 126 is taken as a missing or unusable helper, but only when a managed helper is in
  // use.
  auto needs_helper = [&](int status) {
    std::optional<int> code = platform::exit_code_of(status);
    return bootstrap && code && (*code == 125 || *code == 126);
  };
  // Steps 13 to 16.
  if (inv.detach) {
    // The detached launch is retried once after installing the helper. Its trimmed output is the
    // log location, and an empty output counts as a failed start.
    std::string captured;
    VEZ_TRY(CoordinatorRun run, run_detached_launch(ssh_argv, captured));
    if (needs_helper(run.status)) {
      VEZ_TRY(ensure_remote_helper(session));
      captured.clear();
      VEZ_TRY(run, run_detached_launch(ssh_argv, captured));
    }
    const std::string log = std::string(trim_white_space(utf8_lossy(captured)));
    if (platform::exit_code_of(run.status) != 0 || log.empty())
      return fail(fmt::format("could not start detached transfer on {}", coordinator_host));
    // Quiet mode prints just host:log, for scripts to read.
    const std::string line = inv.quiet ? fmt::format("{}:{}", coordinator_text, log)
                                       : fmt::format("vez: started on {}, log {}", coordinator_text, log);
    if (Status written = write_stdout_line(line); !written) {
      return fail(std::move(written).error().context(fmt::format(
          "job started on {}, log {}, but writing its location to stdout failed", coordinator_text,
          log)));
    }
    return 0;
  }
  // Steps 17 to 21.
  std::shared_ptr<ResultsStream> results;
  // The stream is opened before the run, so that both success and failure can end it.
  if (plan.results_stream) {
    VEZ_TRY(results, open_results_stream(results_options_for(inv), ResultsRunKind::kCopy, false));
  }
  // Clamped at zero.
  auto elapsed_ms = [started]() -> uint64_t {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    return static_cast<uint64_t>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  };
  // Runs in a lambda so that every failure path below passes through the results summary after it.
  Result<int> outcome = [&]() -> Result<int> {
    if (!inv.quiet) print_stderr_line(fmt::format("vez: remote-to-remote: running on {}", coordinator_host));
    VEZ_TRY(CoordinatorRun run, run_attached(ssh_argv, grant.has_value(), manifest));
    if (needs_helper(run.status)) {
      VEZ_TRY(ensure_remote_helper(session));
      VEZ_TRY(run, run_attached(ssh_argv, grant.has_value(), manifest));
    }
    // The broker is dropped once the coordinator has ended and before the receipt is verified.
    broker.reset();
    std::optional<int> code = platform::exit_code_of(run.status);
    if (!code) return fail(fmt::format("remote vez on {} killed by signal", coordinator_host));
    // These exit codes count as a finished run. Without a grant the code is returned as is, and
    // with one the relayed receipt decides the outcome.
    if (*code == 0 || *code == 1 || *code == 23 || *code == 25) {
      if (!grant) return *code;
      RelayedReceiptContext context;
      context.grant = &*grant;
      context.coordinator_host = coordinator_host;
      context.peer_host = peer.host.empty() ? std::string("the peer endpoint") : peer.host;
      context.coordinator_status = *code;
      context.results = results.get();
      context.elapsed_ms = elapsed_ms();
      context.verbose = inv.verbose > 0;
      context.quiet = inv.quiet;
      return verify_relayed_receipt(run.capture, context);
    }
    // In constrained modes, a failing exit most likely comes from the broker's limits, so the
    // message names the one allowed peer login.
    if (!inv.rsh && (inv.peer_auth == PeerAuth::kRestricted || inv.peer_auth == PeerAuth::kBroker)) {
      return fail(fmt::format(
          "remote-to-remote transfer on {} failed (exit {}); constrained authentication permits "
          "only {}@{} and requires OpenSSH session-bind/host-bound authentication. Use --peer-auth "
          "own-credentials with coordinator-host credentials, or explicitly accept full agent "
          "exposure with --peer-auth full-agent",
          coordinator_host, *code, trusted_peer_user.value_or("the peer user"),
          peer.host.empty() ? std::string("the peer") : peer.host));
    }
    return fail(fmt::format(
        "remote-to-remote transfer on {} failed (exit {}); {} may not be able to reach the peer "
        "endpoint",
        coordinator_host, *code, coordinator_host));
  }();
  // A copy that failed still ends its results stream (after a receipt's
  // own closing record this is dropped).
  if (!outcome) {
    // A failed copy ends the stream with a failed status and exit code 1.
    ResultsCopySummary failed;
    failed.status = "failed";
    failed.exit_code = 1;
    failed.elapsed_ms = elapsed_ms();
    write_results_copy_summary(results.get(), failed);
  }
  return outcome;
}

}  // namespace vez
