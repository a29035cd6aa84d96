/*
 * Parses a copy-family command line into one NativeInvocation and turns the outcome into the
 * process exit status. run_copy_family_command sets the order: it warns about deprecated options,
 * normalizes shorthand flags, and runs lifecycle requests on their own path. Other commands may
 * then need named-copy approval before hand_over passes the invocation to the one handler that
 * select_handler picks. Errors print one "vez: " line: handler and lifecycle failures give 1,
 * refusals give 2, and kNotBuilt gives 1. The update notice appears only after status 0.
 */
#include "cli/dispatch.h"

#include "cli/front_end.h"
#include "cli/handlers.h"
#include "output/output.h"

namespace vez {
namespace {

// An error of a lifecycle request or handler: one "vez: " line, status 1.
int report_failure(const Error& error) {
  print_error_line("vez: ", error);
  return 1;
}

// When both lifecycle flags are set, the self-update runs and registration is skipped.
int run_lifecycle(const NativeInvocation& invocation) {
  if (invocation.self_update) {
    if (auto updated = run_self_update(); !updated) return report_failure(updated.error());
    return 0;
  }
  // Registration needs the running executable's path, so if that lookup fails nothing is
  // registered.
  auto path = current_executable_path();
  if (!path) return report_failure(path.error());
  if (auto registered = register_standalone_install(*path); !registered) {
    return report_failure(registered.error());
  }
  return 0;
}

// The statement after the switch only runs for an enum value the cases do not list, and it falls
// back to the ordinary copy handler.
Result<int> hand_over(NativeInvocation invocation) {
  switch (select_handler(invocation)) {
    case CopyFamilyHandler::kStreamMapping:
      return stream_mapping_entry_point(std::move(invocation));
    case CopyFamilyHandler::kDescriptorCopy:
      return descriptor_copy_entry_point(std::move(invocation));
    case CopyFamilyHandler::kS3Transfer:
      return run_s3_transfer_command(std::move(invocation));
    case CopyFamilyHandler::kMap:
      return run_map_command(std::move(invocation));
    case CopyFamilyHandler::kRemoval:
      return run_rm_command(std::move(invocation));
    case CopyFamilyHandler::kCopy:
      return copy_entry_point(std::move(invocation));
  }
  return copy_entry_point(std::move(invocation));
}

}  // namespace

// Gathers the spelling of every deprecated option present into one comma-joined line. For example,
// cp with both flags gives "vez: warning: --only-existing, --skip-newer: unsupported and may be
// removed without notice". If none is present the result is nullopt.
std::optional<std::string> deprecated_options_warning(const NativeInvocation& invocation) {
  std::string spellings;
  const auto add = [&](std::string_view spelling) {
    if (!spellings.empty()) spellings += ", ";
    spellings += spelling;
  };
  // The first two options warn only under cp, but the integrity compare warns for every command.
  const bool cp = invocation.command == CommandKind::kCp;
  if (cp && invocation.existing) add("--only-existing");
  if (cp && invocation.update) add("--skip-newer");
  if (invocation.integrity && invocation.integrity->compare != IntegrityChoice::kKeyAbsent) {
    add("--integrity-checking compare");
  }
  if (spellings.empty()) return std::nullopt;
  return "vez: warning: " + spellings + ": unsupported and may be removed without notice";
}

void warn_deprecated_options(const NativeInvocation& invocation) {
  if (auto warning = deprecated_options_warning(invocation)) print_stderr_line(*warning);
}

void normalize_invocation(NativeInvocation& inv) {
  // Saved before archive can turn recursion on, so it still tells whether recursion was typed.
  inv.recursive_given = inv.recursive;
  if (inv.archive) {
    inv.recursive = inv.links = inv.perms = inv.times = inv.group = inv.owner = inv.devices = true;
  }
  if (inv.p_flag) inv.progress = inv.partial = true;
  // For example, with no workers option, worker_count becomes kDefaultWorkerCount and
  // workers_automatic is true.
  inv.workers_automatic = !inv.workers.has_value();
  inv.worker_count = inv.workers.value_or(kDefaultWorkerCount);
}

// The checks run in priority order. A removal or a map with an S3 target goes to kS3Transfer, and
// a stream-mapping descriptor beats everything.
CopyFamilyHandler select_handler(const NativeInvocation& inv) {
  if (inv.stream_mapping_fd) return CopyFamilyHandler::kStreamMapping;
  if (inv.descriptor_copy) return CopyFamilyHandler::kDescriptorCopy;
  if (inv.s3_target) return CopyFamilyHandler::kS3Transfer;
  if (inv.command == CommandKind::kMap) return CopyFamilyHandler::kMap;
  if (inv.removal) return CopyFamilyHandler::kRemoval;
  return CopyFamilyHandler::kCopy;
}

int run_copy_family_command(std::span<const std::string> args) {
  auto parsed = parse_front_end(args);
  if (!parsed) return print_front_end_stop(parsed.error());
  NativeInvocation invocation = std::move(*parsed);

  warn_deprecated_options(invocation);
  normalize_invocation(invocation);
  if (invocation.self_update || invocation.register_standalone_install) {
    return run_lifecycle(invocation);
  }
  invocation.pscope_set = invocation.pscope.has_value();
  // cp and S3 transfers skip approval.
  if (invocation.command != CommandKind::kCp && !invocation.s3_target) {
    if (auto approved = request_named_copy_approval(invocation); !approved) {
      print_error_line("vez: ", approved.error());
      return approved.error().is(ErrorKind::kNotBuilt) ? 1 : 2;
    }
  }
  // Read before the invocation is moved into the handler.
  const bool quiet = invocation.quiet;
  Result<int> status = hand_over(std::move(invocation));
  if (!status) return report_failure(status.error());
  if (*status == 0) maybe_print_update_notice(quiet);
  return *status;
}

}  // namespace vez
