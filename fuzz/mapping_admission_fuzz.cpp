// Feeds arbitrary bytes to signed mapping admission: the first two bytes
// choose the entry limit and how the rest, the manifest, is cut into
// chunks.
//
// However the manifest is cut, admission ends alike (verified, or the same
// refusal) as when it arrives in one chunk; a verified mapping authorizes
// every destination its lines name; and a manifest one byte different from
// its commitment is never verified.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mapping/mapping_manifest.h"
#include "mapping/signed_mapping.h"

namespace {

using namespace vez;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

Status admit(SignedMappingAdmission& admission, std::string_view text, size_t step) {
  uint64_t offset = 0;
  do {
    const size_t take = std::min(step, text.size() - offset);
    const bool final = offset + take == text.size();
    VEZ_TRY(admission.admit_chunk(offset, bytes_of(text.substr(offset, take)), final));
    offset += take;
  } while (offset < text.size());
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t limit = data[0];
  const size_t step = 1 + data[1] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const MappingCommitment commitment = commit_mapping_manifest(text);

  SignedMappingAdmission whole(commitment, limit);
  const Status whole_status = admit(whole, text, kMappingChunkBytes);
  SignedMappingAdmission cut(commitment, limit);
  const Status cut_status = admit(cut, text, step);
  require(whole_status.has_value() == cut_status.has_value());
  if (!whole_status) {
    require(whole_status.error().to_string() == cut_status.error().to_string());
    require(!whole.verified() && !cut.verified());
  } else {
    require(whole.verified() && cut.verified());
    auto loaded = parse_mapping_manifest(std::string(text));
    if (loaded) {
      for (const MappingEntry& e : (*loaded)->entries) {
        require(cut.authorizes_path(e.dst, MappingRequestClass::kFile));
        require(cut.lookup_destination(e.dst).has_value());
      }
    }
  }

  if (!text.empty()) {
    std::string changed(text);
    changed.back() = static_cast<char>(changed.back() ^ 0x01);
    SignedMappingAdmission other(commitment, limit);
    require(!admit(other, changed, step).has_value());
    require(!other.verified());
  }
  return 0;
}
