// The remote helper bootstrap. The order of its steps is what keeps it
// sound: nothing is written on the host before its platform is known; a
// host-side download is installed only after this machine verified the
// signed manifest the host fetched and the digest the host computed; an
// upload sends only a helper that this machine verified against the same
// kind of manifest; and a host that cannot take a helper at all is not sent
// one.
#include "update/helper_bootstrap.h"

#include <unistd.h>

#include <cstring>

#include "base/mutex.h"
#include "base/shell_words.h"
#include "base/text.h"
#include "base/version.h"
#include "output/output.h"
#include "platform/fd_io.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "restricted/management.h"
#include "session/connect.h"
#include "session/helper_start.h"
#include "session/ssh_command.h"
#include "update/helper_cache.h"
#include "update/release_settings.h"

namespace vez {

// probe_host runs this on the host. It prints one target line with uname -s and uname -m, and one
// tools line naming the downloader, hasher and decompressor found; a field is empty when no
// candidate exists.
const std::string_view kPlatformProbeCommand =
    "sh -c 'downloader=\n"
    "if command -v curl >/dev/null 2>&1; then downloader=curl\n"
    "elif command -v wget >/dev/null 2>&1; then downloader=wget\n"
    "fi\n"
    "hasher=\n"
    "if command -v sha256sum >/dev/null 2>&1; then hasher=sha256sum\n"
    "elif command -v shasum >/dev/null 2>&1; then hasher=shasum\n"
    "elif command -v openssl >/dev/null 2>&1; then hasher=openssl\n"
    "fi\n"
    "decompressor=\n"
    "if command -v gzip >/dev/null 2>&1; then decompressor=gzip; fi\n"
    "printf \"vez-helper-target:%s:%s\\n\" \"$(uname -s)\" \"$(uname -m)\"\n"
    "printf \"vez-helper-tools:%s:%s:%s\\n\" \"$downloader\" \"$hasher\" \"$decompressor\"'";

namespace {

// Remote stderr lines with this prefix are relayed to the user by print_remote_install_notices and
// removed from error summaries by summarize_remote_stderr.
constexpr std::string_view kNoticePrefix = "vez-remote-install-notice:";
// These are exit statuses of the download script. 75 marks a missing tool or a failed download or
// hash, and 76 a discard ordered by this machine; remote_download_outcome falls back to an upload
// for both. 77 and any other status fail.
constexpr int kExitUnavailable = 75;
constexpr int kExitRefused = 76;

// Names the cache directory on the host. It is keyed by the build identity, so helpers of
// different builds land in different directories.
std::string remote_helper_dir_name() { return std::string(kBuildIdentity) + "-release"; }

// The search resumes after the inserted value, so a value that itself contains the key is not
// expanded again. For example, replacing @T@ with x in a@T@b@T@ gives axbx.
std::string replace_all(std::string text, std::string_view key, std::string_view value) {
  for (size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// The lines that leave the cached helper in place for interactive use
// when nothing, not even a dangling link, is at ~/.local/bin/vez.
constexpr std::string_view kInteractiveInstall =
    R"(if [ ! -e "$HOME/.local/bin/vez" ] && [ ! -L "$HOME/.local/bin/vez" ]; then
    "$program" --install-remote-command </dev/null >/dev/null || :
fi)";

// The helper's checks before it is moved into place; @WHO@ is
// "downloaded" or "uploaded".
constexpr std::string_view kDownloadScript =
    R"(set -u
install_umask=$(umask)
umask 077
dir="$HOME/.cache/vez/helpers/@DIR@/@TARGET@"
program="$dir/vez"
tmp="$dir/.vez.$$.tmp"
archive="$tmp.gz"
manifest="$tmp.json"
if ! mkdir -p "$dir"; then
    printf '%s\n' "vez: cannot create the remote helper cache" >&2
    exit 77
fi
cleanup() { rm -f "$tmp" "$archive" "$manifest"; }
trap cleanup EXIT HUP INT PIPE TERM
download() {
    source=$1
    destination=$2
    if ! : > "$destination"; then
        printf '%s\n' "vez: cannot write the remote helper cache" >&2
        exit 77
    fi
    if command -v curl >/dev/null 2>&1; then
        curl --fail --silent --show-error --location --connect-timeout 5 --max-time 30 --speed-limit 1024 --speed-time 10 --proto '=https' --proto-redir '=https' --output "$destination" "$source"
        status=$?
        if [ "$status" -eq 23 ]; then
            printf '%s\n' "vez: remote helper download could not write its temporary file" >&2
            exit 77
        fi
        if [ "$status" -ne 0 ]; then
            printf '%s\n' "vez: remote helper download with curl failed" >&2
            exit 75
        fi
    elif command -v wget >/dev/null 2>&1; then
        wget -q --timeout=10 --tries=1 -O "$destination" "$source"
        status=$?
        if [ "$status" -eq 3 ]; then
            printf '%s\n' "vez: remote helper download could not write its temporary file" >&2
            exit 77
        fi
        if [ "$status" -ne 0 ]; then
            printf '%s\n' "vez: remote helper download with wget failed" >&2
            exit 75
        fi
    else
        printf '%s\n' "vez: remote helper download needs curl or wget" >&2
        exit 75
    fi
}
download @MANIFEST_URL@ "$manifest"
download @ARCHIVE_URL@ "$archive"
if command -v sha256sum >/dev/null 2>&1; then
    if ! output=$(sha256sum "$archive" 2>/dev/null); then
        printf '%s\n' "vez: remote helper hashing with sha256sum failed" >&2
        exit 75
    fi
    digest=${output%%[[:space:]]*}
elif command -v shasum >/dev/null 2>&1; then
    if ! output=$(shasum -a 256 "$archive" 2>/dev/null); then
        printf '%s\n' "vez: remote helper hashing with shasum failed" >&2
        exit 75
    fi
    digest=${output%%[[:space:]]*}
elif command -v openssl >/dev/null 2>&1; then
    if ! output=$(openssl dgst -sha256 "$archive" 2>/dev/null); then
        printf '%s\n' "vez: remote helper hashing with openssl failed" >&2
        exit 75
    fi
    digest=${output##* }
else
    printf '%s\n' "vez: remote helper verification needs sha256sum, shasum, or openssl" >&2
    exit 75
fi
case "$digest" in
    ''|*[!0-9a-f]*) digest_valid=no ;;
    *) digest_valid=yes ;;
esac
if [ "$digest_valid" != yes ] || [ "${#digest}" -ne 64 ]; then
    printf '%s\n' "vez: remote helper hasher returned an invalid SHA-256 digest" >&2
    exit 75
fi
printf '%s\n' vez-helper-manifest-begin
while IFS= read -r line || [ -n "$line" ]; do
    printf 'vez-helper-manifest-data:%s\n' "$line"
done < "$manifest"
printf '%s\n' vez-helper-manifest-end
printf 'vez-helper-sha256:%s\n' "$digest"
printf '%s\n' vez-helper-report-end
if ! IFS= read -r decision; then
    printf '%s\n' "vez: local client did not authorize the remote helper download" >&2
    exit 75
fi
if [ "$decision" != install ]; then
    printf '%s\n' "vez: remote helper download was discarded after local integrity verification" >&2
    exit 76
fi
if ! gzip -dc "$archive" > "$tmp"; then
    printf '%s\n' "vez: remote helper decompression failed" >&2
    exit 75
fi
if ! chmod 700 "$tmp"; then
    printf '%s\n' "vez: cannot make the remote helper executable" >&2
    exit 77
fi
if ! got=$("$tmp" --version 2>/dev/null); then
    printf '%s\n' "vez: downloaded helper cannot run on this host" >&2
    exit 77
fi
if [ "$got" != @VERSION@ ]; then
    printf '%s\n' "vez: downloaded helper has unexpected version: $got" >&2
    exit 77
fi
if ! got_id=$("$tmp" --build-identity 2>/dev/null); then
    printf '%s\n' "vez: downloaded helper does not report a build identity" >&2
    exit 77
fi
if [ "$got_id" != @IDENTITY@ ]; then
    printf '%s\n' "vez: downloaded helper has unexpected identity: $got_id" >&2
    exit 77
fi
if ! mv "$tmp" "$program"; then
    printf '%s\n' "vez: cannot install the remote helper" >&2
    exit 77
fi
cleanup
trap - EXIT HUP INT PIPE TERM
umask "$install_umask"
)";

// Receives the helper on stdin, already verified on this machine. It then runs the same run,
// version and identity checks as the download script before moving the helper into the cache.
constexpr std::string_view kUploadScript =
    R"(set -u
install_umask=$(umask)
umask 077
dir="$HOME/.cache/vez/helpers/@DIR@/@TARGET@"
program="$dir/vez"
tmp="$dir/.vez.$$.upload"
if ! mkdir -p "$dir"; then
    printf '%s\n' "vez: cannot create the remote helper cache" >&2
    exit 77
fi
cleanup() { rm -f "$tmp"; }
trap cleanup EXIT HUP INT PIPE TERM
if ! cat > "$tmp"; then
    printf '%s\n' "vez: could not upload the remote helper" >&2
    exit 77
fi
if ! chmod 700 "$tmp"; then
    printf '%s\n' "vez: cannot make the uploaded remote helper executable" >&2
    exit 77
fi
if ! got=$("$tmp" --version 2>/dev/null); then
    printf '%s\n' "vez: uploaded helper cannot run on this host ($(uname -s) $(uname -m)); use a build compatible with its system libraries and CPU" >&2
    exit 77
fi
if [ "$got" != @VERSION@ ]; then
    printf '%s\n' "vez: uploaded helper has unexpected version: $got" >&2
    exit 77
fi
if ! got_id=$("$tmp" --build-identity 2>/dev/null); then
    printf '%s\n' "vez: uploaded helper does not report a build identity on $(uname -s) $(uname -m); check that the binary runs there and supports --build-identity" >&2
    exit 77
fi
if [ "$got_id" != @IDENTITY@ ]; then
    printf '%s\n' "vez: uploaded helper has unexpected identity: $got_id" >&2
    exit 77
fi
if ! mv "$tmp" "$program"; then
    printf '%s\n' "vez: cannot install the uploaded remote helper" >&2
    exit 77
fi
cleanup
trap - EXIT HUP INT PIPE TERM
umask "$install_umask"
)";

// Version and identity are shell-quoted because the scripts compare them unquoted. Directory and
// target are inserted bare inside a double-quoted path. The interactive-install lines go last,
// since they use $program, which both scripts set at the top.
std::string fill_common(std::string_view script, std::string_view target) {
  std::string text(script);
  text = replace_all(std::move(text), "@DIR@", remote_helper_dir_name());
  text = replace_all(std::move(text), "@TARGET@", target);
  text = replace_all(std::move(text), "@VERSION@",
                     quote_shell_word("vez " + std::string(kVezVersion)));
  text = replace_all(std::move(text), "@IDENTITY@", quote_shell_word(kBuildIdentity));
  return text + std::string(kInteractiveInstall);
}

// Splits at line feeds, dropping a carriage return before one; a final
// line feed ends the last line rather than starting an empty one.
std::vector<std::string> split_remote_lines(std::string_view bytes) {
  // For example, a\r\nb\n gives a and b; a\n\nb gives a, an empty line and b; empty input gives no
  // lines.
  std::string text = utf8_lossy(bytes);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

// read_line returns lines with their line feed; this strips the line feed and one carriage return
// before it.
void trim_line_ending(std::string& line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// Quotes text for error messages: a quote or backslash gets a leading backslash, and control bytes
// and DEL become \xNN, so byte 0x01 prints as \x01.
std::string escape_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One output stream of a child, read to its end: the first
// kCommandCaptureLimit bytes are kept, the rest is read and dropped. The
// pipe is never closed early: ssh stops relaying a session whose output it
// can no longer write (dropping it without giving the far side room to send
// more), and the command would then wait forever.
struct StreamCapture {
  std::string bytes;
  bool truncated = false;
  std::optional<Error> error;
};

// Stops at end of file or at the first read error, which is stored beside the bytes already kept.
// Since kept never exceeds room, bytes never grows past kCommandCaptureLimit and room cannot wrap.
// The descriptor is owned here and closes on return.
void capture_stream(platform::UniqueFd fd, StreamCapture& out) {
  char buffer[8192];
  for (;;) {
    ssize_t n = platform::retry_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) {
      out.error = Error::last_os();
      return;
    }
    if (n == 0) return;
    const size_t room = kCommandCaptureLimit - out.bytes.size();
    const size_t kept = std::min(room, static_cast<size_t>(n));
    out.bytes.append(buffer, kept);
    if (kept < static_cast<size_t>(n)) out.truncated = true;
  }
}

// Starts ssh with its own connection rather than a shared master. For OpenSSH, ClearAllForwardings
// right after the program name drops any forwardings the configuration would set up for these
// short commands.
std::vector<std::string> probe_ssh_command(const RemoteEndpointSpec& spec) {
  std::vector<std::string> argv = push_ssh_options(spec, ControlMasterMode::kIndependent, false);
  if (!argv.empty() && is_openssh_program(argv.front())) {
    argv.insert(argv.begin() + 1, {"-o", "ClearAllForwardings=yes"});
  }
  return argv;
}

struct ProbedHost {
  HelperTarget target;
  bool download_possible = false;
};

// The probe must exit 0, and its output must fit the capture limit. Lines before the markers, such
// as a login banner, are skipped, and only the first line with each prefix counts.
Result<ProbedHost> probe_host(const RemoteEndpointSpec& spec) {
  const std::string endpoint = format_remote_endpoint(spec);
  std::vector<std::string> argv = probe_ssh_command(spec);
  argv.emplace_back(kPlatformProbeCommand);
  auto ran = run_captured_command(argv, std::nullopt);
  if (!ran) return fail(std::move(ran.error()).context("probe platform on " + endpoint));
  auto code = platform::exit_code_of(ran->status);
  if (!code || *code != 0) {
    return fail("could not detect the platform on " + endpoint + " (" +
                platform::describe_wait_status(ran->status) + ")" +
                remote_stderr_suffix(ran->stderr_bytes));
  }
  if (ran->stdout_truncated) {
    return fail(endpoint + ": platform probe printed more than " +
                std::to_string(kCommandCaptureLimit) + " bytes");
  }
  std::vector<std::string> lines = split_remote_lines(ran->stdout_bytes);
  constexpr std::string_view kTargetPrefix = "vez-helper-target:";
  constexpr std::string_view kToolsPrefix = "vez-helper-tools:";
  const std::string* target_line = nullptr;
  const std::string* tools_line = nullptr;
  for (const std::string& line : lines) {
    if (!target_line && line.starts_with(kTargetPrefix)) target_line = &line;
    if (!tools_line && line.starts_with(kToolsPrefix)) tools_line = &line;
  }
  if (!target_line) return fail(endpoint + ": platform probe returned no target");
  std::string_view rest = std::string_view(*target_line).substr(kTargetPrefix.size());
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) {
    return fail(endpoint + ": malformed platform response " + escape_quoted(rest));
  }
  // The split is at the first colon, so the machine part keeps any further colons. Both parts go
  // to helper_target_for_platform unchanged.
  std::string_view system = rest.substr(0, colon);
  std::string_view machine = rest.substr(colon + 1);
  auto target = helper_target_for_platform(system, machine);
  if (!target) {
    return fail(endpoint + ": automatic remote helpers do not support " + std::string(system) +
                " " + std::string(machine));
  }
  ProbedHost host;
  host.target = *target;
  // A missing or incomplete tools line means the host cannot download, and the bootstrap then
  // uploads instead.
  host.download_possible =
      tools_line &&
      remote_download_tools_ready(std::string_view(*tools_line).substr(kToolsPrefix.size()));
  return host;
}

struct DownloadResult {
  DownloadOutcome outcome;
  std::optional<ReleaseSelection> selection;
};

// Runs the download script with all three standard streams piped. Its own thread drains stderr,
// stdout is read here until the report ends, and the decision goes back on stdin; only then is the
// child waited for.
Result<DownloadResult> run_remote_download(const RemoteEndpointSpec& spec,
                                           const HelperTarget& target) {
  const std::string endpoint = format_remote_endpoint(spec);
  std::vector<std::string> argv = probe_ssh_command(spec);
  argv.push_back("sh -c " + quote_shell_word(build_remote_helper_download_script(target)));
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  options.env = platform::current_environment();
  options.stdin_mode = platform::StdioMode::kPipe;
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kPipe;
  auto started = platform::spawn_process(options);
  if (!started) {
    return fail(std::move(started.error()).context("start helper download on " + endpoint));
  }
  platform::ChildProcess child = std::move(*started);
  if (!child.stdin_pipe) return fail("remote helper download stdin was not piped");
  if (!child.stdout_pipe) return fail("remote helper download stdout was not piped");
  if (!child.stderr_pipe) return fail("remote helper download stderr was not piped");

  StreamCapture errors;
  // Draining stderr concurrently keeps the script from blocking on a full stderr pipe while stdout
  // is read. The thread takes the descriptor and writes into errors on this frame, so every later
  // return path joins it first.
  auto reader = platform::start_thread(
      "helper-stderr", [fd = std::make_shared<platform::UniqueFd>(std::move(child.stderr_pipe)),
                        &errors]() mutable { capture_stream(std::move(*fd), errors); });
  // Without a reader the script could block on stderr, so the child is killed and reaped before
  // failing.
  if (!reader) {
    child.kill();
    (void)child.wait();
    return fail(std::move(reader.error()));
  }

  // A read failure or a missing begin marker is not fatal here; decide_remote_download turns
  // either one into a fallback reason.
  Result<std::optional<HelperReport>> report = [&] {
    const int out = child.stdout_pipe.get();
    ReportReader lines([out](std::span<char> into) -> Result<size_t> {
      ssize_t n = platform::retry_eintr([&] { return ::read(out, into.data(), into.size()); });
      if (n < 0) return fail_last_os();
      return static_cast<size_t>(n);
    });
    return read_helper_report(lines);
  }();

  DownloadDecision decision = decide_remote_download(report, target);
  std::optional<Error> write_error;
  // A failed write is kept rather than returned, so the child is still drained and reaped.
  // remote_download_outcome turns it into a failure only if the script still exited 0.
  if (auto written =
          platform::write_all(child.stdin_pipe.get(), decision.install ? "install\n" : "discard\n");
      !written) {
    write_error = std::move(written.error());
  }
  // Closing stdin gives the script end of file. When nothing was written, the script's read of the
  // decision fails and it exits 75.
  child.stdin_pipe = platform::UniqueFd();
  // What follows an unread report (say after a login banner) is read and
  // dropped rather than cut off: a closed pipe would end the remote script
  // by SIGPIPE before it could act on the decision.
  {
    StreamCapture rest;
    capture_stream(std::move(child.stdout_pipe), rest);
  }

  // The stderr thread is joined even when waiting fails, because it still refers to errors.
  auto waited = child.wait();
  if (!waited) {
    (void)reader->join();
    return fail(std::move(waited.error()).context("wait for helper download on " + endpoint));
  }
  if (!reader->join()) return fail("remote helper stderr reader panicked");
  // After a stderr read error the partial bytes are dropped, so neither the notices nor the
  // summaries use a cut stream.
  if (errors.error) errors.bytes.clear();
  // Install notices are relayed only when install was sent; the outcome reads stderr either way.
  if (decision.install) print_remote_install_notices(spec, errors.bytes);
  DownloadResult result;
  result.outcome = remote_download_outcome(decision, *waited, write_error, errors.bytes);
  result.selection = decision.selection;
  return result;
}

// Reuses a selection from an earlier download attempt, so the manifest is fetched only when none
// was verified yet. The binary is fetched and verified before ssh starts, and it becomes the
// script's stdin.
Status upload_helper(const RemoteEndpointSpec& spec, const HelperTarget& target,
                     std::optional<ReleaseSelection> selection) {
  const std::string endpoint = format_remote_endpoint(spec);
  if (!selection) {
    auto fetched = fetch_release_manifest_for_build(target);
    if (!fetched) {
      return fail(
          std::move(fetched.error()).context("download and verify the signed release manifest"));
    }
    selection = std::move(*fetched);
  }
  auto binary = fetch_verified_helper_binary(*selection);
  if (!binary) {
    return fail(std::move(binary.error()).context("download and verify the helper for SSH upload"));
  }
  std::vector<std::string> argv = probe_ssh_command(spec);
  argv.push_back("sh -c " + quote_shell_word(build_remote_helper_upload_script(target.target)));
  auto ran = run_captured_command(argv, std::move(*binary));
  if (!ran) return fail(std::move(ran.error()).context("run helper upload to " + endpoint));
  print_remote_install_notices(spec, ran->stderr_bytes);
  // The exit status is checked before a stdin write error, so a failing script is reported with
  // its stderr summary. A write error still fails the upload after exit 0.
  auto code = platform::exit_code_of(ran->status);
  if (!code || *code != 0) {
    return fail("remote helper upload exited " + platform::describe_wait_status(ran->status) +
                remote_stderr_suffix(ran->stderr_bytes));
  }
  if (ran->stdin_error) {
    return fail(std::move(*ran->stdin_error).context("upload helper to " + endpoint));
  }
  return {};
}

// Chooses the route. Without download tools, it uploads straight away. Otherwise it tries the
// host-side download and uploads only on a fallback outcome; a failed outcome is returned without
// trying an upload.
Status bootstrap_after_probe(const RemoteEndpointSpec& spec, const HelperTarget& target,
                             bool download_possible) {
  const std::string endpoint = format_remote_endpoint(spec);
  if (!download_possible) {
    if (!spec.quiet) {
      print_stderr_line("vez: " + endpoint +
                        ": remote download prerequisites unavailable; uploading the verified "
                        "helper over SSH");
    }
    return upload_helper(spec, target, std::nullopt);
  }
  VEZ_TRY(DownloadResult result, run_remote_download(spec, target));
  switch (result.outcome.kind) {
    case DownloadOutcome::Kind::kInstalled:
      return {};
    case DownloadOutcome::Kind::kFailed:
      return fail(std::move(*result.outcome.error));
    case DownloadOutcome::Kind::kFallback:
      break;
  }
  if (!spec.quiet) {
    // An integrity message is printed as a warning. Other fallback reasons are printed plainly, in
    // parentheses when present.
    if (!result.outcome.integrity_message.empty()) {
      print_stderr_line("vez: warning: " + endpoint + ": " + result.outcome.integrity_message +
                        "; the remote download was discarded; uploading the verified helper "
                        "over SSH");
    } else {
      std::string reason = result.outcome.reason.empty() ? "" : " (" + result.outcome.reason + ")";
      print_stderr_line("vez: " + endpoint + ": remote download unavailable" + reason +
                        "; uploading the verified helper over SSH");
    }
  }
  return upload_helper(spec, target, result.selection);
}

}  // namespace

std::string build_remote_helper_download_script(const HelperTarget& target) {
  // Each URL is the release server, the build identity, then the file. For example, asset vez-x is
  // fetched as server/identity/vez-x.gz beside vez-release-manifest.json. Both URLs are
  // shell-quoted.
  const std::string base = release_settings().server_url + "/" + std::string(kBuildIdentity);
  std::string text = fill_common(kDownloadScript, target.target);
  text = replace_all(std::move(text), "@MANIFEST_URL@",
                     quote_shell_word(base + "/vez-release-manifest.json"));
  text = replace_all(std::move(text), "@ARCHIVE_URL@",
                     quote_shell_word(base + "/" + target.asset + ".gz"));
  return text;
}

std::string build_remote_helper_upload_script(std::string_view target) {
  return fill_common(kUploadScript, target);
}

// Threads read both output streams while stdin is written, so a child that fills a pipe before
// reading its input cannot stall the write. Without input, stdin is the null device.
Result<CapturedOutput> run_captured_command(const std::vector<std::string>& argv,
                                            const std::optional<std::string>& input) {
  platform::SpawnOptions options;
  options.argv = argv;
  options.env = platform::current_environment();
  options.stdin_mode = input ? platform::StdioMode::kPipe : platform::StdioMode::kNull;
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kPipe;
  auto started = platform::spawn_process(options);
  if (!started) return fail(std::move(started.error()).context("start command"));
  platform::ChildProcess child = std::move(*started);
  if (!child.stdout_pipe) return fail("command stdout was not piped");
  if (!child.stderr_pipe) return fail("command stderr was not piped");
  if (input && !child.stdin_pipe) return fail("command stdin was not piped");

  StreamCapture out;
  StreamCapture err;
  // Each reader thread owns its descriptor through the shared pointer and closes it when
  // capture_stream returns.
  auto start_reader = [](const char* role, platform::UniqueFd fd, StreamCapture& into) {
    auto shared = std::make_shared<platform::UniqueFd>(std::move(fd));
    return platform::start_thread(role,
                                  [shared, &into] { capture_stream(std::move(*shared), into); });
  };
  auto out_reader = start_reader("capture-stdout", std::move(child.stdout_pipe), out);
  // A reader that cannot start leaves its pipe unread, so the child is killed and reaped before
  // failing.
  if (!out_reader) {
    child.kill();
    (void)child.wait();
    return fail(std::move(out_reader.error()));
  }
  auto err_reader = start_reader("capture-stderr", std::move(child.stderr_pipe), err);
  if (!err_reader) {
    child.kill();
    (void)child.wait();
    return fail(std::move(err_reader.error()));
  }

  CapturedOutput captured;
  if (input) {
    if (auto written = platform::write_all(child.stdin_pipe.get(), *input); !written) {
      captured.stdin_error = std::move(written.error());
    }
    // Closing stdin after the write gives the child end of file on its input.
    child.stdin_pipe = platform::UniqueFd();
  }
  // Both readers are joined before any error is returned, since they write into out and err on
  // this frame. A stdin write error is kept in the result instead of failing the call.
  auto waited = child.wait();
  const bool out_ok = out_reader->join();
  const bool err_ok = err_reader->join();
  if (!waited) return fail(std::move(waited.error()).context("wait for command"));
  if (!out_ok) return fail("stdout reader panicked");
  if (!err_ok) return fail("stderr reader panicked");
  if (out.error) return fail(std::move(*out.error).context("read command stdout"));
  if (err.error) return fail(std::move(*err.error).context("read command stderr"));
  captured.status = *waited;
  captured.stdout_bytes = std::move(out.bytes);
  captured.stdout_truncated = out.truncated;
  captured.stderr_bytes = std::move(err.bytes);
  captured.stderr_truncated = err.truncated;
  return captured;
}

// Drops each notice line and an empty line right before it, trims ASCII space, and strips one
// leading "vez: " prefix. For example, "vez: x", an empty line and a notice line give x.
std::string summarize_remote_stderr(std::string_view bytes) {
  std::vector<std::string> kept;
  for (std::string& line : split_remote_lines(bytes)) {
    if (line.starts_with(kNoticePrefix)) {
      if (!kept.empty() && kept.back().empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(line));
  }
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += '\n';
    joined += kept[i];
  }
  std::string summary(trim_ascii_space(joined));
  if (summary.starts_with("vez: ")) summary.erase(0, 5);
  return summary;
}

std::string remote_stderr_suffix(std::string_view bytes) {
  std::string summary = summarize_remote_stderr(bytes);
  return summary.empty() ? std::string() : ": " + summary;
}

// Each notice line is printed with its prefix replaced by vez and the endpoint; a quiet spec
// prints nothing.
void print_remote_install_notices(const RemoteEndpointSpec& spec, std::string_view bytes) {
  if (spec.quiet) return;
  const std::string endpoint = format_remote_endpoint(spec);
  for (const std::string& line : split_remote_lines(bytes)) {
    if (line.starts_with(kNoticePrefix)) {
      print_stderr_line("vez: " + endpoint + ": " + line.substr(kNoticePrefix.size()));
    }
  }
}

// The tools list must hold exactly three non-empty fields. curl:sha256sum:gzip passes; curl::gzip,
// an empty string and a list with a fourth field fail.
bool remote_download_tools_ready(std::string_view rest) {
  size_t fields = 0;
  size_t start = 0;
  while (true) {
    size_t colon = rest.find(':', start);
    std::string_view field = rest.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (field.empty()) return false;
    ++fields;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return fields == 3;
}

// Returns the next line with its line feed, reading 8 KiB chunks from the source as needed. At end
// of input an unterminated tail is returned once, then an empty optional. A line or tail longer
// than kReportLineLimit fails.
Result<std::optional<std::string>> ReportReader::read_line() {
  while (true) {
    size_t newline = buffer_.find('\n', start_);
    if (newline != std::string::npos) {
      if (newline + 1 - start_ > kReportLineLimit) {
        return fail("remote helper report line exceeded the size limit");
      }
      std::string line = buffer_.substr(start_, newline + 1 - start_);
      start_ = newline + 1;
      return std::optional<std::string>(std::move(line));
    }
    if (buffer_.size() - start_ > kReportLineLimit) {
      return fail("remote helper report line exceeded the size limit");
    }
    if (ended_) {
      if (start_ == buffer_.size()) return std::optional<std::string>();
      std::string line = buffer_.substr(start_);
      start_ = buffer_.size();
      return std::optional<std::string>(std::move(line));
    }
    // Consumed bytes are dropped before each read, so the buffer holds only the unconsumed tail
    // plus the new chunk.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    char chunk[8192];
    VEZ_TRY(size_t n, source_(std::span<char>(chunk, sizeof chunk)));
    // A source that returns 0 marks end of input, and the loop then hands out whatever remains.
    if (n == 0) {
      ended_ = true;
    } else {
      buffer_.append(chunk, n);
    }
  }
}

// No output, or a first line other than the begin marker, yields no report rather than an error;
// decide_remote_download then makes the fallback decision. After the marker the framing must be
// exact: data lines, the end marker, the digest line and the report end.
Result<std::optional<HelperReport>> read_helper_report(ReportReader& reader) {
  VEZ_TRY(std::optional<std::string> first, reader.read_line());
  if (!first) return std::optional<HelperReport>();
  trim_line_ending(*first);
  if (*first != "vez-helper-manifest-begin") return std::optional<HelperReport>();
  HelperReport report;
  constexpr std::string_view kData = "vez-helper-manifest-data:";
  while (true) {
    VEZ_TRY(std::optional<std::string> line, reader.read_line());
    if (!line) return fail("remote manifest was not terminated");
    trim_line_ending(*line);
    // 23 is the length of vez-helper-manifest-end. A data line is at least 25 bytes long, so any
    // other 23-byte line is unframed.
    if (line->size() == 23) {
      if (*line == "vez-helper-manifest-end") break;
      return fail("remote manifest contained unframed protocol data");
    }
    if (line->size() >= kData.size() && line->starts_with(kData)) {
      // Each data line adds its payload plus a line feed. The running total is checked against
      // kManifestSizeLimit before anything is appended.
      if (report.manifest.size() + (line->size() - kData.size()) + 1 > kManifestSizeLimit) {
        return fail("remote manifest exceeded 1 MiB");
      }
      report.manifest.append(*line, kData.size());
      report.manifest += '\n';
      continue;
    }
    return fail("remote manifest contained unframed protocol data");
  }
  VEZ_TRY(std::optional<std::string> digest_line, reader.read_line());
  if (!digest_line) return fail("remote helper digest was missing");
  trim_line_ending(*digest_line);
  constexpr std::string_view kDigest = "vez-helper-sha256:";
  if (!digest_line->starts_with(kDigest)) return fail("remote helper digest marker was missing");
  // The digest is taken as sent; decide_remote_download checks it with is_lower_hex against 64
  // digits.
  report.digest = utf8_lossy(std::string_view(*digest_line).substr(kDigest.size()));
  VEZ_TRY(std::optional<std::string> end, reader.read_line());
  if (!end) return fail("remote helper report was not terminated");
  trim_line_ending(*end);
  if (*end != "vez-helper-report-end") {
    return fail("remote helper report contained trailing or malformed protocol data");
  }
  return std::optional<HelperReport>(std::move(report));
}

// A read failure, a missing report or a malformed digest gives only a reason. A manifest that
// fails verification, or a digest that differs from the signed one, gives an integrity_message.
// The selection is kept once the manifest verifies, even when the digest differs, so an upload can
// reuse it.
DownloadDecision decide_remote_download(const Result<std::optional<HelperReport>>& report,
                                        const HelperTarget& target) {
  DownloadDecision decision;
  if (!report) {
    decision.reason =
        "could not read the remote verification report: " + report.error().to_string();
    return decision;
  }
  if (!*report) {
    decision.reason = "the remote returned no download verification report";
    return decision;
  }
  const HelperReport& got = **report;
  if (!is_lower_hex(got.digest, 64)) {
    decision.reason = "the remote hasher returned no valid digest";
    return decision;
  }
  auto selection = verify_release_manifest_for_build(target.target, target.asset, got.manifest);
  if (!selection) {
    decision.integrity_message =
        "remote release manifest failed integrity verification or validation (" +
        std::string(selection.error().chain().front().message) + ")";
    return decision;
  }
  decision.selection = *selection;
  if (got.digest != selection->archive.sha256) {
    decision.integrity_message =
        "remote helper download failed integrity verification (expected "
        "SHA-256 " +
        selection->archive.sha256 + ", got " + got.digest + ")";
    return decision;
  }
  decision.install = true;
  return decision;
}

// Exit 0 gives installed, a failure when the decision could not be written, or a fallback when
// discard was sent. Exit 75 falls back, preferring the remote stderr summary to the local reason.
// Exit 76 falls back, keeping the integrity message for the warning. Anything else, or no exit
// code, fails with the stderr summary; install sent with exit 77 fails.
DownloadOutcome remote_download_outcome(const DownloadDecision& decision, int wait_status,
                                        const std::optional<Error>& decision_write_error,
                                        std::string_view stderr_bytes) {
  DownloadOutcome outcome;
  const std::string kept =
      decision.integrity_message.empty() ? decision.reason : decision.integrity_message;
  auto code = platform::exit_code_of(wait_status);
  if (code && *code == 0) {
    if (decision_write_error) {
      outcome.kind = DownloadOutcome::Kind::kFailed;
      outcome.error = Error(*decision_write_error).context("authorize the verified remote helper");
      return outcome;
    }
    if (decision.install) {
      outcome.kind = DownloadOutcome::Kind::kInstalled;
      return outcome;
    }
    outcome.kind = DownloadOutcome::Kind::kFallback;
    outcome.reason = kept.empty() ? "the remote ignored a discard decision" : kept;
    return outcome;
  }
  if (code && *code == kExitUnavailable) {
    outcome.kind = DownloadOutcome::Kind::kFallback;
    std::string summary = summarize_remote_stderr(stderr_bytes);
    outcome.reason = !summary.empty() ? summary : kept;
    return outcome;
  }
  if (code && *code == kExitRefused) {
    outcome.kind = DownloadOutcome::Kind::kFallback;
    if (!decision.integrity_message.empty()) {
      outcome.integrity_message = decision.integrity_message;
    } else {
      outcome.reason =
          !decision.reason.empty() ? decision.reason : summarize_remote_stderr(stderr_bytes);
    }
    return outcome;
  }
  outcome.kind = DownloadOutcome::Kind::kFailed;
  outcome.error = Error("remote download exited " + platform::describe_wait_status(wait_status) +
                        remote_stderr_suffix(stderr_bytes));
  return outcome;
}

// The lock is held across body, so concurrent callers that share the spec's bootstrap state wait
// and then see installed. A failing body leaves installed false, so a later call tries again.
Status run_helper_bootstrap_once(const RemoteEndpointSpec& spec,
                                 const std::function<Status()>& body) {
  HelperBootstrapState& state = *spec.helper_bootstrap;
  MutexLock lock(state.mutex);
  if (state.installed) return {};
  VEZ_TRY(body());
  state.installed = true;
  return {};
}

Status ensure_remote_helper(const RemoteEndpointSpec& spec) {
  return run_helper_bootstrap_once(spec, [&]() -> Status {
    // Neither a remote download nor an upload can be verified without the
    // key: say so before touching the host.
    if (!build_has_release_key()) {
      return fail(format_remote_endpoint(spec) +
                  ": automatic remote helpers need a build with a release verification key; "
                  "pass --vez-path or set VEZ_PATH");
    }
    // The host is probed before anything is written there, and the target it reports serves both
    // routes.
    VEZ_TRY(ProbedHost host, probe_host(spec));
    if (!spec.quiet) {
      print_stderr_line("vez: " + format_remote_endpoint(spec) + ": installing " +
                        std::string(kBuildIdentity) + " helper for " + host.target.target);
    }
    if (auto done = bootstrap_after_probe(spec, host.target, host.download_possible); !done) {
      return fail(std::move(done.error())
                      .context("could not install the matching " + std::string(kBuildIdentity) +
                               " helper on " + format_remote_endpoint(spec) + " (" +
                               host.target.target + ")"));
    }
    return {};
  });
}

namespace {

// The release's executable for a receiving account of another platform:
// the one the helper bootstrap would upload there, from the local helper
// cache or the release server, checked against this build's signed
// manifest.
Result<std::string> verified_release_executable(std::string_view target) {
  // The archive asset is named vez- followed by the target.
  const HelperTarget wanted{std::string(target), "vez-" + std::string(target)};
  VEZ_TRY(ReleaseSelection selection, fetch_release_manifest_for_build(wanted));
  return fetch_verified_helper_binary(selection);
}

}  // namespace

// Registers ensure_remote_helper as the remote installer and verified_release_executable as the
// release executable source for restricted accounts.
void install_remote_helper_bootstrap() {
  set_remote_helper_installer(&ensure_remote_helper);
  restricted::set_release_executable_source(&verified_release_executable);
}

}  // namespace vez
