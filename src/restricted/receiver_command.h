// The work of `vez receiver list|enroll|revoke` on the invoking machine; the
// command line itself is the front end's.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "restricted/enrollment_records.h"

namespace vez::restricted {

using LineWriter = std::function<Status(std::string_view line)>;

// "{id}\tactive\t{target}\t{canonical root}" for each active enrollment,
// then "{id}\tpending\t{target}\t{requested destination}" for each pending
// one not listed as active; the paths shown terminal-safe.
Status list_receivers(const LineWriter& write_line);

// The login that the user's SSH configuration uses for `host` (`ssh -G`).
Result<std::string> ssh_config_user(std::string_view host, std::optional<std::string_view> user);

// Enrolls (or refreshes) `path` on `host` and returns
// "enrolled {id} for {target}:{destination}", the destination shown
// terminal-safe. A path inside another enrollment's scope is refused (see
// enroll_receiver).
Result<std::string> enroll_receiver_command(std::string_view host,
                                            std::optional<std::string_view> user,
                                            std::string_view path,
                                            std::optional<std::string_view> via);

// Revokes the enrollment on its receiving account, then here; returns
// "revoked {id} from {target}".
Result<std::string> revoke_receiver_command(std::string_view id_text,
                                            std::optional<std::string_view> via);

}  // namespace vez::restricted
