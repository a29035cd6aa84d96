/*
 * Validates digest text and returns a copy with A-F lowered, so equal digests compare equal as
 * DigestInput values.
 */
#include "base/digest_input.h"

namespace vez {

Result<DigestInput> parse_hex_digest(HashAlgorithm algorithm, std::string_view text) {
  const size_t want = 2 * hash_digest_length(algorithm);
  auto refuse = [&] {
    return fail(std::string(hash_algorithm_name(algorithm)) + " hash must contain exactly " +
                std::to_string(want) + " hexadecimal characters");
  };
  // Length is checked first: MD5 wants 2 * 16 = 32 characters, so 64 fails before any byte is
  // read.
  if (text.size() != want) return refuse();
  DigestInput out{algorithm, std::string(text)};
  for (char& c : out.value) {
    if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      // Any other byte refuses with the same length message.
      return refuse();
    }
  }
  return out;
}

}  // namespace vez
