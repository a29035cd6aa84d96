// Reading an endpoint URL the way web clients read one (scheme, optional
// credentials, host, port, path, query, fragment), enough to decide what an
// S3 client may be pointed at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vez {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> host;  // lower-case domain, IPv4 text, or "[IPv6]"
  std::optional<uint16_t> port;
  std::string path;
  std::optional<std::string> query;     // present, even empty, when "?" was written
  std::optional<std::string> fragment;  // present, even empty, when "#" was written
};

// Parses an absolute URL. Leading and trailing spaces and controls are
// ignored and tabs and line breaks inside are dropped, as web clients do;
// for the special schemes (http, https, ws, wss, ftp) any run of "/" or "\"
// introduces the authority. Errors: "relative URL without a base", "empty
// host", "invalid port number", "invalid IPv4 address", "invalid IPv6
// address", "invalid domain character".
Result<ParsedUrl> parse_url(std::string_view text);

}  // namespace vez
