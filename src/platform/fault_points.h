// Fault points: the seam through which tests make one file-system call
// fail or make something happen just before it.
//
// The file layer (fsops and the worker's own writes) asks
// `injected_fault(FsCall)` right before each call of a kind; it answers
// false in the program, where no hook is ever installed, at the cost of
// one atomic load. A hook (installed by testing/fault_fs.h only)
// may run an action first, then answer an errno: the call is then not made
// and fails as if the system had answered that errno (errno is set and
// true is returned).
//
// Threads: the hook pointer is atomic; a hook must be safe to call from
// every thread that touches files while it is installed.
#pragma once

#include <atomic>
#include <cstdint>

namespace vez::platform {

// The kinds of calls that carry a fault point.
enum class FsCall : uint8_t {
  kOpen,      // openat of a file, a metadata handle or a new file
  kStat,      // fstatat of a name
  kFstat,     // fstat of a descriptor
  kMkdir,     // mkdirat
  kRename,    // renameat, exchange and no-replace renames
  kUnlink,    // unlinkat of a file or directory
  kChmod,     // mode changes
  kChown,     // owner and group changes
  kSetTimes,  // time changes
  kWrite,     // positional writes of file data
  kSync,      // fsync
};
inline constexpr int kFsCallKinds = 11;

// Answers 0 to let the call go on, else the errno it fails with.
using FaultHook = int (*)(FsCall);

namespace detail {
inline std::atomic<FaultHook> fault_hook{nullptr};
bool run_fault_hook(FaultHook hook, FsCall call);
}  // namespace detail

// Installs `hook` (nullptr removes it); returns the one it replaced.
inline FaultHook exchange_fault_hook(FaultHook hook) {
  return detail::fault_hook.exchange(hook, std::memory_order_acq_rel);
}

// True, with errno set, when the call of kind `call` must fail.
inline bool injected_fault(FsCall call) {
  FaultHook hook = detail::fault_hook.load(std::memory_order_acquire);
  return hook != nullptr && detail::run_fault_hook(hook, call);
}

}  // namespace vez::platform
