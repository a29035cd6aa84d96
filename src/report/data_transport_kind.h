// How an endpoint's bulk data travels: over its SSH connections, or over
// direct TCP data connections with sealed or plaintext records. Shared by
// the session layer, which decides it, and the reports that explain it.
#pragma once

namespace vez {

enum class DataTransportKind : unsigned char { kSsh = 0, kEncryptedTcp = 1, kPlaintextTcp = 2 };

}  // namespace vez
