/*
 * Decides how a copy ended and maps that status to its status word and exit code. Only the word
 * for an early stop differs between tree copies and S3 copies.
 */
#include "report/run_status.h"

namespace vez {

// The first matching check wins, so a stopped run with 3 errors and refused deletions is aborted
// (exit 1), not partial.
CopyStatus decide_copy_status(bool stopped, uint64_t errors, bool deletions_refused) {
  if (stopped) return CopyStatus::kAborted;
  if (errors > 0) return CopyStatus::kPartial;
  if (deletions_refused) return CopyStatus::kRefused;
  return CopyStatus::kSuccess;
}

std::string_view copy_status_text(CopyStatus status, StatusWording wording) {
  switch (status) {
    case CopyStatus::kAborted:
      break;
    case CopyStatus::kPartial:
      return "partial";
    case CopyStatus::kRefused:
      return "refused";
    case CopyStatus::kSuccess:
      return "success";
  }
  // Reached by kAborted and by any value outside the enum.
  return wording == StatusWording::kS3 ? "failed" : "aborted";
}

int copy_status_exit_code(CopyStatus status) {
  switch (status) {
    case CopyStatus::kAborted:
      return 1;
    case CopyStatus::kPartial:
      return 23;
    case CopyStatus::kRefused:
      return 25;
    case CopyStatus::kSuccess:
      return 0;
  }
  return 1;
}

}  // namespace vez
