// A valid transfer grant for tests to start from and change one field of.
#pragma once

#include <string>
#include <string_view>

#include "attest/grant.h"
#include "testing/hex.h"

namespace vez::testing {

// Enrollment 00112233-4455-4677-8899-aabbccddeeff, login "receiver", signer
// "vez-enrollment-test", request ID bytes 1..32, issued at 1,700,000,000
// with the usual window, destination /data with one recursive scope, a
// detached receipt policy of the largest limits.
attest::GrantRecord sample_grant();

}  // namespace vez::testing
