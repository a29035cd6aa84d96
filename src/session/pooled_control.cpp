#include "session/pooled_control.h"

#include "base/mutex.h"
#include "output/output.h"
#include "platform/threads.h"
#include "session/endpoint_text.h"
#include "session/helper_start.h"
#include "session/persistence_scope.h"
#include "session/remote_connection.h"
#include "session/session_pool.h"
#include "wire/byte_stream.h"

namespace vez {
namespace {

bool pool_applies(const RemoteEndpointSpec& spec) {
  return spec.persistence_scope && spec.persistence_scope->persistent && !spec.loopback &&
         !spec.route && is_openssh_program(spec.ssh_command.front());
}

// The spare's standard error is read to its end so the far side never
// blocks on it; what it says is not used.
void drain_in_background(platform::UniqueFd fd) {
  // Without the thread the descriptor closes here; the far side then sees
  // a closed pipe instead of a reader.
  (void)platform::start_detached_thread("vez-pool-stderr", [fd = std::move(fd)]() mutable {
    (void)collect_child_pipe_output(fd.release(), kChildOutputLimit);
  });
}

std::unique_ptr<RemoteSession> ask_pool(const RemoteEndpointSpec& spec, bool compress) {
  if (!pool_applies(spec)) return nullptr;
  const std::string program = format_remote_command(spec, {"--server"});
  std::optional<PooledSessionDescriptors> spare =
      take_pooled_session(spec.persistence_scope->control_path, program);
  if (!spare) return nullptr;
  const std::string endpoint = format_remote_endpoint(spec);
  // The spare answered its Hello when it was made; that answer waits in
  // the pipe even after the master under it died. A master that no longer
  // accepts on its socket means the spare is dead too.
  if (!control_socket_accepts(spec.persistence_scope->control_path)) {
    if (debug_output_enabled()) {
      print_stderr_line("vez: " + endpoint +
                        ": the SSH master of the session pool is gone; "
                        "connecting directly");
    }
    return nullptr;
  }

  drain_in_background(std::move(spare->stderr_fd));
  RemoteConnection connection;
  connection.responses = std::make_unique<FdReader>(spare->stdout_fd.release(), true);
  connection.requests = std::make_unique<FdWriter>(spare->stdin_fd.release(), true);
  connection.endpoint = endpoint;
  connection.queue_depth = 4;
  connection.compress = compress;
  connection.pooled = true;
  connection.preamble_sent = true;  // the pool wrote the preamble and the Hello
  auto session = RemoteConnectionSession::start(std::move(connection));
  Status ready = session ? await_hello_ok(**session, false) : Status(fail(session.error()));
  if (!ready) {
    if (debug_output_enabled()) {
      print_stderr_line("vez: " + endpoint + ": pooled session unusable (" +
                        ready.error().to_string() + "); connecting directly");
    }
    return nullptr;
  }
  if (debug_output_enabled()) {
    print_stderr_line("vez: " + endpoint + ": control connection from the session pool");
  }
  record_handshake_state(*spec.session_state, **session);
  note_background_receiving(spec);
  return std::unique_ptr<RemoteSession>(std::move(*session));
}

}  // namespace

PooledSessionSlot::PooledSessionSlot() = default;
PooledSessionSlot::~PooledSessionSlot() = default;

std::unique_ptr<RemoteSession> take_pooled_control_connection(const RemoteEndpointSpec& spec,
                                                              bool compress) {
  if (PooledSessionSlot* slot = spec.pooled_session.get()) {
    MutexLock lock(slot->mutex_);
    if (slot->ready_) return std::move(slot->parked_);
  }
  return ask_pool(spec, compress);
}

void prefetch_pooled_control_connection(const RemoteEndpointSpec& spec, bool enabled) {
  if (!enabled || !spec.pooled_session) return;
  std::unique_ptr<RemoteSession> session = take_pooled_control_connection(spec, true);
  std::unique_ptr<RemoteSession> previous;
  {
    MutexLock lock(spec.pooled_session->mutex_);
    previous = std::move(spec.pooled_session->parked_);
    spec.pooled_session->parked_ = std::move(session);
    spec.pooled_session->ready_ = true;
  }
}

}  // namespace vez
