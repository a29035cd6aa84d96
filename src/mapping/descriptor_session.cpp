/*
 * Hands out tickets for open descriptors through a per-session broker that is started on first use
 * and kept in shared state guarded by one mutex. Registration checks each descriptor's file type
 * with fstat, adds the descriptor to the broker's registry under a root id, and then issues a
 * ticket carrying the broker's socket path, secret, id and kind. Resolution duplicates the
 * descriptor locally when this session owns a broker and the ticket matches it; otherwise it asks
 * the broker the ticket names. Closing sets an atomic flag first, so new work fails, then takes
 * the broker out under the lock and destroys it once the lock is released.
 */
#include "mapping/descriptor_session.h"

#include <sys/stat.h>

#include "base/mutex.h"
#include "mapping/descriptor_broker.h"

namespace vez::mapping {

using platform::UniqueFd;

// Every copy of a session shares this through the shared_ptr made in new_descriptor_session.
// `closed` is atomic so callers can test it before taking `mu`, while `broker` is only read or
// changed with `mu` held.
struct DescriptorSession::State {
  DescriptorSessionOptions options;
  std::atomic<bool> closed{false};
  Mutex mu;
  std::optional<DescriptorBroker> broker GUARDED_BY(mu);
};

namespace {

Error closed_error() { return Error("descriptor session is closed"); }

// Under the session lock: the broker, started on demand.
Result<DescriptorBroker*> broker_on_demand(DescriptorSession::State& state) REQUIRES(state.mu) {
  // close_descriptor_session sets the flag before it takes the lock, so any call that gets the
  // lock after the broker was swapped out sees the flag here and cannot start a new broker.
  if (state.closed.load()) return fail(closed_error());
  if (!state.broker) {
    // Runs at most once while a broker is held; later calls find `broker` set and reuse it. A
    // failed start leaves `broker` empty, so the next call tries again.
    VEZ_TRY(DescriptorBroker broker, start_descriptor_broker(DescriptorBrokerOptions{
                                         .root_limit = state.options.root_limit,
                                         .connection_slots = state.options.connection_slots,
                                         .signal_cleanup = state.options.signal_cleanup,
                                         .connection_timeout = state.options.connection_timeout,
                                     }));
    state.broker.emplace(std::move(broker));
  }
  return &*state.broker;
}

Result<std::vector<RegisteredRootId>> allocate_descriptor_root_id(
    DescriptorBroker& broker, std::vector<RegisteredDescriptor> entries) {
  // register_descriptor_source_root pairs ids[i] with roots[i], so it relies on the ids coming
  // back in the order of `entries`.
  return broker.registry->add(std::move(entries), broker.root_limit);
}

Result<DescriptorTicket> issue_descriptor_ticket(const DescriptorBroker& broker,
                                                 RegisteredRootId id, DescriptorTicketKind kind) {
  // The ticket carries the broker's secret and socket path, which resolve_descriptor_ticket and
  // release_stream_capability later compare to decide whether a ticket belongs to this broker.
  if (!broker.registry->can_serve(id, kind)) {
    return fail("unknown descriptor session root " + std::to_string(id));
  }
  return DescriptorTicket{
      .socket_path = broker.socket_path(), .secret = broker.secret, .root_id = id, .kind = kind};
}

// fstat of `fd`, the mode only.
Result<mode_t> file_type(int fd, const char* context) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_last_os(context ? context : "");
  // Masking with S_IFMT keeps only the type bits, so callers can compare with S_IFDIR or S_IFREG
  // whatever the permission bits are.
  return st.st_mode & S_IFMT;
}

}  // namespace

// Starts no broker; the first registration or new_descriptor_session_with_broker does, so a
// session that never registers opens no socket.
DescriptorSession new_descriptor_session(const DescriptorSessionOptions& options) {
  auto state = std::make_shared<DescriptorSession::State>();
  state->options = options;
  return DescriptorSession(std::move(state));
}

Result<DescriptorSession> new_descriptor_session_with_broker(
    const DescriptorSessionOptions& options) {
  DescriptorSession session = new_descriptor_session(options);
  // The lock is taken because broker_on_demand requires `mu`. Starting the broker here makes a
  // start failure show up at creation rather than at the first registration.
  MutexLock lock(session.state().mu);
  VEZ_TRY(broker_on_demand(session.state()));
  return session;
}

Result<std::vector<SourceRootTickets>> register_descriptor_source_root(
    const DescriptorSession& session, std::vector<SourceRootDescriptors> roots) {
  std::vector<SourceRootTickets> tickets;
  // An empty list returns no tickets without checking `closed` or starting a broker.
  if (roots.empty()) return tickets;
  auto& state = session.state();
  // This cheap test skips the lock for a closed session; broker_on_demand repeats it under the
  // lock.
  if (state.closed.load()) return fail(closed_error());
  MutexLock lock(state.mu);
  VEZ_TRY(DescriptorBroker * broker, broker_on_demand(state));

  std::vector<RegisteredDescriptor> entries;
  std::vector<bool> has_leaf;
  entries.reserve(roots.size());
  // Every root is type-checked before any descriptor is moved into `entries`, so one bad root
  // fails the whole call with nothing registered.
  for (auto& root : roots) {
    VEZ_TRY(mode_t dir_type,
            file_type(root.directory.get(),
                      "inspect source directory registered with descriptor session"));
    if (dir_type != S_IFDIR) return fail("source authority roots must be directories");
    if (root.leaf.valid()) {
      VEZ_TRY(mode_t leaf_type,
              file_type(root.leaf.get(), "inspect source leaf registered with descriptor session"));
      if (leaf_type == S_IFDIR) return fail("exact source objects must not be directories");
    }
  }
  for (auto& root : roots) {
    // Recorded before the move below, because after it `root.leaf` no longer holds the descriptor.
    has_leaf.push_back(root.leaf.valid());
    // Each entry is registered as a directory, even one with a leaf; the leaf ticket is issued
    // later from the same id with kSourceLeaf.
    entries.push_back(RegisteredDescriptor{std::move(root.directory), std::move(root.leaf),
                                           DescriptorTicketKind::kDirectory});
  }
  VEZ_TRY(auto ids, allocate_descriptor_root_id(*broker, std::move(entries)));
  tickets.reserve(ids.size());
  // Example: two roots, only the second with a leaf, give {dir ticket for ids[0]} and {dir ticket
  // for ids[1], leaf ticket for ids[1]}.
  for (size_t i = 0; i < ids.size(); ++i) {
    VEZ_TRY(DescriptorTicket directory,
            issue_descriptor_ticket(*broker, ids[i], DescriptorTicketKind::kDirectory));
    std::optional<DescriptorTicket> leaf;
    if (has_leaf[i]) {
      VEZ_TRY(leaf, issue_descriptor_ticket(*broker, ids[i], DescriptorTicketKind::kSourceLeaf));
    }
    tickets.push_back({std::move(directory), std::move(leaf)});
  }
  return tickets;
}

Result<DescriptorTicket> register_descriptor_session_root(const DescriptorSession& session,
                                                          UniqueFd directory) {
  auto& state = session.state();
  if (state.closed.load()) return fail(closed_error());
  MutexLock lock(state.mu);
  VEZ_TRY(DescriptorBroker * broker, broker_on_demand(state));
  VEZ_TRY(mode_t type,
          file_type(directory.get(), "inspect directory registered with descriptor session"));
  if (type != S_IFDIR) return fail("only directories may be registered as session roots");
  std::vector<RegisteredDescriptor> entries;
  entries.push_back({std::move(directory), UniqueFd(), DescriptorTicketKind::kDirectory});
  VEZ_TRY(auto ids, allocate_descriptor_root_id(*broker, std::move(entries)));
  // Exactly one entry was added, so the front id is the directory's.
  return issue_descriptor_ticket(*broker, ids.front(), DescriptorTicketKind::kDirectory);
}

// Unless `released_` is set, dropping the capability removes its stream entry from the session's
// registry.
StreamCapability::~StreamCapability() {
  if (!released_) release_stream_capability(session_, ticket_);
}

Result<StreamCapability> open_stream_capability(const DescriptorSession& session, UniqueFd file,
                                                bool write) {
  // The type is checked before the closed test and the lock, so a file that is not regular fails
  // without touching the session.
  VEZ_TRY(mode_t type, file_type(file.get(), nullptr));
  if (type != S_IFREG) return fail("stream capability requires a regular file");
  auto& state = session.state();
  if (state.closed.load()) return fail(closed_error());
  MutexLock lock(state.mu);
  VEZ_TRY(DescriptorBroker * broker, broker_on_demand(state));
  const auto kind = write ? DescriptorTicketKind::kStreamWrite : DescriptorTicketKind::kStreamRead;
  std::vector<RegisteredDescriptor> entries;
  entries.push_back({std::move(file), UniqueFd(), kind});
  VEZ_TRY(auto ids, allocate_descriptor_root_id(*broker, std::move(entries)));
  VEZ_TRY(DescriptorTicket ticket, issue_descriptor_ticket(*broker, ids.front(), kind));
  return StreamCapability(session, std::move(ticket));
}

// Does nothing when the session has no broker (never started, or already closed) or the ticket
// came from another broker, so it can run after close_descriptor_session.
void release_stream_capability(const DescriptorSession& session, const DescriptorTicket& ticket) {
  auto& state = session.state();
  MutexLock lock(state.mu);
  if (!state.broker ||
      !ticket_matches_broker(ticket, state.broker->socket_path(), state.broker->secret)) {
    return;
  }
  state.broker->registry->remove_stream(ticket.root_id);
}

Result<UniqueFd> resolve_descriptor_ticket(const DescriptorSession& session,
                                           const DescriptorTicket& ticket) {
  auto& state = session.state();
  {
    MutexLock lock(state.mu);
    if (state.broker) {
      // A ticket is honoured locally only when both socket path and secret match this broker.
      if (!ticket_matches_broker(ticket, state.broker->socket_path(), state.broker->secret)) {
        return fail("descriptor ticket does not belong to this endpoint session");
      }
      VEZ_TRY(auto duplicate, state.broker->registry->duplicate(ticket.root_id, ticket.kind));
      // An empty result means the registry holds no entry for this id and kind, for example a
      // stream that was already released.
      if (!duplicate) {
        return fail("unknown descriptor session root " + std::to_string(ticket.root_id));
      }
      return std::move(*duplicate);
    }
  }
  // Another process's broker: talk to it without holding the session lock.
  if (state.closed.load()) return fail(closed_error());
  return request_broker_descriptor(ticket);
}

void close_descriptor_session(const DescriptorSession& session) {
  auto& state = session.state();
  // Set before taking the lock so that any call acquiring the lock afterwards fails in
  // broker_on_demand instead of starting a fresh broker.
  state.closed.store(true);
  std::optional<DescriptorBroker> broker;
  {
    MutexLock lock(state.mu);
    // After the swap `state.broker` is empty, which later calls treat as having no local broker.
    broker.swap(state.broker);
  }
  // Destroyed here, outside the lock: the listener stops and the directory goes.
}

// nullopt while no broker runs: before the first registration or after close.
std::optional<std::string> descriptor_session_socket_path(const DescriptorSession& session) {
  auto& state = session.state();
  MutexLock lock(state.mu);
  if (!state.broker) return std::nullopt;
  return state.broker->socket_path();
}

}  // namespace vez::mapping
