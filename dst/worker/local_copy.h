// Local copy between registered roots: when one worker holds both the
// destination root and the source's registered roots (a copy between two
// directories of one machine), a file's content need not travel through the
// protocol; the file system clones it into the file's partial file (see
// clone.h). A clone that is not possible here is no error: the client then
// copies the bytes.
#pragma once

#include "base/error.h"
#include "wire/messages.h"
#include "worker/worker_state.h"

namespace vez {

enum class LocalCopyOutcome : unsigned char {
  kCloned,       // the partial file now holds the source's content
  kUnsupported,  // nothing was created; copy the bytes
};

Result<LocalCopyOutcome> copy_local(WorkerSessionState& state, const req::CopyLocal& request);

}  // namespace vez
