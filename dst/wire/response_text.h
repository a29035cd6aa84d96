// Text forms of wire responses and of the records they carry, for
// diagnostics such as "unexpected response {}". They follow the rules of
// base/debug_text.h; every name comes from the message and record
// descriptions, and fields that hold an access secret (the SSH worker
// ticket of HelloOk, a descriptor ticket's secret) are never shown.
#pragma once

#include <string>

#include "base/debug_text.h"
#include "wire/messages.h"

namespace vez {

void write_response_text(DebugText& t, const WireResponse& response);
std::string response_text(const WireResponse& response);

// The text form of one record carried by responses.
std::string record_text(const Entry& v);
std::string record_text(const WireError& v);
std::string record_text(const TcpSocketStats& v);

}  // namespace vez
