// The S3 recovery store: one small JSON record per interrupted multipart
// upload, so that a rerun of the same copy resumes it. Records live in
// $XDG_CACHE_HOME/vez/s3 (XDG_CACHE_HOME only when absolute) or
// $HOME/.cache/vez/s3, a directory owned by the user with mode 0700. A
// record NAME (the BLAKE3 hex digest of the transfer identity) has NAME.json
// (the record), NAME.tmp (a record being written) and NAME.lock (mode 0600,
// never removed), on which the handle holds an exclusive lock: two runs of
// one transfer never share a record.
//
// A record is replaced without any sync: NAME.tmp is created exclusively,
// written, checked and renamed over NAME.json. A record that cannot be read
// is never removed or overwritten by the reader. A handle is used by one
// task at a time; dropping it releases the lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fsops/rooted.h"
#include "platform/unique_fd.h"
#include "s3/object_metadata.h"

namespace vez {

struct UploadedPart {
  std::string etag;
  std::string checksum;
  uint64_t length = 0;

  friend bool operator==(const UploadedPart&, const UploadedPart&) = default;
};

// A multipart upload's record. `algorithm` is absent for SHA-256 part
// checksums (schema 1) and "md5" for MD5 parts (schema 2).
struct UploadState {
  uint32_t schema = 1;
  std::string digest;
  uint64_t part_size = 0;
  std::string upload_id;
  S3ObjectMetadata metadata;
  std::optional<std::string> algorithm;
  std::map<uint32_t, UploadedPart> completed;

  friend bool operator==(const UploadState&, const UploadState&) = default;
};

class S3RecoveryRecord {
 public:
  const std::string& name() const { return name_; }
  const std::string& directory() const { return directory_; }

 private:
  friend Result<S3RecoveryRecord> open_s3_recovery_record(std::string_view identity);
  friend Result<std::optional<UploadState>> read_s3_upload_state(S3RecoveryRecord& record);
  friend Status write_s3_upload_state(S3RecoveryRecord& record, const UploadState& state);
  friend Status remove_s3_recovery_record(S3RecoveryRecord& record);
  std::string directory_;
  std::string name_;
  ConfinedRoot root_;
  platform::UniqueFd lock_;
};

// Errors: "S3 recovery requires HOME or absolute XDG_CACHE_HOME", "create
// S3 recovery directory: {os}", "S3 recovery directory must be owned by
// this user and not be a symlink", "unsafe S3 recovery lock", "another S3
// copy is using this recovery record; retry after it finishes".
Result<S3RecoveryRecord> open_s3_recovery_record(std::string_view identity);

// Nothing when NAME.json is absent. "unsafe S3 recovery record" (several
// links, another owner, more than 16 MiB); "invalid S3 recovery record
// {dir}/NAME.json; preserve it for recovery or remove it to restart: {why}".
Result<std::optional<UploadState>> read_s3_upload_state(S3RecoveryRecord& record);
Status write_s3_upload_state(S3RecoveryRecord& record, const UploadState& state);
// Removes NAME.json when present.
Status remove_s3_recovery_record(S3RecoveryRecord& record);

// The record's JSON text and its reader (exposed for tests).
std::string upload_state_json(const UploadState& state);
Result<UploadState> parse_upload_state(std::string_view text);

}  // namespace vez
