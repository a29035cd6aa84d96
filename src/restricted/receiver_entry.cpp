/*
 * Turns the client's SSH_ORIGINAL_COMMAND into one of the two restricted request forms. The
 * enrollment ID text is parsed before the command is examined. The command is size-checked and
 * split into shell words before either form is matched. The worker form is tried first and its
 * ticket is validated here; for the grant form only the Base64 is decoded.
 */
#include "restricted/receiver_entry.h"

#include <vector>

#include "base/base64.h"
#include "base/shell_words.h"
#include "base/text.h"
#include "restricted/enrollment_records.h"
#include "wire/validators.h"

namespace vez::restricted {
namespace {

constexpr std::string_view kWorkerPrefix = "--restricted-worker=";
constexpr std::string_view kGrantPrefix = "--restricted-grant=";

Result<std::vector<std::string>> command_words(std::string_view command) {
  // The limit applies to the raw text before splitting, so an oversized command is never parsed.
  if (command.size() > kMaxRestrictedCommandBytes) {
    return fail("restricted receiver command exceeds size limit");
  }
  auto words = split_shell_words(command);
  if (!words) return fail("parse restricted receiver command");
  return std::move(*words);
}

bool is_server_request(const std::vector<std::string>& words) {
  return words.size() == 3 && words[0] == "vez" && words[1] == "--server";
}

}  // namespace

Result<RestrictedRequest> read_restricted_request(std::string_view enrollment_text,
                                                  const std::optional<std::string>& command) {
  VEZ_TRY(parse_enrollment_id(enrollment_text));
  // An unset command and a command that is not UTF-8 get the same error.
  if (!command || !is_valid_utf8(*command)) {
    return fail("restricted receiver requires SSH_ORIGINAL_COMMAND from sshd");
  }
  VEZ_TRY(std::vector<std::string> words, command_words(*command));
  if (is_server_request(words) && words[2].size() >= kWorkerPrefix.size() &&
      words[2].starts_with(kWorkerPrefix)) {
    std::string ticket = words[2].substr(kWorkerPrefix.size());
    // A malformed ticket never falls back to the grant form.
    VEZ_TRY(parse_ssh_worker_ticket(ticket));
    return RestrictedRequest{RestrictedRequest::Form::kWorker, std::move(ticket)};
  }
  if (!is_server_request(words)) {
    return fail("the enrollment key accepts only a vez server request with one signed grant");
  }
  if (!words[2].starts_with(kGrantPrefix)) {
    return fail("restricted receiver command is missing its signed grant");
  }
  // Only the Base64 is checked here; the envelope's signature and contents are not examined in
  // this function.
  VEZ_TRY_CTX(std::string envelope,
              decode_base64_url(std::string_view(words[2]).substr(kGrantPrefix.size())),
              "decode restricted receiver grant");
  return RestrictedRequest{RestrictedRequest::Form::kGrant, std::move(envelope)};
}

}  // namespace vez::restricted
