// Staging of release files: private temporary files beside their final
// place, the checks that nobody swapped such a file while it was written,
// size and SHA-256 checks against a manifest entry, publication by rename
// and a flush of the directory; and the small path helpers of the release
// code (the configuration directory of update state, the running
// executable, canonical paths).
//
// A temporary file is named ".vez-PID-HEX24SUFFIX" (12 random bytes) and
// created new with mode 0600; the suffix tells its use (".json", ".receipt",
// ".gz", ".bin"). Its owner removes it on every road that does not publish
// it, a SIGINT or SIGTERM that ends the process included (the clean-up
// phase of platform/signal_dispatcher.h removes it then); a path that no
// longer names the very file (renamed into place, or swapped for something
// else) is left alone.
//
// Nothing here is shared between threads but the signal clean-up, which
// reads only what it was given when the file was made.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/signal_dispatcher.h"
#include "platform/unique_fd.h"
#include "wire/json_records.h"

namespace vez {

// $XDG_CONFIG_HOME/vez, else $HOME/.config/vez (empty values count as
// unset); "HOME is not set, so the standalone install receipt cannot be
// located" when neither gives one. Does not create the directory.
Result<std::string> update_config_dir();

// The canonical path of the running executable: "locate the current vez
// executable", "resolve the current executable {}".
Result<std::string> current_executable_path();

// The canonical form of `path`, or `path` unchanged when it cannot be
// resolved. Never fails.
std::string canonicalize_or_keep(const std::string& path);

// A staged file: its path and one open descriptor on it. Going away, it
// removes its path when the path still names its file (see remove()); so
// does a SIGINT or SIGTERM that ends the process while it lives, when the
// process runs the signal dispatcher.
class ReleaseTempFile {
 public:
  ReleaseTempFile() = default;
  // Takes `fd`, the file at `path`, and subscribes its removal to the
  // clean-up of SIGINT and SIGTERM (nothing when no dispatcher runs).
  ReleaseTempFile(std::string path, platform::UniqueFd fd);
  ~ReleaseTempFile() { remove(); }
  ReleaseTempFile(ReleaseTempFile&&) noexcept = default;
  ReleaseTempFile& operator=(ReleaseTempFile&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::move(other.path_);
      fd_ = std::move(other.fd_);
      on_signal_ = std::move(other.on_signal_);
    }
    return *this;
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Succeeds only while the path names the very file of the descriptor, a
  // regular file: "temporary update file was replaced" otherwise; an lstat
  // or fstat failure is returned as it is.
  Status ensure_unreplaced() const;
  // A new descriptor on the file, emptied and positioned at its start.
  Result<platform::UniqueFd> reopen_for_writing() const;
  // The whole content of the file, read from its start.
  Result<std::string> read_all() const;
  // Mode 0755 and, from here on, a read-only descriptor on the same file.
  Status make_runnable();
  // Removes the path if it still names the file; then closes the
  // descriptor. Errors are ignored. Idempotent.
  void remove();

 private:
  std::string path_;
  platform::UniqueFd fd_;
  platform::SignalSubscription on_signal_;
};

// Fills its argument with random bytes; false with errno set on failure.
using TempNameEntropy = std::function<bool(std::span<unsigned char>)>;

// Creates a temporary file in `directory` (at most 16 names are tried):
// "generate a temporary file name: {}", "create temporary file in {}",
// "could not create a unique temporary file in {}". `entropy` replaces the
// system's source in tests.
Result<ReleaseTempFile> create_release_temp_file(const std::string& directory,
                                                 std::string_view suffix,
                                                 const TempNameEntropy& entropy = {});

// Checks the file at `path` against a manifest entry: size first ("{label}
// has size {actual}, expected {size}"), then SHA-256 ("{label} failed
// SHA-256 verification"); "stat {label}", "open {label} for hashing",
// "hash {label}" for failures of the reads.
Status verify_release_file(const std::string& path, const ReleaseFile& file,
                           std::string_view label);

// Creates `path` and its missing parents with mode 0777 before the umask;
// an existing directory is fine.
Status create_directory_tree(const std::string& path);

// Flushes the entries of directory `path` to stable storage: "sync
// directory {}".
Status sync_directory(const std::string& path);

// A write buffer of 8 KiB over a descriptor it does not own.
class BufferedFileWriter {
 public:
  explicit BufferedFileWriter(int fd) : fd_(fd) {}
  Status write(std::string_view bytes);
  Status flush();

 private:
  int fd_;
  std::string buffer_;
};

// The directory part of `path` ("" when it has none) and its last
// component.
std::string parent_directory(std::string_view path);
std::string file_name_of(std::string_view path);

}  // namespace vez
