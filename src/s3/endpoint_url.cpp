// A URL is read in the order its parts are written: the scheme up to the
// first ":", then, for schemes with an authority, the credentials before the
// last "@", the host and port, and finally the path, the query after the
// first "?" and the fragment after the first "#". Hosts of the special
// schemes are checked the way web clients check them (forbidden characters,
// bracketed IPv6 literals, numeric IPv4 forms such as "127.1" or "0x7f.1"),
// because an S3 client will connect to whatever this reading names.
#include "s3/endpoint_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace vez {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

Error url_error(std::string message) { return Error(std::move(message), ErrorKind::kInvalidInput); }

// Drops leading and trailing C0 controls and spaces, and every tab, line
// feed and carriage return.
std::string clean_input(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  for (char c : text.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Control bytes, space, DEL and the listed delimiters are refused in every host; '%' is refused
// only for domains of special schemes, which are checked after percent-decoding, while other
// schemes' hosts may keep their escapes.
bool forbidden_host_char(unsigned char c, bool domain) {
  if (c <= 0x20 || c == 0x7F) return true;
  constexpr std::string_view kForbidden = "#/:<>?@[\\]^|";
  if (kForbidden.find(static_cast<char>(c)) != std::string_view::npos) return true;
  return domain && c == '%';
}

// One number of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
std::optional<uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int base = 10;
  // A lone "0" stays decimal; "0x" with no digits after it reads as 0, because the loop below
  // never runs.
  if (text.size() >= 2 && text[0] == '0' && ascii_lower(text[1]) == 'x') {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : text) {
    int d;
    if (is_digit(c)) {
      d = c - '0';
    } else if (base == 16 && ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') {
      d = ascii_lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    // This refuses a digit too large for its base, so "09" is no octal number and fails.
    if (d >= base) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Any value past 2^32 is held at 2^32, which every later limit refuses, so long digit runs
    // cannot overflow the multiplication.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // saturate: too large anyway
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    // For the last part `dot` is npos, and substr clamps the oversized length to the rest. "a..b"
    // yields "a", "", "b" and "a." yields "a", "".
    parts.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Whether the host's last label is a number, which makes it an IPv4 address.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  // One trailing dot is ignored, so "10.0.0.1." is judged by "1". The vector is never empty,
  // because split_dots always pushes at least one part.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  // A last label such as "0x7f" also counts. An octal-looking label such as "07" already passed
  // the all-digits test above.
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         ascii_lower(last[1]) == 'x';
}

Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return fail(url_error("invalid IPv4 address"));
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<uint64_t> n = ipv4_number(part);
    if (!n) return fail(url_error("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  // Every part except the last must fit in one byte.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(url_error("invalid IPv4 address"));
  }
  // The last part fills the bytes the earlier parts leave. With two parts the limit is 2^24, so
  // "127.1" gives 127 << 24 plus 1, which is 127.0.0.1. An empty part such as in "1..2" has
  // already failed in ipv4_number.
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(url_error("invalid IPv4 address"));
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

Result<std::string> parse_host(std::string_view text, bool special) {
  // A bracketed literal is only validated by inet_pton and is returned with its brackets. "[" and
  // "[]" are refused.
  if (text.starts_with("[")) {
    if (!text.ends_with("]")) return fail(url_error("invalid IPv6 address"));
    const std::string inner(text.substr(1, text.size() - 2));
    in6_addr address;
    if (inner.empty() || ::inet_pton(AF_INET6, inner.c_str(), &address) != 1) {
      return fail(url_error("invalid IPv6 address"));
    }
    return std::string(text);
  }
  // Hosts of other schemes are only checked for forbidden characters: they are not decoded or
  // lowercased, and they may be empty.
  if (!special) {
    for (char c : text) {
      if (forbidden_host_char(static_cast<unsigned char>(c), false)) {
        return fail(url_error("invalid domain character"));
      }
    }
    return std::string(text);
  }
  if (text.empty()) return fail(url_error("empty host"));
  // The forbidden-character check and the lowercasing run on the decoded text, not on the escapes.
  std::string domain = percent_decode(text, false);
  for (char& c : domain) {
    if (forbidden_host_char(static_cast<unsigned char>(c), true)) {
      return fail(url_error("invalid domain character"));
    }
    c = ascii_lower(c);
  }
  if (domain.empty()) return fail(url_error("empty host"));
  // A host whose last label is numeric must be a full IPv4 form or it fails; it never falls back
  // to a domain.
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view input) {
  const std::string text = clean_input(input);
  size_t colon = 0;
  // Text with no scheme, such as "//host" or "", is refused. "host:9000" instead parses as scheme
  // "host" with path "9000".
  if (text.empty() || !is_alpha(text[0])) return fail(url_error("relative URL without a base"));
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':') {
    return fail(url_error("relative URL without a base"));
  }
  ParsedUrl url;
  for (size_t i = 0; i < colon; ++i) url.scheme += ascii_lower(text[i]);
  const bool special = is_special(url.scheme);
  std::string_view rest = std::string_view(text).substr(colon + 1);

  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  bool has_authority = false;
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (!has_authority) {
    url.path = std::string(rest);
    return url;
  }
  const size_t authority_end = rest.find_first_of(special ? "/\\" : "/");
  std::string_view authority = rest.substr(0, authority_end);
  url.path = authority_end == std::string_view::npos ? std::string()
                                                     : std::string(rest.substr(authority_end));

  // The last '@' ends the credentials, so in "u@x@host" the user info is "u@x". The username stops
  // at its first ':'.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const size_t sep = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, sep));
    if (sep != std::string_view::npos) url.password = std::string(userinfo.substr(sep + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  const size_t bracket = authority.rfind(']');
  const size_t port_colon = authority.rfind(':');
  // A colon counts as the port separator only after any ']', so "[::1]" has no port while
  // "[::1]:9000" has port 9000.
  if (port_colon != std::string_view::npos &&
      (bracket == std::string_view::npos || port_colon > bracket)) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  // A colon with nothing after it leaves the port unset.
  if (port_text && !port_text->empty()) {
    uint64_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return fail(url_error("invalid port number"));
      port = port * 10 + static_cast<uint64_t>(c - '0');
      // The check runs after each digit, so "65536" fails before any overflow.
      if (port > 65535) return fail(url_error("invalid port number"));
    }
    url.port = static_cast<uint16_t>(port);
  }
  if (host_text.empty() && special) return fail(url_error("empty host"));
  VEZ_TRY(url.host, parse_host(host_text, special));
  return url;
}

}  // namespace vez
