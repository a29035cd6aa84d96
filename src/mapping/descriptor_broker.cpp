// One connection serves one request, with blocking calls under the private
// broker's socket timeouts: a request is tiny and a connection thread is
// cheap, so an event loop would buy nothing. The reply status travels as the
// one payload byte of the same sendmsg that carries the descriptor, so a
// client never sees a success without its descriptor or a descriptor
// without its status.
#include "mapping/descriptor_broker.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/debug_text.h"
#include "base/mutex.h"
#include "base/text.h"
#include "crypto/random.h"
#include "platform/unix_socket.h"

namespace vez::mapping {

using platform::UniqueFd;

namespace {

// Only these kinds may be taken out by remove_stream; directory roots stay registered.
bool is_stream_kind(DescriptorTicketKind kind) {
  return kind == DescriptorTicketKind::kStreamRead || kind == DescriptorTicketKind::kStreamWrite;
}

// The descriptor a ticket of `kind` selects in `entry`, or -1.
int select_descriptor(const RegisteredDescriptor& entry, DescriptorTicketKind kind) {
  // A ticket of the root's own registered kind gets the primary descriptor.
  if (kind == entry.kind) return entry.primary.get();
  // kSourceLeaf is served from the leaf, and only when one was registered. Any other mismatch
  // yields -1, which callers treat as a kind the root cannot serve.
  if (kind == DescriptorTicketKind::kSourceLeaf && entry.leaf.valid()) return entry.leaf.get();
  return -1;
}

Status send_status(int fd, DescriptorBrokerStatus status) {
  // The status fits in one byte and is sent with no ancillary data, so an error reply never
  // carries a descriptor.
  const unsigned char byte = static_cast<unsigned char>(status);
  return platform::send_all(fd, std::span<const unsigned char>(&byte, 1));
}

}  // namespace

// --- registry --------------------------------------------------------------

Result<std::vector<RegisteredRootId>> DescriptorRegistry::add(
    std::vector<RegisteredDescriptor> entries, size_t root_limit) {
  std::vector<RegisteredRootId> ids;
  // Returns before locking and uses up no identifiers.
  if (entries.empty()) return ids;
  MutexLock lock(mu_);
  const uint64_t n = entries.size();
  const uint64_t registered = roots_.size();
  // Rules out registered + n wrapping around before it is compared with the limit.
  if (registered > std::numeric_limits<uint64_t>::max() - n) {
    return fail("descriptor session root count overflow");
  }
  // For example, with 255 registered, 2 new and a limit of 256, the total is 257 > 256, so the
  // whole batch is refused and its descriptors close with `entries`.
  if (registered + n > root_limit) {
    return fail("descriptor session root limit (" + std::to_string(root_limit) +
                ") exceeded; split the operation into fewer distinct roots");
  }
  // next_id_ must cover all n identifiers without wrapping, so an identifier is never handed out
  // twice.
  if (next_id_ > std::numeric_limits<uint64_t>::max() - n) {
    return fail("descriptor session exhausted root identifiers");
  }
  ids.reserve(entries.size());
  for (auto& entry : entries) {
    // Every check passed before the first insertion, so the batch is registered all or none.
    RegisteredRootId id = next_id_++;
    roots_[id] = std::move(entry);
    ids.push_back(id);
  }
  return ids;
}

bool DescriptorRegistry::can_serve(RegisteredRootId id, DescriptorTicketKind kind) const {
  MutexLock lock(mu_);
  auto it = roots_.find(id);
  // The answer can change once the lock is released, for example if remove_stream runs before a
  // later duplicate.
  return it != roots_.end() && select_descriptor(it->second, kind) >= 0;
}

Result<std::optional<UniqueFd>> DescriptorRegistry::duplicate(RegisteredRootId id,
                                                              DescriptorTicketKind kind) const {
  // The lock is held through the duplication, so remove_stream cannot close the chosen descriptor
  // between its selection and its duplication.
  MutexLock lock(mu_);
  auto it = roots_.find(id);
  // An unknown root is a successful empty result rather than an error; the server answers it with
  // kRejected.
  if (it == roots_.end()) return std::optional<UniqueFd>();
  int chosen = select_descriptor(it->second, kind);
  if (chosen < 0) return std::optional<UniqueFd>();
  VEZ_TRY_CTX(auto dup, platform::duplicate_cloexec(chosen),
              "duplicate registered session descriptor");
  return std::optional<UniqueFd>(std::move(dup));
}

void DescriptorRegistry::remove_stream(RegisteredRootId id) {
  // Declared outside the locked scope so the removed descriptors close after the mutex is
  // released, when the function returns.
  RegisteredDescriptor removed;
  {
    MutexLock lock(mu_);
    auto it = roots_.find(id);
    // Non-stream roots are left in place without any error.
    if (it == roots_.end() || !is_stream_kind(it->second.kind)) return;
    removed = std::move(it->second);
    roots_.erase(it);
  }
}

size_t DescriptorRegistry::size() const {
  MutexLock lock(mu_);
  return roots_.size();
}

Result<std::optional<UniqueFd>> duplicate_registered_descriptor(const DescriptorRegistry& registry,
                                                                RegisteredRootId id,
                                                                DescriptorTicketKind kind) {
  return registry.duplicate(id, kind);
}

// --- broker ----------------------------------------------------------------

Result<DescriptorBroker> start_descriptor_broker(const DescriptorBrokerOptions& options) {
  // A broker that could hold no roots is refused before any socket is made.
  if (options.root_limit == 0) return fail("descriptor session needs at least one root slot");
  auto registry = std::make_shared<DescriptorRegistry>();
  DescriptorSecret secret;
  // Each broker gets its own secret, so tickets issued by another broker fail the check.
  crypto::random_bytes(secret);

  PrivateBrokerConfig config{
      .directory_prefix = "vez-fd-",
      .socket_name = "broker.sock",
      .listener_thread_name = "vez-fd-listener",
      .connection_thread_name = "vez-fd-client",
      .connection_slots = options.connection_slots,
      .connection_timeout = options.connection_timeout,
  };
  // The handler holds a shared_ptr copy and a copy of the secret, so the registry lives on while
  // any request thread still runs.
  auto handler = [registry, secret](TrackedConnection connection,
                                    const std::shared_ptr<PrivateBrokerConnections>&) {
    // A failed request only ends its own connection.
    (void)serve_descriptor_broker_request(connection.fd(), *registry, secret);
  };
  VEZ_TRY(PrivateBroker broker,
          start_private_broker(config, std::move(handler),
                               PrivateBrokerOptions{.signal_cleanup = options.signal_cleanup}));
  return DescriptorBroker{std::move(broker), std::move(registry), options.root_limit, secret};
}

Status serve_descriptor_broker_request(int fd, const DescriptorRegistry& registry,
                                       const DescriptorSecret& secret) {
  std::array<unsigned char, kDescriptorRequestSize> request{};
  // Reads exactly the 49 request bytes. A shorter request fails here and gets no reply.
  VEZ_TRY(platform::recv_exact(fd, request));

  const std::span<const unsigned char> bytes(request);
  const bool magic_ok = std::memcmp(bytes.data(), kDescriptorRequestMagic.data(),
                                    kDescriptorRequestMagic.size()) == 0;
  // The secret occupies bytes 8 to 39 and is compared in constant time. The magic is compared with
  // plain memcmp.
  const bool secret_ok =
      crypto::constant_time_equal(bytes.subspan(8, kDescriptorSecretSize), secret);
  // A bad magic or secret gets the same status as an unknown root, so the reply does not say which
  // check failed.
  if (!magic_ok || !secret_ok) return send_status(fd, DescriptorBrokerStatus::kRejected);
  const unsigned char kind_byte = bytes[48];
  if (kind_byte >= kDescriptorTicketKindCount) {
    return send_status(fd, DescriptorBrokerStatus::kRejected);
  }
  RegisteredRootId id = 0;
  // Bytes 40 to 47 form a big-endian id. For example, 0x01 0x02 in the last two bytes with zeros
  // before them gives 258.
  for (size_t i = 0; i < 8; ++i) id = (id << 8) | bytes[40 + i];

  auto duplicate = registry.duplicate(id, static_cast<DescriptorTicketKind>(kind_byte));
  // A failed Result means the duplication failed, while an empty optional means no root or kind
  // matched.
  if (!duplicate) return send_status(fd, DescriptorBrokerStatus::kDuplicationFailed);
  if (!*duplicate) return send_status(fd, DescriptorBrokerStatus::kRejected);

  // `lent` keeps the broker's duplicate open until the message is sent and closes it on return;
  // the receiver gets its own copy through SCM_RIGHTS.
  const UniqueFd lent = std::move(**duplicate);
  const unsigned char ok = static_cast<unsigned char>(DescriptorBrokerStatus::kSuccess);
  const int fds[1] = {lent.get()};
  VEZ_TRY(size_t sent,
          platform::send_with_descriptors(fd, std::span<const unsigned char>(&ok, 1), fds));
  // The status byte and the descriptor travel in one message, so anything but one byte sent counts
  // as a failed reply.
  if (sent != 1) {
    return fail(Error::io(ErrorKind::kWriteZero, "descriptor broker sent an incomplete response"));
  }
  return {};
}

// --- client ----------------------------------------------------------------

std::array<unsigned char, kDescriptorRequestSize> encode_descriptor_request(
    const DescriptorTicket& ticket) {
  std::array<unsigned char, kDescriptorRequestSize> request{};
  std::memcpy(request.data(), kDescriptorRequestMagic.data(), kDescriptorRequestMagic.size());
  std::memcpy(request.data() + 8, ticket.secret.data(), kDescriptorSecretSize);
  for (size_t i = 0; i < 8; ++i) {
    // Shifting by 56 - 8i writes the most significant byte first, the mirror of the server's
    // decode.
    request[40 + i] = static_cast<unsigned char>(ticket.root_id >> (56 - 8 * i));
  }
  request[48] = static_cast<unsigned char>(ticket.kind);
  return request;
}

Result<UniqueFd> request_broker_descriptor(const DescriptorTicket& ticket) {
  VEZ_TRY_CTX(const UniqueFd socket, platform::connect_unix_socket(ticket.socket_path),
              "connect to descriptor broker " + escape_path_for_display(ticket.socket_path));
  // Bounds each send and receive, so a broker that stops answering ends the request after ten
  // seconds.
  VEZ_TRY(platform::set_socket_timeouts(socket.get(), std::chrono::seconds(10)));
  const auto closed = [] {
    return fail(
        Error::io(ErrorKind::kUnexpectedEof, "descriptor broker closed without a response"));
  };
  // A broker that ends while our connection still waits in its listener's
  // queue resets it: that is the same event as a close before answering.
  const auto reset = [](const Error& e) {
    return e.os_code() == ECONNRESET || e.os_code() == EPIPE;
  };
  if (auto sent = platform::send_all(socket.get(), encode_descriptor_request(ticket)); !sent) {
    if (reset(sent.error())) return closed();
    return fail(std::move(sent.error()));
  }

  // Room for one byte more than a reply holds, to see an oversized one.
  unsigned char reply_bytes[2] = {};
  auto received = platform::receive_with_descriptors(
      socket.get(), reply_bytes, 1, "descriptor broker returned malformed ancillary data");
  if (!received) {
    if (reset(received.error())) return closed();
    return fail(std::move(received.error()));
  }
  platform::ReceivedMessage reply = std::move(*received);
  // A reply of zero bytes means the broker closed without writing a status.
  if (reply.size == 0) return closed();
  if (reply.size > 1) {
    return fail(
        Error::io(ErrorKind::kInvalidData, "descriptor broker returned an oversized response"));
  }
  const unsigned char status = reply_bytes[0];
  const bool attached = !reply.descriptors.empty();
  if (status == static_cast<unsigned char>(DescriptorBrokerStatus::kSuccess)) {
    if (!attached) return fail("descriptor broker returned success without a descriptor");
    // The only success path; the first attached descriptor is moved out to the caller.
    return std::move(reply.descriptors.front());
  }
  // The reply, and any descriptor it holds, is dropped on return.
  if (attached) return fail("descriptor broker attached a descriptor to an error response");
  switch (static_cast<DescriptorBrokerStatus>(status)) {
    case DescriptorBrokerStatus::kRejected:
      return fail("descriptor broker rejected the session root request");
    case DescriptorBrokerStatus::kDuplicationFailed:
      return fail("descriptor broker could not duplicate the session root");
    // Covers every byte other than the three known statuses.
    default:
      return fail("descriptor broker returned unknown status " + std::to_string(status));
  }
}

// --- tickets ---------------------------------------------------------------

bool ticket_matches_broker(const DescriptorTicket& ticket, std::string_view socket_path,
                           const DescriptorSecret& secret) {
  // The secret comparison always runs, whatever the path, before both results are combined.
  const bool secret_ok = crypto::constant_time_equal(ticket.secret, secret);
  return secret_ok && ticket.socket_path == socket_path;
}

}  // namespace vez::mapping
