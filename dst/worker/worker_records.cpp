/*
 * Converts internal records into their wire forms: an error chain, classified, into WireError;
 * stat metadata into FileMetadata; a copy id into a partial identity.
 */
#include "worker/worker_records.h"

#include <algorithm>

#include "fsops/error_class.h"

namespace vez {

WireError wire_error_of(const Error& error) {
  ClassifiedError c = classify_error_chain(error);
  return WireError{std::move(c.message), c.io_kind, c.raw_os_error};
}

FileMetadata file_metadata_of(const Meta& meta) {
  return FileMetadata{meta.mode, meta.uid, meta.gid, meta.mtime, meta.mtime_nsec};
}

PartialIdentity partial_identity_of(const CopyId& copy_id) {
  PartialIdentity identity;
  // Assumes identity.bytes holds at least as many bytes as a CopyId.
  std::copy(copy_id.begin(), copy_id.end(), identity.bytes.begin());
  return identity;
}

}  // namespace vez
