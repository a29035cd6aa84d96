// The forced command of an enrollment key: sshd runs
// `vez --restricted-receiver --enrollment=ID` for every connection made with
// the key and hands over the command the client asked for in
// SSH_ORIGINAL_COMMAND. Exactly two requests are accepted, each three words:
//   vez --server --restricted-grant={signed grant envelope, URL-safe Base64}
//   vez --server --restricted-worker={SSH worker ticket}
// Everything else is refused before any state is touched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vez::restricted {

inline constexpr size_t kMaxRestrictedCommandBytes = 131072;

struct RestrictedRequest {
  enum class Form { kGrant, kWorker };
  Form form = Form::kGrant;
  std::string payload;  // the decoded grant envelope, or the ticket text
};

// Reads the request from `command` (SSH_ORIGINAL_COMMAND; none when it is
// not set) for the enrollment named by `enrollment_text`, which is checked
// first.
Result<RestrictedRequest> read_restricted_request(std::string_view enrollment_text,
                                                  const std::optional<std::string>& command);

// The whole forced command: reads the request, and for the grant form
// loads the enrollment, verifies and redeems the grant, builds its
// authority, registers as a live receiver under the revocation watch and
// serves the sender on standard input and output. Returns when the session
// ends; every failure is the mode's error.
Status run_restricted_receiver(std::string_view enrollment_text,
                               const std::optional<std::string>& command);

// Registration as a live receiver and the watcher thread that kills the
// receiver's process group on revocation, on replacement of the enrollment
// directory (`dev`, `ino` as seen before verification) or at the deadline
// (monotonic nanoseconds).
Status start_revocation_watch(std::string_view home, const std::string& enrollment_dir,
                              uint64_t dev, uint64_t ino, uint64_t deadline_nanos);

// Makes the private enrollment directory the working directory: "enter
// receiver enrollment directory".
Status enter_receiver_enrollment_directory(const std::string& path);

}  // namespace vez::restricted
