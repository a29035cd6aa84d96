// `vez --self-update`, the daily update notice, standalone registration and
// the signing payload of release manifests: the release operations that
// the front end calls.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vez {

// Replaces the running standalone install by the newest release: only a
// newer one, only after its signed manifest, archive and executable check
// out and the new executable reports the expected version and build
// identity, and only by one rename. Prints its one result line on standard
// output.
Status run_self_update();

// After a successful command: when due (once a day, standard error a
// terminal, not quiet, not switched off), asks the release server for the
// newest release and prints "vez: update {} is available; run `{}`".
// Never fails and prints nothing else.
void maybe_print_update_notice(bool quiet);

// Writes the install receipt of `executable` beside it (this build's
// version and target). Refused in a build without a release key.
Status register_standalone_install(std::string_view executable);

// Prints the canonical bytes that the signature of the manifest at `path`
// covers (the object without its `signature`), without a newline.
Status write_release_manifest_signing_payload(const std::string& path);

}  // namespace vez
