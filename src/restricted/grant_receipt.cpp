// Settling served requests and issuing the grant's one receipt.
//
// A request that the authority admitted is settled after the server
// answered it: its in-flight count is returned, the creations it asked for
// become established when the answer says they happened, and its pending
// outcomes become receipt records. A staged file is followed through its
// steps (preparation, writes, finalization) and earns one publication
// record when a finalizing step succeeds; one that never gets there is
// recorded as incomplete when the receipt is issued.
//
// The receipt request closes the grant first (no tracked request starts
// after it), waits for the requests still being served, and then, without
// the lock, records the final state of every touched path as the file
// system shows it beneath the enrolled root and signs the terminal. Nothing
// of the grant changes the tree any more by then, so the root's identity
// is checked once for all of them, and the paths, taken in byte order,
// are looked at by the metadata pool's threads, each a run of neighbouring
// paths reaching each directory through one descriptor beneath the held
// root; the records are then written in that order.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <type_traits>

#include "base/text.h"
#include "fsops/batch_pool.h"
#include "fsops/hashing.h"
#include "fsops/relative_path.h"
#include "platform/platform.h"
#include "restricted/grant_authority.h"

namespace vez::restricted {
namespace {

using attest::OperationDisposition;
using attest::ReceiptFailureCode;

// The error text a response carries, if any: an EndpointError or Err, or
// the failure of item `item` of an Applied answer.
std::optional<std::string> response_error(const WireResponse& response,
                                          std::optional<uint32_t> item) {
  if (auto* e = std::get_if<resp::EndpointError>(&response)) return e->error.message;
  if (auto* e = std::get_if<resp::Err>(&response)) return e->message;
  if (auto* applied = std::get_if<resp::Applied>(&response)) {
    if (item) {
      if (*item < applied->results.size() && applied->results[*item]) {
        return applied->results[*item]->message;
      }
      return std::nullopt;
    }
    for (const auto& r : applied->results) {
      if (r) return r->message;
    }
  }
  if (auto* files = std::get_if<resp::SmallFilesCopied>(&response); files && item) {
    (void)files;
  }
  return std::nullopt;
}

bool answer_failed(const WireResponse& response) {
  return std::holds_alternative<resp::EndpointError>(response) ||
         std::holds_alternative<resp::Err>(response);
}

}  // namespace

void GrantAuthority::append_outcome_locked(const std::string& path,
                                           const attest::ReceiptOperation& operation,
                                           OperationDisposition disposition,
                                           ReceiptFailureCode code,
                                           std::optional<std::string> message) {
  if (!recorder_) return;
  std::optional<ScopeLocation> where = locate_scope_relative_path(scopes_, path);
  attest::OperationRecord record;
  record.sequence = recorder_->record_count();
  if (where) {
    record.scope = where->scope;
    record.path = where->relative;
  }
  record.operation = operation;
  record.disposition = disposition;
  record.code = code;
  if (message) record.message = attest::format_receipt_diagnostic(*message);
  if (!where) {
    // A path no scope holds cannot be named; an out-of-order record turns
    // the recorder to failed, which the receipt then reports.
    record.sequence = recorder_->record_count() + 1;
  }
  attest::append_receipt_record(*recorder_, record);
}

void GrantAuthority::settle(const RequestAuthorization& lists, const WireResponse& response) {
  if (!lists.tracked && lists.created_paths.empty() && lists.outcomes.empty() &&
      lists.touched_paths.empty()) {
    return;
  }
  MutexLock lock(mu_);
  if (lists.tracked) {
    if (in_flight_ > 0) --in_flight_;
    in_flight_changed_.notify_all();
  }
  const bool failed = answer_failed(response);
  for (const CreatedPath& c : lists.created_paths) {
    pending_created_.erase(c.path);
    if (c.created && !failed && !response_error(response, c.item)) established_.insert(c.path);
  }
  for (const std::string& p : lists.touched_paths) published_.insert(p);
  for (const PendingOutcome& o : lists.outcomes) {
    switch (o.kind) {
      case PendingOutcome::Kind::kFileHash:
        if (std::holds_alternative<resp::FileHash>(response)) {
          append_outcome_locked(o.path, attest::ObserveFileHash{}, OperationDisposition::kObserved,
                                ReceiptFailureCode::kNone, std::nullopt);
        } else {
          append_outcome_locked(
              o.path, attest::ObserveFileHash{}, OperationDisposition::kFailed,
              ReceiptFailureCode::kExecutionFailed,
              response_error(response, std::nullopt).value_or("receiver returned no file hash"));
        }
        break;
      case PendingOutcome::Kind::kMutation: {
        std::optional<std::string> error = response_error(response, o.item);
        if (!error && failed) error = "request failed";
        if (error) {
          append_outcome_locked(o.path, o.operation, OperationDisposition::kFailed,
                                ReceiptFailureCode::kExecutionFailed, std::move(error));
        } else {
          append_outcome_locked(o.path, o.operation, OperationDisposition::kSucceeded,
                                ReceiptFailureCode::kNone, std::nullopt);
        }
        break;
      }
      case PendingOutcome::Kind::kFilePublication: {
        if (!recorder_) break;
        auto key = std::make_pair(o.path, std::make_pair(o.staged.a, o.staged.b));
        Lifecycle& life = lifecycles_[key];
        life.declared_size = o.declared_size;
        life.in_place = o.in_place;
        std::optional<std::string> error = response_error(response, std::nullopt);
        if (error) {
          life.last_error = attest::format_receipt_diagnostic(*error);
          break;
        }
        if (o.step == 2 && !life.finalized) {
          life.finalized = true;
          life.last_error.reset();
          append_outcome_locked(o.path, attest::PublishFile{o.declared_size, o.in_place},
                                OperationDisposition::kSucceeded, ReceiptFailureCode::kNone,
                                std::nullopt);
        }
        break;
      }
    }
  }
}

GrantAuthority::FinalState GrantAuthority::observe_final_state(const Status& root_checked,
                                                               ParentCache& parents,
                                                               const std::string& path) const {
  FinalState out;
  std::optional<ScopeLocation> where = locate_scope_relative_path(scopes_, path);
  if (!where) return out;
  out.located = true;
  attest::FinalStateRecord& record = out.record;
  record.scope = where->scope;
  record.path = where->relative;
  auto observed = [&]() -> Result<std::optional<PathStat>> {
    std::optional<std::string_view> rest;
    if (path.size() > enrolled_root_.size() && path.starts_with(enrolled_root_) &&
        path[enrolled_root_.size()] == '/') {
      rest = std::string_view(path).substr(enrolled_root_.size() + 1);
    }
    if (!rest) return fail("published path is outside the enrolled root");
    VEZ_TRY(RelativePath relative, parse_relative_path(*rest));
    if (!root_checked) return fail(Error(root_checked.error()));
    VEZ_TRY(std::optional<PathStat> st, parents.stat(relative));
    if (!st) return st;
    attest::FinalObject object;
    object.kind = static_cast<attest::ReceiptFileKind>(object_kind_from_mode(st->mode));
    object.size = st->is_regular() ? st->size : 0;
    object.mode = st->mode;
    object.uid = st->uid;
    object.gid = st->gid;
    object.mtime = st->mtime;
    object.mtime_nsec = st->mtime_nsec;
    object.rdev = st->rdev;
    if (st->is_symlink()) {
      VEZ_TRY(object.symlink_target, parents.read_symlink(relative));
    }
    if (st->is_regular() && receipt_policy_.hashed) {
      VEZ_TRY(platform::UniqueFd fd, parents.open(relative, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      ContentHasher hasher(HashAlgorithm::kBlake3);
      std::array<unsigned char, 8192> chunk{};
      for (;;) {
        ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_last_os("read published file");
        if (n == 0) break;
        hasher.update(std::span<const unsigned char>(chunk.data(), static_cast<size_t>(n)));
      }
      object.hash = std::move(hasher).finish();
    }
    record.state = std::move(object);
    return st;
  }();
  if (!observed) {
    if (observed.error().os_code() == ENOENT) {
      record.state = attest::FinalAbsent{};
    } else {
      record.state = attest::FinalObservationFailed{
          ReceiptFailureCode::kObservationFailed,
          attest::format_receipt_diagnostic(observed.error().to_string())};
    }
  } else if (!*observed) {
    record.state = attest::FinalAbsent{};
  }
  return out;
}

void GrantAuthority::record_final_states(attest::ReceiptRecorder& recorder,
                                         const std::set<std::string>& published) {
  const Status root_checked =
      check_confined_root_path(enrolled_root_, enrolled_root_dev_, enrolled_root_ino_);
  std::vector<const std::string*> paths;
  paths.reserve(published.size());
  for (const std::string& path : published) paths.push_back(&path);
  // A window at a time, so that a receipt of millions of paths holds few
  // observations at once; each pool thread takes a run of neighbouring
  // paths and walks to their directories once.
  constexpr size_t kWindow = 8192;
  for (size_t start = 0; start < paths.size(); start += kWindow) {
    const size_t n = std::min(kWindow, paths.size() - start);
    std::vector<FinalState> states = parallel_batch_map(
        n, [&] { return ParentCache(*root_); },
        [&](ParentCache& parents, size_t i) {
          return observe_final_state(root_checked, parents, *paths[start + i]);
        });
    for (FinalState& state : states) {
      state.record.sequence = recorder.record_count();
      // A path no scope holds cannot be named; an out-of-order record
      // turns the recorder to failed, which the receipt then reports.
      if (!state.located) state.record.sequence += 1;
      attest::append_receipt_record(recorder, state.record);
    }
  }
}

Result<attest::SignedReceipt> GrantAuthority::finish_and_issue_receipt() {
  std::optional<attest::ReceiptRecorder> recorder;
  std::map<std::pair<std::string, std::pair<uint64_t, uint64_t>>, Lifecycle> lifecycles;
  std::set<std::string> published;
  uint64_t transferred = 0;
  {
    MutexLock lock(mu_);
    if (receipt_issued_ || finishing_) {
      return fail("the receipt for this grant has already been issued");
    }
    finishing_ = true;
    while (in_flight_ != 0) {
      const uint64_t now_nanos = now();
      if (now_nanos >= deadline_nanos_) {
        return fail(fmt::format(
            "{} request(s) were still in flight at the grant deadline; no receipt can be issued",
            in_flight_));
      }
      const uint64_t left = deadline_nanos_ - now_nanos;
      // Wake at least every 100 ms so an injected clock is read again.
      in_flight_changed_.wait_for(
          mu_, std::chrono::nanoseconds(std::min<uint64_t>(left, 100'000'000)));
    }
    receipt_issued_ = true;
    recorder = std::move(recorder_);
    recorder_.reset();
    lifecycles = std::move(lifecycles_);
    lifecycles_.clear();
    published = std::move(published_);
    published_.clear();
    transferred = transferred_bytes_;
  }
  if (!recorder) return fail("receiver receipt spool is unavailable");
  for (const auto& [key, life] : lifecycles) {
    if (life.finalized) continue;
    attest::OperationRecord record;
    record.sequence = recorder->record_count();
    std::optional<ScopeLocation> where = locate_scope_relative_path(scopes_, key.first);
    if (where) {
      record.scope = where->scope;
      record.path = where->relative;
    } else {
      record.sequence += 1;
    }
    record.operation = attest::PublishFile{life.declared_size, life.in_place};
    if (life.last_error) {
      record.disposition = OperationDisposition::kFailed;
      record.code = ReceiptFailureCode::kExecutionFailed;
      record.message = life.last_error;
    } else {
      record.disposition = OperationDisposition::kIncomplete;
      record.code = ReceiptFailureCode::kFileLifecycleIncomplete;
      record.message =
          attest::format_receipt_diagnostic("file lifecycle ended without a successful finalization");
    }
    attest::append_receipt_record(*recorder, record);
  }
  record_final_states(*recorder, published);
  struct timespec wall {};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  if (wall.tv_sec < 0) return fail("current time exceeds signed grant range");
  if (!receipt_key_) return fail("receiver receipt signing key is unavailable");
  attest::ReceiptTerminalInputs inputs;
  inputs.signing_key = &*receipt_key_;
  inputs.enrollment_id = enrollment_id_;
  inputs.request_id = request_id_;
  inputs.grant_digest = grant_digest_;
  inputs.issued_at = wall.tv_sec;
  inputs.touched_paths = published.size();
  inputs.receiver_bytes = transferred;
  inputs.policy = receipt_policy_;
  return attest::sign_receipt_terminal(std::move(*recorder), inputs);
}

}  // namespace vez::restricted
