// The local helper cache: verified helper executables of this build's own
// release for the platforms of remote hosts, at
// $XDG_CACHE_HOME/vez/helpers/TAG/TARGET/vez (else below $HOME/.cache). A
// cached helper is trusted only after it matched the size and SHA-256 of
// the verified manifest, every time it is used.
#pragma once

#include <string>

#include "base/error.h"
#include "update/platform_map.h"
#include "update/release_manifest.h"

namespace vez {

// The verified manifest of this build's release, and what it offers for
// `target`.
Result<ReleaseSelection> fetch_release_manifest_for_build(const HelperTarget& target);

// The bytes of the verified helper of the selection: from the cache when
// it still matches (no request is made), else downloaded, checked,
// decompressed, checked again and cached first. A cached file that does
// not match costs one warning line and is replaced.
Result<std::string> fetch_verified_helper_binary(const ReleaseSelection& selection);

}  // namespace vez
