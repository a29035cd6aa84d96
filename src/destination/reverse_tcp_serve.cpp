/*
 * Serves the two reverse TCP requests of an approved copy, both looked up by token in its
 * TransferEntry. A probe checks the port, has the copy's grant admit the sender's listener, probes
 * the advertised and server addresses outside the lock, and stores the selected addresses as the
 * entry's reverse_tcp. An open requires that stored path: it connects, writes the key proof,
 * replies Ready, and runs one server session over the encrypted data connection. Meanwhile a
 * watcher thread ties the data connection's life to the return channel. A probe must therefore
 * succeed for a token before any open of it can.
 */
#include "destination/reverse_tcp_serve.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "destination/frames.h"
#include "platform/fd_io.h"
#include "platform/network.h"
#include "platform/threads.h"
#include "platform/unix_socket.h"
#include "server/request_authority.h"
#include "server/server_session.h"
#include "server/tcp_data_listener.h"
#include "session/data_paths.h"
#include "session/endpoint_text.h"
#include "wire/tcp_records.h"

namespace vez::destination {
namespace {

constexpr size_t kReverseTcpKeyBytes = 32;
constexpr std::chrono::seconds kDataSocketTimeout{10};
// What the grant checks of a listener request beyond its range and
// congestion control: an encrypted listener's key and token sizes.
constexpr size_t kListenerKeyBytes = 32;
constexpr size_t kListenerTokenBytes = 16;

// The copy's grant admits the sender's listener as the listener request
// of its signed control connection.
Status admit_listener(RequestAuthority& authority, const ProbeRequest& probe) {
  // The request mirrors the listener the sender signed. Once admitted it is settled with Ok right
  // away, and an authorize failure becomes the probe's refusal.
  req::TcpListen listen;
  listen.key = std::vector<uint8_t>(kListenerKeyBytes);
  listen.token = std::vector<uint8_t>(kListenerTokenBytes);
  listen.first_port = probe.ports.first;
  listen.last_port = probe.ports.second;
  listen.congestion_control = probe.congestion_control;
  WireRequest request(std::move(listen));
  VEZ_TRY(std::unique_ptr<AuthorizedRequest> admitted, authority.authorize(request, true));
  authority.settle(std::move(admitted), WireResponse(resp::Ok{}));
  return {};
}

// Shuts the data connection down as soon as the return channel delivers
// anything, closes or fails.
void watch_return_channel(platform::UniqueFd channel, platform::UniqueFd data) {
  unsigned char byte = 0;
  ssize_t n = 0;
  // Any outcome ends the wait except EINTR: one byte (n = 1), end of stream (0) or another error.
  // Both descriptors close when the function returns.
  do {
    n = ::recv(channel.get(), &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  ::shutdown(data.get(), SHUT_RDWR);
}

struct OpenedTransfer {
  std::shared_ptr<RequestAuthority> authority;
  std::optional<mapping::DescriptorSession> descriptors;
  std::shared_ptr<const TcpDataPath> path;
  mapping::TrackedConnection tracked;
};

// All checks and copies happen under `state`. The copy needs an open control channel with its
// descriptor session, and a path from an earlier successful probe.
Result<OpenedTransfer> take_open_transfer(ReturnConnectionContext& context, const OpenRequest& open,
                                          int connection) {
  MutexLock lock(context.state);
  TransferEntry* entry = find_transfer(context, open.token);
  if (entry == nullptr) return fail("unknown transfer authorization");
  if (!entry->control_opened || !entry->descriptors) {
    return fail("transfer control channel has not opened");
  }
  if (!entry->reverse_tcp) return fail("reverse TCP was not set up");
  OpenedTransfer opened;
  opened.authority = entry->authority;
  opened.descriptors = entry->descriptors;
  opened.path = entry->reverse_tcp;
  // The end of the copy's control channel shuts this channel down, and
  // with it (through the watcher) the data connection.
  VEZ_TRY(platform::UniqueFd duplicate, platform::duplicate_cloexec(connection));
  // shutdown acts on the socket, not the descriptor, so when the copy's channels are shut down
  // through this duplicate, the watcher's own duplicate sees it too.
  VEZ_TRY(opened.tracked,
          mapping::private_broker_track_connection(entry->channels, std::move(duplicate)));
  return opened;
}

// One worker session over the encrypted data connection.
Status serve_worker(platform::UniqueFd socket, const wire::TcpRecordKey& key,
                    const OpenedTransfer& opened) {
  // The raw descriptor is taken before the socket is moved into the channel, for the Hello
  // callback and the session.
  const int fd = socket.get();
  VEZ_TRY(wire::TcpRecordChannel channel, wire::helper_data_channel(std::move(socket), key, 0));
  TcpDataConnection data;
  data.reader = std::move(channel.reader);
  data.writer = std::move(channel.writer);
  // The key proves the connection; its Hello carries no token.
  data.hello_done = [fd] { return platform::clear_socket_timeouts(fd); };
  data.socket = fd;
  // Runs until the session ends; its status is what serve_reverse_tcp_open returns.
  return run_server_session_tcp(std::move(data), *opened.descriptors, opened.authority);
}

}  // namespace

Status serve_reverse_tcp_probe(ReturnConnectionContext& context, const ProbeRequest& probe,
                               int connection) {
  std::shared_ptr<RequestAuthority> authority;
  {
    // Only the authority is taken here; the lock is released before the slow probing below.
    MutexLock lock(context.state);
    TransferEntry* entry = find_transfer(context, probe.token);
    if (entry == nullptr) return fail("unknown transfer authorization");
    if (!entry->control_opened) return fail("transfer control channel has not opened");
    authority = entry->authority;
  }
  // A range of 0–0 admits any port; otherwise the port must lie within the range, and port 0 is
  // always refused. Example: a range of 40000–40010 refuses 40011 and admits 40005.
  const bool any_port = probe.ports.first == 0 && probe.ports.second == 0;
  if (probe.port == 0 ||
      (!any_port && (probe.port < probe.ports.first || probe.port > probe.ports.second))) {
    return fail("reverse TCP port is outside the approved range");
  }
  // The grant is asked before any address is probed, so a refused listener costs no connection
  // attempts.
  VEZ_TRY(admit_listener(*authority, probe));

  std::vector<AdvertisedAddress> advertised;
  for (const auto& [address, speed] : probe.advertised) {
    advertised.push_back(AdvertisedAddress{address, speed});
  }
  DataProbeEndpoint server{context.server_host, context.server_port, {context.ssh_program}};
  VEZ_TRY(std::vector<TcpCandidate> candidates,
          probe_tcp_candidates(server, advertised, probe.port));
  // Marks which candidates to use: only the selected ones go into the path, yet all of them are
  // reported in the reply.
  select_tcp_candidates_by_link_speed(candidates);
  auto path = std::make_shared<TcpDataPath>();
  for (const TcpCandidate& c : candidates) {
    if (c.selected) path->addresses.push_back(c.address);
  }
  if (path->addresses.empty()) return fail("no advertised data address is reachable");
  path->congestion_control = probe.congestion_control;
  path->port = probe.port;
  {
    MutexLock lock(context.state);
    TransferEntry* entry = find_transfer(context, probe.token);
    // The copy may have been forgotten, or its token reused, while probing. Comparing the
    // authority pointer ensures the path is stored on the same approved copy.
    if (entry == nullptr || entry->authority != authority) {
      return fail("transfer ended during TCP setup");
    }
    // A later probe of the same token overwrites this path.
    entry->reverse_tcp = std::move(path);
  }
  return write_reply(connection, DestinationReply(TcpProbed{std::move(candidates)}));
}

Status serve_reverse_tcp_open(ReturnConnectionContext& context, const OpenRequest& open,
                              int connection) {
  // The key must be exactly 32 bytes before it is copied into the record key.
  if (open.key.size() != kReverseTcpKeyBytes) return fail("invalid reverse TCP key");
  wire::TcpRecordKey key;
  std::copy(open.key.begin(), open.key.end(), key.begin());
  // Transfer checks and channel tracking happen before any outbound connection is made.
  VEZ_TRY(OpenedTransfer opened, take_open_transfer(context, open, connection));

  Result<platform::UniqueFd> connected = connect_data_address(*opened.path);
  if (!connected) {
    // A congestion control failure is answered in-band and ends the request without error; any
    // other connection failure becomes the refusal.
    if (error_is_tcp_congestion_failure(connected.error())) {
      return write_reply(connection,
                   DestinationReply(TcpCongestionRejected{connected.error().to_string()}));
    }
    return fail(std::move(connected.error()));
  }
  platform::UniqueFd socket = std::move(*connected);
  VEZ_TRY(platform::set_tcp_nodelay(socket.get()));
  // These timeouts bound the proof write and the session's Hello; serve_worker's hello_done clears
  // them.
  VEZ_TRY(platform::set_socket_timeouts(socket.get(), kDataSocketTimeout));
  const auto proof = wire::reverse_connection_proof(key);
  VEZ_TRY(platform::write_all(socket.get(),
                              std::string_view(reinterpret_cast<const char*>(proof.data()),
                                               proof.size())));
  // Ready goes out only after the proof is written on the data connection.
  VEZ_TRY(write_reply(connection, DestinationReply(Ready{})));
  // The return channel now stays open for the whole session, so its request timeouts must not end
  // it.
  VEZ_TRY(platform::clear_socket_timeouts(connection));

  // The watcher owns its own duplicates, so it can shut the data connection down whenever the
  // worker releases the originals.
  VEZ_TRY(platform::UniqueFd watched_channel, platform::duplicate_cloexec(connection));
  VEZ_TRY(platform::UniqueFd watched_data, platform::duplicate_cloexec(socket.get()));
  VEZ_TRY(platform::Thread watcher,
          platform::start_thread("vez-rtcp-watch",
                                 [channel = std::move(watched_channel),
                                  data = std::move(watched_data)]() mutable {
                                   watch_return_channel(std::move(channel), std::move(data));
                                 }));
  Status served = serve_worker(std::move(socket), key, opened);
  // Wakes the watcher.
  ::shutdown(connection, SHUT_RDWR);
  // Shutting the return channel down first makes the watcher's recv return; without it, the join
  // could wait until the sender closes the channel.
  watcher.join();
  return served;
}

}  // namespace vez::destination
