/*
 * Maps mode type bits to an EntryKind and defines the decode-time acceptance hooks for
 * RegisteredPath and DigestInput.
 */
#include "wire/records.h"

#include "wire/messages.h"
#include "wire/validators.h"

namespace vez {

EntryKind entry_kind_from_mode(uint32_t mode) {
  // Only the type bits count; for example, mode 0100644 (0x81A4) masks to 0x8000, giving kFile.
  switch (mode & 0xF000) {
    case 0x4000:
      return EntryKind::kDir;
    case 0x8000:
      return EntryKind::kFile;
    case 0xA000:
      return EntryKind::kSymlink;
    case 0x1000:
      return EntryKind::kFifo;
    case 0xC000:
      return EntryKind::kSocket;
    case 0x2000:
      return EntryKind::kCharDev;
    case 0x6000:
      return EntryKind::kBlockDev;
    default:
      return EntryKind::kOther;
  }
}

bool RegisteredPath::wire_accept(RegisteredPath& p) {
  return check_registered_path(p.relative).has_value();
}

bool WireDescription<DigestInput>::accept(DigestInput& d) {
  auto parsed = parse_hex_digest(d.algorithm, d.value);
  if (!parsed) return false;
  // Stores the parsed, normalised digest text in place of the received one.
  d.value = std::move(parsed->value);
  return true;
}

}  // namespace vez
