// SSH host completion: endpoints from the persistence scope's records, the
// completion endpoint cache, the ssh client configuration files and the
// known-hosts files, in that order, each text once. Never fails: a source
// that cannot be read contributes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "completion/records.h"
#include "completion/services.h"

namespace vez {

// `operand_form`: candidates end with ":" (kind Prefix) and endpoints with
// a port are left out; otherwise they are Final. `scope`: the persistence
// scope whose endpoints are offered first.
Candidates complete_ssh_hosts(const CompletionServices& services, std::string_view word,
                              bool operand_form, const std::optional<std::string>& scope);

}  // namespace vez
