/*
 * Resolves a host name to textual IPv4 and IPv6 addresses. An address literal is returned
 * unchanged; otherwise one blocking lookup is shared among concurrent callers for the same host.
 * Callers meet on a Cell held by shared_ptr and indexed weakly in in_flight_. The first caller
 * runs the lookup outside every lock, and the rest wait on the cell's condition; all of them
 * receive the same result or error. Once every caller has returned, the cell expires, so a later
 * call looks the host up again.
 */
#include "base/mutex.h"
#include "s3/dns_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <optional>

namespace vez {

struct S3DnsResolver::Cell {
  Mutex mutex;
  CondVar filled;
  bool running GUARDED_BY(mutex) = false;
  std::optional<Result<std::vector<std::string>>> value GUARDED_BY(mutex);
};

S3DnsResolver::S3DnsResolver() : lookup_(lookup_host_blocking) {}
S3DnsResolver::S3DnsResolver(Lookup lookup) : lookup_(std::move(lookup)) {}

Result<std::vector<std::string>> S3DnsResolver::resolve(std::string_view host_text) {
  std::string host(host_text);
  {
    unsigned char buf[16];
    // A literal IPv4 or IPv6 address needs no lookup.
    if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) {
      return std::vector<std::string>{host};
    }
  }
  std::shared_ptr<Cell> cell;
  {
    MutexLock lock(mutex_);
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
      // Expired entries are dropped on each call, so the map keeps only hosts whose cells are
      // still held.
      it = it->second.expired() ? in_flight_.erase(it) : std::next(it);
    }
    auto it = in_flight_.find(host);
    // lock() yields null if the last holder released the cell meanwhile; a fresh cell then
    // replaces it.
    if (it != in_flight_.end()) cell = it->second.lock();
    if (!cell) {
      cell = std::make_shared<Cell>();
      in_flight_[host] = cell;
    }
  }
  MutexLock lock(cell->mutex);
  // running is never cleared, so at most one lookup runs per cell.
  if (!cell->value && !cell->running) {
    cell->running = true;
    lock.unlock();
    auto answer = lookup_(host);
    lock.lock();
    cell->value = std::move(answer);
    cell->filled.notify_all();
  }
  while (!cell->value) cell->filled.wait(cell->mutex);
  return *cell->value;
}

long S3DnsResolver::callers_in_flight(std::string_view host) {
  MutexLock lock(mutex_);
  auto it = in_flight_.find(std::string(host));
  // use_count is the number of callers still holding the cell, and 0 once it has expired.
  return it == in_flight_.end() ? 0 : it->second.use_count();
}

Result<std::vector<std::string>> lookup_host_blocking(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // Service "0" and SOCK_STREAM limit results to stream entries; EAI_SYSTEM means the reason is in
  // errno.
  int rc = getaddrinfo(host.c_str(), "0", &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return fail_last_os("failed to look up address information");
    return fail(std::string("failed to look up address information: ") + gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      // Addresses of families other than IPv4 and IPv6 are skipped.
      continue;
    }
    out.emplace_back(text);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace vez
