/*
 * Runs the S3 signing session over a named destination's return channel, for both the copying side
 * and the authorizing side. The copying side calls request_storage_authorization to get approval
 * and the configuration, then request_storage_signatures for each list of requests, and finally
 * finish_storage_authorization, which ReturnChannelSigning wraps behind StorageSigningChannel. The
 * authorizing side runs serve_storage_signing, which signs each batch through
 * sign_storage_signing_batch. Both sides cut their lists into frame-sized messages with
 * plan_ranges, so a sender never writes a frame the reader would refuse.
 */
#include "destination/storage_signing.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <utility>

#include "base/json_reader.h"
#include "destination/frames.h"
#include "destination/registry.h"
#include "output/output.h"
#include "platform/threads.h"
#include "s3/storage_authorization_json.h"

namespace vez::destination {

namespace {

// Upper bound on the wait for the owner to answer the `Storage` message with `Ready`.
constexpr auto kStorageApprovalWait = std::chrono::seconds(310);
// Applied to both receive and send once approval is given, so a stalled peer turns into a read or
// write error.
constexpr int kStorageChannelTimeoutSeconds = 60;

// Ranges of at most 128 items whose message, as written by `message_size`,
// fits one frame.
Result<std::vector<StorageSigningRange>> plan_ranges(
    size_t total, const std::function<size_t(size_t first, size_t count)>& message_size) {
  // Example: 300 items give {0,128}, {128,128} and {256,44} when every batch fits; if {0,128} is
  // too large it becomes {0,64}, then {0,32}, and so on.
  std::vector<StorageSigningRange> plan;
  size_t first = 0;
  while (first < total) {
    size_t count = std::min(kStorageSigningBatchLimit, total - first);
    // The size is measured by serializing the real message, so it counts the framing text as well
    // as the request bodies.
    while (message_size(first, count) > kNamedMessageLimit) {
      // A single item that does not fit can never be sent, so the whole plan fails rather than
      // splitting it further.
      if (count == 1) return fail("storage request exceeds the signing message limit");
      count /= 2;
    }
    plan.push_back({first, count});
    first += count;
  }
  return plan;
}

SignBatch sign_batch_of(const std::vector<std::string>& requests, StorageSigningRange range) {
  SignBatch batch;
  batch.requests.assign(requests.begin() + static_cast<std::ptrdiff_t>(range.first),
                        requests.begin() + static_cast<std::ptrdiff_t>(range.first + range.count));
  return batch;
}

Signed signed_of(const std::vector<std::string>& texts, StorageSigningRange range) {
  Signed reply;
  reply.results.assign(texts.begin() + static_cast<std::ptrdiff_t>(range.first),
                       texts.begin() + static_cast<std::ptrdiff_t>(range.first + range.count));
  return reply;
}

Status write_message(int fd, std::string_view body) {
  return write_frame(fd, body, kNamedMessageLimit, kNamedMessageLabel);
}

template <typename T>
Result<T> read_message(int fd) {
  return read_json_frame<T>(fd, kNamedMessageLimit, kNamedMessageLabel);
}

Status set_channel_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kStorageChannelTimeoutSeconds;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail_last_os();
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail_last_os();
  return {};
}

class ReturnChannelSigning final : public StorageSigningChannel {
 public:
  explicit ReturnChannelSigning(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  // Blocks until every request is signed or the channel fails.
  Result<std::vector<std::string>> sign(const std::vector<StorageRequest>& requests) override {
    return request_storage_signatures(fd_.get(), requests);
  }
  // The descriptor is closed whether or not `Finished` arrived, so the channel cannot be used
  // after finish.
  Status finish() override {
    Status finished = finish_storage_authorization(fd_.get());
    fd_.reset();
    return finished;
  }

 private:
  platform::UniqueFd fd_;
};

}  // namespace

Result<std::vector<StorageSigningRange>> plan_storage_sign_batches(
    const std::vector<std::string>& requests) {
  return plan_ranges(requests.size(), [&](size_t first, size_t count) {
    return write_storage_signing_request(sign_batch_of(requests, {first, count})).size();
  });
}

Result<std::vector<StorageSigningRange>> plan_storage_signed_replies(
    const std::vector<std::string>& texts) {
  return plan_ranges(texts.size(), [&](size_t first, size_t count) {
    return write_storage_signing_reply(signed_of(texts, {first, count})).size();
  });
}

Result<StorageAuthorizationSession> request_storage_authorization(
    std::string_view name, const StorageAuthorizationRequest& request) {
  VEZ_TRY(validate_destination_name(name));
  VEZ_TRY(validate_storage_authorization_request(request));
  VEZ_TRY(Registration registration, resolve_verified_destination(name));
  // Signing messages are only exchanged between identical builds, so both ends agree on the
  // request and reply formats.
  if (registration.identity != own_build_identity()) {
    return fail(
        "storage authorization requires matching vez builds; reconnect from the authorizing "
        "machine with this build");
  }
  print_stderr_line("vez: requesting storage permission from @" + std::string(name) +
                    "; approve on that machine with its desktop prompt or vez persist receive "
                    "pending");
  VEZ_TRY(ReturnExchange exchange,
          exchange_on_return_channel(
              registration, Message{StorageRequestText{encode_storage_authorization_request(request)}},
              kStorageApprovalWait));
  // Any other reply, including a refusal, ends the request here before the stream is used.
  if (!std::holds_alternative<Ready>(exchange.reply)) {
    return fail("unexpected storage approval response");
  }
  // From here on the return-channel stream carries the signing frames.
  platform::UniqueFd channel = std::move(exchange.stream);
  VEZ_TRY(set_channel_timeouts(channel.get()));
  VEZ_TRY(StorageSigningReply reply, read_message<StorageSigningReply>(channel.get()));
  // The authorizing side sends `Error` instead of `Configuration` when it cannot build a signer.
  if (const auto* error = std::get_if<ReplyError>(&reply)) {
    return fail("authorizing machine: " + error->text);
  }
  const auto* configuration = std::get_if<SigningConfiguration>(&reply);
  if (configuration == nullptr) return fail("invalid storage authorization configuration");
  VEZ_TRY(StorageConfiguration decoded, decode_storage_configuration(configuration->json));
  return StorageAuthorizationSession{storage_signing_channel(std::move(channel)), std::move(decoded)};
}

Result<std::vector<std::string>> request_storage_signatures(
    int fd, const std::vector<StorageRequest>& requests) {
  std::vector<std::string> texts;
  texts.reserve(requests.size());
  for (const StorageRequest& request : requests) texts.push_back(encode_unsigned_storage_request(request));
  VEZ_TRY(std::vector<StorageSigningRange> plan, plan_storage_sign_batches(texts));
  // No requests means no frames and no writer thread.
  if (plan.empty()) return std::vector<std::string>{};

  // The writer thread gets a descriptor of its own, numbered 3 or above and closed on exec, so the
  // thread closes it when it ends while `fd` stays open for the caller.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail_last_os();
  // Shared with the writer thread; it stays in its default success state unless a write fails.
  auto sent = std::make_shared<Status>();
  auto writer = platform::start_thread(
      "vez-storage-sign",
      [writer_fd = platform::UniqueFd(copy), plan, texts = std::move(texts), sent]() mutable {
        for (StorageSigningRange range : plan) {
          Status written = write_message(
              writer_fd.get(), write_storage_signing_request(sign_batch_of(texts, range)));
          if (!written) {
            ::shutdown(writer_fd.get(), SHUT_RDWR);
            *sent = std::move(written);
            return;
          }
        }
      });
  if (!writer) return fail("failed to spawn thread");

  std::vector<std::string> results;
  results.reserve(requests.size());
  Status read = [&]() -> Status {
    // Replies are counted, not matched to batches: one `Sign` batch may come back as several
    // `Signed` frames.
    while (results.size() < requests.size()) {
      auto reply = read_message<StorageSigningReply>(fd);
      if (!reply) {
        return fail(std::move(reply.error())
                        .context("authorizing machine disconnected during preparation; reconnect "
                                 "and rerun the copy"));
      }
      if (auto* batch = std::get_if<Signed>(&*reply)) {
        // Example: with 10 requests and 8 texts already received, a batch of 3 is rejected because
        // only 2 remain.
        if (batch->results.empty() || batch->results.size() > requests.size() - results.size()) {
          return fail("invalid storage signing response length");
        }
        for (std::string& text : batch->results) results.push_back(std::move(text));
      } else if (const auto* error = std::get_if<ReplyError>(&*reply)) {
        return fail("authorizing machine: " + error->text);
      } else {
        return fail("invalid storage signing response");
      }
    }
    return {};
  }();
  // The shutdown must come before the join; otherwise a writer blocked on a full socket would
  // never return.
  if (!read) ::shutdown(fd, SHUT_RDWR);
  bool returned = writer->join();
  // The read error is reported first, then a writer thread that did not return normally, then the
  // writer's own write error.
  if (!read) return std::unexpected(std::move(read.error()));
  if (!returned) return fail("storage signing sender failed");
  if (!*sent) return std::unexpected(std::move(sent->error()));
  return results;
}

Status finish_storage_authorization(int fd) {
  VEZ_TRY(write_message(fd, write_storage_signing_request(Finish{})));
  VEZ_TRY(StorageSigningReply reply, read_message<StorageSigningReply>(fd));
  if (!std::holds_alternative<Finished>(reply)) return fail("storage authorization did not finish");
  return {};
}

std::unique_ptr<StorageSigningChannel> storage_signing_channel(platform::UniqueFd fd) {
  return std::make_unique<ReturnChannelSigning>(std::move(fd));
}

Result<std::vector<std::string>> sign_storage_signing_batch(const SignBatch& batch,
                                                            const StorageSigner& signer,
                                                            uint64_t now) {
  // Rejected before decoding, so an oversized batch costs nothing to sign.
  if (batch.requests.size() > kStorageSigningBatchLimit) return fail("oversized storage signing batch");
  std::vector<std::string> texts;
  texts.reserve(batch.requests.size());
  for (const std::string& json : batch.requests) {
    VEZ_TRY(StorageRequest request, decode_unsigned_storage_request(json));
    VEZ_TRY(std::string url, sign_storage_request(signer, request, now));
    texts.push_back(std::move(url));
  }
  return texts;
}

Status serve_storage_signing(int fd, const Result<StorageSigner>& signer,
                             const std::function<bool()>& stopped, const StorageClock& clock) {
  // The failure is told to the peer as `Error` and the session ends without a local error.
  if (!signer) {
    VEZ_TRY(write_message(fd, write_storage_signing_reply(ReplyError{signer.error().to_string()})));
    return {};
  }
  VEZ_TRY(write_message(fd, write_storage_signing_reply(SigningConfiguration{
                                encode_storage_configuration(signer->configuration())})));
  for (;;) {
    // Checked once per request, before the next blocking read.
    if (stopped && stopped()) return fail("storage authorization cancelled during preparation");
    VEZ_TRY(StorageSigningRequest request, read_message<StorageSigningRequest>(fd));
    if (std::holds_alternative<Finish>(request)) {
      return write_message(fd, write_storage_signing_reply(Finished{}));
    }
    // Any request other than `Finish` is taken as a `SignBatch`; every text in a batch is signed
    // with one clock reading.
    auto texts = sign_storage_signing_batch(std::get<SignBatch>(request), *signer, clock());
    if (!texts) {
      // A failure to sign ends the session once `Error` has been written, again without a local
      // error.
      VEZ_TRY(write_message(fd, write_storage_signing_reply(ReplyError{texts.error().to_string()})));
      return {};
    }
    // Signed texts can be longer than the requests they answer, so the replies are planned
    // separately and one batch may need several frames.
    VEZ_TRY(std::vector<StorageSigningRange> replies, plan_storage_signed_replies(*texts));
    for (StorageSigningRange range : replies) {
      VEZ_TRY(write_message(fd, write_storage_signing_reply(signed_of(*texts, range))));
    }
  }
}

}  // namespace vez::destination
