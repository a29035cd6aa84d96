// Value parsers of options whose values follow the program's own rules
// rather than a plain number range or a list of names: the comparison block
// size and the deletion limit of `vez rsync`, the receiver reference of
// --auth-from, and the TCP congestion-control name. Each has the engine's
// CustomValueParser shape (args/command.h): it receives valid UTF-8 (the
// engine refuses anything else first) and returns the typed value or an
// error whose text becomes the parser's invalid-value refusal. All are pure.
#pragma once

#include <string_view>

#include "args/command.h"
#include "base/error.h"
#include "cli/invocation.h"

namespace vez {

// A size (base/value_text.h) from 65536 to 67108864 bytes, as an unsigned
// byte count. A malformed size gives the size reader's message; a size out
// of range "must be between 65536 and 67108864 bytes".
Result<TypedValue> parse_block_size_arg(std::string_view text);

// Exactly "-1" (read as 0), or an optional "+" and decimal digits fitting 64
// unsigned bits, as an unsigned count. Anything else: "must be a
// non-negative integer or -1".
Result<TypedValue> parse_max_delete_arg(std::string_view text);

// "auto", "ssh" or "@NAME" with a destination name (1-64 ASCII letters,
// digits, "-" or "_"), compared case-sensitively. Errors: "receiver
// references require @NAME" (empty, or not beginning with "@"), then the
// destination-name message.
Result<AuthFrom> parse_auth_from(std::string_view text);
// parse_auth_from as a value parser; the reader parses the kept text again.
Result<TypedValue> parse_auth_from_arg(std::string_view text);

// Any text of 1 to 15 bytes, kept as the text: "congestion-control algorithm
// cannot be empty", "congestion-control algorithm must be at most 15 bytes".
Result<TypedValue> parse_tcp_congestion_arg(std::string_view text);

}  // namespace vez
