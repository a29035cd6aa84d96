// Small records about paths that the file layer, the wire and the command
// line share: how symbolic links are treated when a path named by the
// operator or a client is resolved, a directory pinned by its identity, and
// how an effective destination stands to a source directory. The wire
// carries each enumerator's index.
#pragma once

#include <cstdint>
#include <string>

namespace vez {

enum class SymlinkPolicy : unsigned char {
  kRefuse = 0,        // a link met on the way fails the resolution
  kTrustedOwner = 1,  // follow only links owned by uid 0 or the effective uid
  kFollow = 2,        // follow every link
};

// A directory named by a path text together with the device and inode it
// had when it was inspected.
struct DirectoryAnchor {
  std::string path;
  uint64_t dev = 0;
  uint64_t ino = 0;
  friend bool operator==(const DirectoryAnchor&, const DirectoryAnchor&) = default;
};

// The relation of an effective destination E to a source directory S.
enum class DirectoryRelation : unsigned char {
  kSeparate = 0,
  kSame = 1,                // E exists completely and is S
  kDescendant = 2,          // E lies beneath S (or is S with a part still missing)
  kAncestor = 3,            // E exists completely and is a proper ancestor of S
  kSourceUnsearchable = 4,  // E exists, is not S or beneath it, and S's ancestry is unsearchable
};

}  // namespace vez
