/*
 * Works out which host keys the local OpenSSH client would trust for a destination, asking the
 * client itself rather than parsing its configuration. read_ssh_client_config runs `ssh -G -vvv`
 * twice: once with the user's configuration and once with -F /dev/null to learn the compiled
 * defaults. Effective settings come from stdout, and the configuration files read are listed in
 * the debug output on stderr. Those files are scanned for explicit known_hosts keywords, so a
 * value equal to the compiled default can be told apart from a configured one. The resulting
 * known_hosts files are searched with ssh-keygen -F, and the keys found are filtered by
 * revocation, HostKeyAlgorithms and RequiredRSASize. Settings this code cannot reproduce fail
 * instead.
 */
#include "restricted/ssh_client_config.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/text.h"
#include "platform/fd_io.h"
#include "platform/process.h"

namespace vez::restricted {
namespace {

// Matched only at the start of a stderr line; the rest of the line is taken as the path.
constexpr std::string_view kReadingConfiguration = "debug1: Reading configuration data ";
// Limits: at most 256 distinct configuration files, each at most 1 MiB (1'048'576 bytes).
constexpr size_t kMaxConfigurationFiles = 256;
constexpr uint64_t kMaxConfigurationFileBytes = 1'048'576;

// Configuration whitespace omits \v; is_ascii_space adds it for fields and trimming.
bool is_config_space(char c) {
  return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n';
}

bool is_ascii_space(char c) { return is_config_space(c) || c == '\v'; }

std::string_view trim_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Lines at line feeds; a final line feed (or CR LF) ends the last line
// rather than starting an empty one, and a CR before a line feed goes.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Runs of any ASCII space separate fields, and empty fields are dropped: "  a\tb  " gives ["a",
// "b"].
std::vector<std::string_view> whitespace_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// "key value" lines of `ssh -G`: split at the first space, value trimmed.
std::optional<std::pair<std::string_view, std::string_view>> key_value(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return std::pair{line.substr(0, space), trim_space(line.substr(space + 1))};
}

// An optional '+' is allowed, then digits only; leading zeros are accepted. Overflow is checked
// before multiplying. With max 65535 and value 6553: digit 5 passes, since (65535-5)/10 = 6553 and
// 6553 > 6553 is false. Digit 6 fails, since (65535-6)/10 = 6552.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  // An empty base gives "/name".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Two absolute paths naming the same place once repeated "/" and "."
// components are ignored.
bool components_equal(std::string_view a, std::string_view b) {
  // Empty and "." components are dropped but ".." is kept, so "/etc//ssh/./ssh_config" equals
  // "/etc/ssh/ssh_config" while "/a/../b" differs from "/b". The <= bound lets the last component
  // be taken once slash reaches the end.
  auto parts = [](std::string_view path) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= path.size()) {
      size_t slash = path.find('/', i);
      if (slash == std::string_view::npos) slash = path.size();
      std::string_view part = path.substr(i, slash - i);
      if (!part.empty() && part != ".") out.push_back(part);
      i = slash + 1;
    }
    return out;
  };
  return parts(a) == parts(b);
}

// status is the raw wait status; callers read it through platform::exit_code_of.
struct Finished {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs a program with LC_ALL=C and an empty standard input, collecting both
// output streams until it exits.
Result<Finished> run_collecting(std::vector<std::string> argv) {
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  options.env = platform::current_environment();
  std::erase_if(options.env, [](const std::string& e) { return e.starts_with("LC_ALL="); });
  options.env.push_back("LC_ALL=C");
  options.stdin_mode = platform::StdioMode::kNull;
  options.stdout_mode = platform::StdioMode::kPipe;
  options.stderr_mode = platform::StdioMode::kPipe;
  VEZ_TRY(platform::ChildProcess child, platform::spawn_process(options));
  Finished done;
  while (child.stdout_pipe || child.stderr_pipe) {
    struct pollfd fds[2] = {{child.stdout_pipe.get(), POLLIN, 0},
                            {child.stderr_pipe.get(), POLLIN, 0}};
    // On a poll failure other than EINTR the child is killed and reaped before the error is
    // returned.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Error error = Error::last_os();
      child.kill();
      (void)child.wait();
      return std::unexpected(std::move(error));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      platform::UniqueFd& pipe = i == 0 ? child.stdout_pipe : child.stderr_pipe;
      char buffer[65536];
      const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
      // An interrupted read is retried on the next poll pass.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        pipe.reset();
        continue;
      }
      (i == 0 ? done.out : done.err).append(buffer, static_cast<size_t>(n));
    }
  }
  VEZ_TRY(done.status, child.wait());
  return done;
}

// O_NONBLOCK keeps open from blocking on a FIFO, which the S_ISREG check then rejects. The size is
// checked at fstat and again while reading: each read is capped so at most limit + 1 bytes are
// taken, and a file that grew after fstat fails instead of being scanned partly.
Status inspect_configuration_file(const std::string& path, SshConfigQuery& query) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail_last_os("open SSH configuration file " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_last_os("inspect SSH configuration file " + path);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxConfigurationFileBytes) {
    return fail("SSH configuration file " + path +
                " is not a bounded regular file; constrained agent forwarding cannot establish "
                "known_hosts provenance");
  }
  std::string text;
  char buffer[65536];
  while (text.size() <= kMaxConfigurationFileBytes) {
    const size_t want = std::min(sizeof buffer, kMaxConfigurationFileBytes + 1 - text.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_last_os("read SSH configuration file " + path);
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (text.size() > kMaxConfigurationFileBytes) {
    return fail("SSH configuration file " + path + " grew beyond the provenance size limit");
  }
  scan_known_hosts_directives(text, query);
  return {};
}

// The home directory of the real user id, from the password database.
Result<std::string> local_home() {
  const uid_t uid = ::getuid();
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 16384;
  size = std::clamp<size_t>(size, 1024, 1'048'576);
  for (;;) {
    std::string buffer(size, '\0');
    struct passwd pw {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && size < 1'048'576) {
      size = std::min<size_t>(size * 2, 1'048'576);
      continue;
    }
    if (rc != 0) return std::unexpected(Error::os(rc, "look up local SSH user"));
    if (found == nullptr) {
      return fail("local SSH user for uid " + std::to_string(uid) + " was not found");
    }
    if (pw.pw_dir == nullptr) {
      return fail("local SSH account record for uid " + std::to_string(uid) + " was incomplete");
    }
    std::string home = pw.pw_dir;
    if (!is_valid_utf8(home)) return fail("local SSH home directory was not UTF-8");
    return home;
  }
}

// The last value of `key` in `ssh -G` output.
std::optional<std::string_view> last_value(std::string_view output, std::string_view key) {
  std::optional<std::string_view> found;
  for (std::string_view line : text_lines(output)) {
    if (auto kv = key_value(line); kv && kv->first == key) found = kv->second;
  }
  return found;
}

// The blob is three length-prefixed strings (name, exponent, modulus) with big-endian 32-bit
// lengths. The `size - 4 < n` form avoids overflowing 4 + n. A modulus with its high bit set would
// be negative and is rejected. After one leading zero byte is dropped, bits are counted as 8 per
// byte minus the leading zero bits of the first byte. For example, 256 bytes starting 0xC0 give
// 2048, and starting 0x3F give 2046.
Result<uint64_t> rsa_modulus_bits(std::string_view blob) {
  auto take = [&blob]() -> std::optional<std::string_view> {
    if (blob.size() < 4) return std::nullopt;
    const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(blob[0])) << 24) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(blob[1])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(blob[2])) << 8) |
                       static_cast<uint32_t>(static_cast<unsigned char>(blob[3]));
    if (blob.size() - 4 < n) return std::nullopt;
    std::string_view s = blob.substr(4, n);
    blob.remove_prefix(4 + n);
    return s;
  };
  auto name = take();
  auto exponent = take();
  auto modulus = take();
  if (!name || !exponent || !modulus || modulus->empty() ||
      (static_cast<unsigned char>(modulus->front()) & 0x80) != 0) {
    return fail("malformed RSA host key");
  }
  std::string_view m = *modulus;
  if (m.front() == '\0') m.remove_prefix(1);
  if (m.empty()) return uint64_t{0};
  uint64_t bits = 8 * static_cast<uint64_t>(m.size());
  for (auto first = static_cast<unsigned char>(m.front()); (first & 0x80) == 0 && bits > 0;
       first = static_cast<unsigned char>(first << 1)) {
    --bits;
  }
  return bits;
}

}  // namespace

// Paths keep the order in which they first appear. A repeat, exact or equal by components, is
// skipped before the limit is checked, so only a 257th distinct path fails.
Result<std::vector<std::string>> ssh_configuration_files(std::string_view debug_output) {
  if (!is_valid_utf8(debug_output)) return fail("OpenSSH debug output was not UTF-8");
  std::vector<std::string> paths;
  for (std::string_view line : text_lines(debug_output)) {
    if (!line.starts_with(kReadingConfiguration)) continue;
    const std::string_view path = line.substr(kReadingConfiguration.size());
    if (!path.starts_with('/')) {
      return fail(
          "OpenSSH reported a non-absolute configuration path while resolving known_hosts "
          "provenance");
    }
    auto same = [&path](const std::string& known) {
      return known == path || components_equal(known, path);
    };
    if (std::ranges::any_of(paths, same)) continue;
    if (paths.size() == kMaxConfigurationFiles) {
      return fail("OpenSSH read too many configuration files to establish known_hosts provenance");
    }
    paths.emplace_back(path);
  }
  return paths;
}

// Flags are only ever set, so they accumulate over every file scanned. A keyword ends at
// whitespace or '=' and is compared case-insensitively, so "  UserKnownHostsFile=/x" sets the user
// flag. Lines starting with '#' are skipped.
void scan_known_hosts_directives(std::string_view file_text, SshConfigQuery& query) {
  size_t i = 0;
  while (i < file_text.size()) {
    size_t nl = file_text.find('\n', i);
    if (nl == std::string_view::npos) nl = file_text.size();
    std::string_view line = file_text.substr(i, nl - i);
    i = nl + 1;
    while (!line.empty() && is_config_space(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    size_t end = 0;
    while (end < line.size() && !is_config_space(line[end]) && line[end] != '=') ++end;
    const std::string keyword = ascii_lower(line.substr(0, end));
    if (keyword == "userknownhostsfile") query.user_known_hosts_configured = true;
    if (keyword == "globalknownhostsfile") query.global_known_hosts_configured = true;
  }
}

// "--" before the host keeps it from being read as an option. An exit code other than 0, including
// no exit code such as death by a signal, fails with the trimmed stderr as detail.
Result<SshConfigQuery> run_ssh_config_query(std::string_view ssh_program,
                                            std::optional<std::string_view> login,
                                            std::string_view host, std::optional<uint16_t> port,
                                            bool compiled_default) {
  std::vector<std::string> argv = {std::string(ssh_program), "-G", "-vvv"};
  if (compiled_default) argv.insert(argv.end(), {"-F", "/dev/null"});
  if (login) argv.insert(argv.end(), {"-l", std::string(*login)});
  if (port) argv.insert(argv.end(), {"-p", std::to_string(*port)});
  argv.insert(argv.end(), {"--", std::string(host)});
  VEZ_TRY_CTX(Finished run, run_collecting(std::move(argv)),
              "inspect SSH configuration for " + std::string(host));
  if (platform::exit_code_of(run.status) != 0) {
    std::string message = "could not inspect SSH configuration for " + std::string(host);
    const std::string detail(trim_space(utf8_lossy(run.err)));
    if (!detail.empty()) message += ": " + detail;
    return fail(std::move(message));
  }
  VEZ_TRY(std::vector<std::string> files, ssh_configuration_files(run.err));
  SshConfigQuery query;
  query.output = std::move(run.out);
  // The compiled query is only trusted if /dev/null was the one file read; its files are not
  // scanned.
  if (compiled_default) {
    if (files != std::vector<std::string>{"/dev/null"}) {
      return fail(
          "OpenSSH did not report /dev/null as the sole configuration source for the "
          "compiled-default query");
    }
    return query;
  }
  for (const std::string& file : files) VEZ_TRY(inspect_configuration_file(file, query));
  return query;
}

Result<KnownHostsDefault> compiled_user_known_hosts(std::string_view output,
                                                    std::string_view home) {
  if (!is_valid_utf8(output)) return fail("SSH configuration was not UTF-8");
  auto value = last_value(output, "userknownhostsfile");
  if (!value) return fail("missing SSH UserKnownHostsFile");
  KnownHostsDefault compiled;
  // ssh -G prints the list joined by spaces, so only this exact form can be split back. For home
  // "/home/u" it is "/home/u/.ssh/known_hosts /home/u/.ssh/known_hosts2".
  compiled.paths = {join_path(home, ".ssh/known_hosts"), join_path(home, ".ssh/known_hosts2")};
  if (*value != compiled.paths[0] + " " + compiled.paths[1]) {
    return fail(
        "OpenSSH reported unfamiliar compiled UserKnownHostsFile defaults; constrained agent "
        "forwarding cannot recover their filename boundaries");
  }
  compiled.text = std::string(*value);
  return compiled;
}

Result<KnownHostsDefault> compiled_global_known_hosts(std::string_view output) {
  if (!is_valid_utf8(output)) return fail("SSH configuration was not UTF-8");
  auto value = last_value(output, "globalknownhostsfile");
  if (!value) return fail("missing SSH GlobalKnownHostsFile");
  KnownHostsDefault compiled;
  compiled.text = std::string(*value);
  // "none" gives a default with text but no paths.
  if (*value == "none") return compiled;
  for (std::string_view part : whitespace_fields(*value)) {
    if (!part.starts_with('/')) {
      return fail("OpenSSH reported a relative compiled GlobalKnownHostsFile default");
    }
    compiled.paths.emplace_back(part);
  }
  if (compiled.paths.empty()) {
    return fail("OpenSSH reported empty compiled GlobalKnownHostsFile defaults");
  }
  return compiled;
}

// A value taken as the compiled default expands to that default's paths. This only happens when no
// configuration file named the keyword. Any other value must be one absolute, whitespace-free path
// with no '%' or leading '~', since ssh -G prints values unquoted.
Status add_known_hosts_directive_path(std::vector<std::string>& files, std::string_view value,
                                      const KnownHostsDefault& compiled, bool configured) {
  if (value == "none") return {};
  if (!configured && value == compiled.text) {
    files.insert(files.end(), compiled.paths.begin(), compiled.paths.end());
    return {};
  }
  if (value.find_first_of(" \t\n\f\r") != std::string_view::npos) {
    return fail("ambiguous known_hosts filenames in `ssh -G` output " + std::string(value) +
                "; OpenSSH removes quoting, so constrained agent forwarding accepts only one "
                "whitespace-free configured file per directive");
  }
  if (value.find('%') != std::string_view::npos || value.starts_with('~')) {
    return fail("unexpanded known_hosts path " + std::string(value) + " in `ssh -G` output");
  }
  if (!value.starts_with('/')) {
    return fail("relative known_hosts path " + std::string(value) + " in `ssh -G` output");
  }
  files.emplace_back(value);
  return {};
}

Result<ParsedSshConfig> parse_ssh_config_output(std::string_view host, const SshConfigQuery& query,
                                                const KnownHostsDefault& user_default,
                                                const KnownHostsDefault& global_default) {
  // Scalar keys take their last value. HostKeyAlgorithms is replaced each time it appears, and
  // known_hosts directives append. Any failure is returned with the host added as context.
  auto parse = [&]() -> Result<ParsedSshConfig> {
    if (!is_valid_utf8(query.output)) return fail("SSH configuration was not UTF-8");
    ParsedSshConfig parsed;
    TrustedSshHost& h = parsed.host;
    std::optional<std::string> user;
    std::optional<std::string> hostname;
    std::optional<uint16_t> port;
    std::optional<std::string> alias;
    bool have_algorithms = false;
    for (std::string_view line : text_lines(query.output)) {
      auto kv = key_value(line);
      if (!kv) continue;
      const auto [key, value] = *kv;
      if (key == "user") {
        user = std::string(value);
      } else if (key == "hostname") {
        hostname = std::string(value);
      } else if (key == "port") {
        auto n = parse_decimal(value, UINT16_MAX);
        if (!n) return fail("invalid SSH port");
        port = static_cast<uint16_t>(*n);
      } else if (key == "hostkeyalias") {
        if (value == "none") {
          alias.reset();
        } else {
          alias = std::string(value);
        }
      } else if (key == "requiredrsasize") {
        auto n = parse_decimal(value, UINT64_MAX);
        if (!n) return fail("invalid RequiredRSASize");
        h.required_rsa_size = *n;
      } else if (key == "revokedhostkeys") {
        if (value != "none") {
          return fail("RevokedHostKeys is configured as " + std::string(value) +
                      "; constrained agent forwarding does not yet query OpenSSH KRL revocations");
        }
      } else if (key == "hostkeyalgorithms") {
        // Empty comma segments are dropped: "a,,b" gives [a, b].
        h.host_key_algorithms.clear();
        size_t i = 0;
        while (i <= value.size()) {
          size_t comma = value.find(',', i);
          if (comma == std::string_view::npos) comma = value.size();
          if (comma > i) h.host_key_algorithms.emplace_back(value.substr(i, comma - i));
          i = comma + 1;
        }
        if (h.host_key_algorithms.empty()) {
          return fail("empty HostKeyAlgorithms in `ssh -G` output");
        }
        have_algorithms = true;
      } else if (key == "knownhostscommand") {
        if (value != "none") {
          return fail("KnownHostsCommand is configured as " + std::string(value) +
                      "; constrained agent forwarding cannot safely reproduce dynamic OpenSSH "
                      "host-key policy");
        }
      } else if (key == "userknownhostsfile") {
        VEZ_TRY(add_known_hosts_directive_path(parsed.known_hosts_files, value, user_default,
                                               query.user_known_hosts_configured));
      } else if (key == "globalknownhostsfile") {
        VEZ_TRY(add_known_hosts_directive_path(parsed.known_hosts_files, value, global_default,
                                               query.global_known_hosts_configured));
      }
    }
    if (!user || user->empty()) return fail("missing SSH user");
    if (!hostname || hostname->empty()) return fail("missing SSH hostname");
    if (!port) return fail("missing SSH port");
    if (!have_algorithms) return fail("missing SSH HostKeyAlgorithms");
    h.user = *user;
    h.hostname = *hostname;
    h.port = *port;
    if (alias) {
      h.known_hosts_name = *alias;
    } else if (h.port == 22) {
      h.known_hosts_name = h.hostname;
    } else {
      h.known_hosts_name = "[" + h.hostname + "]:" + std::to_string(h.port);
    }
    // Sorting then unique removes files named by more than one directive.
    std::ranges::sort(parsed.known_hosts_files);
    auto [first, last] = std::ranges::unique(parsed.known_hosts_files);
    parsed.known_hosts_files.erase(first, last);
    return parsed;
  };
  auto parsed = parse();
  if (!parsed) {
    return fail(
        std::move(parsed.error()).context("parse `ssh -G` output for " + std::string(host)));
  }
  return parsed;
}

// A plain line needs host, type and key (3 fields). A marked line needs the marker first (4
// fields). @cert-authority lines are only noted, @revoked keys go to revoked, and any other marker
// fails. Duplicate keys are not added twice.
Status collect_known_hosts_keys(std::string_view output, std::string_view file,
                                std::vector<crypto::SshPublicKey>& keys,
                                std::vector<crypto::SshPublicKey>& revoked,
                                bool& saw_cert_authority) {
  if (!is_valid_utf8(output)) return fail(std::string(file) + " contained non-UTF-8 key text");
  for (std::string_view line : text_lines(output)) {
    if (line.starts_with('#')) continue;
    const std::vector<std::string_view> fields = whitespace_fields(line);
    if (fields.empty()) continue;
    const bool marked = fields[0].starts_with('@');
    if (fields.size() < (marked ? 4u : 3u)) {
      return fail("malformed known_hosts result from " + std::string(file));
    }
    if (marked && fields[0] == "@cert-authority") {
      saw_cert_authority = true;
      continue;
    }
    if (marked && fields[0] != "@revoked") {
      return fail("unsupported known_hosts marker " + std::string(fields[0]) + " in " +
                  std::string(file));
    }
    const size_t at = marked ? 2 : 1;
    const std::string text = std::string(fields[at]) + " " + std::string(fields[at + 1]);
    VEZ_TRY_CTX(crypto::SshPublicKey key, crypto::parse_ssh_public_key_line(text),
                "parse host key from " + std::string(file));
    std::vector<crypto::SshPublicKey>& into = marked ? revoked : keys;
    if (std::ranges::find(into, key) == into.end()) into.push_back(std::move(key));
  }
  return {};
}

// Plain algorithms must be listed by their own name. An ssh-rsa key needs rsa-sha2-256 or
// rsa-sha2-512 listed, and a modulus of at least required_rsa_size bits. A malformed RSA blob is
// not allowed.
bool host_key_allowed_by_config(const TrustedSshHost& host, const crypto::SshPublicKey& key) {
  auto listed = [&host](std::string_view name) {
    return std::ranges::find(host.host_key_algorithms, name) != host.host_key_algorithms.end();
  };
  static constexpr std::string_view kPlain[] = {"ecdsa-sha2-nistp256",
                                                "ecdsa-sha2-nistp384",
                                                "ecdsa-sha2-nistp521",
                                                "ssh-ed25519",
                                                "sk-ecdsa-sha2-nistp256@openssh.com",
                                                "sk-ssh-ed25519@openssh.com"};
  if (std::ranges::find(kPlain, key.algorithm) != std::end(kPlain)) return listed(key.algorithm);
  if (key.algorithm == "ssh-rsa") {
    if (!listed("rsa-sha2-256") && !listed("rsa-sha2-512")) return false;
    auto bits = rsa_modulus_bits(key.blob);
    return bits && *bits >= host.required_rsa_size;
  }
  return false;  // DSA and anything unknown
}

Status settle_trusted_host_keys(TrustedSshHost& host, std::string_view host_name,
                                std::vector<crypto::SshPublicKey> keys,
                                const std::vector<crypto::SshPublicKey>& revoked,
                                bool saw_cert_authority) {
  // Keys listed as revoked or not allowed by the configuration are removed before the emptiness
  // check.
  std::erase_if(keys, [&](const crypto::SshPublicKey& key) {
    return std::ranges::find(revoked, key) != revoked.end() ||
           !host_key_allowed_by_config(host, key);
  });
  if (keys.empty()) {
    // The certificate case gets its own message when certificate authority lines were seen but no
    // plain key survived.
    if (saw_cert_authority) {
      return fail(std::string(host_name) +
                  " is trusted only through an SSH host certificate; constrained agent forwarding "
                  "currently requires an exact plain host key in known_hosts");
    }
    return fail("no exact trusted host key for " + std::string(host_name) + " (" +
                host.known_hosts_name +
                ") allowed by HostKeyAlgorithms and RequiredRSASize and supported by vez's "
                "cryptographic verifier was found in the configured known_hosts files; connect "
                "once with ssh to record it before retrying the direct transfer");
  }
  host.host_keys = std::move(keys);
  return {};
}

Result<TrustedSshHost> read_ssh_client_config(std::string_view ssh_program,
                                              std::optional<std::string_view> login,
                                              std::string_view host, std::optional<uint16_t> port) {
  VEZ_TRY(SshConfigQuery configured, run_ssh_config_query(ssh_program, login, host, port, false));
  VEZ_TRY(SshConfigQuery defaults, run_ssh_config_query(ssh_program, login, host, port, true));
  if (!is_valid_utf8(defaults.output)) return fail("SSH configuration was not UTF-8");
  if (!last_value(defaults.output, "userknownhostsfile")) {
    return fail("missing SSH UserKnownHostsFile");
  }
  if (!last_value(defaults.output, "globalknownhostsfile")) {
    return fail("missing SSH GlobalKnownHostsFile");
  }
  // ssh-keygen is given the paths ssh -G reported, and the compiled user default is built from
  // this passwd home.
  VEZ_TRY(std::string home, local_home());
  VEZ_TRY(KnownHostsDefault user_default, compiled_user_known_hosts(defaults.output, home));
  VEZ_TRY(KnownHostsDefault global_default, compiled_global_known_hosts(defaults.output));
  VEZ_TRY(ParsedSshConfig parsed,
          parse_ssh_config_output(host, configured, user_default, global_default));

  std::string keygen = "ssh-keygen";
  if (const size_t slash = ssh_program.rfind('/'); slash != std::string_view::npos) {
    // A path of two or more components: ssh-keygen beside the ssh program.
    keygen = std::string(ssh_program.substr(0, slash + 1)) + "ssh-keygen";
  }
  std::vector<crypto::SshPublicKey> keys;
  std::vector<crypto::SshPublicKey> revoked;
  bool saw_cert_authority = false;
  const std::string& name = parsed.host.known_hosts_name;
  for (const std::string& file : parsed.known_hosts_files) {
    struct stat st {};
    // A known_hosts file that cannot be stat'ed, e.g. a missing one, is skipped.
    if (::stat(file.c_str(), &st) != 0) continue;
    VEZ_TRY_CTX(Finished run, run_collecting({keygen, "-F", name, "-f", file}),
                "search " + file + " for " + name);
    const std::optional<int> code = platform::exit_code_of(run.status);
    // Exit status 1 with no output at all is taken as no match in this file. Any other non-zero or
    // missing exit code fails.
    if (code == 1 && run.out.empty() && run.err.empty()) continue;
    if (code != 0) {
      std::string message = "could not search " + file + " for " + name;
      const std::string detail(trim_space(utf8_lossy(run.err)));
      if (!detail.empty()) message += ": " + detail;
      return fail(std::move(message));
    }
    VEZ_TRY(collect_known_hosts_keys(run.out, file, keys, revoked, saw_cert_authority));
  }
  VEZ_TRY(
      settle_trusted_host_keys(parsed.host, host, std::move(keys), revoked, saw_cert_authority));
  return std::move(parsed.host);
}

}  // namespace vez::restricted
