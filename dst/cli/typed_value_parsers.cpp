/*
 * Custom value parsers for option values with program-specific rules. The block-size and
 * max-delete parsers return a typed number, while the auth-from and congestion parsers only
 * validate the text and return an empty TypedValue.
 */
#include "cli/typed_value_parsers.h"

#include <cstdint>

#include "base/value_text.h"
#include "cli/value_parsers.h"
#include "tune/transfer_tuning.h"

namespace vez {
namespace {

constexpr uint64_t kMinBlockSize = 65536;
constexpr uint64_t kMaxBlockSize = 67108864;
constexpr size_t kMaxCongestionNameBytes = 15;

}  // namespace

Result<TypedValue> parse_block_size_arg(std::string_view text) {
  VEZ_TRY(uint64_t bytes, parse_size_in_bounds(text, std::nullopt, kMinBlockSize, kMaxBlockSize));
  return TypedValue{bytes};
}

Result<TypedValue> parse_max_delete_arg(std::string_view text) {
  // This is the only negative text accepted, and it yields the same value as "0".
  if (text == "-1") return TypedValue{uint64_t{0}};
  const std::optional<uint64_t> value = parse_plain_unsigned(text);
  if (!value) return fail("must be a non-negative integer or -1");
  return TypedValue{*value};
}

Result<AuthFrom> parse_auth_from(std::string_view text) {
  if (text == "ssh") return AuthFrom{AuthFrom::Kind::kSsh, {}};
  if (text == "auto") return AuthFrom{AuthFrom::Kind::kAuto, {}};
  // The check comes after the two keywords, so "@ssh" is a named reference; the empty string also
  // fails here.
  if (!text.starts_with('@')) return fail("receiver references require @NAME");
  const std::string_view name = text.substr(1);
  if (!is_destination_name(name)) return fail(destination_name_error());
  return AuthFrom{AuthFrom::Kind::kNamed, std::string(name)};
}

Result<TypedValue> parse_auth_from_arg(std::string_view text) {
  VEZ_TRY(parse_auth_from(text));
  return TypedValue{};
}

Result<TypedValue> parse_tcp_congestion_arg(std::string_view text) {
  if (text.empty()) return fail("congestion-control algorithm cannot be empty");
  // The limit counts bytes, not characters, so a multibyte UTF-8 name reaches it sooner.
  if (text.size() > kMaxCongestionNameBytes) {
    return fail("congestion-control algorithm must be at most 15 bytes");
  }
  return TypedValue{};
}

}  // namespace vez
