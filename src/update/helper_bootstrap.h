// The remote helper bootstrap: puts a helper of exactly this build into the
// helper cache of an SSH host, so that the launcher finds it.
//
// It probes the host's platform and tools first. A host that can download
// and hash files fetches the signed manifest and the archive from the
// release server itself and reports what it got; this machine verifies the
// manifest's signature and the reported digest and only then answers
// "install". Otherwise, and whenever the remote download ends in a way an
// upload can mend, this machine sends a helper that it verified itself
// (helper_cache.h) over SSH. The remote scripts write every temporary file
// and directory under umask 077.
//
// One bootstrap runs at a time per endpoint (HelperBootstrapState); once
// one succeeded, later calls for the endpoint return at once.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "session/endpoint_spec.h"
#include "update/platform_map.h"
#include "update/release_manifest.h"

namespace vez {

inline constexpr size_t kCommandCaptureLimit = 1048576;
inline constexpr size_t kReportLineLimit = 1049600;

// The probe the host runs first: its platform ("vez-helper-target:OS:MACHINE")
// and the first downloader, hasher and decompressor it has
// ("vez-helper-tools:D:H:Z").
extern const std::string_view kPlatformProbeCommand;

// The remote scripts (run as "sh -c SCRIPT"). Both exit 0 once the helper is
// in the cache, 75 when the download is unavailable (the local side uploads
// instead), 76 when the local side refused the download, 77 when the host
// cannot take the helper; each failure prints one "vez: ..." line.
std::string build_remote_helper_download_script(const HelperTarget& target);
std::string build_remote_helper_upload_script(std::string_view target);

struct CapturedOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  std::optional<Error> stdin_error;
  int status = 0;  // wait status
};

// Runs `argv` with both output streams read to their ends (the first
// kCommandCaptureLimit bytes of each kept, the rest dropped) and `input`,
// when given, written to its standard input after the readers started. Writing into a command that
// has gone is recorded as stdin_error.
Result<CapturedOutput> run_captured_command(const std::vector<std::string>& argv,
                                            const std::optional<std::string>& input);

// The remote standard error without the install notice lines (and the
// empty line before each), trimmed, without a leading "vez: ".
std::string summarize_remote_stderr(std::string_view bytes);
// ": " and the summary, or "" when it is empty.
std::string remote_stderr_suffix(std::string_view bytes);

// The install notices of the remote standard error as
// "vez: {endpoint}: {notice}" lines (nothing when quiet).
void print_remote_install_notices(const RemoteEndpointSpec& spec, std::string_view bytes);

// The tools line's rest: exactly three non-empty fields.
bool remote_download_tools_ready(std::string_view rest);

// Line reading of the download report through an 8 KiB buffer.
class ReportReader {
 public:
  using Source = std::function<Result<size_t>(std::span<char>)>;  // 0 = end of input
  explicit ReportReader(Source source) : source_(std::move(source)) {}

  // The next line with its line feed (none at the end of input), or
  // nothing at the end of input. A line over kReportLineLimit bytes fails
  // with "remote helper report line exceeded the size limit".
  Result<std::optional<std::string>> read_line();

 private:
  Source source_;
  std::string buffer_;
  size_t start_ = 0;
  bool ended_ = false;
};

struct HelperReport {
  std::string manifest;  // every data line followed by a line feed
  std::string digest;
};

// Reads the report: none when the first line is not the report's opening
// line (say a login banner); errors for a malformed or oversized one.
Result<std::optional<HelperReport>> read_helper_report(ReportReader& reader);

// What this machine answers the download script, and what it keeps for
// the outcome.
struct DownloadDecision {
  bool install = false;
  std::string reason;             // why not, when no integrity message
  std::string integrity_message;  // a verification failure
  std::optional<ReleaseSelection> selection;
};

DownloadDecision decide_remote_download(const Result<std::optional<HelperReport>>& report,
                                        const HelperTarget& target);

// How a finished download script leaves the bootstrap.
struct DownloadOutcome {
  enum class Kind : unsigned char { kInstalled, kFailed, kFallback };
  Kind kind = Kind::kFailed;
  std::optional<Error> error;     // kFailed
  std::string reason;             // kFallback without a warning
  std::string integrity_message;  // kFallback with the warning line
};

DownloadOutcome remote_download_outcome(const DownloadDecision& decision, int wait_status,
                                        const std::optional<Error>& decision_write_error,
                                        std::string_view stderr_bytes);

// The bootstrap (see above). Success means this build's helper is now in
// the host's cache.
Status ensure_remote_helper(const RemoteEndpointSpec& spec);

// The per-endpoint lock and flag around `body`: one body at a time, none
// after one succeeded.
Status run_helper_bootstrap_once(const RemoteEndpointSpec& spec,
                                 const std::function<Status()>& body);

// Hands ensure_remote_helper to the connection layer, and the verified
// release executables of other platforms to the enrollment of their
// receiving accounts (restricted/management.h).
void install_remote_helper_bootstrap();

}  // namespace vez
