// Instantiates the codec visitors for single records.
#include "wire/codec_visitors.h"
#include "wire/message_codec.h"

namespace vez {

// Returns the byte count that wire_detail::wire_size_of derives from the record's description.
template <class T>
uint64_t record_wire_size(const T& record) {
  return wire_detail::wire_size_of(record);
}

// Starts from an empty vector, so the result holds only this record's encoding.
template <class T>
std::vector<uint8_t> encode_record(const T& record) {
  std::vector<uint8_t> out;
  wire_detail::wire_append_to(record, out);
  return out;
}

// Starts from a value-initialised T; if any field read fails, VEZ_TRY returns that error and the
// partly filled value is dropped.
template <class T>
Result<T> decode_record(std::span<const uint8_t> bytes, DecodeReservation& reservation) {
  T value{};
  WireReader reader(bytes);
  VEZ_TRY(wire_detail::wire_read_into(value, reader, reservation));
  return value;
}

// The templates are defined only in this source file, so every record type decoded or encoded
// elsewhere must be listed below, or its use fails to link.
#define VEZ_INSTANTIATE_RECORD(T)                                 \
  template uint64_t record_wire_size<T>(const T&);                \
  template std::vector<uint8_t> encode_record<T>(const T&);       \
  template Result<T> decode_record<T>(std::span<const uint8_t>, DecodeReservation&);

VEZ_INSTANTIATE_RECORD(Entry)
VEZ_INSTANTIATE_RECORD(EntryKind)
VEZ_INSTANTIATE_RECORD(Meta)
VEZ_INSTANTIATE_RECORD(MetadataOverrides)
VEZ_INSTANTIATE_RECORD(DirectoryAnchor)
VEZ_INSTANTIATE_RECORD(ContainerGuard)
VEZ_INSTANTIATE_RECORD(DestinationFilesystemInfo)
VEZ_INSTANTIATE_RECORD(RegisteredPath)
VEZ_INSTANTIATE_RECORD(RegisteredSourceRoot)
VEZ_INSTANTIATE_RECORD(DescriptorTicket)
VEZ_INSTANTIATE_RECORD(DigestInput)
VEZ_INSTANTIATE_RECORD(HashPolicy)
VEZ_INSTANTIATE_RECORD(PathPrecondition)
VEZ_INSTANTIATE_RECORD(DestinationMutation)
VEZ_INSTANTIATE_RECORD(WireError)
VEZ_INSTANTIATE_RECORD(NativeRemoveOutcome)
VEZ_INSTANTIATE_RECORD(TransportStatsReply)
VEZ_INSTANTIATE_RECORD(StreamMetadataOptions)

#undef VEZ_INSTANTIATE_RECORD

}  // namespace vez
