/*
 * Rebuilds a peer's reported failure as a local Error, copying the optional operating-system code.
 */
#include "wire/wire_error.h"

namespace vez {

Error error_from_wire(const WireError& error) {
  std::optional<int> code;
  if (error.raw_os_error) code = *error.raw_os_error;
  return Error::peer(error.message, error.io_kind, code);
}

}  // namespace vez
