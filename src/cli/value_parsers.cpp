/*
 * Parses endpoint arguments and rsync-style operands into ParsedEndpoint and SourceSelector
 * values. It also answers two questions about selectors: whether two of them name the same remote,
 * and whether an operand spells a directory. The "@NAME" form of parse_endpoint_arg shares the
 * destination-name check. Every error message quotes the whole argument text.
 */
#include "cli/value_parsers.h"

#include "base/endpoint_text.h"
#include "base/shell_words.h"
#include "base/value_text.h"

namespace vez {
namespace {

// Appended to the port and host errors, pointing to separate path arguments instead.
constexpr std::string_view kPassPathsSeparately =
    "; pass paths separately with --cwd and source/placement arguments";

bool has_any_of(std::string_view text, std::string_view bytes) {
  return text.find_first_of(bytes) != std::string_view::npos;
}

using std::string_view_literals::operator""sv;
// The sv literal keeps the leading NUL in the set; a plain character-array view would end at it.
// Users may not contain "/" or "@", and hosts may not contain "/" or brackets.
constexpr std::string_view kForbiddenInUser = "\0\t\n\f\r /@"sv;
constexpr std::string_view kForbiddenInHost = "\0\t\n\f\r /[]"sv;

}  // namespace

bool is_destination_name(std::string_view name) {
  // Length is counted in bytes, and any byte outside ASCII letters, digits, "-" and "_" fails.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Error destination_name_error() {
  return Error(
      "destination name must contain 1\u2013"
      "64 letters, digits, hyphens, or underscores");
}

Result<std::optional<ParsedEndpoint>> parse_endpoint_arg(std::optional<std::string_view> text) {
  if (!text) return std::optional<ParsedEndpoint>();
  const std::string_view arg = *text;
  const std::string whole(arg);
  // A named destination keeps the whole text, "@" included, as its host, with no user or port.
  if (arg.starts_with("@")) {
    if (!is_destination_name(arg.substr(1))) return fail(destination_name_error());
    return std::optional<ParsedEndpoint>(ParsedEndpoint{whole, std::nullopt, std::nullopt});
  }

  ParsedEndpoint endpoint;
  std::string_view rest = arg;
  // rfind splits at the last "@". Because a user may not contain "@", any earlier "@" makes the
  // user invalid: "a@b@h" fails on the user "a@b".
  if (const size_t at = arg.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = arg.substr(0, at);
    if (has_any_of(user, kForbiddenInUser)) return fail("invalid user in endpoint " + whole);
    endpoint.user = std::string(user);
    rest = arg.substr(at + 1);
  }

  // Errors from split_host_port propagate unchanged.
  VEZ_TRY(const HostPortText split, split_host_port(rest, whole));
  const std::string_view host = split.host;
  const std::optional<std::string_view> port_text = split.port;

  if (port_text) {
    const std::optional<uint64_t> port = parse_plain_unsigned(*port_text);
    // Non-digit text or a value above 65535 gets the path hint, while 0 gets its own range
    // message. For example, ":22" gives port 22 and ":0" gives the range error.
    if (!port || *port > 65535) {
      return fail("invalid SSH port in endpoint " + whole + std::string(kPassPathsSeparately));
    }
    if (*port == 0) return fail("SSH port in endpoint " + whole + " must be between 1 and 65535");
    endpoint.port = static_cast<uint16_t>(*port);
  }

  // The host is checked only after the user and the port.
  if (host.empty()) return fail("empty host in endpoint " + whole);
  if (host.front() == '-') return fail("host in endpoint " + whole + " must not start with a dash");
  if (has_any_of(host, kForbiddenInHost)) {
    return fail("invalid host in endpoint " + whole + std::string(kPassPathsSeparately));
  }
  endpoint.host = std::string(host);
  return std::optional<ParsedEndpoint>(std::move(endpoint));
}

Result<SourceSelector> split_rsync_operand(std::string_view text) {
  SourceSelector selector;
  selector.kind = SelectorKind::kRsyncOperand;
  const size_t colon = text.find(':');
  const size_t slash = text.find('/');
  // Local when the text begins with "/", "./" or "../", has no colon, or has a slash before its
  // first colon: "a/b:c" is local, while "h:/x" is remote.
  if (text.starts_with("/") || text.starts_with("./") || text.starts_with("../") ||
      colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon)) {
    selector.path = std::string(text);
    return selector;
  }
  const std::string whole(text);
  const std::string_view host_part = text.substr(0, colon);
  const std::string_view path = text.substr(colon + 1);
  // A second colon straight after the first, as in "h::mod", is daemon syntax and is refused.
  if (path.starts_with(":")) return fail("rsync daemon syntax (" + whole + ") is not supported");
  ParsedEndpoint endpoint;
  std::string_view host = host_part;
  // Unlike parse_endpoint_arg, this path does not check the user for forbidden bytes and never
  // sets a port.
  if (const size_t at = host_part.rfind('@'); at != std::string_view::npos) {
    endpoint.user = std::string(host_part.substr(0, at));
    host = host_part.substr(at + 1);
  }
  while (host.starts_with("[")) host.remove_prefix(1);
  while (host.ends_with("]")) host.remove_suffix(1);
  if (host.empty()) return fail("empty host in " + whole);
  if (host.front() == '-') return fail("host in " + whole + " must not start with a dash");
  endpoint.host = std::string(host);
  selector.endpoint = std::move(endpoint);
  selector.path = path.empty() ? std::string(".") : std::string(path);
  return selector;
}

bool same_rsync_remote(const SourceSelector& a, const SourceSelector& b) {
  const auto user = [](const SourceSelector& s) {
    // A selector without an endpoint compares as absent user, host and port, so two local
    // selectors count as the same remote.
    return s.endpoint ? s.endpoint->user : std::nullopt;
  };
  const auto host = [](const SourceSelector& s) {
    return s.endpoint ? std::optional<std::string>(s.endpoint->host) : std::nullopt;
  };
  const auto port = [](const SourceSelector& s) {
    return s.endpoint ? s.endpoint->port : std::nullopt;
  };
  return user(a) == user(b) && host(a) == host(b) && port(a) == port(b);
}

bool operand_spells_directory(const SourceSelector& selector, bool default_answer) {
  if (selector.kind != SelectorKind::kRsyncOperand) return default_answer;
  const std::string_view p = selector.path;
  // An empty path never spells a directory.
  if (p.empty()) return false;
  return p.ends_with("/") || p == "." || p == ".." || p.ends_with("/.") || p.ends_with("/..");
}

}  // namespace vez
