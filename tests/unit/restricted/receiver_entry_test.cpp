// What the forced command of an enrollment key accepts from sshd's
// SSH_ORIGINAL_COMMAND, and the exact refusals of everything else.
#include "restricted/receiver_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/base64.h"

namespace vez::restricted {
namespace {

constexpr std::string_view kId = "0123456789ab4def8123456789abcdef";

std::string outcome(std::string_view id, const std::optional<std::string>& command) {
  auto request = read_restricted_request(id, command);
  if (!request) return "error: " + request.error().to_string();
  return (request->form == RestrictedRequest::Form::kGrant ? "grant: " : "worker: ") +
         request->payload;
}

TEST(RestrictedRequestTest, TheTwoFormsAndEveryRefusal) {
  const std::string grant = "vez --server --restricted-grant=" + encode_base64_url("envelope");
  struct Case {
    std::optional<std::string> command;
    std::string expected;
  };
  const Case cases[] = {
      {grant, "grant: envelope"},
      {"vez --server --restricted-worker=ticket", "worker: ticket"},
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
  at_limit.append(kMaxRestrictedCommandBytes - at_limit.size(), 'a');
  EXPECT_EQ(outcome(kId, at_limit).substr(0, 8), "worker: ");
  EXPECT_EQ(outcome(kId, at_limit + "a"), "error: restricted receiver command exceeds size limit");
  // The enrollment ID is checked before the environment is read.
  EXPECT_TRUE(outcome("nothex", std::nullopt).starts_with("error: "));
  EXPECT_EQ(outcome("nothex", std::nullopt).find("SSH_ORIGINAL_COMMAND"), std::string::npos);
}

}  // namespace
}  // namespace vez::restricted
