// The grant authority as the server session sees it: every connection of
// the copy is admitted by the authority, every request is checked before it
// is served and settled with its answer, and the receipt request is
// answered with the grant's one receipt in frames.
#pragma once

#include <memory>

#include "restricted/grant_authority.h"
#include "server/request_authority.h"

namespace vez::restricted {

std::shared_ptr<RequestAuthority> make_grant_request_authority(
    std::shared_ptr<GrantAuthority> authority);

}  // namespace vez::restricted
