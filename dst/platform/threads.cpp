/*
 * Copies the name into a small terminated buffer and hands it to pthread_setname_np.
 */
#include "platform/threads.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace vez::platform {

void set_current_thread_name(std::string_view name) {
  char buf[16];
  // At most 15 bytes are copied, so the terminator always fits; a 20-byte name keeps its first 15.
  size_t n = std::min(name.size(), sizeof buf - 1);
  std::memcpy(buf, name.data(), n);
  buf[n] = '\0';
  (void)pthread_setname_np(pthread_self(), buf);
}

}  // namespace vez::platform
