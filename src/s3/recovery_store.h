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
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/hash_algorithm.h"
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

// An interrupted ranged download's record: the object the partial file
// holds bytes of, the partial file's path beneath the destination root and
// identity, and the digest of every part already written.
struct DownloadState {
  uint32_t schema = 2;
  std::string etag;
  std::optional<std::string> version;
  uint64_t size = 0;
  uint64_t part_size = 0;
  std::string partial;
  uint64_t dev = 0;
  uint64_t ino = 0;
  std::map<uint64_t, std::string> parts;
  std::optional<HashAlgorithm> hash_algorithm;

  friend bool operator==(const DownloadState&, const DownloadState&) = default;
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
  friend Result<std::optional<std::string>> read_s3_record_text(S3RecoveryRecord& record);
  friend Status write_s3_record_text(S3RecoveryRecord& record, std::string_view text);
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
Result<std::optional<DownloadState>> read_s3_download_state(S3RecoveryRecord& record);
Status write_s3_download_state(S3RecoveryRecord& record, const DownloadState& state);
// Removes NAME.json when present.
Status remove_s3_recovery_record(S3RecoveryRecord& record);

// The partial files (device and inode) that the store's download records
// name: the next run of each download resumes from its file. Records that
// cannot be read name nothing; so does a store that does not exist.
std::vector<std::pair<uint64_t, uint64_t>> s3_download_partials_on_record();

// The record's JSON text and its reader (exposed for tests).
std::string upload_state_json(const UploadState& state);
Result<UploadState> parse_upload_state(std::string_view text);
std::string download_state_json(const DownloadState& state);
Result<DownloadState> parse_download_state(std::string_view text);

}  // namespace vez
