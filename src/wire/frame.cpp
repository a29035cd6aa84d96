/*
 * Reads and writes framed requests and responses over a byte stream. Each side first exchanges a
 * preamble of the wire magic and a build identity, which must match exactly: FrameReader checks it
 * before the first frame, and FrameWriter sends it before the first message. A frame is a 4-byte
 * little-endian length that counts a flags byte plus the payload, followed by the flags byte and
 * the payload. The reader decompresses lz4 and zstd payloads and passes the body to the decoder,
 * which charges the shared DecodeBudget. The writer encodes into a reused body buffer, may
 * compress it, and times large writes so CompressionState can change the setting.
 */
#include "wire/frame.h"

#include <fmt/format.h>

#include "base/text.h"
#include "output/output.h"
#include "platform/platform.h"
#include "wire/request_payload.h"
#include "wire/validators.h"

namespace vez {

namespace {

constexpr std::string_view kPreambleMarker = "wire preamble protocol error";
constexpr size_t kMaxIdentityLength = 512;
constexpr size_t kMaxKeptBody = 8'388'608;
// First read size for a frame payload; each later read doubles the amount filled.
constexpr size_t kPayloadReadStep = 1'048'576;

// Bulk requests get kBulkMessageLimit instead of the ordinary limit, and response tags are sorted
// the same way below.
bool is_bulk_request(uint32_t tag) {
  return tag == kRequestTag<req::SeedBasis> || tag == kRequestTag<req::WriteRange> ||
         tag == kRequestTag<req::WriteSmallFiles> || tag == kRequestTag<req::SmallCopy> ||
         tag == kRequestTag<req::DescriptorStream>;
}

bool is_bulk_response(uint32_t tag) {
  return tag == kResponseTag<resp::Hashes> || tag == kResponseTag<resp::HeldHashes> ||
         tag == kResponseTag<resp::Block> || tag == kResponseTag<resp::SmallBlocks> ||
         tag == kResponseTag<resp::SeededBasis>;
}

void put_le32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

// Writes the magic, then the identity length as two big-endian bytes, then the identity;
// check_preamble reads this same layout.
std::vector<uint8_t> wire_preamble_bytes() {
  std::vector<uint8_t> out(std::begin(kWireMagic), std::end(kWireMagic));
  out.push_back(static_cast<uint8_t>(kBuildIdentity.size() >> 8));
  out.push_back(static_cast<uint8_t>(kBuildIdentity.size()));
  out.insert(out.end(), kBuildIdentity.begin(), kBuildIdentity.end());
  return out;
}

uint64_t request_size_limit(uint32_t tag) {
  if (tag == kRequestTag<req::Hello>) return kHandshakeMessageLimit;
  return is_bulk_request(tag) ? kBulkMessageLimit : kOrdinaryMessageLimit;
}

uint64_t response_size_limit(uint32_t tag) {
  if (tag == kResponseTag<resp::HelloOk>) return kHandshakeMessageLimit;
  return is_bulk_response(tag) ? kBulkMessageLimit : kOrdinaryMessageLimit;
}

// ---------------------------------------------------------------------------

FrameReader::FrameReader(std::unique_ptr<ByteReader> stream, DecodeBudget& budget)
    : stream_(std::move(stream)), input_(*stream_), budget_(budget) {}

// Does its work once per reader and returns at once after a success. The ten header bytes are the
// magic followed by the big-endian identity length at offsets 8 and 9.
Status FrameReader::check_preamble() {
  if (preamble_checked_) return {};
  uint8_t header[10];
  if (Status st = input_.read_exact(header); !st) {
    return fail(Error(fmt::format("{}: read header from remote vez: {}; remote may be "
                                  "incompatible with local build {}",
                                  kPreambleMarker, st.error().to_string(), kBuildIdentity),
                      st.error().kind()));
  }
  if (!std::equal(std::begin(kWireMagic), std::end(kWireMagic), header)) {
    return fail(Error::invalid_data(fmt::format(
        "{}: magic mismatch; remote vez may predate the build-identified preamble (local {})",
        kPreambleMarker, kBuildIdentity)));
  }
  const size_t length = static_cast<size_t>(header[8]) << 8 | header[9];
  // An empty identity, or one over 512 bytes, is rejected before anything is allocated for it.
  if (length == 0 || length > kMaxIdentityLength) {
    return fail(Error::invalid_data(fmt::format(
        "{}: remote vez build identity length {} is invalid", kPreambleMarker, length)));
  }
  std::string identity(length, '\0');
  if (Status st = input_.read_exact(
          {reinterpret_cast<uint8_t*>(identity.data()), identity.size()});
      !st) {
    return fail(Error(fmt::format("{}: read remote vez build identity: {}", kPreambleMarker,
                                  st.error().to_string()),
                      st.error().kind()));
  }
  if (!is_valid_utf8(identity)) {
    return fail(Error::invalid_data(
        fmt::format("{}: remote vez build identity is not UTF-8: invalid utf-8 sequence from "
                    "index {}",
                    kPreambleMarker, utf8_valid_up_to(identity))));
  }
  if (identity != kBuildIdentity) {
    return fail(Error::invalid_data(fmt::format("{}: build identity mismatch (remote {}, local {})",
                                                kPreambleMarker, identity, kBuildIdentity)));
  }
  preamble_checked_ = true;
  return {};
}

Result<std::pair<uint8_t, FrameBuffer>> FrameReader::read_frame(bool reuse_buffers) {
  uint8_t header[4];
  VEZ_TRY(input_.read_exact(header));
  const uint64_t length = static_cast<uint64_t>(header[0]) | static_cast<uint64_t>(header[1]) << 8 |
                          static_cast<uint64_t>(header[2]) << 16 |
                          static_cast<uint64_t>(header[3]) << 24;
  // Zero is rejected because the length includes the flags byte. frame_limit_ bounds the payload
  // before any allocation.
  if (length == 0 || length > frame_limit_) {
    return fail(
        Error::invalid_data(fmt::format("bad frame length {}; limit {}", length, frame_limit_)));
  }
  uint8_t flags = 0;
  VEZ_TRY(input_.read_exact({&flags, 1}));
  // Lz4 is the highest known flag value, so any larger value is unknown.
  if (flags > kFrameFlagsLz4) return fail(Error::invalid_data("unknown frame flags"));

  const size_t size = static_cast<size_t>(length - 1);
  if (!reuse_buffers) slot_.reset();
  // Only plain frames reuse the slot buffer, because compressed ones are replaced below by a newly
  // decoded body.
  FrameBuffer payload = FrameBuffer::take(slot_, size, reuse_buffers && flags == kFrameFlagsPlain);
  // Grow the buffer as the bytes arrive: a peer that announces a large frame
  // and sends less makes us touch only what it sent.
  size_t filled = 0;
  while (filled < size) {
    // Reads double in size: a 5 MiB payload is filled to 1, 2, 4 and then 5 MiB.
    const size_t next = std::min(size, std::max(2 * filled, kPayloadReadStep));
    payload.resize(next);
    VEZ_TRY(input_.read_exact(payload.mutable_bytes().subspan(filled)));
    filled = next;
  }

  if (flags == kFrameFlagsZstd) {
    // The decoded body is held to the same frame_limit_ as a frame on the wire.
    VEZ_TRY(auto body, decompress_zstd_frame(payload.bytes(), frame_limit_));
    return std::pair{flags, FrameBuffer(std::move(body))};
  }
  if (flags == kFrameFlagsLz4) {
    VEZ_TRY(auto body, decompress_lz4_frame(payload.bytes(), frame_limit_));
    return std::pair{flags, FrameBuffer(std::move(body))};
  }
  return std::pair{flags, std::move(payload)};
}

// Returns false at end of stream, whether that comes before or after the preamble, and reads the
// preamble only once data is available.
Result<bool> FrameReader::wait_next_frame() {
  VEZ_TRY(input_.wait_readable());
  if (input_.exhausted()) return false;
  VEZ_TRY(check_preamble());
  VEZ_TRY(input_.wait_readable());
  return !input_.exhausted();
}

Result<DecodedRequest> FrameReader::read_request() {
  auto result = [&]() -> Result<DecodedRequest> {
    VEZ_TRY(check_preamble());
    VEZ_TRY(auto frame, read_frame(true));
    const uint64_t body_size = frame.second.size();
    VEZ_TRY(DecodedRequest decoded,
            decode_request_payload(std::move(frame.second), budget_, kDecodeBudgetPatience));
    // The size limit depends on the tag, which is known only after decoding; body_size is the size
    // after decompression.
    if (body_size >= request_size_limit(wire_tag(decoded.message))) {
      return fail(Error::invalid_data("incoming message exceeds its size limit"));
    }
    return decoded;
  }();
  // On any failure the reusable buffer is dropped, so a large frame's memory is not kept.
  if (!result) slot_.reset();
  return result;
}

Result<ReceivedResponse> FrameReader::read_response() {
  VEZ_TRY(check_preamble());
  // Waiting first makes first_byte_ns mark the response's arrival rather than the start of the
  // wait.
  VEZ_TRY(input_.wait_readable());
  const uint64_t first_byte_ns = platform::monotonic_nanos();
  VEZ_TRY(auto frame, read_frame(false));
  VEZ_TRY(DecodedResponse decoded,
          decode_response_payload(frame.second.bytes(), budget_, kDecodeBudgetPatience));
  const uint64_t body_size = frame.second.size();
  // Releases the frame buffer ahead of the size check.
  frame.second = FrameBuffer();
  if (body_size >= response_size_limit(wire_tag(decoded.message))) {
    return fail(Error::invalid_data("incoming message exceeds its size limit"));
  }
  return ReceivedResponse{std::move(decoded), first_byte_ns};
}

// ---------------------------------------------------------------------------

FrameWriter::FrameWriter(std::unique_ptr<ByteWriter> stream, bool compress)
    : stream_(std::move(stream)),
      output_(*stream_),
      clock_(&platform::monotonic_nanos),
      compress_(compress) {}

Status FrameWriter::write_preamble() {
  if (preamble_sent_) return {};
  VEZ_TRY(output_.write(wire_preamble_bytes()));
  VEZ_TRY(output_.flush());
  preamble_sent_ = true;
  return {};
}

namespace {

uint64_t message_wire_size(const WireRequest& m) { return request_wire_size(m); }
uint64_t message_wire_size(const WireResponse& m) { return response_wire_size(m); }
void encode_message_to_vec(const WireRequest& m, std::vector<uint8_t>& out) {
  encode_request_to_vec(m, out);
}
void encode_message_to_vec(const WireResponse& m, std::vector<uint8_t>& out) {
  encode_response_to_vec(m, out);
}
Status encode_message_wire(const WireRequest& m, BoundedWireWriter& w) {
  return encode_request_wire(m, w);
}
Status encode_message_wire(const WireResponse& m, BoundedWireWriter& w) {
  return encode_response_wire(m, w);
}

}  // namespace

// Sends the preamble if needed, then writes one message as a frame. With compression off and
// direct set, the encoded size is computed first and the encoder writes straight to the output.
// Otherwise the body is encoded into body_, checked against limit, compressed when it is large
// enough and the saving is worth it, then written with its header and flushed.
template <class Message>
Status FrameWriter::write_message(const Message& message, bool direct, uint64_t limit) {
  VEZ_TRY(write_preamble());
  uint8_t header[5];

  if (!compress_ && direct) {
    // The bulk data goes from its own buffer into the output without an
    // intermediate body buffer.
    const uint64_t size = message_wire_size(message);
    if (size >= kFrameLimit)
      return fail(Error::invalid_data("outgoing message exceeds its size limit"));
    // The length counts the flags byte that follows it.
    put_le32(header, static_cast<uint32_t>(size + 1));
    header[4] = kFrameFlagsPlain;
    VEZ_TRY(output_.write(header));
    BoundedWireWriter writer(output_, size);
    VEZ_TRY(encode_message_wire(message, writer));
    // finish_exact fails unless the encoder wrote exactly the size that the header already
    // announced to the reader.
    if (!writer.finish_exact()) return fail(writer.take_error());
    return output_.flush();
  }

  body_.clear();
  encode_message_to_vec(message, body_);
  if (body_.size() >= limit) {
    body_.clear();
    return fail(Error::invalid_data("outgoing message exceeds its size limit"));
  }
  std::span<const uint8_t> payload = body_;
  uint8_t flags = kFrameFlagsPlain;
  if (compress_ && body_.size() > kCompressionThreshold) {
    auto compressed = compression_.compress(body_);
    // A failed or unprofitable compression leaves the plain body to be sent, with no error.
    if (compressed && *compressed) {
      flags = (*compressed)->flags;
      payload = (*compressed)->payload;
    }
  }
  // Timing starts after compression, so choose sees the throughput of the write and flush,
  // including the 5-byte header, not the compression speed.
  const bool timed = compress_ && body_.size() > kTimingThreshold;
  const uint64_t started = timed ? clock_() : 0;
  if (payload.size() >= kFrameLimit)
    return fail(Error::invalid_data("outgoing frame exceeds limit"));

  put_le32(header, static_cast<uint32_t>(payload.size() + 1));
  header[4] = flags;
  Status written = [&]() -> Status {
    VEZ_TRY(output_.write(header));
    VEZ_TRY(output_.write(payload));
    return output_.flush();
  }();
  // Runs before the write status is checked, so an oversized body buffer is freed on failure too.
  if (body_.capacity() > kMaxKeptBody) body_ = {};
  VEZ_TRY(written);

  if (timed) {
    const uint64_t elapsed = clock_() - started;
    if (compression_.choose(payload.size() + 5, elapsed) && debug_output_enabled()) {
      print_stderr_line(fmt::format("transport compression changed to {}",
                                    transport_compression_name(compression_.setting())));
    }
  }
  // Called after the write, because payload may point into the scratch buffer.
  compression_.trim_scratch();
  return {};
}

// The hash-answer check runs before anything, even the preamble, is written; only WriteRange goes
// direct.
Status FrameWriter::write_request(const WireRequest& request) {
  VEZ_TRY(check_hash_answer_fits_client(request));
  const uint32_t tag = wire_tag(request);
  return write_message(request, tag == kRequestTag<req::WriteRange>, request_size_limit(tag));
}

// Only Block responses go direct.
Status FrameWriter::write_response(const WireResponse& response) {
  const uint32_t tag = wire_tag(response);
  return write_message(response, tag == kResponseTag<resp::Block>, response_size_limit(tag));
}

}  // namespace vez
