// The files a worker session keeps open between requests.
//
// The many range requests of one file should not reopen it each time, so a
// session holds up to 16 descriptors, each under a key naming the file (a
// plain local path, a registered source path, or a path beneath the
// destination root), the client's file tag and whether the descriptor is
// the file's partial file. Eviction takes the oldest key first (first in,
// first out: a lookup does not refresh an entry). Taking a file removes
// every entry of that file whatever its tag, so a file about to be
// replaced, published or reopened leaves no stale descriptor behind.
//
// A table belongs to one worker session and is used by its request thread
// only; it takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "fsops/relative_path.h"
#include "platform/unique_fd.h"

namespace vez {

// Which file a held descriptor belongs to.
struct HeldFileKey {
  enum class Kind : unsigned char { kLocalPath, kRegisteredSource, kConfined };
  Kind kind = Kind::kLocalPath;
  std::string path;       // kLocalPath: "~"-expanded bytes; kRegisteredSource: relative bytes
  uint64_t root_id = 0;   // kRegisteredSource
  uint64_t root_dev = 0;  // kConfined: the destination root's identity
  uint64_t root_ino = 0;  // kConfined
  RelativePath relative;  // kConfined

  static HeldFileKey local(std::string path);
  static HeldFileKey registered(uint64_t root_id, std::string relative);
  static HeldFileKey confined(uint64_t root_dev, uint64_t root_ino, RelativePath relative);
};

// True when both keys name the same file: equal kind and, for a local path,
// equal bytes or equal paths component by component; for a registered
// source, the same root and relative bytes; beneath a root, the same root
// identity and components.
bool same_held_file(const HeldFileKey& a, const HeldFileKey& b);

struct HeldKey {
  HeldFileKey file;
  uint32_t file_tag = 0;
  bool partial = false;
};

class HeldDescriptors {
 public:
  static constexpr size_t kCapacity = 16;

  // The table's own descriptor under exactly this key, or -1.
  int find(const HeldKey& key) const;
  // The table's own descriptor of `file` held as a partial (true) or not,
  // under whatever tag, or -1.
  int find_file(const HeldFileKey& file, bool partial) const;
  // A close-on-exec duplicate (3 or above) of the descriptor under exactly
  // this key, or nullopt; a failed duplication is the OS error.
  Result<std::optional<platform::UniqueFd>> duplicate(const HeldKey& key) const;
  // Drops every entry of the same file, evicts the oldest when full, then
  // holds `fd` under `key`. Returns the table's descriptor.
  int hold(HeldKey key, platform::UniqueFd fd);
  // Evicts the oldest when full (entries of the same file under other keys
  // stay), then holds `fd` under `key`. Returns the table's descriptor.
  int insert(HeldKey key, platform::UniqueFd fd);
  // Removes every entry of `file`; returns the descriptor of the last one
  // removed (the others are closed), or an invalid descriptor.
  platform::UniqueFd take(const HeldFileKey& file);
  // Closes everything.
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    HeldKey key;
    platform::UniqueFd fd;
  };
  std::vector<Entry> entries_;  // oldest first
};

}  // namespace vez
