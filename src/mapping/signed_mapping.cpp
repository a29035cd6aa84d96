// Chunks are admitted as they arrive, so a receiver never holds more than
// one chunk and one unfinished line of the manifest: each complete line is
// parsed and entered into the tables at once, and the digest grows with
// every chunk. The last line without a terminator is admitted only after
// the digest matched, so nothing that the signer did not commit to is ever
// admitted at the end. Every destination and every parent it implies
// counts once against the grant's entry limit.
#include "mapping/signed_mapping.h"

#include <fmt/format.h>

#include "base/text.h"
#include "wire/body_codec.h"
#include "wire/wire_error.h"

namespace vez {
namespace {

// Equal to the chunk size, so a line that spans several chunks is still bounded by the same 1 MiB
// as one chunk.
constexpr uint64_t kLineLimit = kMappingChunkBytes;

// Every admission refusal is tagged as invalid input, unlike I/O failures that pass through
// VEZ_TRY unchanged.
Error admission_refusal(std::string message) {
  return Error(std::move(message), ErrorKind::kInvalidInput);
}

// Undeclared entries count as directories, so they may be ancestors of other destinations and may
// coincide with an implied parent.
bool directory_like(MappingKind kind) {
  return kind == MappingKind::kDir || kind == MappingKind::kUndeclared;
}

}  // namespace

// Length and BLAKE3 digest are taken over the same bytes, which is what take_chunk later compares
// on the final chunk.
MappingCommitment commit_mapping_manifest(std::string_view bytes) {
  return MappingCommitment{bytes.size(), digest_bytes(HashAlgorithm::kBlake3, bytes)};
}

void encode_mapping_commitment_json(const MappingCommitment& commitment, std::string& out) {
  // Digest bytes are written as decimal numbers separated by commas, e.g.
  // {"bytes":5,"digest":[12,0,255,...]} with 32 entries.
  fmt::format_to(std::back_inserter(out), "{{\"bytes\":{},\"digest\":[", commitment.bytes);
  for (size_t i = 0; i < commitment.digest.size(); ++i) {
    if (i > 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{}", commitment.digest[i]);
  }
  out += "]}";
}

void encode_mapping_commitment_binary(const MappingCommitment& commitment,
                                      std::vector<uint8_t>& out) {
  // Ten bytes hold any 64-bit LEB128 value (64 bits in 7-bit groups); put_varint returns how many
  // it wrote, e.g. 2 for 300.
  uint8_t varint[10];
  out.insert(out.end(), varint, varint + put_varint(commitment.bytes, varint));
  out.insert(out.end(), commitment.digest.begin(), commitment.digest.end());
}

Result<MappingCommitment> decode_mapping_commitment(WireReader& reader) {
  MappingCommitment commitment;
  auto bytes = reader.take_varint_u64();
  if (!bytes) return fail(wire_codec_error(bytes.error()));
  commitment.bytes = *bytes;
  // The digest is exactly 32 bytes with no length prefix, read right after the varint.
  auto digest = reader.take_bytes(commitment.digest.size());
  if (!digest) return fail(wire_codec_error(digest.error()));
  std::copy(digest->begin(), digest->end(), commitment.digest.begin());
  return commitment;
}

SignedMappingAdmission::SignedMappingAdmission(MappingCommitment commitment, uint64_t entry_limit)
    : commitment_(commitment),
      entry_limit_(entry_limit),
      hasher_(std::in_place, HashAlgorithm::kBlake3) {}

Status SignedMappingAdmission::admit_chunk(uint64_t offset, std::span<const unsigned char> chunk,
                                           bool final) {
  if (state_ != State::kOpen) return fail(admission_refusal("mapping admission is already closed"));
  Status taken = take_chunk(offset, chunk, final);
  // Any failure drops the tables, the pending line (shrink_to_fit returns up to 1 MiB) and the
  // hasher, so nothing admitted before the failure stays usable.
  if (!taken) {
    state_ = State::kClosed;
    tables_ = Tables{};
    pending_line_.clear();
    pending_line_.shrink_to_fit();
    hasher_.reset();
  }
  return taken;
}

Status SignedMappingAdmission::take_chunk(uint64_t offset, std::span<const unsigned char> chunk,
                                          bool final) {
  // Chunks must be contiguous: a repeated or skipped offset is refused. The overflow check comes
  // before computing end; e.g. a 10-byte commitment with offset 8 and a 3-byte chunk gives end 11
  // and is refused.
  if (offset != received_) return fail(admission_refusal("mapping chunk is out of order"));
  if (chunk.size() > kMappingChunkBytes)
    return fail(admission_refusal("mapping chunk exceeds size limit"));
  if (chunk.size() > UINT64_MAX - offset) return fail(admission_refusal("mapping length overflow"));
  const uint64_t end = offset + chunk.size();
  if (end > commitment_.bytes) return fail(admission_refusal("mapping exceeds its signed length"));

  std::string_view rest(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  // Each piece keeps its newline; e.g. the chunk "a b\nc" admits "a b\n" at once and leaves "c"
  // pending for the next chunk.
  while (!rest.empty()) {
    const size_t newline = rest.find('\n');
    const std::string_view piece =
        newline == std::string_view::npos ? rest : rest.substr(0, newline + 1);
    rest.remove_prefix(piece.size());
    if (pending_line_.size() + piece.size() > kLineLimit) {
      return fail(admission_refusal("restricted mapping line exceeds 1 MiB"));
    }
    pending_line_.append(piece);
    if (piece.ends_with('\n')) {
      VEZ_TRY(admit_line(pending_line_));
      pending_line_.clear();
    }
  }
  // Hashing happens after line parsing; a refused line returns before this, but admit_chunk closes
  // the admission anyway.
  hasher_->update(chunk);
  received_ = end;
  if (!final) return {};

  const DigestBuffer digest = std::move(*hasher_).finish();
  hasher_.reset();
  // Length is checked too because a sender may mark a chunk final before reaching the committed
  // length.
  if (received_ != commitment_.bytes || digest != commitment_.digest) {
    return fail(admission_refusal("mapping does not match the signed manifest"));
  }
  // The unterminated last line is admitted only now, after the digest matched; an empty pending
  // line is accepted as nothing.
  VEZ_TRY(admit_line(pending_line_));
  pending_line_.clear();
  state_ = State::kVerified;
  return {};
}

Status SignedMappingAdmission::over_limit() const {
  // Destinations and implied parents share one limit; e.g. limit 2 with "a/b/c" counts a, a/b and
  // a/b/c, three, and is refused.
  if (tables_.admitted_destinations.size() + tables_.implied_parents.size() > entry_limit_) {
    return fail(admission_refusal("mapping exceeds the signed destination entry limit"));
  }
  return {};
}

Status SignedMappingAdmission::admit_line(std::string_view line) {
  // Validity is checked on the raw line, before the line endings are stripped.
  if (!is_valid_utf8(line)) return fail(admission_refusal(describe_invalid_utf8(line)));
  while (line.ends_with('\n')) line.remove_suffix(1);
  while (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return {};
  // Comes after the empty-line return so the final line, admitted while the state is still open,
  // passes.
  if (state_ != State::kOpen) return fail(admission_refusal("mapping admission is closed"));
  VEZ_TRY(MappingEntry entry, parse_mapping_line(line));
  const std::string& dst = entry.dst;
  if (dst.size() > kRestrictedMappingDestinationBytes) {
    return fail(admission_refusal(fmt::format("restricted mapping destination exceeds {} bytes",
                                              kRestrictedMappingDestinationBytes)));
  }
  if (tables_.admitted_destinations.contains(dst)) {
    return fail(admission_refusal(
        fmt::format("duplicate mapping destination {}", escape_path_for_display(dst))));
  }
  // A destination already implied as a parent by an earlier line must itself be directory-like.
  if (!directory_like(entry.kind) && tables_.implied_parents.contains(dst)) {
    return fail(admission_refusal("mapping destination ancestor is not a directory"));
  }
  // Walks each slash prefix, e.g. "a/b/c" gives "a" then "a/b"; an admitted prefix must be
  // directory-like, otherwise it is recorded as implied and counted only when newly inserted.
  for (size_t slash = dst.find('/'); slash != std::string::npos; slash = dst.find('/', slash + 1)) {
    std::string prefix = dst.substr(0, slash);
    auto admitted = tables_.admitted_destinations.find(prefix);
    if (admitted != tables_.admitted_destinations.end()) {
      if (!directory_like(admitted->second)) {
        return fail(admission_refusal("mapping destination ancestor is not a directory"));
      }
      continue;
    }
    if (tables_.implied_parents.insert(std::move(prefix)).second) VEZ_TRY(over_limit());
  }
  // Once admitted, the destination leaves the implied set so it is counted once, not twice.
  tables_.implied_parents.erase(dst);
  if (entry.expected_hash) tables_.expected_hashes.emplace(dst, std::move(*entry.expected_hash));
  tables_.admitted_destinations.emplace(dst, entry.kind);
  return over_limit();
}

Result<std::optional<DigestInput>> SignedMappingAdmission::lookup_destination(
    std::string_view destination) const {
  // Before verification a lookup is refused outright; after it, an absent destination yields an
  // empty optional rather than an error.
  if (state_ != State::kVerified) {
    return fail(admission_refusal("the signed mapping must be verified before filesystem access"));
  }
  auto found = tables_.expected_hashes.find(std::string(destination));
  if (found == tables_.expected_hashes.end()) return std::optional<DigestInput>();
  return std::optional<DigestInput>(found->second);
}

bool SignedMappingAdmission::authorizes_path(std::string_view path,
                                             MappingRequestClass request) const {
  if (state_ != State::kVerified) return false;
  const std::string key(path);
  if (tables_.admitted_destinations.contains(key)) return true;
  // File requests need an exact admitted destination; implied parents suffice only for directory
  // requests and observations.
  return request != MappingRequestClass::kFile && tables_.implied_parents.contains(key);
}

Status admit_mapping_manifest(std::string_view bytes, const MappingChunkExchange& exchange) {
  uint64_t offset = 0;
  // do-while guarantees one request for an empty manifest: take is 0 and final is true since 0 ==
  // 0.
  do {
    // E.g. 2.5 MiB goes as 1 MiB, 1 MiB, then a final 0.5 MiB chunk.
    const size_t take = std::min<size_t>(bytes.size() - offset, kMappingChunkBytes);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data()) + offset;
    req::AdmitMapping chunk{offset, std::vector<uint8_t>(data, data + take),
                            offset + take == bytes.size()};
    Result<WireResponse> reply = exchange(std::move(chunk));
    if (!reply) return fail(std::move(reply.error()).context("admit mapping manifest"));
    if (const auto* e = std::get_if<resp::Err>(&*reply)) {
      return fail(Error(e->message).context("admit mapping manifest"));
    }
    if (const auto* e = std::get_if<resp::EndpointError>(&*reply)) {
      return fail(error_from_wire(e->error).context("admit mapping manifest"));
    }
    offset += take;
  } while (offset < bytes.size());
  return {};
}

}  // namespace vez
