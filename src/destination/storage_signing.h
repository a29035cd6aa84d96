// Storage signing through a named destination: the conversation in which
// the machine that runs an S3 copy without credentials (the copying
// machine) has its S3 requests signed by a receiving machine that holds
// them (the authorizing machine).
//
// The copying machine sends the `Storage` message with the authorization
// request on the return channel and waits (at most 310 s) for the owner's
// approval (`Ready`); from then on each side writes one named-destination
// frame per message: the authorizing machine first sends `Configuration`,
// then answers each `Sign` batch with one or more `Signed` replies (one text
// per request, in order) and `Finish` with `Finished`; `Error` ends the
// session. Batches hold at most 128 requests and are halved until their
// message fits the 262,144-byte frame limit; the copying machine writes its
// batches from a thread of its own while it reads the replies, so a long
// list never waits for replies to be read.
//
// Calls block; one channel is used by one caller at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "destination/messages.h"
#include "platform/unique_fd.h"
#include "s3/storage_session.h"
#include "s3/storage_signer.h"

namespace vez::destination {

inline constexpr size_t kStorageSigningBatchLimit = 128;

// A run of consecutive requests (or texts) sent in one message.
struct StorageSigningRange {
  size_t first = 0;
  size_t count = 0;
  friend bool operator==(const StorageSigningRange&, const StorageSigningRange&) = default;
};

// The `Sign` messages for requests whose Unsigned JSON texts are
// `requests`: at most 128 each, halved while a message is over the frame
// limit. "storage request exceeds the signing message limit" when one
// request alone is too long. An empty list has no messages.
Result<std::vector<StorageSigningRange>> plan_storage_sign_batches(
    const std::vector<std::string>& requests);
// The same rule for the `Signed` replies carrying `texts`.
Result<std::vector<StorageSigningRange>> plan_storage_signed_replies(
    const std::vector<std::string>& texts);

// --- The copying machine ----------------------------------------------------

// Checks the name and the request, resolves the destination (its identity
// proved when it has an owner), requires a registration of this very build
// ("storage authorization requires matching vez builds; reconnect from the
// authorizing machine with this build"), prints "vez: requesting storage
// permission from @{name}; …", sends `Storage` and waits for `Ready`
// ("unexpected storage approval response" for any other answer), sets the
// channel's time-outs to 60 s and reads the `Configuration` ("authorizing
// machine: {text}" for an `Error`, "invalid storage authorization
// configuration" for anything else).
Result<StorageAuthorizationSession> request_storage_authorization(
    std::string_view name, const StorageAuthorizationRequest& request);

// Signs `requests` on the connected channel `fd`: one text per request, in
// order. Failures: "authorizing machine disconnected during preparation;
// reconnect and rerun the copy" (over the read error), "invalid storage
// signing response length", "authorizing machine: {text}", "invalid
// storage signing response", "storage signing sender failed", or the
// writer's error; the channel is shut down on any of them.
Result<std::vector<std::string>> request_storage_signatures(int fd,
                                                            const std::vector<StorageRequest>& requests);

// Writes `Finish` and expects `Finished` ("storage authorization did not
// finish" otherwise).
Status finish_storage_authorization(int fd);

// The StorageSigningChannel over a connected channel (owned; closed when
// the channel goes).
std::unique_ptr<StorageSigningChannel> storage_signing_channel(platform::UniqueFd fd);

// --- The authorizing machine --------------------------------------------------

// Signs one `Sign` batch in order at `now`: "oversized storage signing
// batch" over 128 requests; a request's JSON reader error or the first
// signing refusal ends the batch.
Result<std::vector<std::string>> sign_storage_signing_batch(const SignBatch& batch,
                                                            const StorageSigner& signer, uint64_t now);

// Serves the signing session on `fd` after `Ready` was sent: `Configuration`
// from `signer` (or `Error` with the text of its failure), then each `Sign`
// batch answered with its `Signed` replies (or `Error`, which ends the
// session), until `Finish` (answered `Finished`). `stopped` is asked before
// each read; the read and write errors of the channel are returned.
Status serve_storage_signing(int fd, const Result<StorageSigner>& signer,
                             const std::function<bool()>& stopped,
                             const StorageClock& clock = storage_system_clock);

}  // namespace vez::destination
