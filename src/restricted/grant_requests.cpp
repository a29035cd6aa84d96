// The request side of the grant authority: every request a restricted
// receiver's server is about to serve is checked here first, by its kind.
// Kinds that a copy into one destination never needs are refused outright;
// the others have each path observed or authorised as a mutation, sizes
// and flags held to the grant, identity preconditions filled in so the
// server acts only on the object that was checked, and finally their
// destination guard pointed at the enrolled root whatever the sender put
// there. What a request will change is noted as pending outcomes, which
// settle() turns into receipt records once the server has answered.
#include <fmt/format.h>
#include <sys/stat.h>

#include <type_traits>

#include "base/text.h"
#include "fsops/partial_names.h"
#include "restricted/grant_authority.h"
#include "wire/request_classes.h"

namespace vez::restricted {
namespace {

// Each request a restricted receiver is about to serve is checked by its kind before the server
// acts. `authorize_request` counts tracked requests as in flight and hands the request to
// `GrantRequestRules` through `std::visit`. Those rules refuse kinds a one-destination copy never
// sends, authorize observations and mutations, bind identity preconditions, and point each guard
// at the enrolled root. They also fill a `RequestAuthorization` with pending outcomes, created
// paths and touched paths, which `settle()` turns into receipt records once the answer arrives. A
// refused request gives back its in-flight count and leaves a refusal record in the receipt
// instead.
constexpr std::string_view kNotValid = "request is not valid on a command-restricted destination";
constexpr std::string_view kSourceRefs =
    "source references are not valid on a command-restricted destination";

// Turns a sender's precondition into the slot the authority's checks read and fill. `NewPath`
// becomes a creation authorization, `ExistingPath` an observed device and inode with zero ctime,
// and `UnchangedPath` a requested identity with its ctime. Any other precondition leaves the slot
// as default-constructed.
IdentitySlot slot_of(const PathPrecondition& p) {
  IdentitySlot slot;
  if (std::holds_alternative<NewPath>(p)) {
    slot.state = IdentitySlot::State::kCreationAuthorized;
  } else if (auto* e = std::get_if<ExistingPath>(&p)) {
    slot = IdentitySlot{IdentitySlot::State::kObserved, e->dev, e->ino, 0, 0};
  } else if (auto* u = std::get_if<UnchangedPath>(&p)) {
    slot = IdentitySlot{IdentitySlot::State::kRequested, u->dev, u->ino, u->ctime, u->ctime_nsec};
  }
  return slot;
}

// The reverse of `slot_of`, used after the checks so the request carries the identity that was
// authorized. An observed slot loses its ctime fields, and an empty one sends no precondition.
PathPrecondition precondition_of(const IdentitySlot& slot) {
  switch (slot.state) {
    case IdentitySlot::State::kEmpty:
      return NoPrecondition{};
    case IdentitySlot::State::kCreationAuthorized:
      return NewPath{};
    case IdentitySlot::State::kObserved:
      return ExistingPath{slot.dev, slot.ino};
    case IdentitySlot::State::kRequested:
      return UnchangedPath{slot.dev, slot.ino, slot.ctime, slot.ctime_nsec};
  }
  // Reached only if `slot.state` holds a value outside the four cases above.
  return NoPrecondition{};
}

// Packs the 16-byte copy id big-endian into two 64-bit halves, `a` from bytes 0 to 7 and `b` from
// bytes 8 to 15. For example, bytes 0 to 6 being zero and byte 7 being 1 gives `a == 1`.
StagedIdentity staged_of(const CopyId& id, uint32_t file_tag) {
  StagedIdentity s;
  for (size_t i = 0; i < 8; ++i) s.a = (s.a << 8) | id[i];
  for (size_t i = 8; i < 16; ++i) s.b = (s.b << 8) | id[i];
  // Every caller in this file passes a tag of 0, so `b` is the second half unchanged. The result
  // keys both `reservations_` and the lifecycles that `settle()` tracks.
  s.b ^= file_tag;
  return s;
}

// `step` follows a staged file through its life: 0 for preparation or a seeded basis, 1 for a
// write, and 2 for finalization. In `settle()`, only a step-2 outcome that was answered without
// error records the publication.
PendingOutcome publication(std::string_view path, StagedIdentity staged, uint64_t size,
                           bool in_place, uint8_t step) {
  PendingOutcome o;
  o.kind = PendingOutcome::Kind::kFilePublication;
  o.path = std::string(path);
  o.staged = staged;
  o.declared_size = size;
  o.in_place = in_place;
  o.step = step;
  return o;
}

// `item` is the request's index within its batch, so `settle()` can pick that item's result out of
// an `Applied` answer.
PendingOutcome mutation(std::string_view path, uint32_t item, attest::ReceiptOperation op) {
  PendingOutcome o;
  o.kind = PendingOutcome::Kind::kMutation;
  o.path = std::string(path);
  o.item = item;
  o.operation = op;
  return o;
}

// Converts value for value through `uint8_t`, so the two enumerations must keep matching numbers.
attest::ReceiptFileKind receipt_kind(ObjectKind kind) {
  return static_cast<attest::ReceiptFileKind>(static_cast<uint8_t>(kind));
}

// True when `T` is the same type as at least one of `U`; it keeps the refusal table below short.
template <class T, class... U>
constexpr bool kOneOf = (std::is_same_v<T, U> || ...);

// What a kind that a copy into one destination never sends is refused with;
// empty for the kinds that have a rule of their own.
template <class T>
constexpr std::string_view refusal_of_kind() {
  if constexpr (std::is_same_v<T, req::Hello>) {
    return "unexpected second receiver handshake";
  } else if constexpr (kOneOf<T, req::CompleteDirectory, req::CompleteDirectoryDetails,
                              req::CompleteDirectoryFiltered>) {
    return "directory completion is not valid on a command-restricted destination";
  } else if constexpr (std::is_same_v<T, req::NativeRemove>) {
    return "native removal is not valid on a command-restricted destination";
  } else if constexpr (kOneOf<T, req::SelectDirectory, req::InspectDirectoryRelations,
                              req::RegisterSourceRoots, req::CreateDestinationDirectory,
                              req::RegisterDestination>) {
    return "destination-anchor management is not valid on a root-confined receiver";
  } else if constexpr (std::is_same_v<T, req::InspectDestinationFilesystem>) {
    return "destination filesystem inspection is not authorized by the signed grant";
  } else if constexpr (kOneOf<T, req::CopyLocal, req::ReadBlock, req::ReadSmallBlocks,
                              req::SmallCopy, req::ReadStream, req::StopReadStream,
                              req::ShrinkReadStream>) {
    // This group shares the general refusal text.
    return kNotValid;
  } else if constexpr (kOneOf<T, req::DescriptorStream, req::BindStreamEntry>) {
    return "descriptor copies are not valid on a command-restricted receiver";
  } else {
    return {};
  }
}

}  // namespace

// The rule of each request kind, chosen by overload, so a kind without a rule
// does not compile. A request served beneath the destination has its guard
// pointed at the enrolled root whatever the sender put there.
class GrantRequestRules {
 public:
  // The root guard is built once, from the enrolled root's path, device and inode, and is copied
  // into every request that is served beneath the destination.
  GrantRequestRules(GrantAuthority& authority, bool on_control_connection,
                    RequestAuthorization& lists)
      : a_(authority),
        control_(on_control_connection),
        lists_(lists),
        root_guard_{authority.enrolled_root_, authority.enrolled_root_dev_,
                    authority.enrolled_root_ino_} {}

  // Every kind with a non-empty refusal matches this template and fails with that text. The kinds
  // with an empty refusal need one of the overloads below; without one, `std::visit` has no viable
  // call.
  template <class T>
    requires(!refusal_of_kind<T>().empty())
  Status operator()(T&) {
    return fail(std::string(refusal_of_kind<T>()));
  }

  // Kinds that only look at the destination.
  Status operator()(req::Scan& r) {
    // A destination-only receiver never reads sender-side sources.
    if (r.source) return fail(std::string(kSourceRefs));
    // A mapping grant names particular paths, so a recursive scan of the destination is refused
    // outright.
    if (a_.has_signed_mapping()) {
      return fail("mapping grants do not authorize recursive destination scans");
    }
    if (r.follow_root_symlink) return fail("signed destination scans cannot follow a root symlink");
    VEZ_TRY(a_.authorize_receiver_observation(r.root));
    // The scan's ignore patterns are checked against the grant for this root.
    VEZ_TRY(a_.check_scan_filters(r.root, r.ignore_patterns));
    return guarded(r);
  }
  Status operator()(req::Stat& r) {
    if (r.sources) return fail(std::string(kSourceRefs));
    if (r.follow_symlinks) return fail("signed destination stat cannot follow symlinks");
    VEZ_TRY(observe_all(r.paths));
    return guarded(r);
  }
  // Each listed path must be observable before the request is guarded.
  Status operator()(req::CheckPaths& r) { return observed_all(r, r.paths); }
  Status operator()(req::StatGuarded& r) { return observed_all(r, r.paths); }
  Status operator()(req::PlanBatch& r) {
    // All three path lists of a plan batch are authorized as observations, not only the final
    // list.
    VEZ_TRY(observe_all(r.partial_paths));
    VEZ_TRY(observe_all(r.directory_paths));
    return observed_all(r, r.other_paths);
  }
  Status operator()(req::QueryPartialSize& r) { return observed(r, r.path); }
  Status operator()(req::Canonicalize& r) { return observed(r, r.path); }
  Status operator()(req::HoldBasis& r) {
    // Block size and length are held to the grant before the path is looked at.
    VEZ_TRY(a_.check_block_hash_request(r.block_size, r.length));
    return observed(r, r.path);
  }
  Status operator()(req::HashBlocks& r) {
    if (r.source) return fail(std::string(kSourceRefs));
    VEZ_TRY(a_.check_block_hash_request(r.block_size, r.length));
    return observed(r, r.path);
  }
  Status operator()(req::HashFile& r) {
    if (r.source) return fail(std::string(kSourceRefs));
    VEZ_TRY(a_.authorize_receiver_observation(r.path));
    // The hash outcome is settled later: it becomes observed only when the answer is a `FileHash`,
    // and otherwise it is recorded as failed with the answer's error text.
    PendingOutcome o;
    o.kind = PendingOutcome::Kind::kFileHash;
    o.path = r.path;
    o.operation = attest::ObserveFileHash{};
    lists_.outcomes.push_back(std::move(o));
    return guarded(r);
  }
  Status operator()(req::ExpectFileHash& r) {
    VEZ_TRY(a_.authorize_receiver_observation(r.path));
    // When the grant holds no expected digest for this path, any expected value the sender states
    // passes.
    VEZ_TRY(std::optional<DigestInput> expected, a_.expected_digest_for_path(r.path));
    if (expected && *expected != r.expected) {
      return fail("expected hash differs from the authorized copy");
    }
    return guarded(r);
  }

  // Kinds that change the destination.
  Status operator()(req::ApplyMutations& r) { return a_.authorize_mutation_batch(r, lists_); }
  Status operator()(req::WriteSmallFiles& r) { return a_.authorize_small_files(r, lists_); }
  Status operator()(req::PrepareFile& r) {
    // The request's in-place flag must match the signed publication policy, in either direction.
    VEZ_TRY(check_publication(r.in_place, "file preparation"));
    // The per-file limit is checked before any bytes are reserved for the file.
    if (r.size > a_.limits_.max_file_bytes) return fail("signed grant per-file byte limit exceeded");
    VEZ_TRY(reserve_staged_file(r.path, r.copy_id, r.size));
    // A preparation step opens the file's lifecycle, keyed by path and staged identity.
    lists_.outcomes.push_back(publication(r.path, staged_of(r.copy_id, 0), r.size, r.in_place, 0));
    // An in-place file changes the published path from its first step, so the path is touched at
    // once; a staged file is touched only at finalization.
    if (r.in_place) lists_.touched_paths.push_back(r.path);
    return guarded(r);
  }
  Status operator()(req::SeedBasis& r) {
    VEZ_TRY(a_.check_block_hash_request(r.block_size, r.size));
    // A staged basis is a separate file, which an in-place policy does not allow.
    if (in_place_policy()) return fail("in-place signed receiver forbids staged basis creation");
    VEZ_TRY(reserve_staged_file(r.path, r.copy_id, r.size));
    lists_.outcomes.push_back(publication(r.path, staged_of(r.copy_id, 0), r.size, false, 0));
    return guarded(r);
  }
  Status operator()(req::CommitBasis& r) {
    // The digest the grant expects replaces whatever the sender put in the request.
    VEZ_TRY(r.expected_digest, a_.expected_digest_for_path(r.path));
    VEZ_TRY(a_.authorize_filtered_mutation(r.path, false));
    IdentitySlot slot = slot_of(r.precondition);
    VEZ_TRY(a_.authorize_existing_update(r.path, slot, lists_.created_paths));
    VEZ_TRY(a_.authorize_metadata_request(r.path, r.meta.mode, r.flags, slot));
    // The slot, possibly filled in by the checks above, is written back so the server acts only on
    // the object that was checked.
    r.precondition = precondition_of(slot);
    // Item 0, because the request carries a single path.
    lists_.outcomes.push_back(mutation(r.path, 0, attest::SetMetadata{r.flags}));
    lists_.touched_paths.push_back(r.path);
    return guarded(r);
  }
  Status operator()(req::WriteRange& r) {
    VEZ_TRY(check_publication(r.in_place, "file write"));
    const StagedIdentity staged = staged_of(r.copy_id, 0);
    VEZ_TRY(a_.ensure_staged_file_declared(r.path, staged));
    // The declared size is read from the reservation after it has been confirmed as declared, so
    // the write bound comes from the grant and not from the sender.
    const uint64_t declared = declared_size(r.path, staged);
    const uint64_t length = r.data.size();
    uint64_t end = 0;
    // The end of the write must not wrap around and must stay within the declared size. For
    // example, offset 100 and length 50 give an end of 150, which fails when only 120 bytes were
    // declared.
    if (__builtin_add_overflow(r.offset, length, &end) || end > declared) {
      return fail("file write extends past the size declared for it");
    }
    if (r.in_place) lists_.touched_paths.push_back(r.path);
    lists_.outcomes.push_back(publication(r.path, staged, declared, r.in_place, 1));
    // If this check fails, the whole request is refused and its lists are dropped, so the outcome
    // pushed above is never settled.
    VEZ_TRY(a_.authorize_file_data_write(r.path, r.offset, length));
    return guarded(r);
  }
  Status operator()(req::FinalizeFile& r) {
    // As in `CommitBasis`, the grant's expected digest overwrites the sender's.
    VEZ_TRY(r.expected_digest, a_.expected_digest_for_path(r.path));
    VEZ_TRY(check_publication(r.in_place, "file finalization"));
    VEZ_TRY(a_.authorize_filtered_mutation(r.path, false));
    const StagedIdentity staged = staged_of(r.copy_id, 0);
    // For an in-place file, the size on disk is compared against the declared size before
    // finalization is allowed.
    VEZ_TRY(a_.check_staged_file_size(r.path, staged, r.in_place));
    IdentitySlot slot = slot_of(r.precondition);
    // Finalization creates or replaces the published path, so it is checked as a non-directory
    // creation target at item 0.
    VEZ_TRY(a_.authorize_creation_target(r.path, slot, false, 0, lists_.created_paths));
    VEZ_TRY(a_.ensure_staged_file_declared(r.path, staged));
    // Step 2: `settle()` marks the lifecycle finalized and records one publication when the answer
    // carries no error.
    lists_.outcomes.push_back(
        publication(r.path, staged, declared_size(r.path, staged), r.in_place, 2));
    lists_.touched_paths.push_back(r.path);
    VEZ_TRY(a_.authorize_metadata_request(r.path, r.meta.mode, r.flags, slot));
    r.precondition = precondition_of(slot);
    return guarded(r);
  }

  // Kinds of the connection and the copy as a whole.
  Status operator()(req::TcpListen& r) {
    // Only the lengths of the key and of the token reach the authority, not their bytes.
    TcpListenerAsk ask;
    ask.on_control_connection = control_;
    if (r.key) ask.key_bytes = r.key->size();
    ask.connection_value_bytes = r.token.size();
    ask.port_lo = r.first_port;
    ask.port_hi = r.last_port;
    ask.congestion = r.congestion_control;
    return a_.authorize_tcp_listener(ask);
  }
  // These kinds need no check of their own and carry no guard.
  Status operator()(req::GetTransportStats&) { return {}; }
  Status operator()(req::Shutdown&) { return {}; }
  Status operator()(req::FenceWriteStream&) { return {}; }
  Status operator()(req::IssueReceipt&) {
    // The receipt can be asked for only on the connection that carries the signed grant.
    if (!control_) return fail("the receipt is issued only on the signed control connection");
    return {};
  }
  Status operator()(req::AdmitMapping& r) {
    if (!control_) return fail("mapping admission requires the signed control connection");
    return a_.admit_mapping_chunk(r);
  }
  Status operator()(req::SetHashPolicy& r) {
    // Without a hashing section in the grant, the expected policy is BLAKE3 with transfer
    // integrity on and no transfer hash type. All three fields must match exactly.
    HashPolicy expected{HashAlgorithm::kBlake3, true, std::nullopt};
    if (a_.hashing_) expected = a_.hashing_->policy;
    if (r.policy.transfer_integrity != expected.transfer_integrity ||
        r.policy.algorithm != expected.algorithm ||
        r.policy.transfer_hash_type != expected.transfer_hash_type) {
      return fail("hash policy differs from the authorized copy");
    }
    return {};
  }

 private:
  template <class R>
  Status guarded(R& r) {
    // The sender's guard is replaced unconditionally.
    r.guard = root_guard_;
    return {};
  }
  template <class R>
  Status observed(R& r, const std::string& path) {
    VEZ_TRY(a_.authorize_receiver_observation(path));
    return guarded(r);
  }
  template <class R>
  Status observed_all(R& r, const std::vector<std::string>& paths) {
    VEZ_TRY(observe_all(paths));
    return guarded(r);
  }
  Status observe_all(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) VEZ_TRY(a_.authorize_receiver_observation(p));
    return {};
  }
  bool in_place_policy() const { return a_.policy_.publication == attest::Publication::kInPlace; }
  Status check_publication(bool in_place, std::string_view what) const {
    // A mismatch fails both ways, whether the request is in-place under a staged policy or staged
    // under an in-place one.
    if (in_place != in_place_policy()) {
      return fail(fmt::format("{} does not match the signed publication policy", what));
    }
    return {};
  }
  // A staged file's bytes held against the grant's limits before it is made.
  Status reserve_staged_file(const std::string& path, const CopyId& copy_id, uint64_t size) {
    // Filtering, target suitability and the byte reservation run in this order; any failure stops
    // the steps that follow it.
    VEZ_TRY(a_.authorize_filtered_mutation(path, false));
    VEZ_TRY(a_.authorize_file_preparation_target(path));
    VEZ_TRY(a_.reserve_file_bytes(path, staged_of(copy_id, 0), size, false));
    return {};
  }
  // The reservations are read under the authority's lock, because other requests may be changing
  // them concurrently.
  uint64_t declared_size(const std::string& path, StagedIdentity staged) {
    MutexLock lock(a_.mu_);
    return a_.reservations_.at(GrantAuthority::ReservationKey{path, staged}).effective();
  }

  GrantAuthority& a_;
  const bool control_;
  RequestAuthorization& lists_;
  const ContainerGuard root_guard_;
};


Status GrantAuthority::check_staged_file_size(std::string_view path, StagedIdentity identity,
                                              bool in_place) const {
  MutexLock lock(mu_);
  auto found = reservations_.find(ReservationKey{std::string(path), identity});
  // A reservation counts as declared only when it is fixed or still holds bytes. An entry that is
  // neither is treated like a missing one.
  if (found == reservations_.end() || (!found->second.fixed && found->second.holds.empty())) {
    return fail(fmt::format("staged file {} was not declared under this grant", utf8_lossy(path)));
  }
  const uint64_t declared = found->second.effective();
  // The lock is released before the destination is looked at, so the file-system look runs without
  // holding `mu_`.
  lock.unlock();
  // The staged partial's name is the server's business; the published path
  // of an in-place file is the one place whose size the receiver can hold.
  if (!in_place) return {};
  VEZ_TRY(auto observed, observe_destination_object(path));
  // Only a regular file that is larger than declared fails. A missing path, or a path that is not
  // a regular file, passes this check.
  if (observed && S_ISREG(observed->mode) && observed->size > declared) {
    return fail(fmt::format("staged file {} exceeds its declared size", utf8_lossy(path)));
  }
  return {};
}

Result<RequestAuthorization> GrantAuthority::authorize_request(WireRequest& request,
                                                               bool on_control_connection) {
  const uint32_t tag = wire_tag(request);
  // Requests whose wire tag is in this set are not counted in flight; every other request must be
  // settled before the receipt can be issued.
  const bool tracked = !(tag == 0 || tag == 1 || tag == 2 || tag == 29 || tag == 30 ||
                         tag == 31 || tag == 36);
  {
    MutexLock lock(mu_);
    // Tracked requests are refused once the receipt is being issued or once receipt recording has
    // failed. The count is raised under the same lock that `finish_and_issue_receipt` uses to
    // close the grant.
    VEZ_TRY(check_open_locked());
    if (tracked) {
      if (receipt_issued_ || finishing_) {
        return fail("the signed grant is closed: its receipt has been issued");
      }
      if (recorder_ && recorder_->state()) {
        return fail("the signed grant is closed because receipt recording failed");
      }
      ++in_flight_;
    }
  }
  RequestAuthorization lists;
  lists.tracked = tracked;
  Status checked = authorize_request_kind(request, on_control_connection, lists);
  // On success, the in-flight count stays raised until `settle()` returns it after the server has
  // answered.
  if (checked) return lists;
  {
    MutexLock lock(mu_);
    // Paths this request listed as created are dropped from the pending set, as `settle()` would
    // have dropped them.
    for (const CreatedPath& c : lists.created_paths) pending_created_.erase(c.path);
  }
  MutexLock lock(mu_);
  // The count is returned and any waiter for the receipt is woken, because the server will never
  // answer this request.
  if (tracked) {
    if (in_flight_ > 0) --in_flight_;
    in_flight_changed_.notify_all();
  }
  // The refusal takes the next sequence number in the receipt, so refused requests are visible
  // alongside the ones that succeeded.
  if (recorder_) {
    attest::RefusalRecord refusal;
    refusal.sequence = recorder_->record_count();
    refusal.code = attest::ReceiptFailureCode::kAuthorizationRefused;
    refusal.message = attest::format_receipt_diagnostic(checked.error().to_string());
    attest::append_receipt_record(*recorder_, refusal);
  }
  return fail(std::move(checked.error()));
}

Status GrantAuthority::authorize_request_kind(WireRequest& request, bool control,
                                              RequestAuthorization& lists) {
  // The deadline is checked before any per-kind rule runs.
  if (past_deadline()) return fail("signed transfer execution deadline has expired");
  // The request's looks at the destination share one check of the root and
  // one walk per directory; a request the server will serve beneath the
  // held root has that check made even when it looked at nothing.
  ObservationBatch batch(*this);
  // Any kind's rule can fail here, and the refusal path in `authorize_request` handles that
  // failure.
  VEZ_TRY(std::visit(GrantRequestRules(*this, control, lists), request));
  // The root check runs only for kinds that carry a guard, and it runs even when the rule looked
  // at no path.
  if (carries_guard(request)) VEZ_TRY(batch.check_root());
  return {};
}

Status GrantAuthority::authorize_mutation_batch(req::ApplyMutations& request,
                                                RequestAuthorization& lists) {
  // The loop index is the item number that `settle()` uses to find this mutation's result in an
  // `Applied` answer.
  for (uint32_t index = 0; index < request.mutations.size(); ++index) {
    DestinationMutation& m = request.mutations[index];
    Status checked = std::visit(
        [&](auto& item) -> Status {
          using T = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<T, mutation::RemoveTree>) {
            // Recursive removal is refused for every grant.
            return fail("recursive remove is not supported by the root-confined receiver");
          } else if constexpr (std::is_same_v<T, mutation::RemoveDirectory> ||
                               std::is_same_v<T, mutation::RemoveFile>) {
            constexpr bool dir = std::is_same_v<T, mutation::RemoveDirectory>;
            VEZ_TRY(authorize_deletion(item.path, dir));
            {
              MutexLock lock(mu_);
              // After a deletion is authorized, the authority drops what it had observed at that
              // path.
              forget_observed_object_locked(item.path);
            }
            attest::ReceiptOperation op = attest::DeleteFile{};
            if (dir) op = attest::DeleteDirectory{};
            lists.outcomes.push_back(mutation(item.path, index, op));
            lists.touched_paths.push_back(item.path);
            return {};
          } else {
            // Creations and metadata changes.
            bool is_directory = std::is_same_v<T, mutation::CreateDirectory>;
            if constexpr (std::is_same_v<T, mutation::CreateSymlink>) {
              if (!options_.preserve_symlinks) {
                return fail("symlink creation is not authorized by the signed grant");
              }
            } else if constexpr (std::is_same_v<T, mutation::CreateSpecial>) {
              if (!options_.preserve_devices) {
                return fail("special-file creation is not authorized by the signed grant");
              }
            } else if constexpr (std::is_same_v<T, mutation::SetMetadata>) {
              VEZ_TRY(auto observed, observe_destination_object(item.path));
              is_directory = observed && S_ISDIR(observed->mode);
            }
            VEZ_TRY(authorize_filtered_mutation(item.path, is_directory));
            constexpr bool creates = std::is_same_v<T, mutation::CreateDirectory> ||
                                     std::is_same_v<T, mutation::CreateSymlink> ||
                                     std::is_same_v<T, mutation::CreateSpecial>;
            // An expected digest can be met only by a regular file, so a creation of any other
            // kind is refused when one exists.
            if (creates) {
              VEZ_TRY(std::optional<DigestInput> expected, expected_digest_for_path(item.path));
              if (expected) return fail("expected hash requires a regular file");
            }
            IdentitySlot slot = slot_of(item.precondition);
            if constexpr (std::is_same_v<T, mutation::CreateDirectory>) {
              // A directory named by the signed mapping keeps its existing object and gets mode
              // 0755. Any other directory goes through the normal creation check and gets 0700
              // when permissions are not preserved.
              VEZ_TRY(bool named, mapping_authorizes_path(item.path));
              if (!named) {
                VEZ_TRY(authorize_creation_target(item.path, slot, true, index,
                                                  lists.created_paths));
                if (!options_.preserve_permissions) {
                  VEZ_TRY(record_observed_object(item.path, true));
                  item.mode = 0700;
                }
              } else {
                VEZ_TRY(authorize_mapped_directory(item.path, slot, index, lists.created_paths));
                item.mode = 0755;
              }
              lists.outcomes.push_back(mutation(item.path, index, attest::EnsureDirectory{}));
            } else if constexpr (std::is_same_v<T, mutation::CreateSymlink>) {
              VEZ_TRY(authorize_creation_target(item.path, slot, false, index,
                                                lists.created_paths));
              lists.outcomes.push_back(mutation(item.path, index, attest::CreateSymlink{}));
            } else if constexpr (std::is_same_v<T, mutation::CreateSpecial>) {
              // Only FIFO, socket, character-device and block-device types are accepted as special
              // files.
              const uint32_t type = item.mode & S_IFMT;
              if (type != S_IFIFO && type != S_IFSOCK && type != S_IFCHR && type != S_IFBLK) {
                return fail("special-file creation requires a FIFO, socket, or device mode");
              }
              VEZ_TRY(authorize_creation_target(item.path, slot, false, index,
                                                lists.created_paths));
              if (!options_.preserve_permissions) {
                VEZ_TRY(record_observed_object(item.path, false));
                // Permission bits are cut down to 0600 while the type is kept; for example, a FIFO
                // mode becomes `S_IFIFO | 0600`.
                item.mode = type | 0600;
              }
              lists.outcomes.push_back(mutation(
                  item.path, index,
                  attest::CreateSpecial{receipt_kind(object_kind_from_mode(item.mode))}));
            } else if constexpr (std::is_same_v<T, mutation::SetMetadata>) {
              VEZ_TRY(bool named, mapping_authorizes_path(item.path));
              // Directories named by the mapping have their metadata confined before the usual
              // existing-object check runs.
              if (named) VEZ_TRY(confine_mapped_directory_metadata(item));
              VEZ_TRY(authorize_existing_update(item.path, slot, lists.created_paths));
              // Flags are checked here only for paths the mapping does not name; named paths had
              // their flags confined above.
              if (!named) VEZ_TRY(check_metadata_flags(item.flags));
              VEZ_TRY(apply_receiver_managed_mode(item.path, item.meta.mode, item.flags, slot,
                                                  false));
              lists.outcomes.push_back(mutation(item.path, index, attest::SetMetadata{item.flags}));
            } else {
              // Any other mutation kind is handled as a metadata update to an existing object.
              VEZ_TRY(authorize_existing_update(item.path, slot, lists.created_paths));
              VEZ_TRY(authorize_metadata_request(item.path, item.meta.mode, item.flags, slot));
              lists.outcomes.push_back(mutation(item.path, index, attest::SetMetadata{item.flags}));
            }
            // Every non-removal item gets its authorized identity written back into its
            // precondition.
            item.precondition = precondition_of(slot);
            lists.touched_paths.push_back(item.path);
            return {};
          }
        },
        m);
    VEZ_TRY(checked);
  }
  // The whole batch is served beneath the enrolled root, whatever guard the sender supplied.
  request.guard = ContainerGuard{enrolled_root_, enrolled_root_dev_, enrolled_root_ino_};
  return {};
}

// A directory the signed mapping names, listed or implied by what it
// lists: made when missing and otherwise kept as it is, never replaced,
// whatever the grant's existing-object policy says of other objects.
Status GrantAuthority::authorize_mapped_directory(std::string_view path, IdentitySlot& slot,
                                                  uint32_t item,
                                                  std::vector<CreatedPath>& created) {
  using Existing = attest::Existing;
  // A replace policy never replaces a mapped directory. When the path is being created, replace
  // becomes skip. When something is already there, replace becomes must-exist, unless the path is
  // the signed destination of a root that is new.
  Existing existing = policy_.existing;
  std::optional<ObservedObject> observed;
  if (slot.state == IdentitySlot::State::kCreationAuthorized) {
    if (existing == Existing::kReplace) existing = Existing::kSkip;
  } else {
    VEZ_TRY(observed, observe_destination_object(path));
    if (existing == Existing::kReplace) {
      const bool new_root =
          root_existence_ == attest::RootExistence::kNew && path == signed_destination_;
      existing = observed && !new_root ? Existing::kMustExist : Existing::kSkip;
    }
  }
  VEZ_TRY(authorize_existing_object(existing, path, slot, true, item, created, observed));
  MutexLock lock(mu_);
  // The observation is stored as a directory, so later metadata and creation checks on this path
  // see it.
  return store_observed_object_locked(path, true, observed);
}

// Metadata of a directory the signed mapping names: only its permissions,
// and only as the receiver manages them (one this copy made gets 0755 less
// the umask, one that was there keeps its own), for one the receiver saw
// before the copy or one this copy made.
Status GrantAuthority::confine_mapped_directory_metadata(mutation::SetMetadata& item) {
  // Only permission and receiver-managed-mode flags are allowed. The directory must also be one
  // the authority observed with state 0, or one this copy has established.
  constexpr uint8_t kAllowed = kMetaPermissions | kMetaReceiverModes;
  bool allowed = false;
  if ((item.flags & ~kAllowed) == 0) {
    MutexLock lock(mu_);
    auto found = observed_objects_.find(item.path);
    allowed = found != observed_objects_.end() &&
              (found->second.state == 0 || established_.contains(item.path));
  }
  if (!allowed) return fail("mapping cannot change metadata of an existing implicit parent");
  item.meta.mode = 0755;
  // Any non-zero flags are narrowed to receiver-managed modes, so the receiver applies its own
  // mode rule and not the sender's bits.
  if (item.flags != 0) item.flags = kMetaReceiverModes;
  return {};
}

Status GrantAuthority::authorize_small_files(req::WriteSmallFiles& request,
                                             RequestAuthorization& lists) {
  // One in-place file, or an in-place policy, refuses the whole batch, because small files are
  // published only through staging.
  bool in_place = policy_.publication == attest::Publication::kInPlace;
  for (const SmallFileWrite& f : request.files) in_place = in_place || f.in_place;
  if (in_place) return fail("small-file publication does not match the signed publication policy");
  // The burst check sees every file's size at once, and only when a rate limiter is configured.
  if (rate_limiter_) {
    std::vector<uint64_t> sizes;
    sizes.reserve(request.files.size());
    for (const SmallFileWrite& f : request.files) sizes.push_back(f.data.size());
    VEZ_TRY(check_small_file_batch_burst(sizes));
  }
  for (uint32_t index = 0; index < request.files.size(); ++index) {
    SmallFileWrite& f = request.files[index];
    VEZ_TRY(std::optional<DigestInput> expected, expected_digest_for_path(f.path));
    // A file with an expected digest must go through the checked `FinalizeFile` path instead.
    if (expected) return fail("expected-hash files require checked finalization");
    VEZ_TRY(authorize_file_data_write(f.path, 0, f.data.size()));
    IdentitySlot slot = slot_of(f.precondition);
    VEZ_TRY(authorize_creation_target(f.path, slot, false, index, lists.created_paths));
    // Each file is recorded as a publication of its byte count under its index, and settled like
    // any other batch item.
    lists.outcomes.push_back(mutation(f.path, index, attest::PublishFile{f.data.size(), false}));
    lists.touched_paths.push_back(f.path);
    VEZ_TRY(check_metadata_flags(f.flags));
    VEZ_TRY(apply_receiver_managed_mode(f.path, f.meta.mode, f.flags, slot, true));
    f.precondition = precondition_of(slot);
    // Each file carries its own guard, pointed at the enrolled root.
    f.guard = ContainerGuard{enrolled_root_, enrolled_root_dev_, enrolled_root_ino_};
  }
  return {};
}

}  // namespace vez::restricted
