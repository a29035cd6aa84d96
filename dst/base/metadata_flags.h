// The metadata flags byte that travels beside a file's metadata and says
// which of it is applied.
#pragma once

#include <cstdint>

namespace vez {

using MetadataFlags = uint8_t;
namespace metadata_flag {
inline constexpr MetadataFlags kPermissions = 0x01;
inline constexpr MetadataFlags kOwner = 0x02;
inline constexpr MetadataFlags kGroup = 0x04;
inline constexpr MetadataFlags kTimes = 0x08;
inline constexpr MetadataFlags kReceiverMode = 0x10;  // a mode computed for the receiver
inline constexpr MetadataFlags kOwnerRequired = 0x20;  // change the owner even when not root
inline constexpr MetadataFlags kGroupRequired = 0x40;  // a refused group change is an error
// Without any of these bits a flags byte asks for no work; 0x80 is undefined.
inline constexpr MetadataFlags METADATA_APPLY_MASK = 0x1f;
}  // namespace metadata_flag

}  // namespace vez
