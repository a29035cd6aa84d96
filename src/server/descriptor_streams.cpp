// A destination stream never writes the final name directly: its bytes go to
// a temporary file created exclusively beside it, and only a completed
// stream whose length matches is synced and renamed over the final name. A
// reader of the destination therefore sees the old file or the whole new
// one. The temporary file is owned by a guard in the stream table, so every
// way a stream can end without completion (close, a failed completion, a
// failed open step, the end of the session) removes it. A source stream
// keeps the file status it had when opened and refuses completion when the
// file changed meanwhile: the bytes read would not be one version of it.
#include "server/descriptor_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <variant>

#include "base/text.h"
#include "fsops/live_partial.h"
#include "fsops/metadata_apply.h"
#include "fsops/operator_path.h"
#include "fsops/partial_names.h"
#include "worker/worker_dispatch.h"
#include "mapping/descriptor_session.h"
#include "platform/platform.h"
#include "server/stream_source.h"

namespace vez {
namespace {

// Inclusive bounds for StreamOptions::request_size: 512 bytes up to 67,108,864 bytes (64 × 1024 ×
// 1024).
constexpr uint64_t kMinStreamRequest = 512;
constexpr uint64_t kMaxStreamRequest = 67'108'864;

// The temporary file of a destination stream.
class StreamTempFile {
 public:
  // Both names are relative to parent, which the guard owns, so rename and unlink always act in
  // the same directory.
  StreamTempFile(platform::UniqueFd parent, std::string temp_name, std::string final_name)
      : parent_(std::move(parent)), temp_(std::move(temp_name)), final_(std::move(final_name)) {}
  // Unless publish's rename succeeded, destruction unlinks the temporary name, and an empty parent
  // handle skips it. Erasing a destination's table entry therefore removes its file.
  ~StreamTempFile() {
    if (!published_ && parent_) ::unlinkat(parent_.get(), temp_.c_str(), 0);
  }
  StreamTempFile(const StreamTempFile&) = delete;
  StreamTempFile& operator=(const StreamTempFile&) = delete;

  // renameat replaces whatever the final name held. The directory sync then makes the rename
  // itself durable.
  Status publish() {
    if (::renameat(parent_.get(), temp_.c_str(), parent_.get(), final_.c_str()) != 0) {
      return fail_last_os("publish stream destination " + final_);
    }
    // Set right after the rename, so a failing directory sync does not make the destructor unlink
    // anything: the new file is already under the final name.
    published_ = true;
    // The parent is a search-only handle; syncing needs a readable one.
    platform::UniqueFd readable(::openat(parent_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable || ::fsync(readable.get()) != 0) {
      return fail_last_os("sync stream destination directory");
    }
    return {};
  }

 private:
  platform::UniqueFd parent_;
  std::string temp_;
  std::string final_;
  bool published_ = false;
};

// Size plus both timestamps with nanoseconds. Any difference between open and completion refuses a
// source, including a ctime change caused by chmod or a write.
struct FileStatus {
  uint64_t size = 0;
  int64_t mtime = 0, ctime = 0;
  long mtime_nsec = 0, ctime_nsec = 0;
  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

FileStatus status_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_ctim.tv_sec,
          st.st_mtim.tv_nsec, st.st_ctim.tv_nsec};
}

// 07777 keeps the setuid, setgid and sticky bits and drops the file type. The nanoseconds fit
// uint32 because they are below one billion.
Meta meta_of(const struct stat& st) {
  return Meta{st.st_mode & 07777u, st.st_uid, st.st_gid, st.st_mtim.tv_sec,
              static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

struct SourceStream {
  platform::UniqueFd file;
  FileStatus opened;
};
// permissions are the final mode, computed at open. source_metadata is empty for a non-file
// source, and then completion applies only the mode.
struct DestinationStream {
  platform::UniqueFd file;
  std::unique_ptr<StreamTempFile> temp;
  mode_t permissions = 0;
  std::optional<Meta> source_metadata;
  MetadataFlags metadata_flags = 0;
};
// capability carries the ticket sent back in DescriptorOpened. Erasing the entry drops it together
// with the file and, for a destination, the temporary-file guard.
struct DescriptorStreamEntry {
  std::variant<SourceStream, DestinationStream> stream;
  std::optional<mapping::StreamCapability> capability;
};

}  // namespace

// Keyed by the client's entry id. When the table is destroyed, each destination still in it
// unlinks its temporary file through its guard.
struct DescriptorStreamTable {
  std::map<uint64_t, DescriptorStreamEntry> streams;
};

namespace {

Result<struct stat> fstat_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_last_os();
  return st;
}

// The object at (dir, name), not following a final link; none when absent.
Result<std::optional<struct stat>> lookup(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::optional(st);
  // Only ENOENT means absent. Any other errno is returned as an error, so a failed lookup is never
  // taken for a free name.
  if (errno == ENOENT) return std::optional<struct stat>();
  return fail_last_os();
}

// 16 random bytes become 32 hex characters after kStreamTempPrefix. A collision is handled by the
// caller's O_EXCL retry loop.
std::string temp_name() {
  unsigned char random[16];
  platform::fill_random(random);
  std::string name(kStreamTempPrefix);
  append_hex_lowercase(name, random);
  return name;
}

Status check_request_size(const StreamOptions& options) {
  // Example: 512 and 67,108,864 pass; 511 and 67,108,865 fail.
  if (options.request_size < kMinStreamRequest || options.request_size > kMaxStreamRequest) {
    return fail("invalid stream request size");
  }
  return {};
}

// A destination's resolved place: its directory and name, and what is
// there now. An inspection of a destination whose directories are still
// missing has no parent: nothing is created for it.
struct DestinationPlace {
  platform::UniqueFd parent;
  std::string name;
  std::optional<struct stat> existing;
};

Error existence_condition_failed(const DescriptorStreamOpen& open) {
  return Error("destination existence condition failed for " + open.path);
}

// F_DUPFD_CLOEXEC takes the lowest free descriptor at or above 3 and sets close-on-exec. The copy
// has its own owner but shares the open file description. It is also used on file descriptors.
Result<platform::UniqueFd> reopen_directory(int fd) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return fail_last_os();
  return platform::UniqueFd(dup);
}

// Produces the parent and name where the file will go. condition 1 means must not exist and 2
// means must exist; with --into, both apply to the directory.
Result<DestinationPlace> resolve_stream_destination(const DescriptorStreamOpen& open) {
  const bool follow = open.extra_flag;
  const bool inspect_only = open.open_flags[0];
  // With --into the existence condition is the directory's, not the file's.
  const std::optional<std::string>& into = open.base.path;
  const int condition = static_cast<int>(open.base.mode);
  // The --into name must be a single plain component so the file stays inside the resolved
  // directory. Empty, ".", ".." or any slash is refused.
  if (into &&
      (into->empty() || into->find('/') != std::string::npos || *into == "." || *into == "..")) {
    return fail("invalid stream source basename");
  }
  const SymlinkPolicy policy = follow ? SymlinkPolicy::kFollow : SymlinkPolicy::kRefuse;
  OperatorFlags flags;
  flags.select_entry = true;
  flags.follow_final_link = follow;
  flags.allow_missing = true;
  std::vector<FollowedSymlink> followed;
  VEZ_TRY(OperatorResolution resolution, pin_operator_path(open.path, policy, flags, followed));

  DestinationPlace place;
  if (auto* dir = std::get_if<OperatorDirectory>(&resolution)) {
    if (!into) return fail("stream destination must be a regular file or an absent path");
    // The directory already exists, so a must-be-new container fails.
    if (condition == 1) return fail(existence_condition_failed(open));
    VEZ_TRY(place.parent, reopen_directory(dir->fd.get()));
    place.name = *into;
  } else if (auto* leaf = std::get_if<OperatorLeaf>(&resolution)) {
    if (into) return fail("--into destination must be a directory");
    if (!leaf->entry.parent)
      return fail("stream destination must be a regular file or an absent path");
    place.parent = std::move(leaf->entry.parent);
    place.name = leaf->entry.name;
  } else {
    auto& missing = std::get<OperatorMissing>(resolution);
    // A must-exist --into directory is missing.
    if (into && condition == 2) return fail(existence_condition_failed(open));
    platform::UniqueFd dir = std::move(missing.directory);
    std::deque<std::string> components = std::move(missing.components);
    // An --into directory is made with the rest; a path's last component is
    // the file itself.
    if (into) components.push_back(*into);
    // Inspection creates nothing: parent stays empty and existing is never looked up, so the
    // answer reports an absent destination.
    if (inspect_only) {
      place.name = components.back();
      return place;
    }
    // Creates and enters every component except the last, which is the file name. Example: [a, b,
    // f] makes a, then a/b, and leaves f. With --into d, [a, d, x] marks d as the container.
    while (components.size() > 1) {
      const std::string component = components.front();
      components.pop_front();
      const bool container = into && components.size() == 1;
      if (::mkdirat(dir.get(), component.c_str(), 0777) != 0) {
        // A container that must be new is the one this open made.
        if (errno == EEXIST && container && condition == 1)
          return fail(existence_condition_failed(open));
        // EEXIST on any other directory is accepted. It is then opened through
        // open_operator_directory_component, like the rest.
        if (errno != EEXIST)
          return fail_last_os("create stream destination directory " + component);
      }
      VEZ_TRY(platform::UniqueFd next, open_operator_directory_component(dir.get(), component));
      dir = std::move(next);
    }
    place.parent = std::move(dir);
    place.name = components.front();
  }
  // Looked up without following a final link. A symbolic link counts as existing, and the rename
  // later replaces the link itself.
  VEZ_TRY(place.existing, lookup(place.parent.get(), place.name));
  if (place.existing && !S_ISREG(place.existing->st_mode) && !S_ISLNK(place.existing->st_mode)) {
    return fail("stream destination must be a regular file or an absent path");
  }
  return place;
}

// Checks that the opened file has the device and inode seen during resolution. It then either
// answers an inspection or stores the stream with its status at open.
Result<WireResponse> open_source(WorkerSessionState& state, DescriptorStreamTable& table,
                                 const DescriptorStreamOpen& open) {
  std::optional<std::string_view> root;
  if (open.source_root) root = *open.source_root;
  VEZ_TRY(StreamSourceEntry entry, open_stream_source_root(open.path, root, open.extra_flag));
  if (!entry.stat.is_regular() || !entry.parent)
    return fail("stream source must be a regular file");
  int fd = ::openat(entry.parent.get(), entry.name.c_str(),
                    O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail_last_os("open stream source " + open.path);
  platform::UniqueFd file(fd);
  VEZ_TRY(struct stat st, fstat_of(fd));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != entry.stat.dev ||
      static_cast<uint64_t>(st.st_ino) != entry.stat.ino) {
    return fail("source file changed during descriptor copy");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // If F_GETFL fails, the descriptor keeps O_NONBLOCK.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // open_flags[0] requests inspection only: size and metadata are returned and nothing is stored.
  if (open.open_flags[0]) {
    return WireResponse(
        resp::DescriptorInspected{false, static_cast<uint64_t>(st.st_size), meta_of(st)});
  }
  // The capability receives its own duplicate of the file. The last argument is false here and
  // true for destinations.
  VEZ_TRY(platform::UniqueFd lent, reopen_directory(fd));
  VEZ_TRY(mapping::StreamCapability capability,
          mapping::open_stream_capability(state.descriptors, std::move(lent), false));
  resp::DescriptorOpened opened{static_cast<uint64_t>(st.st_size), meta_of(st),
                                capability.ticket()};
  // complete_stream compares the file against this status.
  DescriptorStreamEntry stored{SourceStream{std::move(file), status_of(st)}, std::nullopt};
  stored.capability.emplace(std::move(capability));
  table.streams.emplace(open.entry_id, std::move(stored));
  return WireResponse(std::move(opened));
}

// Validates the metadata options, resolves the place, applies the existence and skip conditions,
// then creates an exclusive temporary file. It stores that file with the mode and metadata to
// apply at completion.
Result<WireResponse> open_destination(WorkerSessionState& state, DescriptorStreamTable& table,
                                      const DescriptorStreamOpen& open) {
  const StreamMetadataOptions& m = open.metadata_options;
  std::optional<Meta> source = open.metadata;
  // Without metadata, options that need a timestamp or metadata are refused before anything is
  // resolved or created.
  if (!source) {
    if (m.skip_newer) {
      return fail(
          "--skip-newer requires a regular-file source timestamp; pipes, sockets, and devices "
          "have no payload timestamp");
    }
    if (m.flags != 0 || m.preserve_metadata) {
      return fail(
          "--preserve requires regular-file source metadata; a byte stream cannot preserve a "
          "pipe, socket, or device node");
    }
  }
  if (open.source_root) return fail("source root does not apply to a destination");
  // Overrides edit the local copy, so they change both the computed mode and what completion
  // applies. They are ignored when there is no source metadata.
  if (source && m.overrides) {
    const MetadataOverrides& o = *m.overrides;
    if (o.mode) source->mode = *o.mode;
    if (o.uid) source->uid = *o.uid;
    if (o.gid) source->gid = *o.gid;
    if (o.mtime) source->mtime = *o.mtime;
    if (o.mtime_nsec) source->mtime_nsec = *o.mtime_nsec;
  }
  VEZ_TRY(DestinationPlace place, resolve_stream_destination(open));
  const bool exists = place.existing.has_value();
  // With --into, resolution already checked the condition against the directory, so it is not
  // applied again to the file.
  const int condition = open.base.path ? 0 : static_cast<int>(open.base.mode);
  if ((condition == 1 && exists) || (condition == 2 && !exists)) {
    return fail(existence_condition_failed(open));
  }
  const bool regular = exists && S_ISREG(place.existing->st_mode);
  auto inspected = [&](bool skipped) {
    resp::DescriptorInspected answer{skipped, std::nullopt, std::nullopt};
    if (regular) {
      answer.size = static_cast<uint64_t>(place.existing->st_size);
      answer.metadata = meta_of(*place.existing);
    }
    return WireResponse(std::move(answer));
  };
  // Only a strictly newer destination is skipped. Example: destination 100 s 500 ns against source
  // 100 s 400 ns is skipped; equal times proceed.
  const bool newer = m.skip_newer && source && regular &&
                     (place.existing->st_mtim.tv_sec > source->mtime ||
                      (place.existing->st_mtim.tv_sec == source->mtime &&
                       place.existing->st_mtim.tv_nsec > static_cast<long>(source->mtime_nsec)));
  // open_flags[1] skips an existing destination and open_flags[2] a missing one. A skip answers
  // skipped=true and changes nothing.
  if ((open.open_flags[1] && exists) || (open.open_flags[2] && !exists) || newer) {
    return inspected(true);
  }
  // Size and metadata are filled in only for an existing regular file.
  if (open.open_flags[0]) return inspected(false);

  // Later rules win: the source bits (or 0666) minus the creation mask, then an existing regular
  // file's mode, then the full source mode when permissions are preserved. Example: no source
  // metadata, mask 022, no file gives 0644; an existing 0600 file keeps 0600.
  mode_t permissions = source ? (source->mode & 0777u) : 0666u;
  permissions &= ~platform::file_creation_mask();
  if (regular) permissions = place.existing->st_mode & 07777u;
  if (source && (m.preserve_metadata || (m.flags & metadata_flag::kPermissions))) {
    permissions = source->mode & 07777u;
  }

  std::string name;
  int fd = -1;
  // At most 16 names are tried. Only EEXIST retries; any other error fails at once. The file
  // starts at 0600 and gets its final mode at completion.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    name = temp_name();
    fd = ::openat(place.parent.get(), name.c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return fail_last_os("create stream temporary file");
  }
  if (fd < 0) return fail("generate stream temporary name");
  platform::UniqueFd file(fd);
  mark_partial_live(fd);
  // The guard keeps its own parent handle, so it can rename or unlink after place is gone.
  VEZ_TRY(platform::UniqueFd parent, reopen_directory(place.parent.get()));
  auto temp = std::make_unique<StreamTempFile>(std::move(parent), name, place.name);

  VEZ_TRY(platform::UniqueFd lent, reopen_directory(fd));
  VEZ_TRY(mapping::StreamCapability capability,
          mapping::open_stream_capability(state.descriptors, std::move(lent), true));
  // A destination starts empty: size 0 and no metadata.
  resp::DescriptorOpened opened{uint64_t{0}, std::nullopt, capability.ticket()};
  DestinationStream stream{
      std::move(file), std::move(temp), permissions, source,
      static_cast<MetadataFlags>(m.flags |
                                 (m.preserve_metadata ? metadata_flag::METADATA_APPLY_MASK : 0))};
  DescriptorStreamEntry stored{std::move(stream), std::nullopt};
  stored.capability.emplace(std::move(capability));
  table.streams.emplace(open.entry_id, std::move(stored));
  return WireResponse(std::move(opened));
}

// A source passes only if its size equals length and its status is unchanged since open. A
// destination runs the length check, mode, optional metadata, fsync and publish in that order, so
// the final name only ever receives synced content.
Status complete_stream(DescriptorStreamEntry& entry, uint64_t length) {
  if (auto* source = std::get_if<SourceStream>(&entry.stream)) {
    VEZ_TRY(struct stat st, fstat_of(source->file.get()));
    if (static_cast<uint64_t>(st.st_size) != length)
      return fail("stream completion length mismatch");
    if (status_of(st) != source->opened) return fail("source file changed during descriptor copy");
    return {};
  }
  auto& destination = std::get<DestinationStream>(entry.stream);
  const int fd = destination.file.get();
  VEZ_TRY(struct stat st, fstat_of(fd));
  if (static_cast<uint64_t>(st.st_size) != length) return fail("stream completion length mismatch");
  // The mode is set here, so the permission flag is masked out of the metadata call below.
  if (::fchmod(fd, destination.permissions) != 0) return fail_last_os("set stream permissions");
  if (destination.source_metadata) {
    FileMetadata meta{destination.permissions, destination.source_metadata->uid,
                      destination.source_metadata->gid, destination.source_metadata->mtime,
                      destination.source_metadata->mtime_nsec};
    // A fresh fstat after fchmod gives the metadata call the current state.
    VEZ_TRY(struct stat now, fstat_of(fd));
    VEZ_TRY_CTX(apply_metadata_to_descriptor(
                    fd, meta, destination.metadata_flags & ~metadata_flag::kPermissions, now),
                "set stream metadata");
  }
  if (::fsync(fd) != 0) return fail_last_os("sync stream destination");
  return destination.temp->publish();
}

}  // namespace

// Creates the session's table on first use, then dispatches. An open on an id already in use is
// refused, and the request size is checked before anything is resolved or created.
Result<WireResponse> handle_descriptor_stream_request(WorkerSessionState& state,
                                                      const req::DescriptorStream& request) {
  if (!state.descriptor_streams)
    state.descriptor_streams = std::make_shared<DescriptorStreamTable>();
  DescriptorStreamTable& table = *state.descriptor_streams;
  if (const auto* open = std::get_if<DescriptorStreamOpen>(&request.op)) {
    if (table.streams.contains(open->entry_id)) return fail("descriptor entry already open");
    VEZ_TRY(check_request_size(open->options));
    return open->destination ? open_destination(state, table, *open)
                             : open_source(state, table, *open);
  }
  if (const auto* complete = std::get_if<DescriptorStreamComplete>(&request.op)) {
    auto it = table.streams.find(complete->entry_id);
    if (it == table.streams.end()) return fail("no descriptor stream is open");
    // The entry leaves the table before completion. A failed completion therefore still drops it,
    // its guard unlinks the temporary file, and the id can be opened again.
    DescriptorStreamEntry entry = std::move(it->second);
    table.streams.erase(it);
    VEZ_TRY(complete_stream(entry, complete->length));
    return WireResponse(resp::Ok{});
  }
  const auto& abort = std::get<DescriptorStreamAbort>(request.op);
  // Erasing an unknown id does nothing, so abort answers Ok in every case. For a destination, the
  // guard removes the temporary file.
  table.streams.erase(abort.entry_id);
  return WireResponse(resp::Ok{});
}

// Requests reach the handler only after this registration.
void install_descriptor_streams() {
  set_descriptor_stream_service(&handle_descriptor_stream_request);
}

}  // namespace vez
