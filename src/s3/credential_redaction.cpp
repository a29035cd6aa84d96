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

}  // namespace

std::string redact_presigned_credentials(std::string_view text) {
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
    while (i < text.size() &&
           std::string_view("&# \t\r\n\"'<>").find(text[i]) == std::string_view::npos) {
      ++i;
    }
    out += "[REDACTED]";
  }
  return out;
}

}  // namespace vez
