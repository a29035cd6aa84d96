/*
 * Picks the single role a vez process plays and turns that role's result into an exit status. A
 * return handoff may first rewrite the argument vector. After that come hidden modes, which are
 * matched on the raw words before any default options are inserted. Then default options are
 * inserted and the final command line is recorded. Subcommands with their own parsers are matched
 * next, and any other first word goes to the copy-family parser. Each entry point's Status or
 * Result<int> goes through finish(), which prints one prefixed error line on failure. Errors of
 * the not-built kind always give status 1.
 */
#include "cli/cli.h"

#include <cstdlib>
#include <functional>
#include <span>

#include "base/base64.h"
#include "base/text.h"
#include "base/version.h"
#include "cli/cat_front_end.h"
#include "cli/completion_front_end.h"
#include "cli/dispatch.h"
#include "cli/exec_front_end.h"
#include "cli/help.h"
#include "cli/help_layout.h"
#include "cli/ls_front_end.h"
#include "cli/persist_destinations.h"
#include "cli/persist_front_end.h"
#include "cli/receiver_front_end.h"
#include "cli/tuning_cache_front_end.h"
#include "destination/approval_prompt.h"
#include "destination/register_helper.h"
#include "destination/return_connection.h"
#include "destination/return_handoff.h"
#include "destination/storage_hook.h"
#include "named_copy/return_helpers.h"
#include "output/output.h"
#include "persist/receive_service.h"
#include "restricted/receiver_account.h"
#include "restricted/named_grant.h"
#include "restricted/receiver_entry.h"
#include "server/server_session.h"
#include "session/session_pool.h"
#include "update/interactive_install.h"
#include "update/self_update.h"

namespace vez {
namespace {

// A function-local static is built on first use, so it exists whenever recorded_command_line() is
// called, even before run_main has stored anything.
std::vector<std::string>& command_line_cell() {
  static std::vector<std::string> cell;
  return cell;
}

// Prints a failed entry point's error with its prefix and returns the
// status: `status` for ordinary failures, 1 when the entry point is not in
// this build.
int report(std::string_view prefix, const Error& error, int status) {
  print_error_line(prefix, error);
  // An error of the not-built kind overrides the caller's status: a failing help command that
  // would give 2 gives 1 if its error is of that kind.
  return error.is(ErrorKind::kNotBuilt) ? 1 : status;
}

// A hidden mode or subcommand that returns only success or an error.
int finish(const Status& result, std::string_view prefix, int failure_status) {
  // Success of a Status-only entry point always means exit status 0.
  if (result) return 0;
  return report(prefix, result.error(), failure_status);
}

// On success the entry point's own integer becomes the exit status; only failures are mapped
// through report().
int finish(const Result<int>& result, std::string_view prefix, int failure_status) {
  if (result) return *result;
  return report(prefix, result.error(), failure_status);
}

// `--return-connect ENCODED`: the target comes as URL-safe Base64 of its
// text ("invalid return target" when that is not UTF-8).
Result<int> run_return_connect_front_end(std::string_view encoded, bool install) {
  // A decoding failure is returned as it stands. The UTF-8 check below therefore applies only to
  // bytes that decoded cleanly.
  VEZ_TRY(std::string decoded, decode_base64_url(encoded));
  if (!is_valid_utf8(decoded)) return fail("invalid return target");
  VEZ_TRY(destination::AuthTarget target, destination::check_auth_from_target(decoded));
  return run_return_connect(target, install);
}

}  // namespace

Error not_built(std::string_view what) {
  return Error("this build does not include " + std::string(what) + " yet", ErrorKind::kNotBuilt);
}

const std::vector<std::string>& recorded_command_line() { return command_line_cell(); }

// The runner is built once with no captures. Each job gets a fresh prompt starter, storage hook
// and grant issuer. `inputs` holds pointers to the job's members and to these locals, so the
// pointers are valid only during the run_return_connection call.
int run_receive_service_front_end(std::span<const std::string> args) {
  // Each receiving session keeps its profile's return connection.
  static const ReturnConnectionRunner runner = [](const ReturnConnectionJob& job) -> Status {
    // Desktop prompts run the program named by VEZ_APPROVAL_PROMPT, which the
    // receiver inherits from the command that started it.
    destination::ProgramPromptStarter prompts;
    destination::SigningStorageHook storage;
    restricted::NamedCopyGrantIssuer grants;
    destination::ReturnConnectionInputs inputs;
    inputs.profile = job.settings;
    inputs.server = destination::ReturnServer{job.spec.endpoint, job.spec.program};
    inputs.stopped = &job.stop;
    inputs.state = &job.connection;
    inputs.approvals = &job.registry;
    inputs.prompts = &prompts;
    inputs.storage = &storage;
    inputs.grants = &grants;
    return destination::run_return_connection(inputs);
  };
  return run_receive_service_mode(args, runner);
}

int run_build_identity_mode() { return finish(write_stdout_line(kBuildIdentity), "vez: ", 1); }

int run_main(std::vector<std::string> raw_args,
             const std::vector<CapturedDefaultOptions>& defaults) {
  // The handoff runs before anything else looks at the words and may replace them. Its failure is
  // reported with status 1.
  auto handed = destination::run_return_handoff_mode(std::move(raw_args));
  if (!handed) return report("vez: ", handed.error(), 1);
  std::vector<std::string> args = std::move(*handed);
  // An empty vector gets a program name, so that subspan(1) at the end and the size checks below
  // always have an element to work from.
  if (args.empty()) args.emplace_back("vez");

  // `first` is a copy rather than a view, so it stays usable after insert_default_options changes
  // `args`. `rest` is a span into `args` and is only used before that insertion.
  const std::string first = args.size() >= 2 ? args[1] : std::string();
  const std::span<const std::string> rest =
      args.size() >= 2 ? std::span<const std::string>(args).subspan(2)
                       : std::span<const std::string>();

  // Hidden modes, recognised before any default options are inserted.
  if (args.size() >= 2) {
    if (first == "help") return finish(run_help_command(rest), "vez: ", 2);
    // With any further word this is not the install mode. Control then falls through to the later
    // checks.
    if (first == "--install-remote-command" && args.size() == 2) {
      install_helper_for_interactive_use();
      return 0;
    }
    if (first == "--build-identity") return run_build_identity_mode();
    if (first == "--release-manifest-signing-payload") {
      if (args.size() != 3) {
        print_stderr_line("vez: --release-manifest-signing-payload requires one manifest path");
        return 2;
      }
      return finish(write_release_manifest_signing_payload(args[2]), "vez: ", 1);
    }
    if (first == "--restricted-install") {
      if (args.size() != 2) {
        print_stderr_line("vez: restricted installer takes no command-line arguments");
        return 2;
      }
      return finish(restricted::install_restricted_receiver(), "vez restricted installer: ", 1);
    }
    if (first == "--restricted-revoke") {
      if (args.size() != 2) {
        print_stderr_line("vez: restricted revoker takes no command-line arguments");
        return 2;
      }
      return finish(restricted::inspect_or_revoke_restricted_receiver(),
                    "vez restricted revoker: ", 1);
    }
    if (first == "--restricted-receiver") {
      // Exactly one word must follow, and it must carry the prefix. For "--enrollment=abc" the id
      // passed on is "abc"; for "--enrollment=" it is empty.
      if (args.size() != 3 || !args[2].starts_with("--enrollment=")) {
        print_stderr_line("vez: restricted receiver requires exactly --enrollment=ID");
        return 2;
      }
      std::optional<std::string> command;
      // sshd sets SSH_ORIGINAL_COMMAND to the command the client asked for. When it is unset, the
      // receiver gets no command.
      if (const char* text = std::getenv("SSH_ORIGINAL_COMMAND")) command = text;
      return finish(restricted::run_restricted_receiver(
                        std::string_view(args[2]).substr(std::string_view("--enrollment=").size()),
                        command),
                    "vez restricted receiver: ", 1);
    }
    if (first == "--session-pool") {
      return finish(run_session_pool(std::vector<std::string>(rest.begin(), rest.end())),
                    "vez session pool: ", 1);
    }
    // Server mode is also reached as "rsync --server ...", which needs at least three words.
    if (first == "--server" || (first == "rsync" && args.size() >= 3 && args[2] == "--server")) {
      return finish(run_server_mode(), "vez server: ", 1);
    }
  }

  // Insertion failures are usage errors and give status 2, unlike the status 1 of most entry
  // points.
  if (auto inserted = insert_default_options(defaults, args); !inserted) {
    return report("vez: ", inserted.error(), 2);
  }
  // The vector is recorded after default options are inserted, so a later return handoff sees the
  // command line as actually parsed.
  command_line_cell() = args;
  // Rebuilt from the updated `args`, because the insertion may have reallocated the vector that
  // `rest` pointed into.
  const std::span<const std::string> after_first =
      args.size() >= 2 ? std::span<const std::string>(args).subspan(2)
                       : std::span<const std::string>();

  // Subcommands with their own parsers.
  if (args.size() >= 2) {
    if (first == "exec") return finish(run_exec_front_end(after_first), "vez exec: ", 1);
    if (first == "cat") return finish(run_cat_command(after_first), "vez cat: ", 1);
    if (first == "persist") {
      if (!after_first.empty() && after_first.front() == "destinations") {
        return finish(run_persist_destinations(after_first.subspan(1)), "vez persist: ", 1);
      }
      return finish(run_persist_command(after_first), "vez persist: ", 1);
    }
    if (first == "_ls") {
      return finish(run_ls_front_end(render_command_help(define_ls_command()), after_first),
                    "vez _ls: ", 1);
    }
    if (first == "tuning-cache") {
      return finish(run_tuning_cache_command(after_first), "vez tuning-cache: ", 1);
    }
    if (first == "completion") {
      // Nothing runs after a completion command: a remote listing it gave
      // up on may still be running on its own thread.
      std::_Exit(finish(run_completion_front_end(after_first), "vez completion: ", 1));
    }
    if (first == "receiver") {
      return finish(run_receiver_command(after_first), "vez: ", 1);
    }
    if (first == "--receive-service") {
      // Unlike the others, this mode's integer is returned directly, since
      // run_receive_service_front_end already produces the exit status.
      return run_receive_service_front_end(std::span<const std::string>(args).subspan(2));
    }
    if (first == "--destination-register") {
      // The registration secret comes on standard input, never in argv.
      if (args.size() != 4) {
        // The failure is wrapped in a Status so that the Status overload of finish() reports it
        // with the usual prefix.
        return finish(Status(fail("invalid destination registration arguments")), "vez: ", 1);
      }
      return finish(destination::run_destination_register(args[2], args[3]), "vez: ", 1);
    }
    if (first == "--return-receiver" && args.size() == 2) {
      return finish(run_return_receiver(), "vez: ", 1);
    }
    if ((first == "--return-connect" || first == "--return-connect-install") &&
        args.size() == 3) {
      return finish(run_return_connect_front_end(args[2], first == "--return-connect-install"),
                    "vez: ", 1);
    }
  }

  // Every word after the program name, including `first`, goes to the copy-family parser. With no
  // words the span is empty.
  return run_copy_family_command(std::span<const std::string>(args).subspan(1));
}

}  // namespace vez
