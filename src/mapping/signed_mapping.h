// Signed mappings: a copy to a receiver that enforces a signed grant may
// follow a mapping manifest only when the grant commits to its exact bytes
// (length and BLAKE3 digest). The sender streams the bytes in chunks of at
// most 1 MiB (admit_mapping_manifest); the receiver's SignedMappingAdmission
// takes them in order, admits each line as it completes under the limits of
// restricted receivers, and on the final chunk compares length and digest
// with the commitment. Only a verified mapping answers which destinations
// are authorized and which digest each must have.
//
// Admission states: open, verified (after a final chunk that matches), and
// closed (after any failure: nothing admitted before stays usable). A
// verified or closed admission refuses every further chunk with "mapping
// admission is already closed".
//
// An admission has no lock of its own: its owner serialises the calls.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/digest_input.h"
#include "base/error.h"
#include "fsops/hashing.h"
#include "mapping/mapping_manifest.h"
#include "wire/messages.h"

namespace vez {

class WireReader;

// The largest chunk, and the largest line a restricted receiver admits.
inline constexpr uint64_t kMappingChunkBytes = 1048576;
// The longest destination a restricted receiver admits.
inline constexpr uint64_t kRestrictedMappingDestinationBytes = 4096;

struct MappingCommitment {
  uint64_t bytes = 0;
  std::array<unsigned char, 32> digest{};  // BLAKE3 of the bytes
  friend bool operator==(const MappingCommitment&, const MappingCommitment&) = default;
};

// The commitment to `bytes`.
MappingCommitment commit_mapping_manifest(std::string_view bytes);
// Appends the compact JSON form: {"bytes":N,"digest":[32 numbers]}.
void encode_mapping_commitment_json(const MappingCommitment& commitment, std::string& out);
// Appends the binary form of a signed grant's encoding: the length as an
// unsigned LEB128 varint, then the 32 digest bytes.
void encode_mapping_commitment_binary(const MappingCommitment& commitment,
                                      std::vector<uint8_t>& out);
// Reads the binary form: the reader's end-of-input error when it runs out,
// its bad-varint error for a varint over 10 bytes or with a tenth byte
// above 1.
Result<MappingCommitment> decode_mapping_commitment(WireReader& reader);

// What the receiver's authority asks about: a request on a file, one that
// may create or change a directory, and an observation.
enum class MappingRequestClass : unsigned char { kFile = 0, kDirectory = 1, kObservation = 2 };

class SignedMappingAdmission {
 public:
  // `entry_limit` bounds the destinations and their implied parents.
  SignedMappingAdmission(MappingCommitment commitment, uint64_t entry_limit);

  // Takes the chunk at `offset` ("final" on the one that reaches the end).
  // Failures, each of which closes the admission: "mapping chunk is out of
  // order", "mapping chunk exceeds size limit", "mapping length overflow",
  // "mapping exceeds its signed length", "restricted mapping line exceeds
  // 1 MiB", "mapping does not match the signed manifest", and the line
  // refusals: the line rules of manifests (no line number), "restricted
  // mapping destination exceeds 4096 bytes", "duplicate mapping destination
  // {}", "mapping destination ancestor is not a directory", "mapping
  // exceeds the signed destination entry limit".
  Status admit_chunk(uint64_t offset, std::span<const unsigned char> chunk, bool final);

  bool verified() const { return state_ == State::kVerified; }

  // The expected digest of a destination (none when its line carries
  // none); "the signed mapping must be verified before filesystem access"
  // before verification.
  Result<std::optional<DigestInput>> lookup_destination(std::string_view destination) const;

  // Whether a verified mapping authorizes `path`: an admitted destination
  // always, an implied parent for directory requests and observations
  // only. False before verification.
  bool authorizes_path(std::string_view path, MappingRequestClass request) const;

 private:
  enum class State : unsigned char { kOpen, kVerified, kClosed };
  struct Tables {
    std::unordered_map<std::string, MappingKind> admitted_destinations;
    std::unordered_set<std::string> implied_parents;
    std::unordered_map<std::string, DigestInput> expected_hashes;
  };

  Status take_chunk(uint64_t offset, std::span<const unsigned char> chunk, bool final);
  Status admit_line(std::string_view line);
  Status over_limit() const;

  MappingCommitment commitment_;
  uint64_t entry_limit_;
  uint64_t received_ = 0;
  State state_ = State::kOpen;
  std::string pending_line_;
  Tables tables_;                        // admitted lines; emptied when the admission closes
  std::optional<ContentHasher> hasher_;  // over every accepted byte while open
};

// Sends the manifest `bytes` as consecutive AdmitMapping requests of at
// most 1 MiB through `exchange` (one request, its one reply), each reply
// awaited before the next chunk; at least one chunk goes (an empty manifest
// is one empty final chunk). An Err or EndpointError reply, or a failed
// exchange, stops the sending with the context "admit mapping manifest";
// any other reply counts as accepted.
using MappingChunkExchange = std::function<Result<WireResponse>(req::AdmitMapping)>;
Status admit_mapping_manifest(std::string_view bytes, const MappingChunkExchange& exchange);

}  // namespace vez
