/*
 * Copies each operand to an output descriptor in chunks whose sizes, and the pauses after them,
 * cycle through two eight-entry tables. One counter is carried across all operands, so the rhythm
 * does not restart with each file. run_cat opens each operand, or uses descriptor 0 for "-", and
 * hands it to cat_copy_stream, which reads and writes until end of file. A failed open or read is
 * printed and makes the result 1; a failed write ends the whole run with an error.
 */
#include "streams/slow_cat.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "output/output.h"

namespace vez {
namespace {

// The rhythm: chunk sizes and the pauses after them, indexed by a chunk
// counter that runs across all operands.
constexpr size_t kReadSizes[8] = {128, 384, 192, 512, 256, 128, 768, 256};
constexpr unsigned kPausesMs[8] = {600, 250, 900, 350, 200, 800, 300, 1100};
// Every entry of kReadSizes must stay at or below this, since each read goes into a buffer of this
// size.
constexpr size_t kBufferSize = 1024;

// Standard output unless a test hook sets another descriptor; a negative one restores 1.
int g_output_fd = 1;
// Built on first use, so that no vez process pays for it before main.
std::function<void(unsigned)>& sleep_hook() {
  static std::function<void(unsigned)> hook;
  return hook;
}

void pause_ms(unsigned ms) {
  if (const auto& hook = sleep_hook()) {
    hook(ms);
    return;
  }
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the unslept time back into `left`, so an interrupted pause resumes with what
  // remains; 1100 ms starts as {1 s, 100,000,000 ns}.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

enum class CopyOutcome { kFinished, kReadFailed };

Result<CopyOutcome> cat_copy_stream(int fd, const std::string& display_name, uint64_t& counter) {
  char buf[kBufferSize];
  for (;;) {
    // The counter selects both the size and the pause: counter 10 gives index 2, a 192-byte read
    // followed by a 900 ms pause.
    const size_t want = kReadSizes[counter % 8];
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return CopyOutcome::kFinished;
    if (n < 0) {
      print_stderr_line("vez cat: " + display_name + ": " + describe_os_error(errno));
      return CopyOutcome::kReadFailed;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      ssize_t w = ::write(g_output_fd, chunk.data(), chunk.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail_last_os("writing standard output");
      chunk.remove_prefix(static_cast<size_t>(w));
    }
    pause_ms(kPausesMs[counter % 8]);
    // The counter advances only after a chunk is written, so retries after EINTR and the final
    // end-of-file read leave the rhythm unchanged.
    ++counter;
  }
}

}  // namespace

Result<int> run_cat(const CatRequest& request) {
  uint64_t counter = 0;
  bool failed = false;
  for (const std::string& operand : request.operands) {
    if (operand == "-") {
      VEZ_TRY(auto outcome, cat_copy_stream(0, "standard input", counter));
      failed |= outcome == CopyOutcome::kReadFailed;
      continue;
    }
    const std::string display = escape_path_for_display(operand);
    int fd = ::open(operand.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      print_stderr_line("vez cat: " + display + ": " + describe_os_error(errno));
      failed = true;
      continue;
    }
    auto outcome = cat_copy_stream(fd, display, counter);
    ::close(fd);
    if (!outcome) return std::unexpected(std::move(outcome).error());
    failed |= *outcome == CopyOutcome::kReadFailed;
  }
  return failed ? 1 : 0;
}

void set_cat_output_for_testing(int fd, std::function<void(unsigned)> sleep_ms) {
  g_output_fd = fd < 0 ? 1 : fd;
  sleep_hook() = std::move(sleep_ms);
}

}  // namespace vez
