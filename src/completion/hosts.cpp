/*
 * Collects SSH endpoints and filters them against the word being completed. The sources are read
 * in order: endpoint records in the persistence scope named on the command line (sorted by their
 * text), the completion cache, Host lines of the user's and the system ssh_config, and the user's
 * and the system known_hosts files. complete_ssh_hosts then applies the typed user, drops ported
 * endpoints in operand form, matches the typed prefix and keeps the first copy of each text.
 * Candidates are final values, or "host:" prefixes in operand form.
 */
#include "completion/hosts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unordered_set>
#include <vector>

#include "base/shell_words.h"
#include "base/text.h"
#include "platform/fd_io.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"
#include "session/completion_cache.h"
#include "session/endpoint_text.h"
#include "session/persistence_scope.h"

namespace vez {
namespace {

// One gathered endpoint, kept apart from its text so that a typed user can be filled in before
// formatting.
struct Gathered {
  std::optional<std::string> user;
  std::string host;
  std::optional<uint16_t> port;
};

std::string endpoint_text(const std::optional<std::string>& user, std::string_view host,
                          std::optional<uint16_t> port) {
  return format_endpoint_text(false, user ? std::optional<std::string_view>(*user) : std::nullopt,
                              host, port);
}

// A file that cannot be opened or read, or is not UTF-8, contributes nothing.
std::optional<std::string> read_utf8_file(const std::string& path) {
  platform::UniqueFd fd(
      platform::retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return std::nullopt;
  auto text = platform::read_to_end(fd.get());
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// A final newline adds no empty line, and a trailing '\r' is dropped: "a\r\n\nb" gives "a", "",
// "b".
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Words containing '*', '?' or '!' are patterns and are never offered.
bool has_pattern(std::string_view text) {
  return text.find_first_of("*?!") != std::string_view::npos;
}

// Words the parser refuses, and named endpoints, are dropped without notice.
void add_parsed(const CompletionServices& services, std::string_view text,
                std::vector<Gathered>& out) {
  if (!services.parse_endpoint) return;
  auto parsed = services.parse_endpoint(text);
  if (!parsed || parsed->named) return;
  out.push_back({parsed->user, parsed->host, parsed->port});
}

void gather_scope(const std::optional<std::string>& scope, std::vector<Gathered>& out) {
  // This build has no persistence switch: without a scope on the command
  // line there is no scope to consult.
  if (!scope) return;
  // A scope that fails validation or does not exist adds nothing.
  if (!validate_persistence_scope(*scope)) return;
  struct stat st;
  if (::lstat(scope->c_str(), &st) != 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(scope->c_str()), ::closedir);
  if (!dir) return;
  std::vector<std::pair<std::string, Gathered>> records;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with("cm-") || !name.ends_with(".json")) continue;
    std::string path = *scope;
    if (!path.ends_with('/')) path += '/';
    path += name;
    auto record = read_endpoint_record(path);
    if (!record) continue;
    records.push_back({endpoint_text(record->user, record->host, record->port),
                       {record->user, record->host, record->port}});
  }
  // readdir order is unspecified, so records are sorted by their endpoint text.
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [text, gathered] : records) out.push_back(std::move(gathered));
}

void gather_cache(std::vector<Gathered>& out) {
  auto entries = read_completion_cache();
  if (!entries) return;
  for (CachedEndpoint& entry : *entries) {
    out.push_back({std::move(entry.user), std::move(entry.host), entry.port});
  }
}

void gather_config(const CompletionServices& services, const std::string& path,
                   std::vector<Gathered>& out) {
  const std::optional<std::string> text = read_utf8_file(path);
  if (!text) return;
  for (std::string_view line : file_lines(*text)) {
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    auto words = split_shell_words(line);
    if (!words || words->empty()) continue;
    // The keyword is matched case-insensitively; the size check keeps ascii_lower to four-letter
    // words. Every non-pattern name on the line is parsed.
    if ((*words)[0].size() != 4 || ascii_lower((*words)[0]) != "host") continue;
    for (size_t i = 1; i < words->size(); ++i) {
      if (has_pattern((*words)[i])) continue;
      add_parsed(services, (*words)[i], out);
    }
  }
}

// Reads only the first two whitespace-separated fields of each line. A leading "@" marker moves
// the host list to the second field, and a line missing that field is skipped.
void gather_known_hosts(const CompletionServices& services, const std::string& path,
                        std::vector<Gathered>& out) {
  const std::optional<std::string> text = read_utf8_file(path);
  if (!text) return;
  constexpr std::string_view kSpace = " \t\n\f\r";
  for (std::string_view line : file_lines(*text)) {
    std::vector<std::string_view> fields;
    size_t start = line.find_first_not_of(kSpace);
    while (start != std::string_view::npos && fields.size() < 2) {
      size_t end = line.find_first_of(kSpace, start);
      if (end == std::string_view::npos) end = line.size();
      fields.push_back(line.substr(start, end - start));
      start = line.find_first_not_of(kSpace, end);
    }
    if (fields.empty() || fields[0].starts_with("#")) continue;
    std::string_view hosts = fields[0];
    if (fields[0].starts_with("@")) {
      if (fields.size() < 2) continue;
      hosts = fields[1];
    }
    size_t item_start = 0;
    // The "<=" also handles the item after the last comma; item_start then passes the end, which
    // stops the loop.
    while (item_start <= hosts.size()) {
      size_t comma = hosts.find(',', item_start);
      if (comma == std::string_view::npos) comma = hosts.size();
      const std::string_view item = hosts.substr(item_start, comma - item_start);
      item_start = comma + 1;
      // Empty items, hashed entries starting with '|', and patterns are skipped.
      if (item.empty() || item.starts_with("|") || has_pattern(item)) continue;
      // An unbracketed item with two or more colons is an IPv6 address and is bracketed before
      // parsing, so "fe80::1" becomes "[fe80::1]".
      if (std::count(item.begin(), item.end(), ':') >= 2 && !item.starts_with("[")) {
        add_parsed(services, "[" + std::string(item) + "]", out);
      } else {
        add_parsed(services, item, out);
      }
    }
  }
}

}  // namespace

Candidates complete_ssh_hosts(const CompletionServices& services, std::string_view word,
                              bool operand_form, const std::optional<std::string>& scope) {
  // A non-UTF-8 word counts as empty, so every gathered endpoint can match.
  std::string_view typed = is_valid_utf8(word) ? word : std::string_view();
  std::optional<std::string> typed_user;
  // The text before the last '@' is the typed user, so "ann@we" gives "ann".
  if (const size_t at = typed.rfind('@'); at != std::string_view::npos) {
    typed_user = std::string(typed.substr(0, at));
  }

  std::vector<Gathered> gathered;
  gather_scope(scope, gathered);
  gather_cache(gathered);
  const char* home = std::getenv("HOME");
  const bool have_home = home && *home;
  const std::string home_text = have_home ? home : "";
  if (have_home) gather_config(services, home_text + "/.ssh/config", gathered);
  gather_config(services, "/etc/ssh/ssh_config", gathered);
  if (have_home) {
    gather_known_hosts(services, home_text + "/.ssh/known_hosts", gathered);
    gather_known_hosts(services, home_text + "/.ssh/known_hosts2", gathered);
  }
  gather_known_hosts(services, "/etc/ssh/ssh_known_hosts", gathered);

  Candidates out;
  std::unordered_set<std::string> seen;
  for (Gathered& endpoint : gathered) {
    if (typed_user) {
      // Endpoints without a user take the typed user, so the prefix match below compares
      // "ann@web..." against "ann@we"; endpoints with another user are skipped.
      if (!endpoint.user) {
        endpoint.user = typed_user;
      } else if (*endpoint.user != *typed_user) {
        continue;
      }
    }
    // Operand form cannot carry a port, so ported endpoints are left out.
    if (operand_form && endpoint.port) continue;
    std::string text = endpoint_text(endpoint.user, endpoint.host, endpoint.port);
    if (!std::string_view(text).starts_with(typed)) continue;
    if (!seen.insert(text).second) continue;
    if (operand_form) {
      out.push_back({text + ":", std::nullopt, CandidateKind::kPrefix});
    } else {
      out.push_back({std::move(text), std::nullopt, CandidateKind::kFinal});
    }
  }
  return out;
}

}  // namespace vez
