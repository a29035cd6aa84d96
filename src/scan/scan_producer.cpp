// Why a producer thread and a bounded channel: the walk (directory reads
// and one stat per object) runs ahead of the consumer, which may be a
// session writing batches to a slow link, but at most four chunks ahead, so
// memory stays bounded however large the tree. The first entries go out
// early (a chunk as soon as 1000 entries exist, a batch 50 ms after the
// start) so that the client can begin planning while the walk goes on.
//
// The path walk reads each directory once, stats its children beneath the
// directory's descriptor, and descends depth first: a directory's entry is
// followed by its contents, a directory's children in listing order. When
// the walk reaches a directory it has not read yet, that directory and up
// to 63 of its following sibling directories are read together on the
// directory stat pool, so a tree of many small directories is read in
// parallel while the output keeps the order of a walk that reads one
// directory at a time; memory stays bounded by 64 read-ahead directories
// per level of depth. The descriptor walk keeps the confinement of a
// registered root: every directory is opened beneath its parent's
// descriptor and checked against the identity its listing showed, names are
// visited in ascending byte order, and at most 16 child directories wait
// with an open descriptor; the others are reopened from the root when their
// turn comes. The stats of a directory's children, in groups of 1000, run on
// the 8 threads of the directory stat pool (the walk itself stays on the
// producer thread), and the results are taken in name order, so the output
// is the same as a walk that stats one child after another.
#include "scan/scan_producer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>

#include "base/mutex.h"
#include "base/text.h"
#include "fsops/batch_pool.h"
#include "fsops/path_text.h"
#include "worker/source_entries.h"
#include "platform/threads.h"
#include "platform/unique_fd.h"
#include "scan/ignore_matcher.h"

namespace vez {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFirstBatchWait = std::chrono::milliseconds(50);
constexpr size_t kOpenChildLimit = 16;
constexpr size_t kStatGroup = 1000;

struct ScanItem {
  enum class Kind : unsigned char { kEntry, kIgnored, kWarning } kind = Kind::kEntry;
  Entry entry;
  std::string text;
};
using Chunk = std::vector<ScanItem>;

// The bounded channel between the producer thread and the collector.
class ChunkChannel {
 public:
  enum class Got { kChunk, kTimeout, kClosed };

  // Waits while the channel is full. False once the receiver has gone.
  bool send(Chunk chunk) {
    MutexLock lock(mutex_);
    while (!receiver_closed_ && chunks_.size() >= kScanChannelChunks) not_full_.wait(mutex_);
    if (receiver_closed_) return false;
    chunks_.push_back(std::move(chunk));
    not_empty_.notify_one();
    return true;
  }
  void finish_sending() {
    MutexLock lock(mutex_);
    sender_done_ = true;
    not_empty_.notify_all();
  }
  Got receive(Chunk& out, std::optional<Clock::time_point> deadline) {
    MutexLock lock(mutex_);
    while (chunks_.empty() && !sender_done_) {
      if (!deadline) {
        not_empty_.wait(mutex_);
      } else if (!not_empty_.wait_until(mutex_, *deadline) && chunks_.empty() && !sender_done_) {
        return Got::kTimeout;
      }
    }
    if (chunks_.empty()) return Got::kClosed;
    out = std::move(chunks_.front());
    chunks_.pop_front();
    not_full_.notify_one();
    return Got::kChunk;
  }
  void close_receiver() {
    MutexLock lock(mutex_);
    receiver_closed_ = true;
    chunks_.clear();
    not_full_.notify_all();
  }

 private:
  Mutex mutex_;
  CondVar not_full_;
  CondVar not_empty_;
  std::deque<Chunk> chunks_ GUARDED_BY(mutex_);
  bool sender_done_ GUARDED_BY(mutex_) = false;
  bool receiver_closed_ GUARDED_BY(mutex_) = false;
};

// The producer's side: gathers items into chunks and sends them.
class ChunkSender {
 public:
  explicit ChunkSender(ChunkChannel& channel) : channel_(channel) {
    chunk_.reserve(kScanChunkItems);
  }

  // False once the collector has gone: the walk ends.
  bool entry(Entry e) {
    ++chunk_entries_;
    chunk_.push_back({ScanItem::Kind::kEntry, std::move(e), {}});
    return after_add();
  }
  bool ignored(std::string path) {
    chunk_.push_back({ScanItem::Kind::kIgnored, {}, std::move(path)});
    return after_add();
  }
  bool warning(std::string text) {
    chunk_.push_back({ScanItem::Kind::kWarning, {}, std::move(text)});
    return after_add();
  }
  bool flush() {
    if (chunk_.empty()) return !failed_;
    entries_sent_ += chunk_entries_;
    chunk_entries_ = 0;
    if (!channel_.send(std::move(chunk_))) failed_ = true;
    chunk_ = {};
    chunk_.reserve(kScanChunkItems);
    return !failed_;
  }
  bool failed() const { return failed_; }

 private:
  bool after_add() {
    if (chunk_.size() >= kScanChunkItems) return flush();
    if (!early_sent_ && entries_sent_ + chunk_entries_ >= kScanChunkItems) {
      early_sent_ = true;
      return flush();
    }
    return !failed_;
  }

  ChunkChannel& channel_;
  Chunk chunk_;
  uint64_t entries_sent_ = 1;  // the root entry went with the first batch
  uint64_t chunk_entries_ = 0;
  bool early_sent_ = false;
  bool failed_ = false;
};

std::string os_error_text(int code) { return Error::os(code).to_string(); }

// ---- The path walk ----

// Set by tests only, before a scan starts: called with a directory's path
// just before the walk opens it, on whichever thread reads it.
std::function<void(const std::string&)>& directory_read_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

struct PathDirectory;

struct PathChild {
  enum class State : unsigned char { kUnreadable, kIgnored, kSkipped, kEntry } state;
  std::string full;
  std::string relative;
  Entry entry;
  // A child directory read ahead of its turn, together with its siblings.
  std::unique_ptr<PathDirectory> contents;
};

// One directory read: its children in listing order, or the warning that
// replaces them when it could not be listed.
struct PathDirectory {
  std::vector<PathChild> children;
  std::optional<std::string> warning;
};

struct PathFrame {
  std::vector<PathChild> children;
  size_t next = 0;
};

std::string join_local(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string> read_link_at(int dir_fd, const char* name) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir_fd, name, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

PathChild stat_path_child(int dir_fd, const std::string& full, const std::string& relative,
                          const std::string& name, const IgnoreMatcher* matcher,
                          bool report_ignored) {
  PathChild child;
  child.full = join_local(full, name);
  child.relative = relative.empty() ? name : relative + "/" + name;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    child.state = PathChild::State::kUnreadable;
    return child;
  }
  std::optional<std::string> link;
  if (S_ISLNK(st.st_mode)) link = read_link_at(dir_fd, name.c_str());
  child.entry =
      entry_from_path_stat(child.relative, path_stat_from_stat_unchecked(st), std::move(link));
  bool is_dir = child.entry.kind == EntryKind::kDir;
  if (matcher != nullptr && matcher->ignored(child.relative, is_dir)) {
    child.state = report_ignored ? PathChild::State::kIgnored : PathChild::State::kSkipped;
  } else {
    child.state = PathChild::State::kEntry;
  }
  return child;
}

// Reads one directory and processes its children in listing order. Below
// the root a directory is never opened through a symbolic link: one that
// was replaced by a link after its listing gives a warning, not the link's
// target. The children of a large directory are stat'ed on the directory
// stat pool (on the calling thread when it belongs to the pool).
PathDirectory read_path_directory(const std::string& full, const std::string& relative,
                                  bool follow, const IgnoreMatcher* matcher, bool report_ignored) {
  PathDirectory out;
  auto warn = [&](int code) {
    out.warning = fmt::format("scan: {}: {}", utf8_lossy(full), os_error_text(code));
    return std::move(out);
  };
  if (const auto& hook = directory_read_hook()) hook(full);
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = ::open(full.c_str(), flags);
  if (fd < 0) return warn(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int code = errno;
    ::close(fd);
    return warn(code);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        int code = errno;
        ::closedir(dir);
        return warn(code);
      }
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  const int dfd = ::dirfd(dir);
  out.children = parallel_batch_map(
      names.size(),
      [&](size_t i) {
        return stat_path_child(dfd, full, relative, names[i], matcher, report_ignored);
      },
      BatchPoolKind::kDirectoryStat);
  ::closedir(dir);
  return out;
}

// How many sibling directories are read together, ahead of their turn.
constexpr size_t kReadAheadDirectories = 64;

// Makes sure frame.children[at] (a directory to descend into) has been
// read: when it has not, it and up to kReadAheadDirectories - 1 of the
// following sibling directories are read now, in parallel on the directory
// stat pool. The output order is untouched: a read-ahead directory waits
// in its parent's frame until the walk reaches it.
void read_ahead(PathFrame& frame, size_t at, const IgnoreMatcher* matcher, bool report_ignored) {
  if (frame.children[at].contents) return;
  std::vector<PathChild*> group;
  for (size_t i = at; i < frame.children.size() && group.size() < kReadAheadDirectories; ++i) {
    PathChild& c = frame.children[i];
    if (c.state == PathChild::State::kEntry && c.entry.kind == EntryKind::kDir && !c.contents) {
      group.push_back(&c);
    }
  }
  std::vector<PathDirectory> read = parallel_item_map(
      group.size(),
      [&](size_t i) {
        return read_path_directory(group[i]->full, group[i]->relative, false, matcher,
                                   report_ignored);
      },
      BatchPoolKind::kDirectoryStat);
  for (size_t i = 0; i < group.size(); ++i) {
    group[i]->contents = std::make_unique<PathDirectory>(std::move(read[i]));
  }
}

// Depth first: a directory's entry is followed by its contents, the
// children of one directory in listing order.
void scan_tree_by_path(const std::string& root, bool follow_root, const IgnoreMatcher* matcher,
                       bool report_ignored, ChunkSender& out) {
  std::vector<PathFrame> stack;
  auto enter = [&](PathDirectory directory) {
    if (directory.warning) {
      out.warning(std::move(*directory.warning));
      return;
    }
    stack.push_back({std::move(directory.children), 0});
  };
  enter(read_path_directory(root, "", follow_root, matcher, report_ignored));
  while (!stack.empty() && !out.failed()) {
    PathFrame& top = stack.back();
    if (top.next >= top.children.size()) {
      stack.pop_back();
      continue;
    }
    size_t at = top.next++;
    PathChild& child = top.children[at];
    switch (child.state) {
      case PathChild::State::kUnreadable:
        out.warning(fmt::format("scan: cannot stat {}", utf8_lossy(child.full)));
        break;
      case PathChild::State::kIgnored:
        out.ignored(std::move(child.relative));
        break;
      case PathChild::State::kSkipped:
        break;
      case PathChild::State::kEntry: {
        bool is_dir = child.entry.kind == EntryKind::kDir;
        if (is_dir) read_ahead(top, at, matcher, report_ignored);
        std::unique_ptr<PathDirectory> contents = std::move(child.contents);
        if (!out.entry(std::move(child.entry))) return;
        // `top` and `child` are not used past this point: entering may
        // grow the stack.
        if (is_dir) enter(std::move(*contents));
        break;
      }
    }
  }
  out.flush();
}

// ---- The descriptor walk ----

struct DescriptorElement {
  std::string path;  // relative to the scan root
  PathStat expected;
  std::optional<platform::UniqueFd> fd;
};

struct RememberedDirectory {
  std::string name;
  std::string path;
  PathStat stat;
};

void scan_tree_by_descriptor(const ConfinedRoot& root, const std::string& scan_root,
                             const PathStat& root_stat, const IgnoreMatcher* matcher,
                             bool report_ignored, ChunkSender& out) {
  std::vector<DescriptorElement> stack;
  stack.push_back({"", root_stat, std::nullopt});
  size_t open_count = 0;
  while (!stack.empty() && !out.failed()) {
    DescriptorElement element = std::move(stack.back());
    stack.pop_back();
    if (element.fd) --open_count;
    auto warn = [&](const std::string& path, const Error& error) {
      out.warning(fmt::format("scan: {}: {}", utf8_lossy(path), error.to_string()));
    };
    auto confined = parse_relative_path(join_path_text(scan_root, element.path));
    if (!confined) {
      warn(element.path, confined.error());
      continue;
    }
    platform::UniqueFd fd;
    if (element.fd) {
      fd = std::move(*element.fd);
    } else {
      auto opened = open_confined_directory_checked(root, *confined, element.expected);
      if (!opened) {
        warn(element.path, opened.error());
        continue;
      }
      fd = std::move(*opened);
    }
    auto listed = open_readable_confined_directory(fd.get());
    if (!listed) {
      warn(element.path, listed.error());
      continue;
    }
    std::vector<std::string> names = std::move(*listed);
    std::sort(names.begin(), names.end());
    std::vector<RememberedDirectory> directories;
    for (size_t group = 0; group < names.size() && !out.failed(); group += kStatGroup) {
      size_t end = std::min(names.size(), group + kStatGroup);
      struct Stated {
        std::string child;
        PathStat stat{};
        Result<Entry> entry = Entry{};
      };
      const int dir_fd = fd.get();
      std::vector<Stated> stated = parallel_batch_map(
          end - group,
          [&](size_t k) {
            const std::string& name = names[group + k];
            Stated out;
            out.child = element.path.empty() ? name : element.path + "/" + name;
            auto stat = stat_confined_directory_entry(dir_fd, name);
            if (!stat) {
              out.entry = std::unexpected(std::move(stat.error()));
              return out;
            }
            out.stat = *stat;
            out.entry = entry_from_directory_stat(dir_fd, name, out.child, *stat);
            return out;
          },
          BatchPoolKind::kDirectoryStat);
      for (size_t i = group; i < end; ++i) {
        const std::string& name = names[i];
        std::string& child = stated[i - group].child;
        const PathStat* stat = &stated[i - group].stat;
        Result<Entry>& entry = stated[i - group].entry;
        if (!entry) {
          out.warning(fmt::format("scan: cannot stat {}: {}", utf8_lossy(child),
                                  entry.error().to_string()));
          continue;
        }
        bool is_dir = entry->kind == EntryKind::kDir;
        if (matcher != nullptr && matcher->ignored(child, is_dir)) {
          if (report_ignored && !out.ignored(child)) return;
          continue;
        }
        if (is_dir) directories.push_back({name, std::move(child), *stat});
        if (!out.entry(std::move(*entry))) return;
      }
    }
    std::vector<DescriptorElement> children;
    children.reserve(directories.size());
    for (RememberedDirectory& d : directories) {
      if (open_count < kOpenChildLimit) {
        auto opened = open_confined_child_dir(fd.get(), d.name, d.stat);
        if (!opened) {
          warn(d.path, opened.error());
          continue;
        }
        ++open_count;
        children.push_back({std::move(d.path), d.stat, std::move(*opened)});
      } else {
        children.push_back({std::move(d.path), d.stat, std::nullopt});
      }
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
  out.flush();
}

// ---- Collecting ----

struct Collected {
  std::vector<Entry> batch;
  std::vector<std::string> ignored;
};

Status hand_over_batch(Collected& c, ScanProducerSinks& sinks) {
  std::vector<Entry> batch = std::move(c.batch);
  c.batch = {};
  return sinks.batch(std::move(batch));
}

Status hand_over_ignored(Collected& c, ScanProducerSinks& sinks) {
  std::vector<std::string> ignored = std::move(c.ignored);
  c.ignored = {};
  return sinks.ignored(std::move(ignored));
}

Status drain_scan_producer(ChunkChannel& channel, Collected& c, ScanProducerSinks& sinks,
                           Clock::time_point start) {
  bool first_batch = true;
  for (;;) {
    if (c.batch.size() >= kScanBatchEntries) {
      VEZ_TRY(hand_over_batch(c, sinks));
      first_batch = false;
    }
    Chunk chunk;
    ChunkChannel::Got got;
    if (first_batch && c.batch.size() >= kScanChunkItems) {
      got = channel.receive(chunk, start + kFirstBatchWait);
      if (got == ChunkChannel::Got::kTimeout) {
        VEZ_TRY(hand_over_batch(c, sinks));
        first_batch = false;
        continue;
      }
    } else {
      got = channel.receive(chunk, std::nullopt);
    }
    if (got == ChunkChannel::Got::kClosed) return {};
    for (ScanItem& item : chunk) {
      switch (item.kind) {
        case ScanItem::Kind::kEntry:
          // A batch is handed over at the first chunk that brings it to
          // 4096 entries: one allocation holds any batch, and it is made
          // once the previous batch is planned and freed.
          if (c.batch.capacity() == 0) c.batch.reserve(kScanBatchEntries + kScanChunkItems);
          c.batch.push_back(std::move(item.entry));
          break;
        case ScanItem::Kind::kIgnored:
          c.ignored.push_back(std::move(item.text));
          if (c.ignored.size() >= kScanBatchEntries) VEZ_TRY(hand_over_ignored(c, sinks));
          break;
        case ScanItem::Kind::kWarning:
          sinks.warning(std::move(item.text));
          break;
      }
    }
  }
}

// Runs `walk` on a producer thread named `name`, collects on this thread,
// joins, and hands over what is left.
Status run_threaded_scan(std::string_view name, std::string_view start_context,
                         std::string_view panic_text, Entry root_entry,
                         const std::function<void(ChunkSender&)>& walk, ScanProducerSinks& sinks) {
  Collected c;
  c.batch.reserve(kScanBatchEntries + kScanChunkItems);
  c.batch.push_back(std::move(root_entry));
  Clock::time_point start = Clock::now();
  ChunkChannel channel;
  bool panicked = false;
  auto producer = platform::start_thread(std::string(name), [&channel, &panicked, &walk] {
    ChunkSender sender(channel);
    try {
      walk(sender);
    } catch (...) {
      panicked = true;
    }
    channel.finish_sending();
  });
  if (!producer) return fail(std::move(producer.error()).context(std::string(start_context)));
  Status collected = drain_scan_producer(channel, c, sinks, start);
  channel.close_receiver();
  producer->join();
  if (!collected) return collected;
  if (panicked) return fail(std::string(panic_text));
  if (!c.batch.empty()) VEZ_TRY(hand_over_batch(c, sinks));
  if (!c.ignored.empty()) VEZ_TRY(hand_over_ignored(c, sinks));
  return {};
}

Status check_leaf(const std::optional<SourceLeafIdentity>& leaf, const PathStat& stat) {
  if (!leaf) return {};
  return registered_leaf_identity_error(*leaf, stat);
}

}  // namespace

void set_directory_read_hook_for_tests(std::function<void(const std::string&)> hook) {
  directory_read_hook() = std::move(hook);
}

Status start_scan_producer(std::string_view root, const ScanOptions& options,
                           ScanProducerSinks& sinks) {
  VEZ_TRY(auto matcher, build_ignore_matcher(options.ignore_patterns));
  std::string root_path(root);
  if (root_path.find('\0') != std::string::npos) {
    return fail("file name contained an unexpected NUL byte");
  }
  struct stat st {};
  int rc = options.follow_root_symlink ? ::stat(root_path.c_str(), &st)
                                       : ::lstat(root_path.c_str(), &st);
  if (rc != 0) return fail_last_os(fmt::format("stat {}", utf8_lossy(root_path)));
  Entry root_entry = entry_from_host_stat(root_path, st);
  root_entry.path.clear();
  if (root_entry.kind != EntryKind::kDir) {
    std::vector<Entry> one;
    one.push_back(std::move(root_entry));
    return sinks.batch(std::move(one));
  }
  const IgnoreMatcher* rules = matcher ? &*matcher : nullptr;
  bool follow = options.follow_root_symlink;
  bool report = options.report_ignored;
  return run_threaded_scan(
      "vez-scan", "start scan producer", "scan producer panicked", std::move(root_entry),
      [&](ChunkSender& out) { scan_tree_by_path(root_path, follow, rules, report, out); }, sinks);
}

Status start_descriptor_scan_producer(std::shared_ptr<const ConfinedRoot> root,
                                      std::string_view scan_root,
                                      const std::optional<SourceLeafIdentity>& leaf,
                                      const ScanOptions& options, ScanProducerSinks& sinks) {
  if (options.follow_root_symlink) {
    return fail("a descriptor-rooted scan never follows a root symlink");
  }
  VEZ_TRY(RelativePath path, parse_relative_path(scan_root));
  VEZ_TRY(PathStat stat, stat_confined_path_entry(*root, path));
  VEZ_TRY(check_leaf(leaf, stat));
  VEZ_TRY(Entry root_entry, recheck_registered_source_leaf(*root, path, "", stat, leaf));
  if (leaf) {
    VEZ_TRY(PathStat again, stat_confined_path_entry(*root, path));
    VEZ_TRY(check_leaf(leaf, again));
  }
  if (root_entry.kind != EntryKind::kDir) {
    std::vector<Entry> one;
    one.push_back(std::move(root_entry));
    return sinks.batch(std::move(one));
  }
  VEZ_TRY(auto matcher, build_ignore_matcher(options.ignore_patterns));
  const IgnoreMatcher* rules = matcher ? &*matcher : nullptr;
  bool report = options.report_ignored;
  std::string base(scan_root);
  return run_threaded_scan(
      "vez-scan-fd", "start descriptor scan producer", "descriptor scan producer panicked",
      std::move(root_entry),
      [&](ChunkSender& out) { scan_tree_by_descriptor(*root, base, stat, rules, report, out); },
      sinks);
}

}  // namespace vez
