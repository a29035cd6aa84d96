// Descriptor sessions: the registry of open roots that one serving side lends
// out, and the tickets that stand for them.
//
// The file-operations layer registers source root directories (with the
// exact source object beside each), destination directories and stream
// files, and gets DescriptorTickets back. Whoever needs a descriptor later
// presents its ticket: inside the issuing session it is resolved directly
// from the registry; anywhere else it is redeemed through the session's
// broker socket (descriptor_broker.h). Borrowers know a session only by the
// socket path and secret in its tickets.
//
// A session starts without a broker; the first registration starts one.
// Closing a session is final: registrations and resolutions then fail with
// "descriptor session is closed", and its broker's socket is gone.
//
// Ownership: every registration takes ownership of the descriptors it is
// given, also when it fails (it then closes them all). A failed registration
// leaves the registry as it was.
//
// Threads: any thread may call any of these. A registration holds the
// session lock throughout (broker start, checks, identifiers, tickets); the
// registry lock is taken inside it, never the other way round. Resolution
// releases the session lock before it talks to another process's broker.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/descriptor_ticket.h"
#include "base/error.h"
#include "platform/unique_fd.h"

namespace vez::mapping {

struct DescriptorSessionOptions {
  size_t root_limit = 256;        // most roots registered at one time
  size_t connection_slots = 256;  // of its broker
  bool signal_cleanup = true;     // its broker's directory goes on SIGINT and SIGTERM
  std::chrono::nanoseconds connection_timeout = std::chrono::seconds(10);
};

// A shared handle: copies refer to the same session.
class DescriptorSession {
 public:
  struct State;
  explicit DescriptorSession(std::shared_ptr<State> state) : state_(std::move(state)) {}
  State& state() const { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

// A session with no broker yet (the serving side of a session).
DescriptorSession new_descriptor_session(const DescriptorSessionOptions& options = {});

// A session whose broker runs from the start; fails as start_descriptor_broker.
Result<DescriptorSession> new_descriptor_session_with_broker(
    const DescriptorSessionOptions& options = {});

// One source root: a directory and, optionally, the exact source object
// (file, symbolic link or special file, never a directory) beside it.
struct SourceRootDescriptors {
  platform::UniqueFd directory;
  platform::UniqueFd leaf;  // invalid when there is none
};

struct SourceRootTickets {
  DescriptorTicket directory;            // kind Directory
  std::optional<DescriptorTicket> leaf;  // kind SourceLeaf, same root_id
};

// Registers the roots together, all or none, and returns their tickets in
// input order. An empty list returns an empty list and starts no broker.
// Failures: "descriptor session is closed"; "inspect source directory
// registered with descriptor session: {os error}"; "source authority roots
// must be directories"; "inspect source leaf registered with descriptor
// session: {os error}"; "exact source objects must not be directories"; the
// root limit and identifier errors of DescriptorRegistry::add; a broker
// start failure.
Result<std::vector<SourceRootTickets>> register_descriptor_source_root(
    const DescriptorSession& session, std::vector<SourceRootDescriptors> roots);

// Registers a destination (or other) directory. Failures: "descriptor
// session is closed"; "inspect directory registered with descriptor session:
// {os error}"; "only directories may be registered as session roots"; as
// above.
Result<DescriptorTicket> register_descriptor_session_root(const DescriptorSession& session,
                                                          platform::UniqueFd directory);

// A registered stream file and its ticket. Destroying it releases the root
// (release_stream_capability); its identifier is never handed out again.
class StreamCapability {
 public:
  StreamCapability(DescriptorSession session, DescriptorTicket ticket)
      : session_(std::move(session)), ticket_(std::move(ticket)) {}
  ~StreamCapability();
  StreamCapability(StreamCapability&& other) noexcept
      : session_(other.session_), ticket_(std::move(other.ticket_)) {
    other.released_ = true;
  }
  StreamCapability(const StreamCapability&) = delete;
  StreamCapability& operator=(const StreamCapability&) = delete;
  StreamCapability& operator=(StreamCapability&&) = delete;

  const DescriptorTicket& ticket() const { return ticket_; }

 private:
  DescriptorSession session_;
  DescriptorTicket ticket_;
  bool released_ = false;
};

// Registers a regular file opened for reading (`write` false, a StreamRead
// ticket) or writing (a StreamWrite ticket). Failures: the operating-system
// error of fstat; "stream capability requires a regular file"; "descriptor
// session is closed"; as above.
Result<StreamCapability> open_stream_capability(const DescriptorSession& session,
                                                platform::UniqueFd file, bool write);

// Removes the stream root of `ticket` when the ticket is a stream ticket of
// this session's broker; anything else is ignored. Never fails.
void release_stream_capability(const DescriptorSession& session, const DescriptorTicket& ticket);

// An owned close-on-exec duplicate of the ticket's descriptor. Failures:
// "descriptor session is closed"; "descriptor ticket does not belong to this
// endpoint session" (a ticket of another broker in a session with its own);
// "unknown descriptor session root {id}"; the duplication error; the errors
// of request_broker_descriptor when the session has no broker and the ticket
// is redeemed through its socket.
Result<platform::UniqueFd> resolve_descriptor_ticket(const DescriptorSession& session,
                                                     const DescriptorTicket& ticket);

// Closes the session: sets the closed flag and stops its broker (its
// directory goes; the registry's descriptors close once no request thread
// holds them). Closing again does nothing.
void close_descriptor_session(const DescriptorSession& session);

// The socket path of the session's broker, when it has one.
std::optional<std::string> descriptor_session_socket_path(const DescriptorSession& session);

}  // namespace vez::mapping
