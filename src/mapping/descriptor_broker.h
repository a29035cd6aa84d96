// The descriptor broker: lends duplicates of registered open directories and
// files to other threads and to other processes of the same user, without
// ever handing out a path.
//
// A borrower presents a DescriptorTicket (base/descriptor_ticket.h) and gets
// one duplicated descriptor over the broker's private socket as SCM_RIGHTS
// ancillary data. One connection carries one exchange:
//
//   request, 49 bytes:  "VEZFD001" | secret (32) | root id (u64, big-endian) | kind (1)
//   reply, 1 byte:      status 0 with exactly one descriptor attached,
//                       1 rejected (magic, secret, kind above 3, unknown root,
//                         or a kind the root cannot serve), or
//                       2 the registered descriptor could not be duplicated;
//                       statuses other than 0 carry no descriptor.
//
// Sessions, root registration and ticket issuing are descriptor_session.h;
// this header holds the registry, the broker and both ends of the exchange.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/descriptor_ticket.h"
#include "base/error.h"
#include "base/mutex.h"
#include "mapping/private_broker.h"
#include "platform/unique_fd.h"

namespace vez::mapping {

inline constexpr std::string_view kDescriptorRequestMagic = "VEZFD001";
inline constexpr size_t kDescriptorRequestSize = 49;
inline constexpr size_t kDescriptorSecretSize = 32;

using DescriptorSecret = std::array<unsigned char, kDescriptorSecretSize>;

enum class DescriptorBrokerStatus : unsigned char {
  kSuccess = 0,
  kRejected = 1,
  kDuplicationFailed = 2,
};

// One registered root. The registry owns both descriptors.
struct RegisteredDescriptor {
  platform::UniqueFd primary;
  platform::UniqueFd leaf;  // the exact source object; invalid when none
  DescriptorTicketKind kind =
      DescriptorTicketKind::kDirectory;  // kDirectory, kStreamRead or kStreamWrite
};

// The roots of one broker, shared by its session and its request threads.
// Thread-safe: one mutex over the map, held for one operation at a time.
class DescriptorRegistry {
 public:
  DescriptorRegistry() = default;
  DescriptorRegistry(const DescriptorRegistry&) = delete;
  DescriptorRegistry& operator=(const DescriptorRegistry&) = delete;

  // Registers all of `entries` or none: identifiers are handed out from the
  // next one upward in order and never reused. Failures, after which every
  // descriptor of `entries` is closed: "descriptor session root count
  // overflow", "descriptor session root limit ({root_limit}) exceeded; split
  // the operation into fewer distinct roots", "descriptor session exhausted
  // root identifiers". An empty list yields an empty list.
  Result<std::vector<RegisteredRootId>> add(std::vector<RegisteredDescriptor> entries,
                                            size_t root_limit);

  // Whether a ticket of `kind` for `id` can be served: the kind the root was
  // registered with, or kSourceLeaf for a root with a leaf.
  bool can_serve(RegisteredRootId id, DescriptorTicketKind kind) const;

  // A close-on-exec duplicate (numbered 3 or higher) of the descriptor that
  // `kind` selects for `id`; nullopt for an unknown root or a kind it cannot
  // serve; "duplicate registered session descriptor: {os error}" when the
  // duplication fails.
  Result<std::optional<platform::UniqueFd>> duplicate(RegisteredRootId id,
                                                      DescriptorTicketKind kind) const;

  // Removes and closes the root `id` when it was registered as a stream file
  // (kStreamRead or kStreamWrite); other roots stay.
  void remove_stream(RegisteredRootId id);

  // How many roots are registered now.
  size_t size() const;

 private:
  mutable Mutex mu_;
  std::unordered_map<RegisteredRootId, RegisteredDescriptor> roots_ GUARDED_BY(mu_);
  RegisteredRootId next_id_ GUARDED_BY(mu_) = 1;
};

// The registry lookup of a request, as DescriptorRegistry::duplicate.
Result<std::optional<platform::UniqueFd>> duplicate_registered_descriptor(
    const DescriptorRegistry& registry, RegisteredRootId id, DescriptorTicketKind kind);

struct DescriptorBrokerOptions {
  size_t root_limit = 256;        // roots registered at one time
  size_t connection_slots = 256;  // requests served at one time
  bool signal_cleanup = true;     // remove the directory on SIGINT and SIGTERM
  // Receive and send timeout of every connection; a client that has not sent
  // its whole request by then is disconnected without a reply.
  std::chrono::nanoseconds connection_timeout = std::chrono::seconds(10);
};

// One running broker: its private broker ("vez-fd-XXXXXX/broker.sock" in the
// temporary directory, threads "vez-fd-listener" and "vez-fd-client"), its
// registry, its root limit and its secret. The secret exists only in memory
// and in tickets. Move-only; destroying it stops the private broker and
// removes its directory; the registry's descriptors are closed when the last
// request thread lets go of it.
struct DescriptorBroker {
  PrivateBroker broker;
  std::shared_ptr<DescriptorRegistry> registry;
  size_t root_limit = 0;
  DescriptorSecret secret{};

  const std::string& socket_path() const { return broker.socket_path(); }
};

// Starts a broker with a fresh random secret. Failures: "descriptor session
// needs at least one root slot", and the errors of start_private_broker.
Result<DescriptorBroker> start_descriptor_broker(const DescriptorBrokerOptions& options);

// Serves the one request of an accepted connection (timeouts already set).
// Failures, after which the connection is simply closed: "failed to fill
// whole buffer" (kUnexpectedEof) for a request shorter than 49 bytes, the
// operating-system error of a read that timed out or failed, "failed to
// write whole buffer", "descriptor broker sent an incomplete response".
Status serve_descriptor_broker_request(int fd, const DescriptorRegistry& registry,
                                       const DescriptorSecret& secret);

// The 49 request bytes for `ticket`.
std::array<unsigned char, kDescriptorRequestSize> encode_descriptor_request(
    const DescriptorTicket& ticket);

// The client side: connects to the ticket's socket, sends the request and
// returns the lent descriptor (close-on-exec). 10-second receive and send
// timeouts. Failures: "connect to descriptor broker {path}: {os error}",
// "descriptor broker closed without a response", "descriptor broker returned
// an oversized response", "descriptor broker returned malformed ancillary
// data", "descriptor broker returned success without a descriptor",
// "descriptor broker rejected the session root request", "descriptor broker
// could not duplicate the session root", "descriptor broker returned unknown
// status {n}", "descriptor broker attached a descriptor to an error
// response". No received descriptor stays open on failure.
Result<platform::UniqueFd> request_broker_descriptor(const DescriptorTicket& ticket);

// Whether `ticket` was issued by a broker with this socket path and secret
// (the secret compared in constant time).
bool ticket_matches_broker(const DescriptorTicket& ticket, std::string_view socket_path,
                           const DescriptorSecret& secret);

}  // namespace vez::mapping
