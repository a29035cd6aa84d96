// How local paths become S3 keys. A key is the root-relative path of a local
// entry, components joined by "/", exactly as the path spells it; every key
// derived from a local path and every key placed below a prefix goes
// through these operations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vez {

// The key of a root-relative path (raw bytes); the empty key stands for the
// root and comes from "" and ".". Errors, first failing rule wins: "S3 keys
// require UTF-8 filenames: {why}", "unsafe S3 key {key}: S3 keys used as
// paths must have relative, nonempty components without . or ..: {why}",
// "S3 key exceeds 1024 bytes". The unsafe key is named escaped for display:
// `named` when given (the whole listed key a relative part came from), else
// `path`.
Result<std::string> s3_key_from_relative_path(std::string_view path,
                                              std::optional<std::string_view> named = {});

// prefix + "/" + key; either alone when the other is empty. Nothing is
// trimmed, so a prefix ending in "/" gives a doubled "/".
std::string join_s3_key(std::string_view prefix, std::string_view key);

// The key of a stream copy's path: without a base the path's key, which
// must be UTF-8 ("S3 key must be UTF-8"); with a base (the --root or --cwd
// text) the base's key joined with the path's key. Keys are made by
// s3_key_from_relative_path, whose errors pass through: a stream's key
// keeps the rules of every other S3 key.
Result<std::string> s3_key_to_utf8(std::optional<std::string_view> base, std::string_view path);

}  // namespace vez
