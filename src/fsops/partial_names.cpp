// A partial name must be unique per copy run and per target, fit the
// directory's name limit and the 1023-byte path buffer of the system the
// format was made for, and stay recognisable whatever part of the base name
// was cut. So the distinguishing part is a fixed-length hash of the run's
// identity and the target path, placed last after a fixed tag; the base
// name only helps people and is cut, never at a UTF-8 character boundary's
// expense, to make room.
#include "fsops/partial_names.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/text.h"
#include "crypto/digest.h"
#include "fsops/path_text.h"
#include "fsops/relative_path.h"
#include "fsops/rooted.h"

namespace vez {
namespace {

// Upper bound for the whole partial path in bytes; the room left for the name is this minus the
// parent text and its separator.
constexpr uint64_t kPathBytesMax = 1023;
// Name limit used whenever the file system cannot be asked for its own.
constexpr uint64_t kDefaultNameLimit = 255;
// Length of the hash part: 10 digest bytes are 80 bits, which base32 turns into exactly 16
// characters.
constexpr size_t kHashChars = 16;
// The shortest name build_partial_path can produce, the tag followed by the hash with nothing of
// the base name kept; any smaller limit is refused.
constexpr size_t kMinimalName = PARTIAL_NAME_TAG.size() + kHashChars;  // 25
// Once the per-directory cache holds this many entries it is emptied before the next insertion,
// which bounds its size.
constexpr size_t kDirectoryCacheMax = 1024;

// Process-wide sequence for swap sidecar names; it is paired with the process id so that names
// from different processes differ.
std::atomic<uint64_t> g_sidecar_counter{0};

enum class Comp { kRoot, kCurDir, kParentDir, kNormal };
// A component as byte offsets [begin, end) into the text given to split_components; kRoot always
// spans offsets 0 to 1.
struct Component {
  Comp kind;
  size_t begin;
  size_t end;
};

// Splits a path the standard way: "/" separates; repeated separators, a
// trailing "/" and "." components other than a leading one are dropped.
std::vector<Component> split_components(std::string_view p) {
  std::vector<Component> out;
  size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.push_back({Comp::kRoot, 0, 1});
    i = 1;
  }
  // Only the first piece after an optional root may record "."; so "./a" keeps a kCurDir, but
  // "a/./b" and "/./a" do not.
  bool first = out.empty();
  // The <= lets the loop visit the piece after a final "/", which is empty and dropped. Example
  // "a//b/": the pieces "a", "", "b", "" give two kNormal components.
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    size_t end = slash == std::string_view::npos ? p.size() : slash;
    std::string_view piece = p.substr(i, end - i);
    if (piece == ".") {
      if (first) out.push_back({Comp::kCurDir, i, end});
    } else if (piece == "..") {
      out.push_back({Comp::kParentDir, i, end});
    } else if (!piece.empty()) {
      out.push_back({Comp::kNormal, i, end});
    }
    first = false;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

// The parent text of `p` when its last component is a name, "." or "..":
// the text before that component without trailing separators and "."
// components (a leading "/" or "." stays). Empty otherwise.
std::string_view parent_text(std::string_view p, const std::vector<Component>& comps) {
  // A root-only path such as "/" has no parent text.
  if (comps.empty() || comps.back().kind == Comp::kRoot) return {};
  std::string_view rest = p.substr(0, comps.back().begin);
  for (;;) {
    // Stripping stops at one byte, so a parent of "/" or "." survives. Example "dir/./name":
    // "dir/./" becomes "dir/.", then "dir/", then "dir"; "./name" gives ".".
    if (rest.size() > 1 && rest.back() == '/') {
      rest.remove_suffix(1);
    } else if (rest.size() >= 2 && rest.ends_with("/.")) {
      rest.remove_suffix(1);
    } else {
      break;
    }
  }
  return rest;
}

// The raw target text is hashed, so "a/./b" and "a/b" give different hashes; the identity goes
// first, so each run hashes the same target differently.
std::string hash_characters(std::string_view target, const PartialIdentity& identity) {
  crypto::MessageDigest d(crypto::DigestKind::kSha256);
  d.update(identity.bytes);
  d.update(std::span(reinterpret_cast<const unsigned char*>(target.data()), target.size()));
  unsigned char digest[32];
  d.finish(digest);
  // Only the first 10 of the 32 digest bytes are encoded, which gives the 16 characters of
  // kHashChars.
  return base32_lower(std::string_view(reinterpret_cast<const char*>(digest), 10));
}

// Accepts exactly the characters base32_lower emits.
bool is_lower_base32(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }
bool all_digits(std::string_view s) {
  // An empty field is not a number here, so ".vez-swap--3" is rejected.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Keeps `k` at or below a character boundary of valid UTF-8 `s`.
size_t utf8_floor(std::string_view s, size_t k) {
  while (k > 0 && k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  // Continuation bytes match 10xxxxxx, and the loop backs off over them. Example: "aé" is 61 C3
  // A9; k = 2 points at A9, so k becomes 1 and the cut keeps only "a". A k equal to the size is
  // already a boundary.
  return k;
}

// by_directory maps normalized directory texts to limits; by_device keeps each device's fpathconf
// answer, so that answer is asked once per file system. Both maps are guarded by mutex.
struct NameLimitCache {
  Mutex mutex;
  std::unordered_map<std::string, uint64_t> by_directory GUARDED_BY(mutex);
  std::unordered_map<uint64_t, uint64_t> by_device GUARDED_BY(mutex);
};

// Function-local static, which the language initialises once, on first use, even with concurrent
// callers.
NameLimitCache& name_limit_cache() {
  static NameLimitCache cache;
  return cache;
}

// Expects an absolute normalized text. The lock is held only for map lookups and inserts, not
// during the file-system calls between them, so concurrent misses may each do the work and store
// the same keys.
uint64_t local_name_limit(const std::string& normalized) {
  auto& cache = name_limit_cache();
  {
    MutexLock lock(cache.mutex);
    if (auto it = cache.by_directory.find(normalized); it != cache.by_directory.end()) {
      return it->second;
    }
  }
  // The substr drops the leading "/" so that the normalized text can be parsed relative to the
  // root just opened.
  auto root = open_confined_root("/");
  if (!root) return kDefaultNameLimit;
  auto rel = parse_relative_path(std::string_view(normalized).substr(1));
  if (!rel) return kDefaultNameLimit;
  // The directory itself may not exist yet; the limit then comes from the deepest ancestor that
  // does.
  auto deepest = open_deepest_existing_directory(*root, rel->components());
  if (!deepest) return kDefaultNameLimit;
  struct stat st;
  // Every failure on this path gives the default without caching it, so a later call tries again.
  if (::fstat(deepest->fd.get(), &st) != 0) return kDefaultNameLimit;
  uint64_t dev = static_cast<uint64_t>(st.st_dev);
  std::optional<uint64_t> limit;
  {
    MutexLock lock(cache.mutex);
    if (auto it = cache.by_device.find(dev); it != cache.by_device.end()) limit = it->second;
  }
  // fpathconf gives -1 when it has no limit or fails; any value below 1 falls back to 255.
  if (!limit) {
    long v = ::fpathconf(deepest->fd.get(), _PC_NAME_MAX);
    limit = v >= 1 ? static_cast<uint64_t>(v) : kDefaultNameLimit;
  }
  // Rebuilds the text of the directory actually opened from its first deepest->opened components,
  // e.g. "/home/u" when "/home/u/new" is missing, so that both texts get cached.
  std::string opened = "/";
  for (size_t k = 0; k < deepest->opened; ++k) {
    if (k) opened += '/';
    opened += rel->components()[k];
  }
  MutexLock lock(cache.mutex);
  // The directory cache is emptied whole rather than pruned; by_device is not bounded this way.
  if (cache.by_directory.size() >= kDirectoryCacheMax) cache.by_directory.clear();
  // emplace keeps a value that another thread stored first.
  cache.by_device.emplace(dev, *limit);
  cache.by_directory[opened] = *limit;
  cache.by_directory[normalized] = *limit;
  return *limit;
}

}  // namespace

Result<PartialIdentity> generate_partial_identity() {
  PartialIdentity id;
  // getentropy fills all 16 bytes or fails; it returns 0 on success and -1 with errno set
  // otherwise.
  int r = ::getentropy(id.bytes.data(), id.bytes.size());
  if (r == 0) return id;
  // The remaining branches report separately an errno that is not positive and any other return
  // value.
  if (r == -1) {
    if (errno > 0)
      return fail(fmt::format("generate partial identity: {}", describe_os_error(errno)));
    return fail("generate partial identity: errno: did not return a positive value");
  }
  return fail("generate partial identity: unexpected situation");
}

std::string base32_lower(std::string_view bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Between bytes, buffer keeps fewer than 5 unused bits, so at most 12 meaningful bits sit in
    // it; & 31 masks off the older high bits.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Leftover bits are padded with zeros on the right. Example, one byte 0xFF: 11111 gives "7",
  // then 111 padded to 11100 gives "4", so the result is "74".
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// Example: target "dir/file.txt" with limit 255. The parent is "dir" and the separator 1, so room
// is 1023-3-1 = 1019 and limit 255. keep is min(8, 229) = 8, giving "dir/.file.txt.vez-tmp." plus
// 16 hash characters, a 34-byte name.
Result<std::string> build_partial_path(std::string_view target, const PartialIdentity& identity,
                                       uint64_t name_limit) {
  auto comps = split_components(target);
  // Only a normal last component supplies a base name; "/", "." and ".." use "root".
  bool named = !comps.empty() && comps.back().kind == Comp::kNormal;
  std::string_view base =
      named ? target.substr(comps.back().begin, comps.back().end - comps.back().begin) : "root";
  std::string hash = hash_characters(target, identity);
  std::string_view parent = parent_text(target, comps);
  // No separator is added when the parent is empty (a bare name) or already ends in "/" (the
  // parent "/").
  uint64_t separator = (!parent.empty() && parent.back() != '/') ? 1 : 0;
  // Both subtractions stop at zero, so a parent of 1023 bytes or more gives limit 0 and the
  // failure below.
  uint64_t room = kPathBytesMax > parent.size() ? kPathBytesMax - parent.size() : 0;
  room = room > separator ? room - separator : 0;
  uint64_t limit = std::min(name_limit, room);
  if (limit < kMinimalName) {
    return fail(
        fmt::format("cannot create a partial beside {}: path is too long", utf8_lossy(target)));
  }
  // One byte is reserved for the leading dot; when limit is 25 or 26, keep is 0 and the name is
  // the tag and hash alone.
  size_t keep = static_cast<size_t>(
      std::min<uint64_t>(base.size(), limit > kMinimalName + 1 ? limit - kMinimalName - 1 : 0));
  // A base that is not valid UTF-8 is cut at any byte.
  if (is_valid_utf8(base)) keep = utf8_floor(base, keep);
  std::string name;
  // Without a kept prefix no dot is added, since the tag itself begins with one.
  if (keep > 0) {
    name += '.';
    name += base.substr(0, keep);
  }
  name += PARTIAL_NAME_TAG;
  name += hash;
  std::string out(parent);
  if (separator) out += '/';
  out += name;
  return out;
}

// Relative targets are resolved against the working directory asked for now; absolute ones never
// need it.
Result<std::string> local_partial_path(std::string_view target, const PartialIdentity& identity) {
  bool absolute = !target.empty() && target.front() == '/';
  return local_partial_path(target, identity, absolute ? std::string() : current_directory());
}

Result<std::string> local_partial_path(std::string_view target, const PartialIdentity& identity,
                                       std::string_view cwd) {
  auto comps = split_components(target);
  std::string_view parent = parent_text(target, comps);
  std::string dir;
  // An absolute parent is used as it is; otherwise it is joined under cwd ("/" when cwd is empty),
  // an empty parent standing for cwd itself. Example: cwd "/home/u" with target "a/b" gives
  // "/home/u/a"; target "b" gives "/home/u/.", which normalizes to "/home/u".
  if (!parent.empty() && parent.front() == '/') {
    dir = parent;
  } else {
    dir = push_path(cwd.empty() ? std::string_view("/") : cwd,
                    parent.empty() ? std::string_view(".") : parent);
  }
  // Only the limit comes from the resolved directory; the partial is built from the target as
  // given, so a relative target gives a relative partial path.
  uint64_t limit = local_name_limit(normalize_absolute_path(dir));
  return build_partial_path(target, identity, limit);
}

bool is_partial_file_name(std::string_view name) {
  // The size check keeps the subtractions below from underflowing; a name of exactly 25 bytes
  // passes the dot test through the tag's own leading dot.
  if (name.size() < kMinimalName || name.front() != '.') return false;
  // The tag must start 25 bytes before the end, directly before the hash.
  if (name.substr(name.size() - kHashChars - PARTIAL_NAME_TAG.size(), PARTIAL_NAME_TAG.size()) !=
      PARTIAL_NAME_TAG) {
    return false;
  }
  for (char c : name.substr(name.size() - kHashChars)) {
    if (!is_lower_base32(c)) return false;
  }
  return true;
}

bool is_s3_partial_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".vez-s3-";
  constexpr std::string_view kSuffix = ".partial";
  // Exactly 8 + 64 + 8 = 80 bytes.
  if (name.size() != kPrefix.size() + 64 + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  std::string_view hex = name.substr(kPrefix.size(), 64);
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_stream_temp_file_name(std::string_view name) {
  // Exactly the prefix plus 32 bytes, all of them lowercase hexadecimal digits.
  if (name.size() != kStreamTempPrefix.size() + 32 || !name.starts_with(kStreamTempPrefix)) {
    return false;
  }
  std::string_view hex = name.substr(kStreamTempPrefix.size());
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string_view> partial_target_name(std::string_view name) {
  const size_t tail = 1 + PARTIAL_NAME_TAG.size() + kHashChars;
  // tail counts the leading dot, the tag and the hash, 26 bytes. Example: ".file.txt.vez-tmp."
  // plus 16 characters (34 bytes) gives "file.txt"; a name of 26 bytes or fewer gives none.
  if (name.size() <= tail) return std::nullopt;
  return name.substr(1, name.size() - tail);
}

bool is_swap_sidecar_name(std::string_view name) {
  if (!name.starts_with(SWAP_SIDECAR_PREFIX)) return false;
  std::string_view rest = name.substr(SWAP_SIDECAR_PREFIX.size());
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  // Both the process id and the counter must be non-empty runs of digits; a second "-" makes the
  // second run fail.
  return all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
}

std::string partial_name_key(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string out(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
  // Only the last 16 bytes of the name are kept, dropping the base name, which may be cut
  // differently. Example: "d/.abc.vez-tmp." plus hash H gives "d/" followed by H; a path with no
  // "/" gives H alone.
  out += path.substr(path.size() >= kHashChars ? path.size() - kHashChars : 0);
  return out;
}

std::string next_swap_sidecar_name() {
  // Relaxed order is enough because only the distinctness of the values matters, and fetch_add
  // gives every call its own value.
  uint64_t n = g_sidecar_counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{}{}-{}", SWAP_SIDECAR_PREFIX, ::getpid(), n);
}

}  // namespace vez
