// The one authorized_keys line of an enrollment and the edits that add it to
// or remove it from the file's content:
//
//   restrict,command="{receiver} --restricted-receiver --enrollment={id}" ssh-ed25519 {key}
//   vez-enrollment:{id}
//
// For each enrollment the content keeps at most one line carrying its
// marker, and no other line authorizes its key. The operations work on byte
// strings; the callers read and write the file under the ~/.ssh lock.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "restricted/enrollment_records.h"

namespace vez::restricted {

struct EnrollmentPublicKey {
  std::string key_type;  // "ssh-ed25519"
  std::string key_data;  // the Base64 text as given
};

struct AuthorizedKeysEntry {
  std::string key_type;
  std::string key_data;
  std::string line;  // without its line feed
  EnrollmentId enrollment_id{};
};

enum class AuthorizedKeysChange : unsigned char { kUnchanged, kInstalled, kRevoked };

Result<EnrollmentPublicKey> parse_enrollment_public_key(std::string_view text);
Result<AuthorizedKeysEntry> build_authorized_keys_entry(const EnrollmentId& id,
                                                        std::string_view receiver_path,
                                                        const EnrollmentPublicKey& key);
// Line-feed line ends only, a final line feed unless empty, and commented
// copies of this enrollment's line dropped.
std::string normalize_authorized_keys(std::string_view content, std::string_view marker);
Result<std::pair<std::string, AuthorizedKeysChange>> add_authorized_keys_entry(
    std::string_view content, const AuthorizedKeysEntry& entry);
Result<std::pair<std::string, AuthorizedKeysChange>> remove_authorized_keys_entry(
    std::string_view content, const AuthorizedKeysEntry& entry);
bool line_authorizes_enrollment_key(std::string_view line, const AuthorizedKeysEntry& entry);
// Some uncommented line still carries an enrollment marker.
bool has_enrollment_entries(std::string_view content);

}  // namespace vez::restricted
