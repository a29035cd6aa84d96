// Error classification: the reduction of an error chain to the record that
// leaves the process or is kept per item (an error answer of a worker, a
// per-file result, a results record): the whole chain as one message, the
// ErrorClass of the failure and the operating-system error code when there
// is one. The wire's error record is built from a ClassifiedError field by
// field; results records carry the class's name as their "os_kind".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vez {

struct ClassifiedError {
  std::string message;                  // the chain, joined by ": "
  std::optional<ErrorClass> io_kind;    // absent: no class is known
  std::optional<int32_t> raw_os_error;  // the errno, when an OS error decided
  friend bool operator==(const ClassifiedError&, const ClassifiedError&) = default;
};

// The class and code of `error`: a peer's error record in the chain (the
// outermost one) keeps its class and code; otherwise the first I/O error
// decides (ENOSPC, EROFS and EDQUOT by code first, then by kind: not
// found, permission denied, already exists, invalid input, else other);
// a chain of plain messages has neither. Never fails.
ClassifiedError classify_error_chain(const Error& error);

// The "os_kind" of a results record for `error`: the name of its class
// ("not_found", "permission_denied", "already_exists", "invalid_input",
// "no_space", "quota_exceeded", "read_only", "other"), or nullopt when the
// chain holds neither a peer's error record with a class nor an I/O error.
// Callers write it with the category "io", and leave both out on nullopt.
std::optional<std::string_view> classify_error_for_results(const Error& error);

// True when the first I/O error in the chain (OS or program-made) has
// `kind`; false when it has another kind or the chain holds none.
bool error_chain_io_kind_is(const Error& error, ErrorKind kind);

}  // namespace vez
