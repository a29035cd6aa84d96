/*
 * Opens the channels of an approved copy to a named destination over its return route, and checks
 * the receiving machine's receipt after the copy. Each open parses the "named-v2:..." route into a
 * registration and a token, sends one message on a return channel and reads one reply within
 * kChannelOpenTimeout. A Ready reply hands over the stream with its socket timeouts cleared;
 * worker channels then stay open, while probe channels close once their answer is read.
 * ApprovedCopy::check runs last, on the destination's control session, and verifies the receipt
 * against the stored approval, secret and policy.
 */
#include "named_copy/transfer_channels.h"

#include <chrono>

#include "destination/forward_relay.h"
#include "destination/frames.h"
#include "destination/registry.h"
#include "destination/return_handoff.h"
#include "platform/unix_socket.h"
#include "session/receipt_source.h"
#include "session/remote_session.h"

namespace vez {
namespace {

// Bounds each single exchange on a return channel, whether it opens a channel, a worker or a
// probe.
constexpr std::chrono::seconds kChannelOpenTimeout{60};

// The reverse TCP requests of a copy's data workers, over its route: a
// probe's channel closes with its answer, a worker's stays open for the
// worker's life.
class NamedReverseRoute final : public ReverseRouteClient {
 public:
  Result<ReverseRouteAnswer> open_worker_channel(const std::string& route, std::span<const uint8_t>,
                                                 const wire::TcpRecordKey& key) override {
    VEZ_TRY(destination::Route parsed, destination::parse_named_destination_route(route));
    // The worker's TCP record key travels as raw bytes copied into a string, next to the route's
    // token.
    destination::OpenRequest open{parsed.token, std::string(key.begin(), key.end())};
    VEZ_TRY(destination::ReturnExchange exchange,
            destination::exchange_on_return_channel(
                parsed.registration, destination::Message{std::move(open)}, kChannelOpenTimeout));
    if (std::holds_alternative<destination::Ready>(exchange.reply)) {
      // The stream now lives as long as the worker, so any socket timeout left from the exchange
      // is cleared first.
      VEZ_TRY(platform::clear_socket_timeouts(exchange.stream.get()));
      return ReverseRouteAnswer(ReverseWorkerUnderWay{std::move(exchange.stream)});
    }
    // Any reply other than Ready goes back as an answer, so the caller sees the refusal or the
    // unexpected reply and not a stream.
    return answer_of(std::move(exchange.reply));
  }

  Result<ReverseRouteAnswer> probe(const ReverseProbeRequest& request) override {
    VEZ_TRY(destination::Route parsed, destination::parse_named_destination_route(request.route));
    destination::ProbeRequest probe;
    probe.token = parsed.token;
    probe.port = request.port;
    probe.ports = {request.ports.first, request.ports.last};
    for (const AdvertisedAddress& a : request.advertised) {
      probe.advertised.emplace_back(a.address, a.link_speed_mbps);
    }
    probe.congestion_control = request.congestion_control;
    VEZ_TRY(destination::ReturnExchange exchange,
            destination::exchange_on_return_channel(
                parsed.registration, destination::Message{std::move(probe)}, kChannelOpenTimeout));
    // A probe's channel ends with its answer, so the stream is closed before the reply is read.
    exchange.stream.reset();
    return answer_of(std::move(exchange.reply));
  }

 private:
  static ReverseRouteAnswer answer_of(destination::DestinationReply reply) {
    if (auto* probed = std::get_if<destination::TcpProbed>(&reply)) {
      return ReverseProbeCandidates{std::move(probed->candidates)};
    }
    if (auto* rejected = std::get_if<destination::TcpCongestionRejected>(&reply)) {
      return ReverseCongestionRefused{std::move(rejected->text)};
    }
    if (std::holds_alternative<destination::Ready>(reply)) return ReverseOtherAnswer{"Ready"};
    if (std::holds_alternative<destination::Approved>(reply)) return ReverseOtherAnswer{"Approved"};
    // This is reached by every reply that is not TcpProbed, TcpCongestionRejected, Ready or
    // Approved.
    return ReverseOtherAnswer{"Identity"};
  }
};

}  // namespace

Status ApprovedCopy::check(RemoteSession& destination) {
  // The receipt is asked for first, then read back from the same session's frames.
  VEZ_TRY(destination.send_request(req::IssueReceipt{}));
  VEZ_TRY(attest::VerifiedReceipt receipt,
          attest::read_verified_receipt(receipt_frame_source(destination), secret_,
                                        approval_.receipt_key, approval_.enrollment,
                                        approval_.request, approval_.digest, policy_));
  switch (receipt.terminal.status) {
    case attest::ReceiptStatus::kClean:
      return {};
    case attest::ReceiptStatus::kFailed:
      return fail("receiving machine reports Failed");
    case attest::ReceiptStatus::kIncomplete:
      return fail("receiving machine reports Incomplete");
  }
  // Reached only by a status value outside the three cases above.
  return fail("receiving machine reports an unknown outcome");
}

Result<platform::UniqueFd> open_named_transfer_channel(const std::string& route, bool control) {
  VEZ_TRY(destination::Route parsed, destination::parse_named_destination_route(route));
  VEZ_TRY(destination::ReturnExchange exchange,
          destination::exchange_on_return_channel(
              parsed.registration,
              destination::Message{destination::OpenChannel{parsed.token, control}},
              kChannelOpenTimeout));
  // Anything but Ready fails, including a probe or approval reply.
  if (!std::holds_alternative<destination::Ready>(exchange.reply)) {
    return fail("named transfer channel was not opened");
  }
  VEZ_TRY(platform::clear_socket_timeouts(exchange.stream.get()));
  return std::move(exchange.stream);
}

std::shared_ptr<ReverseRouteClient> named_reverse_route() {
  return std::make_shared<NamedReverseRoute>();
}

}  // namespace vez
