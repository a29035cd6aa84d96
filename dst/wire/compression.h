// Transport compression of frame bodies.
//
// On a fast link compression costs more time than it saves; on a slow one
// strong compression pays. Each FrameWriter therefore measures the rate at
// which its own stream accepts data and moves between three settings (LZ4,
// zstd level 1, zstd level 3) with hysteresis, deciding at most once per
// timed frame and only on what was measured since the previous decision. A
// compressed body is sent only when it saves at least 1%.
//
// The reading side decompresses under the frame limit: sizes stated in an
// LZ4 prefix or a zstd frame header are checked before any work, and zstd
// output is pulled in 16 KiB steps so that a frame stating no size cannot
// grow past the limit either.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vez {

enum class TransportCompression : unsigned char {
  kLz4 = 0,    // "lz4": LZ4 block, fast mode, acceleration 4, frame flags 2
  kZstd1 = 1,  // "zstd level 1", frame flags 1
  kZstd3 = 2,  // "zstd level 3", frame flags 1
};
std::string_view transport_compression_name(TransportCompression c);

inline constexpr uint8_t kFrameFlagsPlain = 0;
inline constexpr uint8_t kFrameFlagsZstd = 1;
inline constexpr uint8_t kFrameFlagsLz4 = 2;

// A body compressed by CompressionState::compress: the frame flags and the
// payload, which stays valid until the next call on the same state.
struct CompressedPayload {
  uint8_t flags;
  std::span<const uint8_t> payload;
};

// The compression state of one FrameWriter. Used by one thread at a time.
class CompressionState {
 public:
  CompressionState();
  ~CompressionState();
  CompressionState(const CompressionState&) = delete;
  CompressionState& operator=(const CompressionState&) = delete;

  // Compresses `body` with the current setting. nullopt when the result
  // does not save at least ceil(len / 100) bytes; an error when the library
  // fails or the body is too long for it. Either way the caller sends the
  // body plain.
  Result<std::optional<CompressedPayload>> compress(std::span<const uint8_t> body);

  // Feeds one timed frame (`bytes` as sent including the 5 header bytes,
  // `elapsed_ns` from before the header until the flush returned). Returns
  // true when the setting changed.
  bool choose(uint64_t bytes, uint64_t elapsed_ns);

  TransportCompression setting() const { return setting_; }
  void set_setting_for_testing(TransportCompression c) { setting_ = c; }
  // Frees the scratch buffer when a large frame inflated it beyond 8 MiB.
  void trim_scratch();
  size_t scratch_capacity() const { return scratch_.capacity(); }

 private:
  struct Zstd;
  std::unique_ptr<Zstd> zstd_;
  std::vector<uint8_t> scratch_;
  uint64_t acc_bytes_ = 0;
  uint64_t acc_ns_ = 0;
  TransportCompression setting_ = TransportCompression::kLz4;
};

// Decodes an LZ4 payload (4-byte little-endian size, then one block).
// Refusals: "missing lz4 size prefix", "decompressed frame exceeds limit"
// (a stated size not below `frame_limit`, or 2^31 or more), the library's
// "Decompression failed. Input invalid or too long?", "lz4 decoded size does
// not match its prefix". All of kind kInvalidData.
Result<std::vector<uint8_t>> decompress_lz4_frame(std::span<const uint8_t> payload,
                                                  uint64_t frame_limit);

// Decodes a zstd payload (one zstd frame, window at most 2^23 bytes) whose
// content must stay below `frame_limit`: "decompressed frame exceeds limit"
// (kind kInvalidData) before any work when the header states such a size,
// or as soon as the output reaches it. Library errors carry the library's
// text.
Result<std::vector<uint8_t>> decompress_zstd_frame(std::span<const uint8_t> payload,
                                                   uint64_t frame_limit);

}  // namespace vez
