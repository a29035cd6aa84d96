/*
 * Implements platform.h with plain Linux system calls, reading /proc through a local
 * read_small_file. Two pieces of state are shared: the descriptor-limit query that tests may
 * replace, guarded by g_max_files_mutex, and the atomic umask that init_file_creation_mask stores
 * once at start-up and file_creation_mask reads from any thread.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace vez::platform {
namespace {

// Returned when nr_open cannot be read or parsed, or is below 1.
constexpr int64_t kDefaultMaxFiles = 10240;

std::mutex g_max_files_mutex;
// Built on first use, so that no vez process pays for it before main.
// Guarded by g_max_files_mutex.
std::function<std::optional<int64_t>()>& max_files_query() {
  static std::function<std::optional<int64_t>()> query;
  return query;
}

// 022 until init_file_creation_mask stores the mask read from /proc; atomic so readers on any
// thread see either value whole.
std::atomic<mode_t> g_umask{022};

// Reads a small file whole; nullopt on any failure.
std::optional<std::string> read_small_file(const char* path) {
  // Reading stops once more than 1 MiB has been gathered, so a larger file comes back cut short
  // just past that size; EINTR reads are repeated.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1u << 20)) break;
  }
  ::close(fd);
  return out;
}

std::optional<int64_t> read_nr_open() {
  auto text = read_small_file("/proc/sys/fs/nr_open");
  if (!text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  // strtoll skips leading whitespace and stops at the trailing newline, so "1048576\n" gives
  // 1048576; an out-of-range value sets ERANGE and gives none.
  long long v = std::strtoll(text->c_str(), &end, 10);
  if (errno != 0 || end == text->c_str()) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

std::string_view platform_name() { return "linux-x86_64"; }

bool confined_socket_nodes_supported() { return true; }

const char* nonempty_environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

uint64_t monotonic_nanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // One second and 5 ns gives 1000000005.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void sleep_until_monotonic(uint64_t deadline_nanos) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadline_nanos / 1000000000ull);
  ts.tv_nsec = static_cast<long>(deadline_nanos % 1000000000ull);
  // The deadline is absolute, so resuming after EINTR does not lengthen the sleep and a past
  // deadline returns at once; any other error also ends the loop.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void fill_random(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped;
    // flag 0 blocks until the kernel pool is initialised.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

bool try_fill_random(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::optional<uint32_t> terminal_columns(int fd) {
  struct winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return std::nullopt;
  return size.ws_col;
}

int64_t max_files_per_process() {
  std::optional<int64_t> value;
  {
    std::lock_guard lock(g_max_files_mutex);
    // The query runs under the lock, so a concurrent replacement cannot destroy it mid-call.
    value = max_files_query() ? max_files_query()() : read_nr_open();
  }
  if (!value || *value < 1) return kDefaultMaxFiles;
  return *value;
}

void set_max_files_query_for_testing(std::function<std::optional<int64_t>()> query) {
  std::lock_guard lock(g_max_files_mutex);
  max_files_query() = std::move(query);
}

void keep_freed_heap_memory() {
  // Keeps up to 512 MiB of free top memory before trimming, grows the heap 16 MiB at a time, and
  // maps separately only requests of 32 MiB or more; mallopt results are ignored.
  constexpr int kKeep = 512 << 20;
  constexpr int kGrowBy = 16 << 20;
  constexpr int kLargeBuffer = 32 << 20;
  (void)::mallopt(M_TRIM_THRESHOLD, kKeep);
  (void)::mallopt(M_TOP_PAD, kGrowBy);
  (void)::mallopt(M_MMAP_THRESHOLD, kLargeBuffer);
}

std::optional<mode_t> read_process_umask() {
  auto text = read_small_file("/proc/self/status");
  if (!text) return std::nullopt;
  auto pos = text->find("\nUmask:");
  if (pos == std::string::npos) return std::nullopt;
  // Skips the seven characters of "\nUmask:"; the leading newline keeps a match inside another
  // field name out.
  pos += 7;
  while (pos < text->size() && ((*text)[pos] == ' ' || (*text)[pos] == '\t')) ++pos;
  mode_t mask = 0;
  size_t digits = 0;
  // Accumulates octal digits: "0022" gives 18, i.e. 022; the mask is then cut to permission bits.
  while (pos < text->size() && (*text)[pos] >= '0' && (*text)[pos] <= '7') {
    mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>((*text)[pos] - '0'));
    ++pos;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return mask & 0777;
}

void init_file_creation_mask() {
  if (auto mask = read_process_umask()) g_umask.store(*mask);
}

mode_t file_creation_mask() { return g_umask.load(); }

Status open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only a descriptor that fcntl reports as EBADF is filled; open ones and other errors are left
    // alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Inheritable on purpose: this becomes a standard stream of children too.
    int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened < 0) return fail_last_os("opening /dev/null for closed standard descriptors");
    if (opened != fd) {
      // Lower numbers are all open by now, so this is only a safeguard.
      const int placed = ::dup2(opened, fd);
      // Saved because close may overwrite errno before the dup2 failure is reported.
      const int saved = errno;
      ::close(opened);
      if (placed < 0) {
        errno = saved;
        return fail_last_os("opening /dev/null for closed standard descriptors");
      }
    }
  }
  return {};
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace vez::platform
