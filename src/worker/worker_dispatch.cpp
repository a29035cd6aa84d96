// The dispatcher is the one translation unit that builds WireResponse
// values from the handlers' answers: the handlers take their own request
// type and return their own answer type, so the variant's special members
// are instantiated here only.
#include "worker/worker_dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <type_traits>
#include <variant>

#include "base/text.h"
#include "fsops/directory_relation.h"
#include "fsops/path_text.h"
#include "wire/request_classes.h"
#include "wire/validators.h"
#include "worker/block_seeding.h"
#include "worker/completion_listing.h"
#include "worker/content_reads.h"
#include "worker/destination_changes.h"
#include "worker/destination_inspect.h"
#include "worker/destination_root.h"
#include "worker/local_copy.h"
#include "worker/partial_files.h"
#include "worker/publication.h"
#include "worker/source_requests.h"
#include "worker/source_roots.h"
#include "worker/stream_worker.h"
#include "worker/worker_pending.h"
#include "worker/worker_small_files.h"

namespace vez {
namespace {

// Answer given by the stub handlers below for requests that the session serves itself. A request
// like that should never reach the dispatcher.
constexpr std::string_view kUnexpectedRequest = "unexpected request";
// Used for two refusals. The first is a DescriptorStream in a session that has source roots or a
// destination root. The second is a DescriptorStream or BindStreamEntry that arrives while a
// destination prefix is being rewritten.
constexpr std::string_view kDescriptorCopiesRefused =
    "descriptor copies require a separate unrestricted control session";

// Process-wide hook stored by set_descriptor_stream_service. Because it is atomic, a store on one
// thread and a load in a handler on another do not race. While it is null, DescriptorStream
// requests fail as not built.
std::atomic<DescriptorStreamService> descriptor_stream_service{nullptr};

// endpoint_error carries the classified wire error record. err_answer below carries only the
// flattened text, and that is the form the stream worker and the guard refusal use.
WireResponse endpoint_error(const Error& error) {
  return resp::EndpointError{wire_error_of(error)};
}

WireResponse err_answer(const Error& error) { return resp::Err{error.to_string()}; }

// ---- Stream workers ----

WireResponse serve_stream_worker(WorkerSessionState& state, WireRequest& request) {
  // Every request from a bound stream worker comes here. A BindStreamEntry with no ticket clears
  // the active entry but keeps the binding. The session therefore stays a stream worker, and it
  // answers reads and writes with "no active entry" until it is bound again.
  if (auto* bind = std::get_if<req::BindStreamEntry>(&request)) {
    if (!bind->ticket) {
      state.active_stream.reset();
      return resp::Ok{};
    }
    auto opened = open_stream_worker_ticket(state, *bind->ticket);
    if (!opened) return err_answer(opened.error());
    return resp::Ok{};
  }
  // This check makes the unchecked dereference inside stream_read_block and stream_write_range
  // hold.
  if (!state.active_stream) return resp::Err{"stream worker has no active entry"};
  if (auto* read = std::get_if<req::ReadBlock>(&request)) {
    auto block = stream_read_block(state, *read);
    if (!block) return err_answer(block.error());
    return std::move(*block);
  }
  if (auto* write = std::get_if<req::WriteRange>(&request)) {
    auto written = stream_write_range(state, *write, write->data.bytes());
    if (!written) return err_answer(written.error());
    return resp::Ok{};
  }
  // Shutdown is acknowledged without clearing the entry or the binding. Every other request type
  // is refused.
  if (std::holds_alternative<req::Shutdown>(request)) return resp::Ok{};
  return resp::Err{std::string(kNotForStreamFile)};
}

// ---- Destination changes before a destination root ----

bool refused_before_root(const WireRequest& request) {
  // Before a destination root exists, the listed changing requests are allowed only if they carry
  // their own guard. WriteSmallFiles is refused as a whole when any single file lacks a guard:
  // with three files and one of them unguarded, nothing is written. CopyLocal is always refused at
  // this point.
  return std::visit(
      [](const auto& r) -> bool {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, req::ApplyMutations> ||
                      std::is_same_v<T, req::PrepareFile> || std::is_same_v<T, req::CommitBasis> ||
                      std::is_same_v<T, req::SeedBasis> || std::is_same_v<T, req::WriteRange> ||
                      std::is_same_v<T, req::FinalizeFile>) {
          return !r.guard;
        } else if constexpr (std::is_same_v<T, req::WriteSmallFiles>) {
          return std::any_of(r.files.begin(), r.files.end(),
                             [](const SmallFileWrite& f) { return !f.guard; });
        } else if constexpr (std::is_same_v<T, req::CopyLocal>) {
          return true;
        } else {
          return false;
        }
      },
      request);
}

// ---- Paths under the retained destination prefix ----

Status rewrite_all(const WorkerSessionState& state, std::vector<std::string>& paths) {
  // Stops at the first path that fails to map. Paths already mapped have been changed in place,
  // but the caller then answers with the error and does not dispatch the request.
  for (auto& p : paths) VEZ_TRY(rewrite_request_path_in_root(state, p));
  return {};
}

// Runs only when the session has a destination prefix. Each unguarded path is mapped in place
// before dispatch. A guarded path resolves against its guard's root and is left as given. The
// CopyLocal destination and the ReadBlock and ReadSmallBlocks paths are mapped without any guard
// check. Types that are not listed pass through unchanged.
Status rewrite_paths(const WorkerSessionState& state, WireRequest& request) {
  return std::visit(
      [&](auto& r) -> Status {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, req::Scan>) {
          if (!r.guard) return rewrite_request_path_in_root(state, r.root);
        } else if constexpr (std::is_same_v<T, req::Stat> || std::is_same_v<T, req::CheckPaths> ||
                             std::is_same_v<T, req::StatGuarded>) {
          if (!r.guard) return rewrite_all(state, r.paths);
        } else if constexpr (std::is_same_v<T, req::ApplyMutations>) {
          if (!r.guard) {
            for (auto& m : r.mutations) {
              // Every mutation alternative has a path member, so one generic lambda maps them all.
              VEZ_TRY(std::visit(
                  [&](auto& e) { return rewrite_request_path_in_root(state, e.path); }, m));
            }
          }
        } else if constexpr (std::is_same_v<T, req::PlanBatch>) {
          if (!r.guard) {
            VEZ_TRY(rewrite_all(state, r.partial_paths));
            VEZ_TRY(rewrite_all(state, r.directory_paths));
            VEZ_TRY(rewrite_all(state, r.other_paths));
          }
        } else if constexpr (std::is_same_v<T, req::QueryPartialSize> ||
                             std::is_same_v<T, req::PrepareFile> ||
                             std::is_same_v<T, req::HoldBasis> ||
                             std::is_same_v<T, req::Canonicalize> ||
                             std::is_same_v<T, req::CommitBasis> ||
                             std::is_same_v<T, req::HashBlocks> ||
                             std::is_same_v<T, req::FinalizeFile> ||
                             std::is_same_v<T, req::HashFile> ||
                             std::is_same_v<T, req::ExpectFileHash> ||
                             std::is_same_v<T, req::SeedBasis> ||
                             std::is_same_v<T, req::WriteRange>) {
          if (!r.guard) return rewrite_request_path_in_root(state, r.path);
        } else if constexpr (std::is_same_v<T, req::WriteSmallFiles>) {
          // In WriteSmallFiles the guard is per file, so each file's path is mapped or kept on its
          // own.
          for (auto& f : r.files) {
            if (!f.guard) VEZ_TRY(rewrite_request_path_in_root(state, f.path));
          }
        } else if constexpr (std::is_same_v<T, req::CopyLocal>) {
          return rewrite_request_path_in_root(state, r.destination);
        } else if constexpr (std::is_same_v<T, req::ReadBlock>) {
          return rewrite_request_path_in_root(state, r.path);
        } else if constexpr (std::is_same_v<T, req::ReadSmallBlocks>) {
          for (auto& read : r.reads) VEZ_TRY(rewrite_request_path_in_root(state, read.path));
        } else if constexpr (std::is_same_v<T, req::DescriptorStream> ||
                             std::is_same_v<T, req::BindStreamEntry>) {
          return fail(std::string(kDescriptorCopiesRefused));
        }
        return {};
      },
      request);
}

// ---- Answers under the retained destination prefix ----

void prefix_path_results(const std::string& prefix, std::vector<PathResult>& results) {
  // Entries that hold no value are left as they are. Each present path gets the prefix joined in
  // front of it.
  for (auto& r : results) {
    if (r) *r = join_path_text(prefix, *r);
  }
}

void prefix_answer(const WorkerSessionState& state, WireResponse& answer) {
  if (!state.destination_prefix) return;
  // Only PathResults and the partial paths of a BatchPlan get the prefix. Any other answer passes
  // through unchanged, even if it holds paths.
  if (auto* results = std::get_if<resp::PathResults>(&answer)) {
    prefix_path_results(*state.destination_prefix, results->results);
  } else if (auto* plan = std::get_if<resp::BatchPlan>(&answer)) {
    prefix_path_results(*state.destination_prefix, plan->partial_paths);
  }
}

// ---- Handlers of this module ----

Result<resp::Path> handle(WorkerSessionState& state, const req::Canonicalize& request) {
  // A guarded Canonicalize resolves against its guard and the granted root, and it is served in
  // any session. An unguarded one resolves the expanded path directly, so it is refused once a
  // destination root is installed.
  if (request.guard) {
    VEZ_TRY(GuardedPath guarded,
            check_guarded_path(request.path, *request.guard, state.granted_root));
    return resp::Path{std::move(guarded.display)};
  }
  if (state.destination_root) {
    return fail("canonicalize is not valid after destination capability activation");
  }
  return resp::Path{canonicalize_existing_prefix(expand_home_path(request.path))};
}

resp::Ok handle(WorkerSessionState& state, const req::SetHashPolicy& request) {
  state.hash_policy = request.policy;
  return resp::Ok{};
}

Result<resp::DirectorySelection> handle(WorkerSessionState& state,
                                        const req::SelectDirectory& request) {
  return select_destination_directory(state, request);
}

Result<WireResponse> handle(WorkerSessionState& state, const req::DescriptorStream& request) {
  // Descriptor streams are served only in a session with no source roots and no destination root.
  // This is checked before the service hook is even loaded.
  if (!state.source_roots.empty() || state.destination_root) {
    return fail(std::string(kDescriptorCopiesRefused));
  }
  if (DescriptorStreamService service = descriptor_stream_service.load()) {
    return service(state, request);
  }
  return fail(not_built_yet(kDescriptorStreams));
}

// The session's own requests: served before the dispatcher, never by it.
#define VEZ_SESSION_REQUEST(T)                        \
  Status handle(WorkerSessionState&, const req::T&) { \
    return fail(std::string(kUnexpectedRequest));     \
  }
// Stub overloads for the session's own requests. They exist so that dispatch's visit has a handler
// for every alternative. If one is ever reached, it fails with kUnexpectedRequest, which answer()
// turns into an EndpointError.
VEZ_SESSION_REQUEST(Hello)
VEZ_SESSION_REQUEST(TcpListen)
VEZ_SESSION_REQUEST(Scan)
VEZ_SESSION_REQUEST(NativeRemove)
VEZ_SESSION_REQUEST(GetTransportStats)
VEZ_SESSION_REQUEST(IssueReceipt)
VEZ_SESSION_REQUEST(Shutdown)
VEZ_SESSION_REQUEST(ReadStream)
VEZ_SESSION_REQUEST(StopReadStream)
VEZ_SESSION_REQUEST(FenceWriteStream)
VEZ_SESSION_REQUEST(ShrinkReadStream)
VEZ_SESSION_REQUEST(AdmitMapping)
VEZ_SESSION_REQUEST(BindStreamEntry)
#undef VEZ_SESSION_REQUEST

// A handler's answer as a response: its value, Ok for a Status, an
// EndpointError for its failure.
template <class T>
WireResponse answer(T value) {
  // A plain value is wrapped directly.
  return WireResponse(std::move(value));
}
template <class... A>
WireResponse answer(std::variant<A...> value) {
  // A variant answer is unpacked, so its active alternative becomes the same WireResponse
  // alternative. For example, the DescriptorStream handler's Result<WireResponse> unwraps to a
  // WireResponse, which this overload then rebuilds from its held alternative.
  return std::visit([](auto& v) { return WireResponse(std::move(v)); }, value);
}
template <class T>
WireResponse answer(Result<T> result) {
  // A failed Result becomes an EndpointError. On success the unwrapped value goes back through
  // overload resolution, so nested variants are handled as well.
  if (!result) return endpoint_error(result.error());
  return answer(std::move(*result));
}
// Exact non-template match for Status: success becomes Ok, and failure becomes an EndpointError.
WireResponse answer(Status status) {
  if (!status) return endpoint_error(status.error());
  return resp::Ok{};
}

// Every request has a handle() overload; one without fails to build here.
WireResponse dispatch(WorkerSessionState& state, WireRequest& request) {
  // handle is chosen at compile time for each alternative, so answer's overload follows each
  // handler's own return type.
  return std::visit([&](const auto& r) -> WireResponse { return answer(handle(state, r)); },
                    request);
}

}  // namespace

void set_descriptor_stream_service(DescriptorStreamService service) {
  // May be called at any time. Each DescriptorStream request loads the service once, so a later
  // store affects only later requests.
  descriptor_stream_service.store(service);
}

Status reject_caller_guards(const WorkerSessionState& state, const WireRequest& request) {
  // Caller guards are rejected only in a session that has source roots but no destination root.
  // Fresh sessions and destination sessions accept them.
  if (state.source_roots.empty() || state.destination_root) return {};
  if (carries_guard(request))
    return fail("an initialized source session rejects caller-supplied guards");
  return {};
}

Status rewrite_request_path_in_root(const WorkerSessionState& state, std::string& path) {
  VEZ_TRY(std::string mapped, check_destination_path_in_root(state, path));
  // The path is replaced only after mapping succeeds, so a failure leaves the caller's string as
  // it was.
  path = std::move(mapped);
  return {};
}

Result<resp::DirectorySelection> select_destination_directory(WorkerSessionState& state,
                                                              const req::SelectDirectory& request) {
  VEZ_TRY_CTX(
      auto resolved,
      resolve_destination_directory_text(request.path, request.allow_missing, request.mode),
      fmt::format("resolve operator directory {}", utf8_lossy(expand_home_path(request.path))));
  // A new selection overwrites any earlier checked destination and clears its broken flag. Only
  // the anchor goes back to the caller.
  state.checked_destination = std::move(resolved.destination);
  state.checked_destination_broken = false;
  return resp::DirectorySelection{std::move(resolved.anchor)};
}

WireResponse handle_worker_request(WorkerSessionState& state, WireRequest& request) {
  // The observation scope spans the whole request. A stream binding short-circuits everything
  // else, so stream workers never meet the guard, pre-root or prefix rules. Otherwise the order
  // is: guard rejection, pre-root refusal, path rewriting, dispatch, then prefixing of the answer.
  auto observed = observe_enter_operation(state.actor, ActorState::kHandling);
  try {
    if (state.stream_binding) return serve_stream_worker(state, request);
    if (auto guards = reject_caller_guards(state, request); !guards)
      return err_answer(guards.error());
    if (!state.destination_root && refused_before_root(request)) {
      return resp::Err{std::string(kMutationBeforeRoot)};
    }
    if (state.destination_prefix) {
      if (auto rewritten = rewrite_paths(state, request); !rewritten) {
        return endpoint_error(rewritten.error());
      }
    }
    WireResponse answer = dispatch(state, request);
    prefix_answer(state, answer);
    return answer;
  } catch (const std::exception& e) {
    // An exception from any step becomes an EndpointError carrying the exception's message instead
    // of propagating to the caller.
    return endpoint_error(Error(e.what()));
  }
}

}  // namespace vez
