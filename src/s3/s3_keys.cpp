/*
 * Turns root-relative paths into S3 keys and places keys below prefixes. s3_key_from_relative_path
 * applies its rules in a fixed order (UTF-8, then path safety through parse_relative_path, then
 * the 1024-byte limit), so the first rule broken decides the error. join_s3_key adds exactly one
 * "/" between two nonempty parts. s3_key_to_utf8 sends a stream path, and its base when there is
 * one, through that same check before joining.
 */
#include "s3/s3_keys.h"

#include "base/text.h"
#include "fsops/relative_path.h"

namespace vez {

Result<std::string> s3_key_from_relative_path(std::string_view path,
                                              std::optional<std::string_view> named) {
  if (!is_valid_utf8(path)) {
    return fail(Error(describe_invalid_utf8(path), ErrorKind::kInvalidData)
                    .context("S3 keys require UTF-8 filenames"));
  }
  // "" and "." become the root's empty key here, before parse_relative_path runs, so the root
  // never meets the component check.
  if (path.empty() || path == ".") return std::string();
  if (auto parsed = parse_relative_path(path); !parsed) {
    return fail(std::move(parsed.error())
                    .context("S3 keys used as paths must have relative, nonempty components "
                             "without . or ..")
                    .context("unsafe S3 key " + escape_path_for_display(named.value_or(path))));
  }
  // The limit counts bytes, not characters, and comes after the safety check, so an unsafe long
  // path reports the unsafe key.
  if (path.size() > 1024) return fail("S3 key exceeds 1024 bytes", ErrorKind::kInvalidInput);
  return std::string(path);
}

std::string join_s3_key(std::string_view prefix, std::string_view key) {
  if (prefix.empty()) return std::string(key);
  if (key.empty()) return std::string(prefix);
  std::string out(prefix);
  out += '/';
  out += key;
  return out;
}

Result<std::string> s3_key_to_utf8(std::optional<std::string_view> base, std::string_view path) {
  if (!base) {
    // Without a base, a non-UTF-8 path fails with this shorter message rather than the one
    // s3_key_from_relative_path would give.
    if (!is_valid_utf8(path)) return fail("S3 key must be UTF-8", ErrorKind::kInvalidInput);
    return s3_key_from_relative_path(path);
  }
  // Base and path are checked separately, then joined: base "a/b" and path "c" give "a/b/c", and
  // base "." gives the empty key, so the result is the path's key alone.
  VEZ_TRY(std::string base_key, s3_key_from_relative_path(*base));
  VEZ_TRY(std::string key, s3_key_from_relative_path(path));
  return join_s3_key(base_key, key);
}

}  // namespace vez
