/*
 * Checks, builds and edits the authorized_keys line that lets one enrollment's Ed25519 key run
 * only the restricted receiver. parse_enrollment_public_key validates the key text,
 * build_authorized_keys_entry checks the receiver path and composes the line, and the add and
 * remove functions take the whole file content and return new content with an
 * AuthorizedKeysChange, or fail when another line already carries the enrollment's marker or
 * authorizes its key. All of them split text with the same whitespace and line helpers, so a line
 * counts as the same line in every check.
 */
#include "restricted/authorized_keys.h"

#include <vector>

#include "base/base64.h"
#include "base/text.h"

namespace vez::restricted {
namespace {

// Space, tab, line feed, form feed and carriage return separate fields; vertical tab does not.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Splits on runs of whitespace, skipping leading and trailing runs, so a blank or all-space line
// gives no fields.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string_view last_field(std::string_view line) {
  auto fields = fields_of(line);
  return fields.empty() ? std::string_view() : fields.back();
}

// A line is a comment only if its first non-whitespace character is '#'; an empty or
// all-whitespace line is not one.
bool is_comment_line(std::string_view line) {
  for (char c : line) {
    if (is_space(c)) continue;
    return c == '#';
  }
  return false;
}

// The pieces between line feeds; with a final line feed the empty piece
// after it is included (it never matches anything).
std::vector<std::string_view> lines_of(std::string_view content) {
  // Empty content yields one empty piece; "a\nb\n" yields "a", "b" and "".
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(content.substr(start));
      return lines;
    }
    lines.push_back(content.substr(start, nl - start));
    start = nl + 1;
  }
}

// Reads one SSH wire string: a four-byte big-endian length, then that many bytes. On success the
// view shrinks past both parts, so repeated calls walk the blob in order.
Result<std::string_view> read_ssh_string(std::string_view& blob) {
  if (blob.size() < 4) return fail("truncated SSH string length");
  const uint32_t length = (static_cast<uint32_t>(static_cast<unsigned char>(blob[0])) << 24) |
                          (static_cast<uint32_t>(static_cast<unsigned char>(blob[1])) << 16) |
                          (static_cast<uint32_t>(static_cast<unsigned char>(blob[2])) << 8) |
                          static_cast<uint32_t>(static_cast<unsigned char>(blob[3]));
  blob.remove_prefix(4);
  // The length is checked against what remains after the prefix, so a length larger than the blob
  // fails and never reads past its end.
  if (length > blob.size()) return fail("truncated SSH string");
  std::string_view out = blob.substr(0, length);
  blob.remove_prefix(length);
  return out;
}

}  // namespace

// Only the first two fields are used: the key type and the Base64 blob; a trailing comment field
// is ignored.
Result<EnrollmentPublicKey> parse_enrollment_public_key(std::string_view text) {
  auto fields = fields_of(text);
  if (fields.empty()) return fail("enrollment public key is empty");
  if (fields.size() == 1) return fail("enrollment public key has no key blob");
  if (fields[0] != "ssh-ed25519") return fail("enrollment key must use ssh-ed25519");
  auto decoded = decode_base64(fields[1], Base64Padding::kRequired);
  if (!decoded) {
    return fail(std::move(decoded.error()).context("enrollment public key is not valid base64"));
  }
  // The decoded blob must hold exactly two SSH strings, the algorithm name and a 32-byte key, and
  // nothing after them.
  std::string_view blob = *decoded;
  VEZ_TRY(std::string_view algorithm, read_ssh_string(blob));
  if (algorithm != "ssh-ed25519") return fail("enrollment public key blob has the wrong algorithm");
  VEZ_TRY(std::string_view key, read_ssh_string(blob));
  if (key.size() != 32) return fail("enrollment public key has the wrong Ed25519 key length");
  if (!blob.empty()) return fail("enrollment public key blob has trailing data");
  // The result keeps the two text fields as given, not the decoded bytes, so the entry line
  // repeats the caller's Base64 text.
  return EnrollmentPublicKey{std::string(fields[0]), std::string(fields[1])};
}

Result<AuthorizedKeysEntry> build_authorized_keys_entry(const EnrollmentId& id,
                                                        std::string_view receiver_path,
                                                        const EnrollmentPublicKey& key) {
  if (receiver_path.empty() || receiver_path.front() != '/') {
    return fail("restricted receiver path must be absolute");
  }
  size_t start = 0;
  // Walks the slash-separated components, including an empty one after a trailing slash, and
  // rejects any component equal to "..".
  while (start <= receiver_path.size()) {
    size_t slash = receiver_path.find('/', start);
    if (slash == std::string_view::npos) slash = receiver_path.size();
    if (receiver_path.substr(start, slash - start) == "..") {
      return fail("restricted receiver path must not contain . or .. components");
    }
    start = slash + 1;
  }
  if (!is_valid_utf8(receiver_path)) return fail("restricted receiver path is not valid UTF-8");
  // Only ASCII letters, digits and "-._/" are allowed, because the path goes unescaped inside the
  // double-quoted command= option.
  for (char c : receiver_path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '/' || c == '_';
    if (!ok) return fail("restricted receiver path contains shell-sensitive characters");
  }
  const std::string id_text = enrollment_id_text(id);
  AuthorizedKeysEntry entry;
  entry.key_type = key.key_type;
  entry.key_data = key.key_data;
  entry.enrollment_id = id;
  // Options, then key type and data, then the marker as the last field, which the other functions
  // compare with last_field.
  entry.line = "restrict,command=\"" + std::string(receiver_path) +
               " --restricted-receiver --enrollment=" + id_text + "\" " + key.key_type + " " +
               key.key_data + " " + enrollment_marker(id);
  return entry;
}

std::string normalize_authorized_keys(std::string_view content, std::string_view marker) {
  if (content.empty()) return {};
  auto lines = lines_of(content);
  // The empty piece after a final line feed is dropped, so "a\r\nb" and "a\r\nb\n" both become
  // "a\nb\n".
  if (content.back() == '\n') lines.pop_back();
  std::string out;
  out.reserve(content.size() + 1);
  for (std::string_view line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only commented lines whose last field is this marker are dropped; other comments stay.
    if (is_comment_line(line) && last_field(line) == marker) continue;
    out += line;
    out += '\n';
  }
  return out;
}

bool line_authorizes_enrollment_key(std::string_view line, const AuthorizedKeysEntry& entry) {
  auto fields = fields_of(line);
  // Matches the key type followed directly by the key data anywhere in the line, so a line with
  // other options or a different comment still counts. After a type match the following field is
  // skipped.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] != entry.key_type) continue;
    if (i + 1 < fields.size() && fields[i + 1] == entry.key_data) return true;
    ++i;
  }
  return false;
}

Result<std::pair<std::string, AuthorizedKeysChange>> add_authorized_keys_entry(
    std::string_view content, const AuthorizedKeysEntry& entry) {
  const std::string marker = enrollment_marker(entry.enrollment_id);
  size_t copies = 0;
  bool different = false;
  bool elsewhere = false;
  // Exact copies of the entry line are counted; any other line ending in the marker, commented or
  // not, counts as different.
  for (std::string_view line : lines_of(content)) {
    if (line == entry.line) {
      ++copies;
      continue;
    }
    if (last_field(line) == marker) different = true;
    if (line_authorizes_enrollment_key(line, entry)) elsewhere = true;
  }
  // Duplicates are reported before a differing entry, and that before a foreign authorization.
  if (copies >= 2) return fail("authorized_keys contains duplicate entries for " + marker);
  if (different) return fail("authorized_keys already contains a different entry for " + marker);
  if (elsewhere)
    return fail("enrollment key is already authorized by another authorized_keys line");
  if (copies == 1) return std::pair{std::string(content), AuthorizedKeysChange::kUnchanged};
  std::string out(content);
  // A missing final line feed is added first so the new line starts on its own line.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += entry.line;
  out += '\n';
  return std::pair{std::move(out), AuthorizedKeysChange::kInstalled};
}

Result<std::pair<std::string, AuthorizedKeysChange>> remove_authorized_keys_entry(
    std::string_view content, const AuthorizedKeysEntry& entry) {
  const std::string marker = enrollment_marker(entry.enrollment_id);
  size_t copies = 0;
  bool different = false;
  bool elsewhere = false;
  std::string out;
  auto lines = lines_of(content);
  // Kept pieces are rejoined with line feeds between them, so content without a final line feed
  // keeps that form.
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const bool last = i + 1 == lines.size();
    if (line == entry.line) {
      ++copies;
      continue;
    }
    // A line carrying the marker is not also checked for the key, and it stays in the output.
    if (last_field(line) == marker) {
      different = true;
    } else if (line_authorizes_enrollment_key(line, entry)) {
      elsewhere = true;
    }
    out += line;
    if (!last) out += '\n';
  }
  if (copies >= 2) return fail("authorized_keys contains duplicate entries for " + marker);
  if (different) {
    return fail("authorized_keys contains a different entry for " + marker +
                "; refusing revocation");
  }
  if (elsewhere) {
    return fail(
        "enrollment key is also authorized by another authorized_keys line; refusing "
        "revocation");
  }
  if (copies == 1) return std::pair{std::move(out), AuthorizedKeysChange::kRevoked};
  // With no copy found the original content is returned unchanged rather than the rebuilt text.
  return std::pair{std::string(content), AuthorizedKeysChange::kUnchanged};
}

bool has_enrollment_entries(std::string_view content) {
  for (std::string_view line : lines_of(content)) {
    if (is_comment_line(line)) continue;
    std::string_view last = last_field(line);
    // Commented lines are skipped, so only live entries count; any enrollment's marker matches,
    // not one id's.
    if (last.size() >= 15 && last.starts_with("vez-enrollment:")) return true;
  }
  return false;
}

}  // namespace vez::restricted
