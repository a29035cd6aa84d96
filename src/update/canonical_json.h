// The JSON Canonicalization Scheme (RFC 8785) over a parsed JSON value: the
// exact bytes a release signature covers.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json_reader.h"

namespace vez {

// The canonical form of `value`: no white space, object members sorted by
// the UTF-16 code units of their names, strings with only the escapes the
// scheme requires, numbers as IEEE-754 doubles in the shortest form
// ECMAScript prints. Fails for a number that is not finite as a double
// ("number {} cannot be canonicalized") and for a string that is not valid
// UTF-8 ("string is not valid UTF-8").
Result<std::string> canonical_json(const json::Value& value);

// The ECMAScript text of a finite double ("1e+21", "0.000001", "5e-324").
std::string ecmascript_number_text(double value);

}  // namespace vez
