// The legacy cache is a whole-file JSON document rewritten on every store:
// it holds one small entry per route, so reading and replacing it whole
// under an exclusive lock is simpler and safer than any in-place update.
// The file is replaced by rename, so a reader that could not take the lock
// still sees either the old or the new document, never a mix. The network
// fingerprint hashes only the gateways' hardware addresses, so a key changes
// when the machine moves to another network but not when its own addresses
// are renumbered.
#include "tune/tuning_cache.h"

#include <blake3.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/text.h"
#include "output/output.h"
#include "platform/fd_io.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace vez {
namespace {

// Appends one slash only when `dir` does not already end in one, and an empty `dir` yields `rest`
// unchanged. For example, ("/home/u", ".cache/x") gives "/home/u/.cache/x" and ("/", "x") gives
// "/x".
std::string join_path(std::string_view dir, std::string_view rest) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += rest;
  return out;
}

// The directory part of `path`: "" when it has none.
std::string parent_of(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  // The root keeps its slash, so "/tuning.json" has the parent "/" rather than "", which callers
  // read as no directory part.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Everything after the last slash, or the whole path when it has no slash; "a/b/" gives "".
std::string last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Adds members to `paths` without clearing it first. A missing colon or a count that read_unsigned
// rejects stops the loop, and the result is true only when end_object succeeds and the reader has
// recorded no failure, so one bad member invalidates the whole document.
bool read_paths_object(json::Reader& reader, std::map<std::string, uint64_t>& paths) {
  if (!reader.begin_object("a map")) return false;
  bool first = true, more = false;
  std::string key;
  while (reader.next_key(first, more, key) && more) {
    uint64_t count = 0;
    if (!reader.read_colon() || !reader.read_unsigned(count, UINT64_MAX, "u64")) break;
    paths[key] = count;  // a later value wins
  }
  return reader.end_object() && !reader.failed();
}

}  // namespace


// Walks the directory part prefix by prefix: "a/b/c" calls mkdir on "a", then "a/b", then "a/b/c".
// The stat at the end turns an existing non-directory at the full path into ENOTDIR.
Status create_parent_directories(std::string_view file_path, unsigned mode) {
  std::string dir = parent_of(file_path);
  if (dir.empty()) return {};
  std::string partial;
  size_t i = 0;
  // Using `<=` lets the last prefix, the whole directory, be created. After it, `i` becomes size +
  // 1 and the loop ends.
  while (i <= dir.size()) {
    size_t next = dir.find('/', i);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    i = next + 1;
    // The leading slash of an absolute path gives an empty first prefix, which is skipped.
    if (partial.empty()) continue;
    // EEXIST is accepted whatever kind of file exists, which is why the directory is checked after
    // the loop.
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return fail_last_os("create directory " + partial);
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail_last_os("create directory " + dir);
  if (!S_ISDIR(st.st_mode)) return fail_os(ENOTDIR, "create directory " + dir);
  return {};
}

std::string_view tuning_transport_name(TuningTransport transport) {
  switch (transport) {
    case TuningTransport::kLocal:
      return "Local";
    case TuningTransport::kSsh:
      return "Ssh";
    case TuningTransport::kEncryptedTcp:
      return "EncryptedTcp";
    case TuningTransport::kPlaintextTcp:
      return "PlaintextTcp";
  }
  // Reached only for a value outside the four enumerators, since the switch returns for each named
  // one.
  return "Local";
}

// Neighbours are indexed by (interface, address), so each gateway needs one lookup; when two
// neighbour entries share a key, the later one wins. The output follows gateway order and may
// repeat an address when two gateways resolve to the same one.
std::vector<LinkAddress> default_gateway_link_addresses(const RoutingSnapshot& snapshot) {
  std::map<std::pair<std::string, std::vector<unsigned char>>, LinkAddress> links;
  for (const auto& n : snapshot.neighbours) links[{n.interface, n.address}] = n.link;
  std::vector<LinkAddress> out;
  for (const auto& g : snapshot.gateways) {
    auto it = links.find({g.interface, g.address});
    if (it != links.end()) out.push_back(it->second);
  }
  return out;
}

std::optional<std::string> network_context_id_for(const std::vector<LinkAddress>& addresses) {
  std::vector<LinkAddress> kept;
  for (const LinkAddress& a : addresses) {
    // The low bit of the first octet marks a group address.
    if ((a[0] & 1) != 0) continue;  // group address
    if (std::all_of(a.begin(), a.end(), [](unsigned char b) { return b == 0; })) continue;
    kept.push_back(a);
  }
  // Sorting and removing duplicates makes the digest independent of gateway order and of repeats,
  // so the same set of gateways always gives the same id.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  if (kept.empty()) return std::nullopt;
  blake3_hasher hasher;
  // The context string is part of every digest, so changing it changes every stored key.
  blake3_hasher_init_derive_key(&hasher, "vez tuning network context v1");
  for (const LinkAddress& a : kept) blake3_hasher_update(&hasher, a.data(), a.size());
  unsigned char out[32];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  return encode_hex_lowercase(out);
}

// None when the routing table cannot be read or no gateway has a usable address; keys are then
// built without a network part.
std::optional<std::string> tuning_network_context_id() {
  std::optional<RoutingSnapshot> snapshot = platform::read_routing_snapshot();
  if (!snapshot) return std::nullopt;
  return network_context_id_for(default_gateway_link_addresses(*snapshot));
}

std::optional<std::string> tuning_cache_path() {
  if (auto cache = platform::environment_value("VEZ_TUNING_CACHE")) {
    // A set but empty VEZ_TUNING_CACHE disables the cache instead of falling through, whereas an
    // empty XDG_CACHE_HOME or HOME counts as unset.
    if (cache->empty()) return std::nullopt;
    return cache;
  }
  if (auto xdg = platform::environment_value("XDG_CACHE_HOME"); xdg && !xdg->empty()) {
    return join_path(*xdg, "vez/tuning.json");
  }
  if (auto home = platform::environment_value("HOME"); home && !home->empty()) {
    return join_path(*home, ".cache/vez/tuning.json");
  }
  return std::nullopt;
}

// For example, "dir/tuning.json" with "json.lock" gives name "tuning.json", head "dir/" and a dot
// at 6, so the result is "dir/tuning.json.lock"; ".hidden" gives ".hidden.json.lock". The head is
// cut by length because `name` is always the path's own suffix.
std::string replace_extension(std::string_view path, std::string_view extension) {
  std::string name = last_component(path);
  std::string_view head = path.substr(0, path.size() - name.size());
  size_t dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return std::string(head) + name + "." + std::string(extension);
}

std::optional<std::string> tuning_cache_key_for(const TuningEndpoint& source,
                                                const TuningEndpoint& destination,
                                                const std::optional<std::string>& fingerprint) {
  // Copies between two local sides get no key, so they never read or write the cache.
  if (!source.is_remote() && !destination.is_remote()) return std::nullopt;
  // Both TCP transports share the word "tcp" and anything else reads "ssh", so encrypted and
  // plaintext TCP over one route share one entry.
  auto word = [](TuningTransport t) {
    return t == TuningTransport::kEncryptedTcp || t == TuningTransport::kPlaintextTcp ? "tcp"
                                                                                      : "ssh";
  };
  std::string transports;
  if (source.is_remote()) transports = word(source.transport);
  if (destination.is_remote()) {
    if (!transports.empty()) transports += "+";
    transports += word(destination.transport);
  }
  // For example, a local source and an SSH destination "host" give "local>host|ssh", and two
  // remote sides over TCP then SSH give "a>b|tcp+ssh".
  std::string key = fmt::format("{}>{}|{}", source.text(), destination.text(), transports);
  if (fingerprint) key = fmt::format("{}|network-v1={}", key, *fingerprint);
  return key;
}

std::optional<std::string> tuning_cache_key(const TuningEndpoint& source,
                                            const TuningEndpoint& destination) {
  // The same test is repeated before the fingerprint is computed, so an all-local copy never reads
  // the routing table.
  if (!source.is_remote() && !destination.is_remote()) return std::nullopt;
  return tuning_cache_key_for(source, destination, tuning_network_context_id());
}

// Accepts either an object whose "paths" member must appear exactly once, with other members
// skipped, or an array whose single element is the map.
std::optional<TuningCache> parse_tuning_cache(std::string_view text) {
  json::Reader reader(text);
  TuningCache cache;
  bool ok = false;
  bool first = true, more = false;
  std::string key;
  // The array form is one element: the paths map.
  size_t start = text.find_first_not_of(" \t\r\n");
  // The form is chosen by the first non-whitespace character; an empty or blank text takes the
  // object path and fails there.
  if (start != std::string_view::npos && text[start] == '[') {
    if (!reader.begin_sequence("struct TuningCache")) return std::nullopt;
    if (reader.next_element(first, more) && more) {
      ok = read_paths_object(reader, cache.paths);
      // A second array element makes the document invalid.
      if (ok && reader.next_element(first, more) && more) ok = false;
    }
    if (!reader.end_sequence() || !ok) return std::nullopt;
  } else {
    if (!reader.begin_object("struct TuningCache")) return std::nullopt;
    bool seen = false;
    while (reader.next_key(first, more, key) && more) {
      // A missing colon or an unskippable value only breaks the loop; end_object, finish or
      // failed() then rejects the document.
      if (!reader.read_colon()) break;
      if (key == "paths") {
        if (seen) return std::nullopt;
        seen = true;
        if (!read_paths_object(reader, cache.paths)) return std::nullopt;
      } else if (!reader.skip_value()) {
        break;
      }
    }
    if (!reader.end_object() || !seen) return std::nullopt;
  }
  if (!reader.finish() || reader.failed()) return std::nullopt;
  return cache;
}

std::string serialize_tuning_cache(const TuningCache& cache) {
  // An empty map gets its own literal so that its braces stay on one line.
  if (cache.paths.empty()) return "{\n  \"paths\": {}\n}";
  std::string out = "{\n  \"paths\": {\n";
  bool first = true;
  // std::map iterates in byte order of the keys, so the same cache always serializes to the same
  // text.
  for (const auto& [key, count] : cache.paths) {
    if (!first) out += ",\n";
    first = false;
    out += "    ";
    // dump writes the key as an escaped JSON string. With the replace handler, invalid UTF-8
    // becomes U+FFFD instead of throwing, so such a key is stored altered and a lookup with the
    // original bytes will not match it.
    out += nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += fmt::format(": {}", count);
  }
  out += "\n  }\n}";
  return out;
}

Result<platform::UniqueFd> lock_tuning_cache(const std::string& cache_path, TuningCacheLock mode) {
  // The lock lives beside the cache: "tuning.json" locks "tuning.json.lock".
  std::string lock_path = replace_extension(cache_path, "json.lock");
  platform::UniqueFd fd(platform::retry_eintr([&] {
    // O_NOFOLLOW refuses a symlink at the lock path, and the fstat below rejects anything that is
    // not a regular file. Opening a directory for writing fails with EISDIR, which gets the same
    // message.
    return ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  }));
  if (!fd) {
    if (errno == EISDIR) return fail("tuning cache lock is not a regular file");
    return fail_last_os("open " + lock_path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_last_os("stat " + lock_path);
  if (!S_ISREG(st.st_mode)) return fail("tuning cache lock is not a regular file");
  int op = mode == TuningCacheLock::kShared ? LOCK_SH : LOCK_EX;
  // flock waits until the lock is granted. The lock lasts as long as the returned descriptor stays
  // open.
  if (platform::retry_eintr([&] { return ::flock(fd.get(), op); }) != 0) {
    return fail_last_os("lock " + lock_path);
  }
  return fd;
}

// Takes no lock itself; callers take it first. Missing, unreadable and unparsable files all give
// none alike.
std::optional<TuningCache> read_tuning_cache(const std::string& cache_path) {
  platform::UniqueFd fd(
      platform::retry_eintr([&] { return ::open(cache_path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  auto text = platform::read_to_end(fd.get());
  if (!text) return std::nullopt;
  return parse_tuning_cache(*text);
}

std::optional<uint64_t> tuning_cache_lookup_workers(std::string_view key) {
  std::optional<std::string> path = tuning_cache_path();
  if (!path) return std::nullopt;
  // `lock` stays alive until return, so the shared lock, when it was obtained, covers the read.
  auto lock = lock_tuning_cache(*path, TuningCacheLock::kShared);  // a failure is ignored
  std::optional<TuningCache> cache = read_tuning_cache(*path);
  if (!cache) return std::nullopt;
  auto it = cache->paths.find(std::string(key));
  if (it == cache->paths.end()) return std::nullopt;
  // A stored 0 reads as 1.
  uint64_t count = std::max<uint64_t>(it->second, 1);
  if (count > kMaxRememberedWorkers) return std::nullopt;
  return count;
}

Status store_tuning_cache_workers_at(const std::string& cache_path, std::string_view key,
                                     uint64_t workers) {
  // The exclusive lock is taken before the read so that concurrent stores cannot lose each other's
  // entries. An unreadable or invalid old file is replaced by one that holds only this entry.
  VEZ_TRY(create_parent_directories(cache_path, 0777));
  VEZ_TRY(platform::UniqueFd lock, lock_tuning_cache(cache_path, TuningCacheLock::kExclusive));
  TuningCache cache = read_tuning_cache(cache_path).value_or(TuningCache{});
  cache.paths[std::string(key)] = std::max<uint64_t>(workers, 1);

  std::string name = last_component(cache_path);
  if (!is_valid_utf8(name)) name = "tuning";
  std::string dir = parent_of(cache_path);
  // The temporary file sits in the cache's own directory, so the rename stays within one file
  // system. For example, "/c/vez/tuning.json" with pid 4242 gives "/c/vez/.tuning.json.4242.tmp",
  // and a path without a directory gives ".tuning.json.4242.tmp".
  std::string temp = (dir.empty() ? std::string() : dir + (dir == "/" ? "" : "/")) +
                     fmt::format(".{}.{}.tmp", name, ::getpid());
  platform::UniqueFd fd(platform::retry_eintr([&] {
    // O_EXCL makes creation fail when that name already exists, and the failure is reported as a
    // create error.
    return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  }));
  if (!fd) return fail_last_os("create " + temp);
  auto written = [&]() -> Status {
    VEZ_TRY(platform::write_all(fd.get(), serialize_tuning_cache(cache)));
    // The contents are synced before the rename, so the name never points at data that was not
    // written out.
    if (::fsync(fd.get()) != 0) return fail_last_os("sync " + temp);
    // release hands the descriptor to close, so UniqueFd does not close it again and a close error
    // can be reported.
    if (::close(fd.release()) != 0) return fail_last_os("close " + temp);
    if (::rename(temp.c_str(), cache_path.c_str()) != 0) {
      return fail_last_os("rename " + temp + " to " + cache_path);
    }
    return {};
  }();
  // On any failure the temporary file is removed. The lock is released after this, when `lock`
  // goes out of scope.
  if (!written) ::unlink(temp.c_str());
  return written;
}

// Does nothing without a cache path; failures are printed only when debug output is enabled.
void store_tuning_cache_workers(std::string_view key, uint64_t workers) {
  std::optional<std::string> path = tuning_cache_path();
  if (!path) return;
  Status stored = store_tuning_cache_workers_at(*path, key, workers);
  if (!stored && debug_output_enabled()) {
    print_stderr_line(fmt::format("vez: tuning cache {}: {}", *path, stored.error().to_string()));
  }
}

}  // namespace vez
