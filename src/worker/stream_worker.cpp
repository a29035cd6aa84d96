/*
 * Binds a worker session to one regular file named by a stream read or write ticket, then serves
 * bounded block reads or digest-checked range writes on that descriptor. open_stream_worker_ticket
 * resolves the ticket and checks the file and options through check_stream_worker_file. It then
 * stores the result as the session's active stream entry, together with a binding to the ticket's
 * endpoint. stream_read_block and stream_write_range dereference state.active_stream without
 * checking it, so a caller must make sure an entry exists first. Each of them counts its bytes on
 * the session's actor when there is one.
 */
#include "worker/stream_worker.h"

#include <sys/stat.h>

#include "fsops/hashing.h"
#include "worker/source_entries.h"

namespace vez {
namespace {

// Bounds on the per-request byte limit that a ticket's options may set: check_stream_worker_file
// refuses any size outside 512 to 67,108,864 bytes, which is 64 × 1024 × 1024.
constexpr uint64_t kMinStreamRequest = 512;
constexpr uint64_t kMaxStreamRequest = 67'108'864;

}  // namespace

Result<ActiveStreamEntry> check_stream_worker_file(platform::UniqueFd fd, bool write,
                                                   const StreamOptions& options) {
  struct stat st;
  // fstat runs on the descriptor, not on a path, so the regular-file check applies to exactly the
  // file that will later be read or written. Directories, pipes and devices are refused.
  if (::fstat(fd.get(), &st) != 0) return fail_last_os();
  if (!S_ISREG(st.st_mode)) return fail("stream worker needs a regular file");
  if (options.request_size < kMinStreamRequest || options.request_size > kMaxStreamRequest) {
    return fail("invalid stream request size");
  }
  return ActiveStreamEntry{std::move(fd), options.request_size, options.algorithm,
                           options.range_digests, write};
}

Status open_stream_worker_ticket(WorkerSessionState& state, const StreamFileTicket& stream) {
  const DescriptorTicket& ticket = stream.ticket;
  // Once a session is bound, it stays with one endpoint: a later ticket may switch to another
  // file, but only if it has the same socket path and secret.
  if (state.stream_binding && (state.stream_binding->socket_path != ticket.socket_path ||
                               state.stream_binding->secret != ticket.secret)) {
    return fail("stream worker cannot change endpoint sessions");
  }
  // The ticket kind alone sets the direction. Any kind other than the two stream kinds is refused
  // before the descriptor is resolved.
  bool write = ticket.kind == DescriptorTicketKind::kStreamWrite;
  if (!write && ticket.kind != DescriptorTicketKind::kStreamRead) {
    return fail("stream worker requires an exact stream file ticket");
  }
  VEZ_TRY(platform::UniqueFd fd, mapping::resolve_descriptor_ticket(state.descriptors, ticket));
  VEZ_TRY(ActiveStreamEntry entry, check_stream_worker_file(std::move(fd), write, stream.options));
  // The entry and the binding are replaced only after resolution and the file checks both succeed,
  // so a ticket that fails leaves the earlier stream entry in place.
  state.active_stream = std::move(entry);
  state.stream_binding =
      StreamBinding{ticket.socket_path, ticket.secret, ticket.root_id, ticket.kind};
  return {};
}

Result<resp::Block> stream_read_block(WorkerSessionState& state, const req::ReadBlock& request) {
  ActiveStreamEntry& entry = *state.active_stream;
  // A read on a write entry, or one longer than the entry's request size, gets the same refusal as
  // a request that does not belong to a stream file.
  if (entry.write || request.length > entry.request_size)
    return fail(std::string(kNotForStreamFile));
  resp::Block block;
  block.off = request.offset;
  block.data.resize(request.length);
  {
    // The observation scope covers only the read itself. The byte count below is added after the
    // guard has ended.
    auto guard = observe_enter_operation(state.actor, ActorState::kSourceRead);
    VEZ_TRY_CTX(read_exact_at(entry.fd.get(), block.data, request.offset),
                "read complete stream range");
  }
  if (state.actor) state.actor->add_bytes(ActorState::kSourceRead, request.length);
  // The block is hashed only when the ticket's options asked for range digests; otherwise
  // block.hash stays unset.
  if (entry.range_digests) block.hash = digest_bytes(entry.algorithm, block.data);
  return block;
}

Status stream_write_range(WorkerSessionState& state, const req::WriteRange& request,
                          std::span<const unsigned char> payload) {
  ActiveStreamEntry& entry = *state.active_stream;
  if (!entry.write || payload.size() > entry.request_size)
    return fail(std::string(kNotForStreamFile));
  // The digest is checked before anything is written, so a range whose digest does not match
  // leaves the file unchanged.
  if (entry.range_digests && digest_bytes(entry.algorithm, payload) != request.digest) {
    return fail("stream range digest mismatch");
  }
  auto guard = observe_enter_operation(state.actor, ActorState::kDestinationWrite);
  VEZ_TRY(write_all_at(entry.fd.get(), payload, request.offset));
  if (state.actor) state.actor->add_bytes(ActorState::kDestinationWrite, payload.size());
  return {};
}

}  // namespace vez
