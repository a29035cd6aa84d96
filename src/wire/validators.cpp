/*
 * Checks wire requests and their parameters before they are acted on: relative path shape, source
 * bases, source-root tickets, read-stream intervals, SSH worker tickets, link speeds and hash
 * block sizing. Each check returns an empty Status on success, or a failure for the first rule
 * broken in the order the checks are written. The hash helpers share hash_block_count, so a
 * request's block count, the limits it is checked against and the block size picked for a length
 * all round up the same way.
 */
#include "wire/validators.h"

#include <fmt/format.h>

#include <cmath>

#include "base/saturating.h"

namespace vez {

// An empty path is accepted as the root itself. Splitting on '/' refuses empty parts, so "a//b"
// and "a/" fail, as do "." and "..".
Status check_registered_path(std::string_view relative) {
  if (relative.empty()) return {};
  if (relative.front() == '/') return fail("registered path must be relative");
  if (relative.find('\0') != std::string_view::npos) return fail("registered path contains NUL");
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find('/', start);
    std::string_view part = relative.substr(start, slash == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : slash - start);
    if (part.empty() || part == "." || part == "..") {
      return fail("registered path contains an unsafe component");
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

Result<RegisteredPath> validate_registered_path_request(const RegisteredPath& base,
                                                        std::string_view child) {
  // The child is checked alone, then the joined path is checked too, so a base that would fail on
  // its own is refused as well.
  VEZ_TRY(check_registered_path(child));
  std::string joined;
  joined.reserve(base.relative.size() + 1 + child.size());
  joined = base.relative;
  // The slash is added only when both sides are non-empty: an empty child returns the base
  // unchanged, and an empty base yields the child alone.
  if (!base.relative.empty() && !child.empty()) joined.push_back('/');
  joined.append(child);
  VEZ_TRY(check_registered_path(joined));
  return RegisteredPath{.root = base.root, .relative = std::move(joined)};
}

Status check_confined_source_base(const std::optional<std::string>& base, bool confined) {
  // A missing base is allowed only when not confined; a base that is given must be non-empty and
  // free of NUL.
  if (confined && !base) return fail("a confined source base requires an explicit path");
  if (!base) return {};
  if (base->empty()) return fail("source base may not be empty");
  if (base->find('\0') != std::string::npos) return fail("source base contains NUL");
  return {};
}

Status check_read_stream_request(const req::ReadStream& stream) {
  if (stream.start >= stream.end) return fail("read stream requires a nonempty increasing interval");
  if (stream.end > kFileOffsetLimit) return fail("read stream offset exceeds the file offset limit");
  // A single unsigned comparison checks both bounds. A size below the minimum wraps to a huge
  // value and fails just as a size above the maximum does.
  if (static_cast<uint32_t>(stream.block_size - kMinReadStreamBlock) >
      kMaxReadStreamBlock - kMinReadStreamBlock) {
    return fail("read stream block must be between 512 bytes and 64 MiB");
  }
  return {};
}

// Describes the first block of the stream, starting at `start`. For example, start 0, end 1000 and
// block size 4096 give a length of 1000. The cast is exact because the length is at most
// block_size.
req::ReadBlock read_stream_block_request(const req::ReadStream& stream) {
  const uint64_t left = stream.end - stream.start;
  return req::ReadBlock{
      .path = stream.path,
      .source = stream.source,
      .file_tag = stream.file_tag,
      .offset = stream.start,
      .length = static_cast<uint32_t>(std::min<uint64_t>(stream.block_size, left)),
  };
}

namespace {

bool same_session(const DescriptorTicket& a, const DescriptorTicket& b) {
  // Two tickets belong to one endpoint session only when both the socket path and the secret
  // match.
  return a.socket_path == b.socket_path && a.secret == b.secret;
}

constexpr uint32_t kFifoType = 0010000;
constexpr uint32_t kSymlinkType = 0120000;

}  // namespace

Status check_source_root_ticket(const RegisteredSourceRoot& root) {
  if (root.ticket.kind != DescriptorTicketKind::kDirectory) {
    return fail("source root requires a directory descriptor ticket");
  }
  if (root.ticket.root_id != root.selection.root) {
    return fail("source root ticket and registered path identify different roots");
  }
  const bool has_leaf = !root.selection.relative.empty();
  if (has_leaf != root.expected_leaf.has_value()) {
    return fail("source root leaf selection and expected identity disagree");
  }
  const bool fifo_leaf = root.expected_leaf && root.expected_leaf->file_type == kFifoType;
  // For a FIFO leaf this presence check is skipped, so a leaf ticket may be there or not.
  if (!fifo_leaf && root.leaf_ticket.has_value() != has_leaf) {
    return fail("source root leaf selection and expected identity disagree");
  }
  if (has_leaf && root.selection.relative.find('/') != std::string::npos) {
    return fail("exact source leaf selection must be one literal component");
  }
  if (root.expected_leaf) {
    const auto& leaf = *root.expected_leaf;
    if ((leaf.file_type == kSymlinkType) != leaf.symlink_target.has_value()) {
      return fail("source leaf type and symlink target disagree");
    }
    if (leaf.symlink_target && leaf.symlink_target->size() > kMaxSourceSymlinkTarget) {
      return fail("registered source symlink target is too long");
    }
  }
  if (root.leaf_ticket) {
    const auto& leaf = *root.leaf_ticket;
    if (leaf.kind != DescriptorTicketKind::kSourceLeaf) {
      return fail("source leaf requires an exact-object descriptor ticket");
    }
    if (leaf.root_id != root.ticket.root_id) {
      return fail("source leaf ticket and registered path identify different roots");
    }
    if (!same_session(leaf, root.ticket)) {
      return fail("source parent and leaf tickets belong to different endpoint sessions");
    }
  }
  return {};
}

Result<SshWorkerAdmission> parse_ssh_worker_ticket(std::string_view text) {
  auto refuse = [] { return fail("invalid SSH worker ticket"); };
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return refuse();
  std::string_view name = text.substr(0, colon);
  std::string_view hex = text.substr(colon + 1);
  // The name must be 2 to 32 characters, begin with "w-" and contain only ASCII letters, digits
  // and hyphens. The secret is everything after the first colon, so a second colon fails the hex
  // check.
  if (name.size() < 2 || name.size() > 32 || !name.starts_with("w-")) return refuse();
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-';
    if (!ok) return refuse();
  }
  // Exactly 64 lowercase hex digits, two per byte, fill the 32-byte secret; uppercase digits are
  // refused.
  if (hex.size() != 64) return refuse();
  SshWorkerAdmission out;
  out.name = std::string(name);
  for (size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (char c : hex.substr(2 * i, 2)) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else {
        return refuse();
      }
      v = v * 16 + d;
    }
    out.secret[i] = static_cast<uint8_t>(v);
  }
  return out;
}

uint32_t advertised_link_speed_mbps(double speed) {
  // NaN fails the >= test and maps to 0, as do negative values and anything above the uint32
  // range. The cast drops the fraction: 99.9 becomes 99.
  if (!(speed >= 0.0) || speed > 4'294'967'295.0) return 0;  // also not-a-number
  return static_cast<uint32_t>(speed);
}

uint64_t hash_block_count(uint64_t length, uint64_t block_size) {
  // Rounds up: a length of 5000 with blocks of 1024 gives 4 + 1 = 5. A block size of 0 must never
  // reach this division.
  return length / block_size + (length % block_size != 0 ? 1 : 0);
}

Status check_hash_block_limits(uint64_t block_size, uint64_t length) {
  // Short-circuiting means the block count is computed only when the block size lies within
  // bounds.
  if (block_size < kMinHashBlockSize || block_size > kMaxHashBlockSize ||
      hash_block_count(length, block_size) > kMaxHashBlocksServed) {
    return fail("hash block size or response count is outside protocol limits");
  }
  return {};
}

// Doubles from the larger of `minimum` and the smallest allowed size until the count fits one
// answer or the maximum is reached. For example, with a limit of 4 and a start of 1024, a
// 5000-byte length needs 5 blocks at 1024 but 3 at 2048, giving 2048. The final min clamps any
// overshoot.
uint64_t hash_block_size_for(uint64_t length, uint64_t minimum) {
  uint64_t size = std::max(minimum, kMinHashBlockSize);
  while (size < kMaxHashBlockSize && hash_block_count(length, size) > kMaxHashBlocksPerAnswer) {
    size *= 2;
  }
  return std::min(size, kMaxHashBlockSize);
}

std::optional<uint64_t> requested_hash_blocks(const WireRequest& request) {
  if (const auto* r = std::get_if<req::HashBlocks>(&request)) {
    // A zero block size counts as 0 blocks instead of dividing by zero.
    return r->block_size ? hash_block_count(r->length, r->block_size) : 0;
  }
  if (const auto* r = std::get_if<req::HoldBasis>(&request)) {
    return r->block_size ? hash_block_count(r->length, r->block_size) : 0;
  }
  if (const auto* r = std::get_if<req::SeedBasis>(&request)) {
    // Missing ranges count as 0. Empty or inverted ranges are skipped, and the total saturates
    // instead of wrapping.
    if (!r->reuse_ranges || r->block_size == 0) return 0;
    uint64_t total = 0;
    for (const auto& range : *r->reuse_ranges) {
      if (range.end > range.start) {
        uint64_t n = hash_block_count(range.end - range.start, r->block_size);
        total = saturating_add(total, n);
      }
    }
    return total;
  }
  // Other request kinds return nullopt, so check_hash_answer_fits_client places no limit on them.
  return std::nullopt;
}

Status check_hash_answer_fits_client(const WireRequest& request) {
  auto blocks = requested_hash_blocks(request);
  // This compares against the per-answer limit, not the kMaxHashBlocksServed limit that
  // check_hash_block_limits uses.
  if (blocks && *blocks > kMaxHashBlocksPerAnswer) {
    return fail(fmt::format("hash request needs {} blocks; a client decodes at most {} per answer",
                            *blocks, kMaxHashBlocksPerAnswer));
  }
  return {};
}

}  // namespace vez
