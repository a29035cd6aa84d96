// What the forced command of an enrollment key accepts from sshd's
// SSH_ORIGINAL_COMMAND, and the exact refusals of everything else.
#include "restricted/receiver_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/base64.h"

namespace vez::restricted {
namespace {

// A 32-digit hex enrollment ID that the reader accepts. The size test contrasts it with one that
// is not hex.
constexpr std::string_view kId = "0123456789ab4def8123456789abcdef";

// Folds the result into one string: the form's name and its payload, or the error text. A grant's
// payload is the base64url-decoded envelope, while a worker's payload is the ticket exactly as
// written.
std::string outcome(std::string_view id, const std::optional<std::string>& command) {
  auto request = read_restricted_request(id, command);
  if (!request) return "error: " + request.error().to_string();
  return (request->form == RestrictedRequest::Form::kGrant ? "grant: " : "worker: ") +
         request->payload;
}

TEST(RestrictedRequestTest, TheTwoFormsAndEveryRefusal) {
  const std::string grant = "vez --server --restricted-grant=" + encode_base64_url("envelope");
  const std::string hex(64, 'c');
  // A ticket is w-, a name, a colon and then exactly 64 lowercase hex digits.
  const std::string ticket = "w-Ab3de9:" + hex;
  const std::string worker = "vez --server --restricted-worker=";
  const std::string bad_ticket = "error: invalid SSH worker ticket";
  const std::string longest = "w-" + std::string(30, 'x') + ":" + hex;  // a 32-byte name
  struct Case {
    std::optional<std::string> command;
    std::string expected;
  };
  // A name may be at most 32 bytes counting w-, so 30 x's pass and 31 fail. A dot or slash in the
  // name, another prefix, 63 or 65 digits, or an uppercase digit is refused. The command is split
  // into shell words, so a quoted vez and --server count as plain words, while an unclosed quote
  // fails to parse. A non-UTF-8 command is treated like an unset one. The program must be the bare
  // word vez with exactly one grant word, and a padded base64 grant is refused.
  const Case cases[] = {
      {grant, "grant: envelope"},
      {worker + ticket, "worker: " + ticket},
      {worker + longest, "worker: " + longest},
      // A malformed ticket never falls back to the grant form.
      {worker + "ticket", bad_ticket},
      {worker, bad_ticket},
      {worker + "w-Ab3de9:" + std::string(63, 'c'), bad_ticket},
      {worker + "w-Ab3de9:" + std::string(65, 'c'), bad_ticket},
      {worker + "w-Ab3de9:C" + std::string(63, 'c'), bad_ticket},
      {worker + "w-" + std::string(31, 'x') + ":" + hex, bad_ticket},
      {worker + "x-Ab3de9:" + hex, bad_ticket},
      {worker + "w-../s:" + hex, bad_ticket},
      {worker + "w-a.b:" + hex, bad_ticket},
      {"'vez' \"--server\" --restricted-grant=" + encode_base64_url("x"), "grant: x"},
      {std::nullopt, "error: restricted receiver requires SSH_ORIGINAL_COMMAND from sshd"},
      {std::string("vez --server \xff"),
       "error: restricted receiver requires SSH_ORIGINAL_COMMAND from sshd"},
      {"true", "error: the enrollment key accepts only a vez server request with one signed grant"},
      {"/usr/bin/vez --server --restricted-grant=AA",
       "error: the enrollment key accepts only a vez server request with one signed grant"},
      {"vez --server",
       "error: the enrollment key accepts only a vez server request with one signed grant"},
      {grant + " extra",
       "error: the enrollment key accepts only a vez server request with one signed grant"},
      {"vez --server --restricted",
       "error: restricted receiver command is missing its signed grant"},
      {"vez --server --restricted-grant=QQ==",
       "error: decode restricted receiver grant: invalid base64 padding"},
      {"vez --server 'unclosed", "error: parse restricted receiver command"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(kId, c.command), c.expected) << c.command.value_or("(unset)");
  }
}

TEST(RestrictedRequestTest, SizeLimitAndEnrollmentComeFirst) {
  // A command of exactly the limit is read; one byte more is refused.
  std::string at_limit = "vez --server --restricted-worker=";
  // Pads with a's until the command is exactly kMaxRestrictedCommandBytes long.
  at_limit.append(kMaxRestrictedCommandBytes - at_limit.size(), 'a');
  // (The size check passes: what follows is the ticket's own refusal.)
  EXPECT_EQ(outcome(kId, at_limit), "error: invalid SSH worker ticket");
  EXPECT_EQ(outcome(kId, at_limit + "a"), "error: restricted receiver command exceeds size limit");
  // The enrollment ID is checked before the environment is read.
  EXPECT_TRUE(outcome("nothex", std::nullopt).starts_with("error: "));
  // An unset command would produce an error mentioning SSH_ORIGINAL_COMMAND, so its absence shows
  // the bad ID was refused first.
  EXPECT_EQ(outcome("nothex", std::nullopt).find("SSH_ORIGINAL_COMMAND"), std::string::npos);
}

}  // namespace
}  // namespace vez::restricted
