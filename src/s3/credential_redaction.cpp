#include "s3/credential_redaction.h"

namespace vez {

namespace {

char redaction_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool redaction_marker_at(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (redaction_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// The length of the Unicode white-space character that starts `text` in
// UTF-8 (tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), or 0.
size_t whitespace_length(std::string_view text) {
  auto at = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  unsigned a = at(0), b = at(1), c = at(2);
  if ((a >= 0x09 && a <= 0x0d) || a == 0x20) return 1;
  if (a == 0xc2 && (b == 0x85 || b == 0xa0)) return 2;
  if (a == 0xe1 && b == 0x9a && c == 0x80) return 3;
  if (a == 0xe2 && b == 0x80 && ((c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf)) {
    return 3;
  }
  if (a == 0xe2 && b == 0x81 && c == 0x9f) return 3;
  if (a == 0xe3 && b == 0x80 && c == 0x80) return 3;
  return 0;
}

bool ends_redacted_value(std::string_view rest) {
  return std::string_view("&\"'<>#\\)]}").find(rest.front()) != std::string_view::npos ||
         whitespace_length(rest) != 0;
}

}  // namespace

std::string redact_presigned_credentials(std::string_view text) {
  static constexpr std::string_view kRedacted = "[REDACTED]";
  static constexpr std::string_view kMarkers[] = {"x-amz-signature=", "x-amz-security-token="};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    std::string_view marker;
    for (std::string_view m : kMarkers) {
      if (redaction_marker_at(text.substr(i), m)) marker = m;
    }
    if (marker.empty()) {
      out += text[i++];
      continue;
    }
    out.append(text.substr(i, marker.size()));
    i += marker.size();
    // Text redacted once stays as it is (the redaction goes through more
    // than one layer).
    if (text.substr(i).starts_with(kRedacted)) {
      out += kRedacted;
      i += kRedacted.size();
      continue;
    }
    while (i < text.size() && !ends_redacted_value(text.substr(i))) ++i;
    out += kRedacted;
  }
  return out;
}

}  // namespace vez
