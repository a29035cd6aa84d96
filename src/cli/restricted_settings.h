// What a copy through a command-restricted receiver asks for, read from the
// copy's command line: the settings its grant is built from.
#pragma once

#include <cstdint>
#include <optional>

#include "cli/invocation.h"
#include "copy/copy_request.h"
#include "restricted/copy_grant.h"

namespace vez {

// --workers, else the workers entry of --performance-tuning.
std::optional<uint64_t> explicit_worker_count(const NativeInvocation& invocation);

// What the placement says of the destination itself: a new path with
// --into-new and --as-new, an existing one with the -existing forms. The
// copy checks it, and a receiver holds the copy to it.
PlacementCondition placement_condition(const NativeInvocation& invocation);

// The grant settings of `invocation`'s copy; the connection and data-port
// settings are the caller's.
restricted::RestrictedCopySettings restricted_copy_settings(const NativeInvocation& invocation);

}  // namespace vez
