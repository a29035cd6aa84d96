// The one-request small copy: a `vez cp` of a few small local files to an
// SSH host done entirely on the destination's control connection. The
// files are read in one request from an in-process source worker and sent,
// with digests and metadata, in one SmallCopy request; the helper stages,
// publishes and answers one result per file. No scan, data connection or
// worker thread is started.
//
// Anything the path cannot handle is a decline: the driver then runs the
// ordinary engine as if the path did not exist. A decline before the
// SmallCopy request leaves both sessions as they were (Declined); a
// decline after the helper started staging leaves the control session in
// an unknown state, and the driver must connect the destination again
// (DeclinedNewControl). Errors are the copy's: transport failures of either
// request, an unexpected answer, a mismatched result count, the readiness
// marker, the second stat of the sources.
//
// Every source is stat'ed again after it was read and before anything is
// sent; a file whose source moved meanwhile is held back (never published)
// and reported as "source changed during transfer (or vanished)", which
// makes the copy partial (23).
//
// Everything runs on the driver's thread; the sessions and the reporter are
// borrowed for the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "copy/copy_options.h"
#include "copy/copy_request.h"
#include "session/remote_session.h"
#include "wire/records.h"

namespace vez {

class ProgressReporter;

// True when the whole copy may be tried as one small-copy request: `vez cp`
// syntax, plain --into or --as to a remote host from local sources, none of
// the options that need the ordinary engine (dry run, --stats, --checksum,
// --inplace, --prune, --update, --ignore-existing, --existing, lists,
// ignore rules, bandwidth and size limits, --follow / --follow-dst, range
// or streaming copy paths, batch controls), 1 to 64 operands none of which
// names directory contents, one operand with --as, a destination other
// than "~".
bool small_copy_eligible(const CopyRequest& request);

// The destination path as the request names it: repeated "/" and "."
// components dropped, no trailing "/" (but "/" stays "/"); the empty text
// gives ".". ".." is kept for the helper to resolve.
std::string normalize_small_copy_path(std::string_view text);

// Where the files land: the request's directory and, with --as, its exact
// leaf; one destination name per source (the leaf, or the source's base
// name). None when a name is missing or two sources land on one name.
struct SmallCopyPlacement {
  std::string directory;
  std::optional<std::string> leaf;
  std::vector<std::string> names;  // one per source, in source order
};
std::optional<SmallCopyPlacement> small_copy_placement(const CopyRequest& request,
                                                       std::span<const CopySource> sources);

// True while `sizes` stay within one file's 1 MiB and the request's 4 MiB.
bool small_copy_sizes_fit(std::span<const uint64_t> sizes);

// The mode a file is published with: the source's 07777 bits when
// permissions are preserved, else its 0777 bits less the umask.
uint32_t small_copy_file_mode(uint32_t source_mode, bool preserve_permissions, uint32_t umask);
// The request's flags byte: the preserve mask, plus 16 without permissions.
MetadataFlags small_copy_flags(MetadataFlags preserve_mask);

// How a source looked after it was read, against how it looked before.
enum class SmallCopySourceState : unsigned char {
  kUnchanged,           // a regular file of the same size, seconds and nanoseconds
  kNanosecondsDiffer,   // same size and seconds only
  kChanged,             // gone, another kind, another size or other seconds
};
SmallCopySourceState small_copy_source_state(const Entry& planned,
                                             const std::optional<Entry>& current);

// What the driver passes in; everything is borrowed for the call.
struct SmallCopyInputs {
  const CopyRequest* request = nullptr;
  std::span<const CopySource> sources;
  std::span<const RegisteredSourceRoot> roots;  // one per source
  const CopyWorkerOptions* options = nullptr;
  RemoteSession* source = nullptr;       // the source's control session
  RemoteSession* destination = nullptr;  // the destination's control session
  ProgressReporter* progress = nullptr;
  // The in-process source worker reading below the roots.
  std::function<Result<std::unique_ptr<RemoteSession>>()> open_source_worker;
  // Reports, at -vv, that only the control connection carried data.
  std::function<void()> report_transport;
  uint64_t connect_start_ns = 0;  // steady clock, when the control connects began
};

struct SmallCopyCompleted {
  int status = 0;  // 0 or 23
};
struct SmallCopyDeclined {};
struct SmallCopyDeclinedNewControl {};
using SmallCopyResult =
    std::variant<SmallCopyCompleted, SmallCopyDeclined, SmallCopyDeclinedNewControl>;

// Runs the small copy (the driver asked small_copy_eligible first). A
// completed copy has printed its summary line and written its "result"
// record.
Result<SmallCopyResult> run_small_copy(const SmallCopyInputs& inputs);

// Creates the file named by VEZ_INTERNAL_DETACH_READY (exclusively, 0600)
// holding "ready\n"; nothing when the variable is unset. "create
// detached-readiness marker {}" with the OS error when it cannot be made.
Status write_detach_ready_marker();

}  // namespace vez
