// Why the walk looks like this. A removal must never act on an object it
// did not inspect: every unlink is relative to a directory descriptor and
// preceded by a lookup that must find the same device, inode and type. The
// work is spread over a pool of threads through one queue; nothing is ever
// run in place by the thread that submits it, so the stack stays flat
// however deep the tree is. A directory is a shared node that counts its
// unfinished work (its own listing and every item submitted from it); when
// the count reaches zero the directory is finished (removed, listed again,
// or failed), which orders every entry's outcome before its directory's.
// Nodes hold no descriptor: an item that needs a directory opens it again
// beneath the selected directory without following any link and checks
// its identity, so the number of open descriptors is bounded by the number
// of workers, not by the depth or width of the tree. The queue is a stack:
// the deepest work is done first, which keeps the set of live nodes small
// for deep trees.
#include "worker/native_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>

#include "base/bounded_channel.h"
#include "base/mutex.h"
#include "base/text.h"
#include "fsops/error_class.h"
#include "fsops/live_partial.h"
#include "fsops/partial_names.h"
#include "fsops/publish.h"
#include "fsops/rooted.h"
#include "platform/fs.h"
#include "platform/threads.h"
#include "worker/removal_plan.h"

namespace vez {
namespace {

using platform::retry_eintr;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

// Outcomes are sent to the sink as soon as 200 have accumulated.
constexpr size_t kBatchLimit = 200;
// A non-empty batch is flushed once this long has passed since the last send. The same interval
// bounds each wait on the outcome channel, so the loop wakes to check.
constexpr auto kBatchInterval = std::chrono::milliseconds(100);
// An empty batch is sent after a second without any send, so the receiver keeps seeing the run
// progress.
constexpr auto kAliveInterval = std::chrono::seconds(1);
// The non-directories of one listing are split into RemoveWork items of at most this many entries.
constexpr size_t kRemoveChunk = 256;
// After ENOTEMPTY or EEXIST a directory is listed again at most three more times, four listings in
// all.
constexpr uint64_t kMaxListings = 3;  // re-listings after the first

// The device, inode and S_IFMT type bits of an inspected object. Every removal must find them
// unchanged.
struct Identity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t type = 0;
};

Identity identity_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint32_t>(st.st_mode & S_IFMT)};
}

// Whether a writer holds the partial file `name` live (fsops/live_partial.h);
// one that changed since it was listed counts as in use too.
bool partial_in_use(int dir_fd, const std::string& name, const Identity& listed) {
  // O_NOFOLLOW and O_NONBLOCK keep the probe from following a link or blocking on a replaced
  // object. EACCES counts as not in use, so the file stays a candidate. Any other open failure
  // counts as in use, and the file is skipped.
  int fd = retry_eintr([&] {
    return ::openat(dir_fd, name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0) return errno != EACCES;
  UniqueFd opened(fd);
  struct stat st;
  // A failed fstat, or a different device or inode than was listed, also counts as in use, so the
  // file is skipped rather than removed uninspected.
  if (::fstat(fd, &st) != 0) return true;
  if (static_cast<uint64_t>(st.st_dev) != listed.dev ||
      static_cast<uint64_t>(st.st_ino) != listed.ino)
    return true;
  return partial_is_live(fd);
}

Error changed_identity(std::string_view what, const Identity& expected, const Identity& found) {
  return Error(fmt::format("{} changed identity (expected {}:{}, found {}:{})", what, expected.dev,
                           expected.ino, found.dev, found.ino),
               ErrorKind::kChanged);
}

// An error as the engine reports it: classified into a peer error record,
// so that class and code survive every hop.
Error classified(const Error& error) {
  // The error is rebuilt as a peer error that keeps the classified message, I/O kind and OS code.
  ClassifiedError c = classify_error_chain(error);
  std::optional<int> code;
  if (c.raw_os_error) code = *c.raw_os_error;
  return Error::peer(c.message, c.io_kind, code);
}

NativeRemoveFailure failure_of(const Error& error) {
  ClassifiedError c = classify_error_chain(error);
  NativeRemoveFailure f;
  f.error = WireError{c.message, c.io_kind, c.raw_os_error};
  // With an I/O kind the failure is classed as I/O; otherwise, for example after an identity
  // change, it is classed as a conflict.
  f.failure_class = c.io_kind ? NativeRemoveFailureClass::kIo : NativeRemoveFailureClass::kConflict;
  return f;
}

// "" + "a" gives "a", "/" + "a" gives "/a", and "x" + "a" gives "x/a".
std::string join_display(const std::string& parent, std::string_view name) {
  if (parent.empty() || parent.ends_with('/')) return parent + std::string(name);
  return parent + "/" + std::string(name);
}

// One selected directory: the root of a walk.
struct Anchor {
  // Every node of one walk shares this descriptor, and each node reopens its own directory beneath
  // it.
  std::shared_ptr<UniqueFd> fd;  // search-only
};

// A node counts its unfinished work in `pending`. It starts at 1 for its own listing and rises by
// one for each child directory or chunk submitted. The release that takes it to zero submits
// FinishWork.
struct RemovalDirectory {
  std::shared_ptr<Anchor> anchor;
  std::string relative;  // beneath the anchor; empty for the selected directory
  // Keeps the parent node alive until this node finishes. It is null only for a selected
  // directory.
  std::shared_ptr<RemovalDirectory> parent;
  std::string name;  // in the parent, or in `pinned_parent`
  // A selected directory that is removed itself: its pinned parent.
  std::shared_ptr<UniqueFd> pinned_parent;
  // Only a removable node is removed in finish. Selected directories without a pinned parent, and
  // every directory under a partials-only walk, are never removable.
  bool removable = false;
  Identity expected;
  std::string display;
  uint64_t selector = 0;
  bool partials_only = false;
  // The number of relistings so far. Outcomes report attempts as this value plus one.
  std::atomic<uint64_t> attempts{0};
  std::atomic<uint64_t> pending{1};
  // Set when any entry or subdirectory beneath failed. It is passed up through release and stops
  // relisting on ENOTEMPTY.
  std::atomic<bool> child_failed{false};
};
using DirectoryRef = std::shared_ptr<RemovalDirectory>;

struct Candidate {
  std::string name;
  Identity identity;
  std::string display;
};

struct EnumerateWork {
  DirectoryRef directory;
};
// Non-directories of one directory (or one selected non-directory, whose
// pinned parent is given instead).
struct RemoveWork {
  DirectoryRef directory;
  std::shared_ptr<UniqueFd> pinned_parent;
  uint64_t selector = 0;
  std::vector<Candidate> entries;
};
struct FinishWork {
  DirectoryRef directory;
};
using Work = std::variant<EnumerateWork, RemoveWork, FinishWork>;

// Opens `directory` beneath its anchor and checks that it is still the
// directory that was inspected.
Result<UniqueFd> open_directory(const RemovalDirectory& directory) {
  // The directory is opened beneath its anchor by its relative path. It must still carry the
  // inspected device and inode and still be a directory.
  int fd = platform::open_directory_beneath(directory.anchor->fd->get(), directory.relative);
  if (fd < 0) return fail_last_os("open independent removal directory stream");
  UniqueFd owned(fd);
  struct stat st;
  if (::fstat(owned.get(), &st) != 0) return fail_last_os("open independent removal directory stream");
  Identity found = identity_of(st);
  if (found.dev != directory.expected.dev || found.ino != directory.expected.ino ||
      found.type != S_IFDIR) {
    return fail(changed_identity("directory", directory.expected, found));
  }
  return owned;
}

// Drives one removal walk: planned work is submitted, a pool of workers pops it from a shared
// stack, and the calling thread batches outcomes to the sinks until no work remains.
class RemovalRun {
 public:
  RemovalRun(bool dry_run, size_t workers) : dry_run_(dry_run), workers_(workers) {}

  Status run(RemovalPlan plan, const NativeRemovalSinks& sinks);

 private:
  // Submission and completion of work items.
  void submit(Work work);
  void complete();
  void worker_main();
  void perform(Work& work);
  void enumerate(const DirectoryRef& directory);
  void remove(RemoveWork& work);
  void finish(const DirectoryRef& directory);
  void release(const DirectoryRef& directory, bool failed);
  void post(NativeRemoveOutcome outcome);
  NativeRemoveOutcome outcome(uint64_t selector, std::string path, std::optional<EntryKind> kind,
                              NativeRemoveDisposition disposition,
                              std::optional<uint64_t> attempts) const;
  void post_failure(uint64_t selector, std::string path, std::optional<EntryKind> kind,
                    uint64_t attempts, const Error& error);

  const bool dry_run_;
  const size_t workers_;
  std::atomic<bool> stop_{false};

  // Counts work items submitted but not yet completed across the whole run. The run loop ends when
  // it reaches zero.
  Mutex pending_mutex_;
  uint64_t pending_ GUARDED_BY(pending_mutex_) = 0;

  Mutex queue_mutex_;
  CondVar queue_cv_;
  // Workers pop from the back, so the most recently submitted work, usually the deepest, runs
  // first.
  std::vector<Work> queue_ GUARDED_BY(queue_mutex_);  // a stack
  bool closed_ GUARDED_BY(queue_mutex_) = false;

  // Outcomes, and nullopt as the wake-up marker when the work is done.
  BoundedChannel<std::optional<NativeRemoveOutcome>> outcomes_{SIZE_MAX};
  std::atomic<bool> panicked_{false};
};

void RemovalRun::submit(Work work) {
  {
    // The count rises before the item is queued. Otherwise a worker could pop, perform and
    // complete it first and take pending_ to zero too early.
    MutexLock lock(pending_mutex_);
    ++pending_;
  }
  MutexLock lock(queue_mutex_);
  queue_.push_back(std::move(work));
  queue_cv_.notify_one();
}

void RemovalRun::complete() {
  bool done = false;
  {
    MutexLock lock(pending_mutex_);
    done = --pending_ == 0;
  }
  // Every outcome is posted inside perform, before complete. So by the time this marker is pushed,
  // the channel already holds all outcomes.
  if (done) outcomes_.push(std::nullopt);
}

void RemovalRun::worker_main() {
  for (;;) {
    Work work;
    {
      MutexLock lock(queue_mutex_);
      while (queue_.empty() && !closed_) queue_cv_.wait(queue_mutex_);
      // Once the queue is closed and empty, the worker exits.
      if (queue_.empty()) return;
      work = std::move(queue_.back());
      queue_.pop_back();
    }
    try {
      perform(work);
    } catch (...) {
      // The item's own bookkeeping is lost; stop the run so that it ends.
      panicked_.store(true);
      stop_.store(true);
    }
    complete();
  }
}

void RemovalRun::perform(Work& work) {
  if (auto* e = std::get_if<EnumerateWork>(&work)) return enumerate(e->directory);
  if (auto* r = std::get_if<RemoveWork>(&work)) return remove(*r);
  finish(std::get<FinishWork>(work).directory);
}

NativeRemoveOutcome RemovalRun::outcome(uint64_t selector, std::string path,
                                        std::optional<EntryKind> kind,
                                        NativeRemoveDisposition disposition,
                                        std::optional<uint64_t> attempts) const {
  NativeRemoveOutcome o;
  o.selector = selector;
  o.path = std::move(path);
  o.kind = kind;
  o.disposition = disposition;
  o.attempts = attempts;
  return o;
}

void RemovalRun::post(NativeRemoveOutcome o) {
  // After stop, whether from a sink error or a panic, outcomes are dropped.
  if (stop_.load()) return;
  outcomes_.push(std::move(o));
}

void RemovalRun::post_failure(uint64_t selector, std::string path, std::optional<EntryKind> kind,
                              uint64_t attempts, const Error& error) {
  NativeRemoveOutcome o =
      outcome(selector, std::move(path), kind, NativeRemoveDisposition::kFailed, attempts);
  o.failure = failure_of(error);
  post(std::move(o));
}

void RemovalRun::release(const DirectoryRef& directory, bool failed) {
  if (!directory) return;
  // The release that takes the node's count from 1 to 0 submits its FinishWork. A null node, as
  // for a selected directory's parent or a planned leaf, needs no bookkeeping.
  if (failed) directory->child_failed.store(true);
  if (directory->pending.fetch_sub(1) == 1) submit(FinishWork{directory});
}

void RemovalRun::enumerate(const DirectoryRef& d) {
  // Even when stopping, the parent's count is still released so the run can drain.
  if (stop_.load()) return release(d->parent, false);
  Result<UniqueFd> opened = open_directory(*d);
  if (!opened) {
    // A directory that vanished since its parent was listed is skipped.
    if (d->parent && opened.error().os_code() == ENOENT && d->attempts.load() == 0) {
      return release(d->parent, false);
    }
    post_failure(d->selector, d->display, EntryKind::kDir, d->attempts.load() + 1, opened.error());
    return release(d->parent, true);
  }
  const int fd = opened->get();
  std::vector<std::string> names;
  {
    // The listing uses a second descriptor, because read_directory_names_fd takes ownership of the
    // one it is given and `fd` is still needed for fstatat.
    int listing = retry_eintr([&] { return ::openat(fd, ".", O_RDONLY | O_DIRECTORY |
                                                                 O_NOFOLLOW | O_CLOEXEC |
                                                                 O_NOCTTY | O_NONBLOCK); });
    Result<std::vector<std::string>> read =
        listing < 0 ? Result<std::vector<std::string>>(
                          fail_last_os("open independent removal directory stream"))
                    : with_context(read_directory_names_fd(UniqueFd(listing)),
                                   "read removal directory");
    if (!read) {
      post_failure(d->selector, d->display, EntryKind::kDir, d->attempts.load() + 1, read.error());
      return release(d->parent, true);
    }
    names = std::move(*read);
  }
  // `flush` raises the node's count before submitting each chunk, so the node cannot finish while
  // the chunk is outstanding.
  RemoveWork chunk{d, nullptr, d->selector, {}};
  auto flush = [&] {
    if (chunk.entries.empty()) return;
    d->pending.fetch_add(1);
    submit(std::move(chunk));
    chunk = RemoveWork{d, nullptr, d->selector, {}};
  };
  for (std::string& name : names) {
    if (stop_.load()) break;
    std::string display = join_display(d->display, name);
    // A name containing NUL cannot be passed to the system calls, so it is reported as a failure
    // against this directory.
    if (name.find('\0') != std::string::npos) {
      d->child_failed.store(true);
      post_failure(d->selector, std::move(display), std::nullopt, 1,
                   Error("path component contains NUL", ErrorKind::kInvalidInput));
      continue;
    }
    struct stat st;
    // The entry is stat'ed without following links. ENOENT means it vanished since the listing,
    // and it is skipped silently.
    if (retry_eintr([&] { return ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
      if (errno == ENOENT) continue;
      d->child_failed.store(true);
      post_failure(d->selector, std::move(display), std::nullopt, 1, Error::last_os());
      continue;
    }
    const Identity identity = identity_of(st);
    // Each subdirectory becomes its own node and inherits the selector and the partials-only mode.
    if (identity.type == S_IFDIR) {
      auto child = std::make_shared<RemovalDirectory>();
      child->anchor = d->anchor;
      child->relative = d->relative.empty() ? name : d->relative + "/" + name;
      child->parent = d;
      child->name = name;
      child->removable = !d->partials_only;
      child->expected = identity;
      child->display = std::move(display);
      child->selector = d->selector;
      child->partials_only = d->partials_only;
      d->pending.fetch_add(1);
      submit(EnumerateWork{std::move(child)});
      continue;
    }
    if (d->partials_only) {
      // In partials-only mode only regular files with a partial, S3-partial or stream-temp name
      // that no writer holds live are candidates. Everything else is kept without an outcome.
      bool partial_name = is_partial_file_name(name) || is_s3_partial_file_name(name) ||
                          is_stream_temp_file_name(name);
      if (identity.type != S_IFREG || !partial_name || partial_in_use(fd, name, identity)) continue;
    }
    chunk.entries.push_back(Candidate{std::move(name), identity, std::move(display)});
    if (chunk.entries.size() == kRemoveChunk) flush();
  }
  flush();
  // The directory descriptor is closed before finishing, which keeps open descriptors bounded by
  // the number of workers.
  opened->reset();
  // This drops the count for the listing itself. If every chunk and child already completed, the
  // node finishes now.
  if (d->pending.fetch_sub(1) == 1) submit(FinishWork{d});
}

void RemovalRun::remove(RemoveWork& work) {
  if (stop_.load()) return release(work.directory, false);
  // A dry run reports each entry as would-remove, with no attempt count, and touches nothing.
  if (dry_run_) {
    for (Candidate& c : work.entries) {
      post(outcome(work.selector, std::move(c.display), removal_entry_kind(c.identity.type),
                   NativeRemoveDisposition::kWouldRemove, std::nullopt));
    }
    return release(work.directory, false);
  }
  UniqueFd opened;
  int fd = -1;
  // A planned leaf uses its pinned parent descriptor. A chunk reopens and verifies its directory,
  // and if that fails every entry in the chunk fails.
  if (work.pinned_parent) {
    fd = work.pinned_parent->get();
  } else {
    Result<UniqueFd> parent = open_directory(*work.directory);
    if (!parent) {
      for (Candidate& c : work.entries) {
        post_failure(work.selector, std::move(c.display), removal_entry_kind(c.identity.type), 1,
                     parent.error());
      }
      return release(work.directory, true);
    }
    opened = std::move(*parent);
    fd = opened.get();
  }
  bool failed = false;
  for (Candidate& c : work.entries) {
    const std::optional<EntryKind> kind = removal_entry_kind(c.identity.type);
    // Each entry is checked against its listed identity before removal. One failure marks the
    // directory failed, but the other entries are still tried.
    Result<PinnedRemoval> removed =
        remove_pinned_entry(fd, c.name, c.identity.dev, c.identity.ino, c.identity.type, false);
    if (!removed) {
      failed = true;
      post_failure(work.selector, std::move(c.display), kind, 1, removed.error());
      continue;
    }
    post(outcome(work.selector, std::move(c.display), kind,
                 *removed == PinnedRemoval::kRemoved ? NativeRemoveDisposition::kRemoved
                                                     : NativeRemoveDisposition::kAlreadyAbsent,
                 1));
  }
  release(work.directory, failed);
}

void RemovalRun::finish(const DirectoryRef& d) {
  if (stop_.load()) return release(d->parent, false);
  // A node that is not removable only passes its children's failure up to its parent.
  if (!d->removable) return release(d->parent, d->child_failed.load());
  if (dry_run_) {
    post(outcome(d->selector, d->display, EntryKind::kDir, NativeRemoveDisposition::kWouldRemove,
                 std::nullopt));
    return release(d->parent, false);
  }
  UniqueFd opened;
  int location = -1;
  // A nested directory is removed through its reopened and verified parent. A selected directory
  // is removed through its pinned parent.
  if (d->parent) {
    Result<UniqueFd> parent = open_directory(*d->parent);
    if (!parent) {
      post_failure(d->selector, d->display, EntryKind::kDir, d->attempts.load() + 1,
                   parent.error());
      return release(d->parent, true);
    }
    opened = std::move(*parent);
    location = opened.get();
  } else {
    location = d->pinned_parent->get();
  }
  Result<PinnedRemoval> removed = remove_pinned_entry(location, d->name, d->expected.dev,
                                                      d->expected.ino, S_IFDIR, true);
  // The parent descriptor is closed before the node is relisted or released.
  opened.reset();
  if (removed) {
    post(outcome(d->selector, d->display, EntryKind::kDir,
                 *removed == PinnedRemoval::kRemoved ? NativeRemoveDisposition::kRemoved
                                                     : NativeRemoveDisposition::kAlreadyAbsent,
                 d->attempts.load() + 1));
    return release(d->parent, d->child_failed.load());
  }
  const int code = removed.error().os_code();
  // Without any child failure, a non-empty directory means new entries appeared, so it is listed
  // again. For example, `previous` 0, 1 and 2 relist, while 3 fails with attempts 4. With a child
  // failure, non-empty is expected and is reported at once.
  if ((code == ENOTEMPTY || code == EEXIST) && !d->child_failed.load()) {
    const uint64_t previous = d->attempts.fetch_add(1);
    if (previous < kMaxListings) {
      // Entries appeared since the listing: list it again.
      d->pending.store(1);
      submit(EnumerateWork{d});
      return;
    }
    post_failure(d->selector, d->display, EntryKind::kDir, previous + 1, removed.error());
    return release(d->parent, true);
  }
  post_failure(d->selector, d->display, EntryKind::kDir, d->attempts.load() + 1, removed.error());
  release(d->parent, true);
}

Status RemovalRun::run(RemovalPlan plan, const NativeRemovalSinks& sinks) {
  // Planned objects first: they are submitted before any worker runs.
  for (PlannedObject& object : plan.objects) {
    // A planned leaf is submitted with no node, so its release does nothing. Its entry is removed
    // through the pinned parent descriptor.
    if (auto* leaf = std::get_if<PlannedRemovalLeaf>(&object)) {
      RemoveWork work{nullptr, leaf->parent, leaf->selector, {}};
      work.entries.push_back(
          Candidate{leaf->name, Identity{leaf->dev, leaf->ino, leaf->type}, leaf->path});
      submit(std::move(work));
      continue;
    }
    auto& dir = std::get<PlannedRemovalDirectory>(object);
    auto node = std::make_shared<RemovalDirectory>();
    node->anchor = std::make_shared<Anchor>(Anchor{dir.fd});
    node->pinned_parent = dir.parent;
    node->name = dir.name;
    // A selected directory is removed itself only when the plan pinned its parent.
    node->removable = dir.parent != nullptr;
    node->expected = Identity{dir.dev, dir.ino, S_IFDIR};
    node->display = dir.path;
    node->selector = dir.selector;
    node->partials_only = dir.partials_only;
    // All planned work is queued before any worker starts. An empty plan leaves pending_ at zero,
    // so the loop below ends at once.
    submit(EnumerateWork{std::move(node)});
  }
  plan.objects.clear();

  std::vector<platform::Thread> threads;
  for (size_t i = 0; i < workers_; ++i) {
    auto started = platform::start_thread("vez-remove", [this] { worker_main(); });
    if (started) {
      threads.push_back(std::move(*started));
    } else {
      // Failure to start a thread is fatal only when no thread started at all. Otherwise the run
      // continues with fewer workers.
      if (threads.empty()) {
        MutexLock lock(queue_mutex_);
        closed_ = true;
        return fail(classified(Error("failed to spawn thread")));
      }
      break;
    }
  }

  std::optional<Error> sink_error;
  std::vector<NativeRemoveOutcome> batch;
  Clock::time_point last_send = Clock::now();
  auto send = [&] {
    std::vector<NativeRemoveOutcome> out = std::move(batch);
    batch.clear();
    // A sink failure is kept and stops the run. Later outcomes are then discarded and not sent.
    if (Status sent = sinks.batch(std::move(out)); !sent) {
      sink_error = std::move(sent.error());
      stop_.store(true);
    } else {
      last_send = Clock::now();
    }
  };
  auto take = [&](std::optional<NativeRemoveOutcome>& item) {
    // The wake-up marker, and any outcome after a sink error, is ignored.
    if (!item || sink_error) return;
    batch.push_back(std::move(*item));
    if (batch.size() >= kBatchLimit) send();
  };
  for (;;) {
    {
      MutexLock lock(pending_mutex_);
      if (pending_ == 0) break;
    }
    std::optional<NativeRemoveOutcome> item;
    if (outcomes_.pop_until(item, Clock::now() + kBatchInterval) == ChannelPop::kItem) take(item);
    const auto since = Clock::now() - last_send;
    // A waiting batch is flushed after kBatchInterval. An empty one is sent after kAliveInterval
    // as a keep-alive.
    if (!sink_error && ((!batch.empty() && since >= kBatchInterval) ||
                        (batch.empty() && since >= kAliveInterval))) {
      send();
    }
  }
  // Once pending_ is zero, no more outcomes can arrive, so the remaining ones are drained without
  // waiting.
  for (;;) {
    std::optional<NativeRemoveOutcome> item;
    if (outcomes_.try_pop(item) != ChannelPop::kItem) break;
    take(item);
  }
  if (!sink_error && !batch.empty()) send();
  {
    // The queue is closed and cleared so every worker wakes and exits before the join.
    MutexLock lock(queue_mutex_);
    closed_ = true;
    queue_.clear();
    queue_cv_.notify_all();
  }
  for (platform::Thread& t : threads) t.join();
  // A sink error takes precedence over a worker panic.
  if (sink_error) return fail(std::move(*sink_error));
  if (panicked_.load()) return fail(classified(Error("native removal worker panicked")));
  return {};
}

}  // namespace

Result<PinnedRemoval> remove_pinned_entry(int dir_fd, std::string_view name, uint64_t dev,
                                          uint64_t ino, uint32_t type, bool directory) {
  const std::string n(name);
  PathStat expected;
  expected.dev = dev;
  expected.ino = ino;
  // The expected mode keeps only the S_IFMT type bits.
  expected.mode = type & S_IFMT;
  Result<AsideRemoval> removed = remove_entry_aside(dir_fd, n.c_str(), expected, directory);
  if (!removed) {
    // The object could not be moved aside or unlinked there; the OS code
    // stays innermost (ENOTEMPTY and EEXIST send a directory to be listed
    // again).
    return fail(std::move(removed.error()).context("remove pinned object"));
  }
  switch (removed->outcome) {
    case AsideRemoval::Outcome::kRemoved:
      return PinnedRemoval::kRemoved;
    case AsideRemoval::Outcome::kAbsent:
      return PinnedRemoval::kAlreadyAbsent;
    case AsideRemoval::Outcome::kChanged:
      break;
  }
  // The error names the identity that was found, when one was found.
  Error changed = removed->found
                      ? changed_identity("removal target", Identity{dev, ino, type},
                                         Identity{removed->found->dev, removed->found->ino,
                                                  removed->found->type()})
                      : Error("removal target changed before it could be removed",
                              ErrorKind::kChanged);
  // When the object found was moved aside and left there, the error says where.
  if (removed->left_at) {
    changed = Error(changed.to_string() + "; the object found there was left at " +
                        utf8_lossy(*removed->left_at),
                    ErrorKind::kChanged);
  }
  return fail(std::move(changed));
}

Status run_native_removal(const req::NativeRemove& request, const NativeRemovalSinks& sinks) {
  RemovalPlan plan;
  Status planned = plan_native_removal(request, plan);
  if (!planned) {
    // Even on a planning failure, the trace and first outcomes gathered so far are forwarded
    // before the classified error is returned.
    if (!plan.trace.empty()) VEZ_TRY(sinks.trace(std::move(plan.trace)));
    if (!plan.first.empty()) VEZ_TRY(sinks.batch(std::move(plan.first)));
    return fail(classified(planned.error()));
  }
  if (!plan.trace.empty()) VEZ_TRY(sinks.trace(std::move(plan.trace)));
  // On success the first batch is always sent, even when it is empty.
  VEZ_TRY(sinks.batch(std::move(plan.first)));
  // A request for zero workers runs with one.
  const size_t workers = request.workers == 0 ? 1 : static_cast<size_t>(request.workers);
  RemovalRun run(request.dry_run, workers);
  return run.run(std::move(plan), sinks);
}

}  // namespace vez
