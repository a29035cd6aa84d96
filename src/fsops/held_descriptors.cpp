/*
 * Implements the held-descriptor table as a vector of entries, oldest first, searched linearly. An
 * exact lookup matches file, tag and partial flag. Local paths compare by components, so different
 * spellings of one path match. hold replaces all entries of a file before inserting; insert only
 * evicts the front entry when the table is full. take removes all entries of a file and keeps one
 * descriptor.
 */
#include "fsops/held_descriptors.h"

#include "fsops/path_text.h"
#include "platform/unix_socket.h"

namespace vez {
namespace {

// Path equality by components: repeated and trailing "/" and "." pieces
// make no difference, a leading "/" does.
bool same_local_path(std::string_view a, std::string_view b) {
  // Identical bytes match at once, without splitting into pieces.
  if (a == b) return true;
  bool a_abs = !a.empty() && a.front() == '/';
  bool b_abs = !b.empty() && b.front() == '/';
  if (a_abs != b_abs) return false;
  // "." pieces are dropped before comparing, so "a/./b" and "a/b" give the same list.
  auto pieces = [](std::string_view text) {
    std::vector<std::string_view> out;
    for (auto p : path_pieces(text)) {
      if (p != ".") out.push_back(p);
    }
    return out;
  };
  return pieces(a) == pieces(b);
}

bool same_key(const HeldKey& a, const HeldKey& b) {
  return a.file_tag == b.file_tag && a.partial == b.partial && same_held_file(a.file, b.file);
}

}  // namespace

HeldFileKey HeldFileKey::local(std::string path) {
  HeldFileKey k;
  k.kind = Kind::kLocalPath;
  k.path = std::move(path);
  return k;
}

HeldFileKey HeldFileKey::registered(uint64_t root_id, std::string relative) {
  HeldFileKey k;
  k.kind = Kind::kRegisteredSource;
  k.root_id = root_id;
  k.path = std::move(relative);
  return k;
}

HeldFileKey HeldFileKey::confined(uint64_t root_dev, uint64_t root_ino, RelativePath relative) {
  HeldFileKey k;
  k.kind = Kind::kConfined;
  k.root_dev = root_dev;
  k.root_ino = root_ino;
  k.relative = std::move(relative);
  return k;
}

bool same_held_file(const HeldFileKey& a, const HeldFileKey& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case HeldFileKey::Kind::kLocalPath:
      return same_local_path(a.path, b.path);
    case HeldFileKey::Kind::kRegisteredSource:
      return a.root_id == b.root_id && a.path == b.path;
    case HeldFileKey::Kind::kConfined:
      return a.root_dev == b.root_dev && a.root_ino == b.root_ino && a.relative == b.relative;
  }
  // Reached only for a kind value outside the enumeration.
  return false;
}

int HeldDescriptors::find(const HeldKey& key) const {
  for (const auto& e : entries_) {
    if (same_key(e.key, key)) return e.fd.get();
  }
  return -1;
}

int HeldDescriptors::find_file(const HeldFileKey& file, bool partial) const {
  for (const auto& e : entries_) {
    if (e.key.partial == partial && same_held_file(e.key.file, file)) return e.fd.get();
  }
  return -1;
}

Result<std::optional<platform::UniqueFd>> HeldDescriptors::duplicate(const HeldKey& key) const {
  int fd = find(key);
  // An absent key is success with nullopt, not an error.
  if (fd < 0) return std::optional<platform::UniqueFd>();
  VEZ_TRY(platform::UniqueFd copy, platform::duplicate_cloexec(fd));
  return std::optional<platform::UniqueFd>(std::move(copy));
}

int HeldDescriptors::hold(HeldKey key, platform::UniqueFd fd) {
  // Erasing first leaves at most one entry for the file once insert has run.
  std::erase_if(entries_, [&](const Entry& e) { return same_held_file(e.key.file, key.file); });
  return insert(std::move(key), std::move(fd));
}

int HeldDescriptors::insert(HeldKey key, platform::UniqueFd fd) {
  // Dropping the front entry keeps eviction first in, first out, because a lookup never moves an
  // entry.
  if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
  // The raw descriptor is read before `fd` is moved into the vector.
  int raw = fd.get();
  entries_.push_back(Entry{std::move(key), std::move(fd)});
  return raw;
}

platform::UniqueFd HeldDescriptors::take(const HeldFileKey& file) {
  platform::UniqueFd last;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (same_held_file(it->key.file, file)) {
      // Each later match replaces the descriptor taken from an earlier one, so only the last match
      // is returned.
      last = std::move(it->fd);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return last;
}

}  // namespace vez
