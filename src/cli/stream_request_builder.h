// Turns the parsed invocation of a descriptor copy or a stream mapping into
// the typed request its driver in streams/ runs, and hands it over. The
// invocation stays here; the drivers see only typed fields.
#pragma once

#include "base/error.h"
#include "cli/invocation.h"
#include "streams/descriptor_copy.h"
#include "streams/stream_mapping.h"

namespace vez {

// What every stream copy takes of the invocation: tuning and limits, the
// integrity choices, preservation (times as the invocation holds them),
// existence and link options, the transport and the reporting switches;
// VEZ_INTERNAL_NATIVE_RESTRICTED_GRANT marks a restricted receiver's copy.
StreamCopySettings stream_copy_settings(const NativeInvocation& invocation);

// The request of an invocation that carries a descriptor copy. Fails only
// on an endpoint text the front end did not check.
Result<DescriptorCopyRequest> build_descriptor_copy_request(const NativeInvocation& invocation);

// The request of an invocation with --stream-mapping-fd: the first and last
// operands, the options callback entries cannot honour, times preserved
// only when asked for by name, and the pathname copy run as this command
// line with the run's pathname lines as its manifest.
StreamMappingRequest build_stream_mapping_request(const NativeInvocation& invocation);

}  // namespace vez
