// The release settings fixed when the program is built: where releases are
// published, which source repository their manifests must name, and the
// Ed25519 key that signs them. They are compiled into one source file,
// linked into each program; nothing at run time can change them.
#pragma once

#include <string>

namespace vez {

struct ReleaseSettings {
  std::string server_url;        // "https://…", without a trailing "/"
  std::string repository_url;    // the expected `repository` of a manifest
  std::string verification_key;  // base64 of 32 bytes; empty in a build without a key
};

// The settings of this program. Never fails.
const ReleaseSettings& release_settings();

}  // namespace vez
