/*
 * Implements the on-disk recovery store: JSON encoders and decoders for upload and download
 * records, plus a handle that owns one record's files inside a user-private cache directory.
 * open_s3_recovery_record must come first. It creates and vets the directory, takes the exclusive
 * lock on NAME.lock and clears a stale NAME.tmp. Every later read, write or removal goes through
 * the handle's confined root, and writes stage text in NAME.tmp before publishing it over
 * NAME.json. Decoding maps text onto private mirror records through member specs, then copies them
 * into the public state types while checking the part maps by hand.
 */
#include "s3/recovery_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/json_reader.h"
#include "fsops/hashing.h"
#include "fsops/publish.h"
#include "fsops/relative_path.h"
#include "fsops/rooted_change.h"
#include "platform/fd_io.h"

namespace vez {

// JSON forms of the records.
namespace {

// Mirror of S3ObjectMetadata for the JSON reader; hash_algorithm is optional here so that an
// absent value can be defaulted during conversion.
struct MetadataRecord {
  S3ObjectKind kind = S3ObjectKind::kFile;
  uint32_t mode = 0, uid = 0, gid = 0;
  int64_t mtime = 0;
  uint32_t nsec = 0;
  std::optional<std::string> hash;
  std::optional<HashAlgorithm> hash_algorithm;
};

struct PartRecord {
  std::string etag;
  std::string checksum;
  uint64_t length = 0;
};

// completed stays a raw JSON value because its keys are part numbers, which parse_upload_state
// validates and converts itself.
struct StateRecord {
  uint32_t schema = 0;
  std::string digest;
  uint64_t part_size = 0;
  std::string upload_id;
  MetadataRecord metadata;
  std::optional<std::string> algorithm;
  std::optional<json::Value> completed;
};

// parts is likewise kept raw so that parse_download_state can check each index key and each string
// value.
struct DownloadRecord {
  uint32_t schema = 0;
  std::string etag;
  std::optional<std::string> version;
  uint64_t size = 0;
  uint64_t part_size = 0;
  std::string partial;
  uint64_t dev = 0;
  uint64_t ino = 0;
  json::Value parts;
  std::optional<HashAlgorithm> hash_algorithm;
};

const json::RecordSpec& json_record_spec(const DownloadRecord*);
const json::RecordSpec& json_record_spec(const MetadataRecord*);
const json::RecordSpec& json_record_spec(const PartRecord*);
const json::RecordSpec& json_record_spec(const StateRecord*);

}  // namespace

constexpr std::string_view kKindNames[] = {"file", "dir", "symlink"};
constexpr json::EnumSpec kKindSpec{kKindNames};
const json::EnumSpec& json_enum_spec(const S3ObjectKind*) { return kKindSpec; }

namespace {

constexpr json::Member kMetadataMembers[] = {
    json::member<&MetadataRecord::kind>("kind"),
    json::member<&MetadataRecord::mode>("mode"),
    json::member<&MetadataRecord::uid>("uid"),
    json::member<&MetadataRecord::gid>("gid"),
    json::member<&MetadataRecord::mtime>("mtime"),
    json::member<&MetadataRecord::nsec>("nsec"),
    json::member<&MetadataRecord::hash>("hash", json::kOptional),
    json::member<&MetadataRecord::hash_algorithm>("hash_algorithm", json::kOptional),
};
constexpr json::RecordSpec kMetadataSpec{"struct S3ObjectMetadata", json::kOpen, kMetadataMembers};

constexpr json::Member kPartMembers[] = {
    json::member<&PartRecord::etag>("etag"),
    json::member<&PartRecord::checksum>("checksum"),
    json::member<&PartRecord::length>("length"),
};
constexpr json::RecordSpec kPartSpec{"struct UploadedPart", json::kOpen, kPartMembers};

constexpr json::Member kStateMembers[] = {
    json::member<&StateRecord::schema>("schema"),
    json::member<&StateRecord::digest>("digest"),
    json::member<&StateRecord::part_size>("part_size"),
    json::member<&StateRecord::upload_id>("upload_id"),
    json::member<&StateRecord::metadata>("metadata"),
    json::member<&StateRecord::algorithm>("algorithm", json::kOptional),
    json::member<&StateRecord::completed>("completed", json::kOptional),
};
constexpr json::RecordSpec kStateSpec{"struct UploadState", json::kOpen, kStateMembers};

constexpr json::Member kDownloadMembers[] = {
    json::member<&DownloadRecord::schema>("schema"),
    json::member<&DownloadRecord::etag>("etag"),
    json::member<&DownloadRecord::version>("version", json::kOptional),
    json::member<&DownloadRecord::size>("size"),
    json::member<&DownloadRecord::part_size>("part_size"),
    json::member<&DownloadRecord::partial>("partial"),
    json::member<&DownloadRecord::dev>("dev"),
    json::member<&DownloadRecord::ino>("ino"),
    json::member<&DownloadRecord::parts>("parts"),
    json::member<&DownloadRecord::hash_algorithm>("hash_algorithm", json::kOptional),
};
constexpr json::RecordSpec kDownloadSpec{"struct DownloadState", json::kOpen, kDownloadMembers};

const json::RecordSpec& json_record_spec(const DownloadRecord*) { return kDownloadSpec; }
const json::RecordSpec& json_record_spec(const MetadataRecord*) { return kMetadataSpec; }
const json::RecordSpec& json_record_spec(const PartRecord*) { return kPartSpec; }
const json::RecordSpec& json_record_spec(const StateRecord*) { return kStateSpec; }

void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Cap on a record file's size in bytes, applied both to the size fstat reports and to the text
// actually read.
constexpr uint64_t kMaxRecord = 16777216;

// XDG_CACHE_HOME counts only when it starts with '/'; a relative or empty value falls back to
// HOME/.cache. An empty result means neither is usable.
std::string cache_base() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (!home) return {};
  return std::string(home) + "/.cache";
}

// Creates each prefix of path that ends before a '/' and then the whole path, tolerating EEXIST.
// For /a/b the prefixes are the empty string (skipped), /a and /a/b. Mode 0777 is narrowed by the
// umask and later by the chmod in open_s3_recovery_record.
Status make_directories(const std::string& path) {
  std::string partial;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail_last_os("create S3 recovery directory");
    }
    // After the final component, slash equals path.size(), so i becomes size + 1 and the loop
    // ends.
    i = slash + 1;
  }
  return {};
}

// Dereferences the parse result directly; callers pass the record name, a hex digest, plus a fixed
// suffix.
RelativePath file_path(const std::string& name, std::string_view suffix) {
  return *parse_relative_path(name + std::string(suffix));
}

}  // namespace

// Fields are emitted in a fixed order. algorithm and completed are left out when absent or empty,
// and parse_upload_state reads them back as the same empty values. completed keys are decimal part
// numbers written as JSON strings, in ascending order because the map is ordered.
std::string upload_state_json(const UploadState& s) {
  std::string out;
  out.append("{\"schema\":").append(std::to_string(s.schema)).append(",\"digest\":");
  append_string(out, s.digest);
  out.append(",\"part_size\":").append(std::to_string(s.part_size)).append(",\"upload_id\":");
  append_string(out, s.upload_id);
  out.append(",\"metadata\":").append(s3_object_metadata_json(s.metadata));
  if (s.algorithm) {
    out.append(",\"algorithm\":");
    append_string(out, *s.algorithm);
  }
  if (!s.completed.empty()) {
    out.append(",\"completed\":{");
    bool first = true;
    for (const auto& [n, part] : s.completed) {
      if (!first) out.push_back(',');
      first = false;
      out.push_back('"');
      out.append(std::to_string(n)).append("\":{\"etag\":");
      append_string(out, part.etag);
      out.append(",\"checksum\":");
      append_string(out, part.checksum);
      out.append(",\"length\":").append(std::to_string(part.length)).push_back('}');
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

Result<UploadState> parse_upload_state(std::string_view text) {
  VEZ_TRY(StateRecord record, json::read_text<StateRecord>(text));
  UploadState s;
  s.schema = record.schema;
  s.digest = std::move(record.digest);
  s.part_size = record.part_size;
  s.upload_id = std::move(record.upload_id);
  s.algorithm = std::move(record.algorithm);
  const MetadataRecord& m = record.metadata;
  s.metadata.kind = m.kind;
  s.metadata.mode = m.mode;
  s.metadata.uid = m.uid;
  s.metadata.gid = m.gid;
  s.metadata.mtime = m.mtime;
  s.metadata.nsec = m.nsec;
  s.metadata.hash = m.hash;
  // A record without metadata.hash_algorithm decodes as BLAKE3.
  s.metadata.hash_algorithm = m.hash_algorithm.value_or(HashAlgorithm::kBlake3);
  // A present completed member must be a JSON object; any other kind fails with a message naming
  // that kind.
  if (record.completed) {
    if (record.completed->kind != json::ValueKind::kObject) {
      std::string message = "invalid type: ";
      message.append(json::describe_value(*record.completed)).append(", expected a map");
      return fail(std::move(message));
    }
    for (const json::ValueMember& member : record.completed->object) {
      uint64_t n = 0;
      // Keys must be 1 to 10 decimal digits and at most 0xffffffff, the uint32_t range. The digit
      // check runs first, so std::stoull only sees digit strings that fit in 64 bits. "4294967296"
      // has 10 digits but fails the range check.
      if (member.name.empty() || member.name.size() > 10 ||
          member.name.find_first_not_of("0123456789") != std::string::npos ||
          (n = std::stoull(member.name)) > 0xffffffffull) {
        std::string message = "invalid part number ";
        message.append(member.name);
        return fail(std::move(message));
      }
      // Each part value must itself parse as a PartRecord, and one failure ends the whole parse.
      VEZ_TRY(PartRecord part, json::read_from_value<PartRecord>(member.value));
      s.completed[static_cast<uint32_t>(n)] = {std::move(part.etag), std::move(part.checksum), part.length};
    }
  }
  return s;
}

// The directory is created and vetted before anything inside it is opened. The lock is held before
// the leftover NAME.tmp is removed, so no other run of the same record can be writing it.
Result<S3RecoveryRecord> open_s3_recovery_record(std::string_view identity) {
  std::string base = cache_base();
  if (base.empty()) return fail("S3 recovery requires HOME or absolute XDG_CACHE_HOME");
  std::string directory = base + "/vez/s3";
  VEZ_TRY(make_directories(directory));
  struct stat st {};
  // lstat, not stat, so that a symlink at the path fails the S_ISDIR test instead of being
  // followed.
  if (::lstat(directory.c_str(), &st) != 0) return fail_last_os();
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("S3 recovery directory must be owned by this user and not be a symlink");
  }
  // Tightens the directory to 0700 on every open, even when it already existed; only EINTR is
  // retried.
  while (::chmod(directory.c_str(), 0700) != 0) {
    if (errno != EINTR) return fail_last_os();
  }
  S3RecoveryRecord record;
  record.directory_ = directory;
  VEZ_TRY(record.root_, open_confined_root(directory));
  // The record name is the BLAKE3 hex digest of identity, so equal identities share one name and
  // one lock.
  record.name_ = digest_bytes_hex(HashAlgorithm::kBlake3, identity).value;
  // The lock file is created exclusively with mode 0600. If it already exists, an EEXIST anywhere
  // in the error chain switches to opening the existing file; any other error fails the open.
  auto created = create_confined_file(record.root_, file_path(record.name_, ".lock"), 0600);
  if (created) {
    record.lock_ = std::move(*created);
  } else {
    bool exists = false;
    for (const ErrorCause& c : created.error().chain()) {
      exists = exists || (c.type == ErrorCause::Type::kOs && c.os_code == EEXIST);
    }
    if (!exists) return fail(std::move(created.error()));
    VEZ_TRY(record.lock_, open_confined_regular_file(record.root_, file_path(record.name_, ".lock"), O_RDWR));
  }
  struct stat lock_stat {};
  if (::fstat(record.lock_.get(), &lock_stat) != 0) return fail_last_os();
  // A lock file with extra hard links or another owner is refused before it is locked.
  if (lock_stat.st_nlink != 1 || lock_stat.st_uid != ::geteuid()) return fail("unsafe S3 recovery lock");
  // LOCK_NB makes a second run fail at once instead of waiting. The lock lasts as long as lock_
  // stays open.
  if (::flock(record.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    return fail("another S3 copy is using this recovery record; retry after it finishes");
  }
  RelativePath tmp = file_path(record.name_, ".tmp");
  VEZ_TRY(auto leftover, stat_confined_path(record.root_, tmp));
  // write_s3_record_text creates NAME.tmp exclusively, so a tmp left by an interrupted write would
  // make every later write fail. It can be removed here because the lock now excludes other runs
  // of this record.
  if (leftover) VEZ_TRY(unlink_confined_path(record.root_, tmp, 0, "unlink"));
  return record;
}

// Reads the store without taking any record's lock. A missing HOME, store or directory listing
// yields an empty list. A file that cannot be opened, exceeds kMaxRecord, cannot be read or does
// not parse as a download state is skipped.
std::vector<std::pair<uint64_t, uint64_t>> s3_download_partials_on_record() {
  std::vector<std::pair<uint64_t, uint64_t>> named;
  std::string base = cache_base();
  if (base.empty()) return named;
  auto root = open_confined_root(base + "/vez/s3");
  if (!root) return named;
  auto names = read_confined_directory(*root, RelativePath());
  if (!names) return named;
  for (const std::string& name : *names) {
    if (!name.ends_with(".json")) continue;
    auto path = parse_relative_path(name);
    if (!path) continue;
    auto fd = open_confined_regular_file(*root, *path, O_RDONLY);
    if (!fd) continue;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxRecord) continue;
    auto text = platform::read_to_end(fd->get());
    if (!text) continue;
    auto state = parse_download_state(*text);
    // Only the partial file's device and inode are kept from each record.
    if (state) named.emplace_back(state->dev, state->ino);
  }
  return named;
}

Result<std::optional<std::string>> read_s3_record_text(S3RecoveryRecord& record) {
  RelativePath json_path = file_path(record.name_, ".json");
  VEZ_TRY(auto exists, stat_confined_path(record.root_, json_path));
  // Absence is checked first, so a missing NAME.json yields an empty optional rather than an open
  // error.
  if (!exists) return std::optional<std::string>();
  VEZ_TRY(platform::UniqueFd fd, open_confined_regular_file(record.root_, json_path, O_RDONLY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_last_os();
  // Checks are made on the opened descriptor: one link, at most kMaxRecord bytes, and owned by the
  // effective user.
  if (st.st_nlink != 1 || static_cast<uint64_t>(st.st_size) > kMaxRecord || st.st_uid != ::geteuid()) {
    return fail("unsafe S3 recovery record");
  }
  VEZ_TRY(std::string text, platform::read_to_end(fd.get()));
  // The size is checked again after reading because the file can grow between fstat and the read.
  if (text.size() > kMaxRecord) return fail("unsafe S3 recovery record");
  return std::optional<std::string>(std::move(text));
}

Status write_s3_record_text(S3RecoveryRecord& record, std::string_view text) {
  RelativePath tmp = file_path(record.name_, ".tmp");
  // NAME.tmp gets mode 0600. If a later step fails, the tmp stays behind until the next
  // open_s3_recovery_record removes it.
  VEZ_TRY(platform::UniqueFd fd, create_confined_file(record.root_, tmp, 0600));
  VEZ_TRY(platform::write_all(fd.get(), text));
  struct stat st {};
  // The device and inode of the file just written are passed to the publish step, which checks
  // them before NAME.tmp replaces NAME.json.
  if (::fstat(fd.get(), &st) != 0) return fail_last_os();
  return publish_confined_path(record.root_, tmp, file_path(record.name_, ".json"),
                               ObjectIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
}

namespace {

// Shared by both record kinds. The result is empty when NAME.json is absent. A parse failure gains
// the record's full path and the preserve-or-remove advice as context, and the file is left
// untouched.
template <typename T>
Result<std::optional<T>> read_record(S3RecoveryRecord& record, Result<T> (*parse)(std::string_view)) {
  VEZ_TRY(std::optional<std::string> text, read_s3_record_text(record));
  if (!text) return std::optional<T>();
  auto parsed = parse(*text);
  if (!parsed) {
    return fail(std::move(parsed.error())
                    .context("invalid S3 recovery record " + record.directory() + "/" + record.name() +
                             ".json; preserve it for recovery or remove it to restart"));
  }
  return std::optional<T>(std::move(*parsed));
}

}  // namespace

Result<std::optional<UploadState>> read_s3_upload_state(S3RecoveryRecord& record) {
  return read_record<UploadState>(record, parse_upload_state);
}

Status write_s3_upload_state(S3RecoveryRecord& record, const UploadState& state) {
  return write_s3_record_text(record, upload_state_json(state));
}

Result<std::optional<DownloadState>> read_s3_download_state(S3RecoveryRecord& record) {
  return read_record<DownloadState>(record, parse_download_state);
}

Status write_s3_download_state(S3RecoveryRecord& record, const DownloadState& state) {
  return write_s3_record_text(record, download_state_json(state));
}

// Unlike the upload form, version is always written (null when absent) and parts is always written
// ({} when empty). hash_algorithm appears only when set, under its hash_algorithm_name.
std::string download_state_json(const DownloadState& s) {
  std::string out;
  out.append("{\"schema\":").append(std::to_string(s.schema)).append(",\"etag\":");
  append_string(out, s.etag);
  out.append(",\"version\":");
  if (s.version) {
    append_string(out, *s.version);
  } else {
    out.append("null");
  }
  out.append(",\"size\":").append(std::to_string(s.size));
  out.append(",\"part_size\":").append(std::to_string(s.part_size)).append(",\"partial\":");
  append_string(out, s.partial);
  out.append(",\"dev\":").append(std::to_string(s.dev));
  out.append(",\"ino\":").append(std::to_string(s.ino)).append(",\"parts\":{");
  bool first = true;
  for (const auto& [n, digest] : s.parts) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(std::to_string(n)).append("\":");
    append_string(out, digest);
  }
  out.push_back('}');
  if (s.hash_algorithm) {
    out.append(",\"hash_algorithm\":");
    append_string(out, hash_algorithm_name(*s.hash_algorithm));
  }
  out.push_back('}');
  return out;
}

Result<DownloadState> parse_download_state(std::string_view text) {
  VEZ_TRY(DownloadRecord record, json::read_text<DownloadRecord>(text));
  DownloadState s;
  s.schema = record.schema;
  s.etag = std::move(record.etag);
  s.version = std::move(record.version);
  s.size = record.size;
  s.part_size = record.part_size;
  s.partial = std::move(record.partial);
  s.dev = record.dev;
  s.ino = record.ino;
  // An absent hash_algorithm stays absent here, unlike upload metadata, which defaults to BLAKE3.
  s.hash_algorithm = record.hash_algorithm;
  if (record.parts.kind != json::ValueKind::kObject) {
    return fail("invalid type: " + json::describe_value(record.parts) + ", expected a map");
  }
  for (const json::ValueMember& member : record.parts.object) {
    // Index keys must be 1 to 20 digits. Twenty digits can exceed uint64_t, so strtoull's ERANGE
    // is checked as well, with errno cleared first. "18446744073709551616" passes the digit check
    // but overflows.
    if (member.name.empty() || member.name.size() > 20 ||
        member.name.find_first_not_of("0123456789") != std::string::npos) {
      return fail("invalid part index " + member.name);
    }
    errno = 0;
    uint64_t n = std::strtoull(member.name.c_str(), nullptr, 10);
    if (errno == ERANGE) return fail("invalid part index " + member.name);
    // Each part's digest must be a JSON string.
    if (member.value.kind != json::ValueKind::kString) {
      return fail("invalid type: " + json::describe_value(member.value) + ", expected a string");
    }
    s.parts[n] = member.value.string;
  }
  return s;
}

// Removes only NAME.json; NAME.lock stays, and stays locked until the handle is dropped.
Status remove_s3_recovery_record(S3RecoveryRecord& record) {
  RelativePath json_path = file_path(record.name_, ".json");
  VEZ_TRY(auto exists, stat_confined_path(record.root_, json_path));
  if (exists) VEZ_TRY(unlink_confined_path(record.root_, json_path, 0, "unlink"));
  return {};
}

}  // namespace vez
