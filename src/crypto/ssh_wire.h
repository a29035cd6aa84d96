// The SSH wire primitives that OpenSSH key files and SSH signatures are
// built from: big-endian u32 integers and strings with a u32 length prefix.
// Used by the key and signature modules of this folder only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vez::crypto::ssh_wire {

inline constexpr std::string_view kEd25519Name = "ssh-ed25519";
// OpenSSH's armor width for keys and signatures.
inline constexpr size_t kArmorLineWidth = 70;

inline std::string_view as_chars(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::span<const unsigned char> as_bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

inline void put_u32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

inline void put_string(std::string& out, std::string_view bytes) {
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  out.append(bytes);
}

// Reads from the front of a byte range; every read that would pass the end
// fails and leaves the reader where it was.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  std::optional<uint32_t> u32() {
    if (rest_.size() < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(rest_[i]);
    rest_.remove_prefix(4);
    return v;
  }
  std::optional<std::string_view> string() {
    if (rest_.size() < 4) return std::nullopt;
    std::string_view saved = rest_;
    uint32_t n = *u32();
    if (rest_.size() < n) {
      rest_ = saved;
      return std::nullopt;
    }
    std::string_view s = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return s;
  }
  std::optional<std::string_view> raw(size_t n) {
    if (rest_.size() < n) return std::nullopt;
    std::string_view s = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return s;
  }
  std::string_view rest() const { return rest_; }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace vez::crypto::ssh_wire
