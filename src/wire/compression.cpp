/*
 * Compresses frame bodies with lz4 or zstd and decompresses incoming lz4 and zstd frames under a
 * size limit. CompressionState reuses one scratch buffer and a zstd context created on first zstd
 * use. The span that compress returns points into scratch and lasts until the next compress or
 * trim_scratch. choose turns measured write throughput into the next compression setting. Both
 * decompressors check their output against frame_limit while decoding, so a small frame cannot
 * make them allocate far beyond what it decodes to.
 */
#include "wire/compression.h"

#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "base/byte_units.h"

namespace vez {

namespace {

// Capacity above which trim_scratch frees the scratch buffer, and the most that a zstd frame's
// stated size can make decompress_zstd_frame reserve in advance.
constexpr uint64_t kMaxScratch = 8'388'608;
constexpr size_t kZstdStep = 16'384;
// A frame that needs a window above 2^23 bytes fails during decoding instead of making the decoder
// allocate that window.
constexpr int kZstdWindowLog = 23;

Error frame_exceeds_limit() { return Error::invalid_data("decompressed frame exceeds limit"); }

}  // namespace

std::string_view transport_compression_name(TransportCompression c) {
  switch (c) {
    case TransportCompression::kLz4:
      return "lz4";
    case TransportCompression::kZstd1:
      return "zstd level 1";
    case TransportCompression::kZstd3:
      return "zstd level 3";
  }
  return "lz4";
}

// level holds the level the context was last set to, with 0 meaning not yet set, so compress
// resets the parameters only when the level changes.
struct CompressionState::Zstd {
  ZSTD_CCtx* ctx = nullptr;
  int level = 0;
  ~Zstd() { ZSTD_freeCCtx(ctx); }
};

CompressionState::CompressionState() = default;
CompressionState::~CompressionState() = default;

// Returns nullopt when compression saves less than 1%, and the caller then sends the body plain;
// errors come from oversized lz4 input, allocation or the libraries.
Result<std::optional<CompressedPayload>> CompressionState::compress(
    std::span<const uint8_t> body) {
  const bool lz4 = setting_ == TransportCompression::kLz4;
  size_t bound;
  if (lz4) {
    if (body.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
      return fail(Error("frame body is too long for lz4"));
    }
    int b = LZ4_compressBound(static_cast<int>(body.size()));
    if (b <= 0) return fail(Error("frame body is too long for lz4"));
    // The four extra bytes carry the little-endian body length that decompress_lz4_frame reads
    // back.
    bound = static_cast<size_t>(b) + 4;
  } else {
    bound = ZSTD_compressBound(body.size());
    if (ZSTD_isError(bound)) return fail(Error(ZSTD_getErrorName(bound)));
  }
  try {
    if (scratch_.size() < bound) scratch_.resize(bound, 0);
  } catch (const std::bad_alloc&) {
    return fail(Error("allocate compression buffer"));
  }

  size_t compressed;
  uint8_t flags;
  if (lz4) {
    const uint32_t len = static_cast<uint32_t>(body.size());
    const uint8_t prefix[4] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                               static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24)};
    std::memcpy(scratch_.data(), prefix, 4);
    int n = LZ4_compress_fast(reinterpret_cast<const char*>(body.data()),
                              reinterpret_cast<char*>(scratch_.data() + 4),
                              static_cast<int>(body.size()), static_cast<int>(bound - 4), 4);
    if (n <= 0) return fail(Error("lz4 compression failed"));
    compressed = static_cast<size_t>(n) + 4;
    flags = kFrameFlagsLz4;
  } else {
    const int level = setting_ == TransportCompression::kZstd1 ? 1 : 3;
    if (!zstd_) zstd_ = std::make_unique<Zstd>();
    if (!zstd_->ctx) {
      zstd_->ctx = ZSTD_createCCtx();
      if (!zstd_->ctx) return fail(Error("allocate zstd context"));
      zstd_->level = 0;
    }
    if (zstd_->level != level) {
      // Clearing both session and parameters first leaves the context with only the new level set.
      ZSTD_CCtx_reset(zstd_->ctx, ZSTD_reset_session_and_parameters);
      size_t r = ZSTD_CCtx_setParameter(zstd_->ctx, ZSTD_c_compressionLevel, level);
      if (ZSTD_isError(r)) return fail(Error(ZSTD_getErrorName(r)));
      zstd_->level = level;
    }
    size_t n = ZSTD_compress2(zstd_->ctx, scratch_.data(), scratch_.size(), body.data(),
                              body.size());
    if (ZSTD_isError(n)) return fail(Error(ZSTD_getErrorName(n)));
    compressed = n;
    flags = kFrameFlagsZstd;
  }

  // Compression must save at least 1%, rounded up. A 1,000-byte body must shrink to at most 990
  // bytes and a 50-byte body to at most 49, and an empty body allows 0.
  const uint64_t len = body.size();
  const uint64_t saving = (len + 99) / 100;
  const uint64_t allowed = len >= saving ? len - saving : 0;
  if (compressed > allowed) return std::optional<CompressedPayload>();
  return std::optional<CompressedPayload>(
      CompressedPayload{flags, std::span<const uint8_t>(scratch_.data(), compressed)});
}

// Adds up bytes written and nanoseconds spent until there are at least 64 KiB and either 4 MiB or
// 100 ms. It then turns the sums into MiB per second, resets them and picks a setting. Example: 10
// MiB in 1 s is 10 MiB/s, which moves lz4 to kZstd1 and leaves kZstd3 unchanged. Returns true only
// when the setting changed.
bool CompressionState::choose(uint64_t bytes, uint64_t elapsed_ns) {
  if (elapsed_ns == 0) return false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  acc_bytes_ = bytes > kMax - acc_bytes_ ? kMax : acc_bytes_ + bytes;
  acc_ns_ = elapsed_ns > kMax - acc_ns_ ? kMax : acc_ns_ + elapsed_ns;
  if (acc_bytes_ < 65'536) return false;
  if (acc_bytes_ < 4'194'304 && acc_ns_ < 100'000'000) return false;

  const double seconds = static_cast<double>(acc_ns_) / 1e9;
  const double rate = static_cast<double>(acc_bytes_) / seconds / static_cast<double>(kMiB);
  acc_bytes_ = 0;
  acc_ns_ = 0;

  TransportCompression next = setting_;
  // Below 6 MiB/s the result is always zstd 3, and above 200 it is always lz4. In between, lz4
  // drops to zstd 1 only under 150 and zstd 3 rises to zstd 1 only above 10, so zstd 1 holds
  // across the whole middle band.
  if (rate < 6) {
    next = TransportCompression::kZstd3;
  } else if (rate > 200) {
    next = TransportCompression::kLz4;
  } else if (setting_ == TransportCompression::kLz4) {
    if (rate < 150) next = TransportCompression::kZstd1;
  } else if (setting_ == TransportCompression::kZstd3) {
    if (rate > 10) next = TransportCompression::kZstd1;
  }
  const bool changed = next != setting_;
  setting_ = next;
  return changed;
}

void CompressionState::trim_scratch() {
  if (scratch_.capacity() > kMaxScratch) scratch_ = {};
}

Result<std::vector<uint8_t>> decompress_lz4_frame(std::span<const uint8_t> payload,
                                                  uint64_t frame_limit) {
  if (payload.size() < 4) return fail(Error::invalid_data("missing lz4 size prefix"));
  const uint64_t size = static_cast<uint64_t>(payload[0]) | static_cast<uint64_t>(payload[1]) << 8 |
                        static_cast<uint64_t>(payload[2]) << 16 |
                        static_cast<uint64_t>(payload[3]) << 24;
  // Keeping the size below 2^31 lets it fit the int that LZ4_decompress_safe takes.
  if (size >= frame_limit || size >= (uint64_t{1} << 31)) return fail(frame_exceeds_limit());
  auto block = payload.subspan(4);
  if (block.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return fail(Error::invalid_data("Decompression failed. Input invalid or too long?"));
  }
  // No block decodes to more than 255 bytes per input byte; a prefix that
  // states more fails the size comparison below without being allocated.
  const uint64_t room = std::min<uint64_t>(size, uint64_t{255} * block.size() + 1024);
  std::vector<uint8_t> out(room, 0);
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                              reinterpret_cast<char*>(out.data()), static_cast<int>(block.size()),
                              static_cast<int>(room));
  if (n < 0) return fail(Error::invalid_data("Decompression failed. Input invalid or too long?"));
  if (static_cast<uint64_t>(n) != size) {
    return fail(Error::invalid_data("lz4 decoded size does not match its prefix"));
  }
  return out;
}

Result<std::vector<uint8_t>> decompress_zstd_frame(std::span<const uint8_t> payload,
                                                   uint64_t frame_limit) {
  unsigned long long stated = ZSTD_getFrameContentSize(payload.data(), payload.size());
  std::vector<uint8_t> out;
  if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR) {
    if (stated >= frame_limit) return fail(frame_exceeds_limit());
    try {
      // The reserve is capped, so a frame that claims a huge size cannot force a huge allocation
      // before any data decodes.
      out.reserve(std::min<uint64_t>(stated, kMaxScratch));
    } catch (const std::bad_alloc&) {
      return fail(Error("reserve decompressed frame"));
    }
  }
  struct DStream {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    ~DStream() { ZSTD_freeDCtx(ctx); }
  } d;
  if (!d.ctx) return fail(Error("allocate zstd decompression context"));
  size_t r = ZSTD_DCtx_setParameter(d.ctx, ZSTD_d_windowLogMax, kZstdWindowLog);
  if (ZSTD_isError(r)) return fail(Error::invalid_data(ZSTD_getErrorName(r)));

  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  uint8_t step[kZstdStep];
  // The hint of the last call that consumed input or produced output: 0
  // once a frame is complete.
  size_t last = 1;
  for (;;) {
    ZSTD_outBuffer o{step, sizeof step, 0};
    const size_t consumed_before = in.pos;
    const size_t ret = ZSTD_decompressStream(d.ctx, &o, &in);
    if (ZSTD_isError(ret)) return fail(Error::invalid_data(ZSTD_getErrorName(ret)));
    // A call that neither consumed nor produced leaves last unchanged, so the final check judges
    // the last call that did any work.
    if (o.pos > 0 || in.pos != consumed_before) last = ret;
    if (o.pos > 0) {
      if (out.size() + o.pos >= frame_limit) return fail(frame_exceeds_limit());
      out.insert(out.end(), step, step + o.pos);
      continue;
    }
    // Nothing came out: stop once the input is used up or makes no progress.
    if (in.pos == in.size || in.pos == consumed_before) break;
  }
  // A nonzero hint means the decoder still expected input, so the frame ended early. An empty
  // payload also fails here, because last starts at 1.
  if (last != 0) return fail(Error::invalid_data("zstd frame is truncated"));
  return out;
}

}  // namespace vez
