// Host lookups of one S3 client. Every concurrent lookup of one host name
// shares a single system lookup: the first caller runs getaddrinfo, the
// others wait for its answer (addresses or the shared error). Nothing is
// kept once the last waiter has its answer, so a later lookup asks the
// system again. An IP address literal is answered without a lookup.
//
// Thread-safe; the table's lock is never held across a lookup.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace vez {

class S3DnsResolver {
 public:
  // The system lookup: address texts ("127.0.0.1", "::1") in the order the
  // system returned them, duplicates included. Replaceable for tests.
  using Lookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;

  S3DnsResolver();
  explicit S3DnsResolver(Lookup lookup);

  Result<std::vector<std::string>> resolve(std::string_view host);

  // How many callers are inside resolve() for `host` right now, sharing
  // one lookup (diagnostics and tests).
  long callers_in_flight(std::string_view host);

 private:
  struct Cell;
  Lookup lookup_;
  Mutex mutex_;
  std::map<std::string, std::weak_ptr<Cell>> in_flight_ GUARDED_BY(mutex_);
};

// getaddrinfo of (host, port 0), keeping each result's address text.
Result<std::vector<std::string>> lookup_host_blocking(const std::string& host);

}  // namespace vez
