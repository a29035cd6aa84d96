// The entry points of other subsystems that the copy-family dispatch hands
// a parsed invocation to, and the installation and approval services it
// calls first. Until a subsystem exists its entry point answers with
// not_built; each is replaced by the subsystem that owns it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/invocation.h"

namespace vez {

class CopyStopSwitch;
class ResultsStream;
class S3CancelState;

// Handlers: each returns the exit status of its command or an error.
Result<int> run_stream_mapping(NativeInvocation invocation);       // stream_mapping_fd present
Result<int> run_descriptor_copy(NativeInvocation invocation);      // descriptor_copy present
Result<int> run_s3_transfer_command(NativeInvocation invocation);  // s3_target present
Result<int> run_map_command(NativeInvocation invocation);          // command is map
Result<int> run_rm_command(NativeInvocation invocation);           // removal set
Result<int> copy_entry_point(NativeInvocation invocation);         // every other copy
// An ordinary copy whose records go into `results` (no "run" record of its
// own) instead of a stream of its own; null: as copy_entry_point. With
// `stop` the caller owns SIGINT and SIGTERM: pulling it stops the copy.
Result<int> copy_entry_point_into(NativeInvocation invocation,
                                  std::shared_ptr<ResultsStream> results,
                                  CopyStopSwitch* stop = nullptr);
// An S3 copy whose records go into `results`, as copy_entry_point_into.
// With `cancel` the caller owns SIGINT and SIGTERM: the copy stops when
// `cancel` is cancelled instead of handling the signals itself.
Result<int> run_s3_transfer_command_into(NativeInvocation invocation,
                                         std::shared_ptr<ResultsStream> results,
                                         std::shared_ptr<S3CancelState> cancel = nullptr);

// Installation lifecycle, defined by the update layer (update/self_update.h
// and update/staging.h).
Status run_self_update();
Result<std::string> current_executable_path();
Status register_standalone_install(std::string_view executable);

// Asks the receiving machine of a named destination for permission (rsync,
// removal and map commands without an S3 side); succeeds at once when the
// command involves no named destination.
Status request_named_copy_approval(NativeInvocation& invocation);

// Prints the update notice when one is due; never fails.
void maybe_print_update_notice(bool quiet);

}  // namespace vez
