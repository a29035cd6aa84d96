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

constexpr std::string_view kNotValid = "request is not valid on a command-restricted destination";
constexpr std::string_view kSourceRefs =
    "source references are not valid on a command-restricted destination";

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
  return NoPrecondition{};
}

StagedIdentity staged_of(const CopyId& id, uint32_t file_tag) {
  StagedIdentity s;
  for (size_t i = 0; i < 8; ++i) s.a = (s.a << 8) | id[i];
  for (size_t i = 8; i < 16; ++i) s.b = (s.b << 8) | id[i];
  s.b ^= file_tag;
  return s;
}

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

PendingOutcome mutation(std::string_view path, uint32_t item, attest::ReceiptOperation op) {
  PendingOutcome o;
  o.kind = PendingOutcome::Kind::kMutation;
  o.path = std::string(path);
  o.item = item;
  o.operation = op;
  return o;
}

attest::ReceiptFileKind receipt_kind(ObjectKind kind) {
  return static_cast<attest::ReceiptFileKind>(static_cast<uint8_t>(kind));
}

}  // namespace

Status GrantAuthority::check_staged_file_size(std::string_view path, StagedIdentity identity,
                                              bool in_place) const {
  MutexLock lock(mu_);
  auto found = reservations_.find(ReservationKey{std::string(path), identity});
  if (found == reservations_.end() || (!found->second.fixed && found->second.holds.empty())) {
    return fail(fmt::format("staged file {} was not declared under this grant", utf8_lossy(path)));
  }
  const uint64_t declared = found->second.effective();
  lock.unlock();
  // The staged partial's name is the server's business; the published path
  // of an in-place file is the one place whose size the receiver can hold.
  if (!in_place) return {};
  VEZ_TRY(auto observed, observe_destination_object(path));
  if (observed && S_ISREG(observed->mode) && observed->size > declared) {
    return fail(fmt::format("staged file {} exceeds its declared size", utf8_lossy(path)));
  }
  return {};
}

Result<RequestAuthorization> GrantAuthority::authorize_request(WireRequest& request,
                                                               bool on_control_connection) {
  const uint32_t tag = wire_tag(request);
  const bool tracked = !(tag == 0 || tag == 1 || tag == 2 || tag == 29 || tag == 30 ||
                         tag == 31 || tag == 36);
  {
    MutexLock lock(mu_);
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
  if (checked) return lists;
  {
    MutexLock lock(mu_);
    for (const CreatedPath& c : lists.created_paths) pending_created_.erase(c.path);
  }
  MutexLock lock(mu_);
  if (tracked) {
    if (in_flight_ > 0) --in_flight_;
    in_flight_changed_.notify_all();
  }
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
  if (past_deadline()) return fail("signed transfer execution deadline has expired");
  // The request's looks at the destination share one check of the root and
  // one walk per directory; a request the server will serve beneath the
  // held root has that check made even when it looked at nothing.
  ObservationBatch batch(*this);
  VEZ_TRY(authorize_request_rule(request, control, lists));
  if (carries_guard(request)) VEZ_TRY(batch.check_root());
  return {};
}

Status GrantAuthority::authorize_request_rule(WireRequest& request, bool control,
                                              RequestAuthorization& lists) {
  const ContainerGuard root_guard{enrolled_root_, enrolled_root_dev_, enrolled_root_ino_};
  auto observe_all = [&](const std::vector<std::string>& paths) -> Status {
    for (const std::string& p : paths) VEZ_TRY(authorize_receiver_observation(p));
    return {};
  };
  return std::visit(
      [&](auto& r) -> Status {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, req::Hello>) {
          return fail("unexpected second receiver handshake");
        } else if constexpr (std::is_same_v<T, req::TcpListen>) {
          TcpListenerAsk ask;
          ask.on_control_connection = control;
          if (r.key) ask.key_bytes = r.key->size();
          ask.connection_value_bytes = r.token.size();
          ask.port_lo = r.first_port;
          ask.port_hi = r.last_port;
          ask.congestion = r.congestion_control;
          return authorize_tcp_listener(ask);
        } else if constexpr (std::is_same_v<T, req::Scan>) {
          if (r.source) return fail(std::string(kSourceRefs));
          if (has_signed_mapping()) {
            return fail("mapping grants do not authorize recursive destination scans");
          }
          if (r.follow_root_symlink) {
            return fail("signed destination scans cannot follow a root symlink");
          }
          VEZ_TRY(authorize_receiver_observation(r.root));
          VEZ_TRY(check_scan_filters(r.root, r.ignore_patterns));
          r.guard = root_guard;
          return {};
        } else if constexpr (std::is_same_v<T, req::CompleteDirectory> ||
                             std::is_same_v<T, req::CompleteDirectoryDetails> ||
                             std::is_same_v<T, req::CompleteDirectoryFiltered>) {
          return fail("directory completion is not valid on a command-restricted destination");
        } else if constexpr (std::is_same_v<T, req::NativeRemove>) {
          return fail("native removal is not valid on a command-restricted destination");
        } else if constexpr (std::is_same_v<T, req::Stat>) {
          if (r.sources) return fail(std::string(kSourceRefs));
          if (r.follow_symlinks) return fail("signed destination stat cannot follow symlinks");
          VEZ_TRY(observe_all(r.paths));
          r.guard = root_guard;
          return {};
        } else if constexpr (std::is_same_v<T, req::SelectDirectory> ||
                             std::is_same_v<T, req::InspectDirectoryRelations> ||
                             std::is_same_v<T, req::RegisterSourceRoots> ||
                             std::is_same_v<T, req::CreateDestinationDirectory> ||
                             std::is_same_v<T, req::RegisterDestination>) {
          return fail("destination-anchor management is not valid on a root-confined receiver");
        } else if constexpr (std::is_same_v<T, req::InspectDestinationFilesystem>) {
          return fail("destination filesystem inspection is not authorized by the signed grant");
        } else if constexpr (std::is_same_v<T, req::CheckPaths> ||
                             std::is_same_v<T, req::StatGuarded>) {
          VEZ_TRY(observe_all(r.paths));
          r.guard = root_guard;
          return {};
        } else if constexpr (std::is_same_v<T, req::ApplyMutations>) {
          return authorize_mutation_batch(r, lists);
        } else if constexpr (std::is_same_v<T, req::PlanBatch>) {
          VEZ_TRY(observe_all(r.partial_paths));
          VEZ_TRY(observe_all(r.directory_paths));
          VEZ_TRY(observe_all(r.other_paths));
          r.guard = root_guard;
          return {};
        } else if constexpr (std::is_same_v<T, req::QueryPartialSize>) {
          VEZ_TRY(authorize_receiver_observation(r.path));
          r.guard = root_guard;
          return {};
        } else if constexpr (std::is_same_v<T, req::PrepareFile>) {
          const bool in_place = policy_.publication == attest::Publication::kInPlace;
          if (r.in_place != in_place) {
            return fail("file preparation does not match the signed publication policy");
          }
          if (r.size > limits_.max_file_bytes) {
            return fail("signed grant per-file byte limit exceeded");
          }
          VEZ_TRY(authorize_filtered_mutation(r.path, false));
          VEZ_TRY(authorize_file_preparation_target(r.path));
          const StagedIdentity staged = staged_of(r.copy_id, 0);
          VEZ_TRY(reserve_file_bytes(r.path, staged, r.size, false));
          lists.outcomes.push_back(publication(r.path, staged, r.size, r.in_place, 0));
          if (r.in_place) lists.touched_paths.push_back(r.path);
          r.guard = root_guard;
          return {};
        } else if constexpr (std::is_same_v<T, req::HoldBasis>) {
          VEZ_TRY(check_block_hash_request(r.block_size, r.length));
          VEZ_TRY(authorize_receiver_observation(r.path));
          r.guard = root_guard;
          return {};
        } else if constexpr (std::is_same_v<T, req::CommitBasis>) {
          VEZ_TRY(r.expected_digest, expected_digest_for_path(r.path));
          VEZ_TRY(authorize_filtered_mutation(r.path, false));
          IdentitySlot slot = slot_of(r.precondition);
          VEZ_TRY(authorize_existing_update(r.path, slot, lists.created_paths));
          VEZ_TRY(authorize_metadata_request(r.path, r.meta.mode, r.flags, slot));
          r.precondition = precondition_of(slot);
          lists.outcomes.push_back(mutation(r.path, 0, attest::SetMetadata{r.flags}));
          lists.touched_paths.push_back(r.path);
          r.guard = root_guard;
          return {};
        } else if constexpr (std::is_same_v<T, req::SeedBasis>) {
          VEZ_TRY(check_block_hash_request(r.block_size, r.size));
          if (policy_.publication == attest::Publication::kInPlace) {
            return fail("in-place signed receiver forbids staged basis creation");
          }
          VEZ_TRY(authorize_filtered_mutation(r.path, false));
          VEZ_TRY(authorize_file_preparation_target(r.path));
          const StagedIdentity staged = staged_of(r.copy_id, 0);
          VEZ_TRY(reserve_file_bytes(r.path, staged, r.size, false));
          lists.outcomes.push_back(publication(r.path, staged, r.size, false, 0));
          r.guard = root_guard;
          return {};
        } else if constexpr (std::is_same_v<T, req::CopyLocal> ||
                             std::is_same_v<T, req::ReadBlock> ||
                             std::is_same_v<T, req::ReadSmallBlocks> ||
                             std::is_same_v<T, req::SmallCopy> ||
                             std::is_same_v<T, req::ReadStream> ||
                             std::is_same_v<T, req::StopReadStream> ||
                             std::is_same_v<T, req::ShrinkReadStream>) {
          return fail(std::string(kNotValid));
        } else if constexpr (std::is_same_v<T, req::HashBlocks>) {
          if (r.source) return fail(std::string(kSourceRefs));
          VEZ_TRY(check_block_hash_request(r.block_size, r.length));
          VEZ_TRY(authorize_receiver_observation(r.path));
          r.guard = root_guard;
          return {};
        } else if constexpr (std::is_same_v<T, req::WriteRange>) {
          const bool in_place = policy_.publication == attest::Publication::kInPlace;
          if (r.in_place != in_place) {
            return fail("file write does not match the signed publication policy");
          }
          const StagedIdentity staged = staged_of(r.copy_id, 0);
          VEZ_TRY(ensure_staged_file_declared(r.path, staged));
          uint64_t declared = 0;
          {
            MutexLock lock(mu_);
            declared = reservations_.at(ReservationKey{r.path, staged}).effective();
          }
          const uint64_t length = r.data.size();
          uint64_t end = 0;
          if (__builtin_add_overflow(r.offset, length, &end) || end > declared) {
            return fail("file write extends past the size declared for it");
          }
          if (r.in_place) lists.touched_paths.push_back(r.path);
          lists.outcomes.push_back(publication(r.path, staged, declared, r.in_place, 1));
          VEZ_TRY(authorize_file_data_write(r.path, r.offset, length));
          r.guard = root_guard;
          return {};
        } else if constexpr (std::is_same_v<T, req::FinalizeFile>) {
          VEZ_TRY(r.expected_digest, expected_digest_for_path(r.path));
          const bool in_place = policy_.publication == attest::Publication::kInPlace;
          if (r.in_place != in_place) {
            return fail("file finalization does not match the signed publication policy");
          }
          VEZ_TRY(authorize_filtered_mutation(r.path, false));
          const StagedIdentity staged = staged_of(r.copy_id, 0);
          VEZ_TRY(check_staged_file_size(r.path, staged, r.in_place));
          IdentitySlot slot = slot_of(r.precondition);
          VEZ_TRY(authorize_creation_target(r.path, slot, false, 0, lists.created_paths));
          VEZ_TRY(ensure_staged_file_declared(r.path, staged));
          uint64_t declared = 0;
          {
            MutexLock lock(mu_);
            declared = reservations_.at(ReservationKey{r.path, staged}).effective();
          }
          lists.outcomes.push_back(publication(r.path, staged, declared, r.in_place, 2));
          lists.touched_paths.push_back(r.path);
          VEZ_TRY(authorize_metadata_request(r.path, r.meta.mode, r.flags, slot));
          r.precondition = precondition_of(slot);
          r.guard = root_guard;
          return {};
        } else if constexpr (std::is_same_v<T, req::WriteSmallFiles>) {
          return authorize_small_files(r, lists);
        } else if constexpr (std::is_same_v<T, req::HashFile>) {
          if (r.source) return fail(std::string(kSourceRefs));
          VEZ_TRY(authorize_receiver_observation(r.path));
          PendingOutcome o;
          o.kind = PendingOutcome::Kind::kFileHash;
          o.path = r.path;
          o.operation = attest::ObserveFileHash{};
          lists.outcomes.push_back(std::move(o));
          r.guard = root_guard;
          return {};
        } else if constexpr (std::is_same_v<T, req::Canonicalize>) {
          VEZ_TRY(authorize_receiver_observation(r.path));
          r.guard = root_guard;
          return {};
        } else if constexpr (std::is_same_v<T, req::GetTransportStats> ||
                             std::is_same_v<T, req::Shutdown> ||
                             std::is_same_v<T, req::FenceWriteStream>) {
          return {};
        } else if constexpr (std::is_same_v<T, req::IssueReceipt>) {
          if (!control) return fail("the receipt is issued only on the signed control connection");
          return {};
        } else if constexpr (std::is_same_v<T, req::AdmitMapping>) {
          if (!control) return fail("mapping admission requires the signed control connection");
          return admit_mapping_chunk(r);
        } else if constexpr (std::is_same_v<T, req::SetHashPolicy>) {
          HashPolicy expected{HashAlgorithm::kBlake3, true, std::nullopt};
          if (hashing_) expected = hashing_->policy;
          if (r.policy.transfer_integrity != expected.transfer_integrity ||
              r.policy.algorithm != expected.algorithm ||
              r.policy.transfer_hash_type != expected.transfer_hash_type) {
            return fail("hash policy differs from the authorized copy");
          }
          return {};
        } else if constexpr (std::is_same_v<T, req::ExpectFileHash>) {
          VEZ_TRY(authorize_receiver_observation(r.path));
          VEZ_TRY(std::optional<DigestInput> expected, expected_digest_for_path(r.path));
          if (expected && *expected != r.expected) {
            return fail("expected hash differs from the authorized copy");
          }
          r.guard = root_guard;
          return {};
        } else if constexpr (std::is_same_v<T, req::DescriptorStream> ||
                             std::is_same_v<T, req::BindStreamEntry>) {
          return fail("descriptor copies are not valid on a command-restricted receiver");
        } else {
          static_assert(sizeof(T) == 0, "a request kind without a grant rule");
          return {};
        }
      },
      request);
}

Status GrantAuthority::authorize_mutation_batch(req::ApplyMutations& request,
                                                RequestAuthorization& lists) {
  for (uint32_t index = 0; index < request.mutations.size(); ++index) {
    DestinationMutation& m = request.mutations[index];
    Status checked = std::visit(
        [&](auto& item) -> Status {
          using T = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<T, mutation::RemoveTree>) {
            return fail("recursive remove is not supported by the root-confined receiver");
          } else if constexpr (std::is_same_v<T, mutation::RemoveDirectory> ||
                               std::is_same_v<T, mutation::RemoveFile>) {
            constexpr bool dir = std::is_same_v<T, mutation::RemoveDirectory>;
            VEZ_TRY(authorize_deletion(item.path, dir));
            {
              MutexLock lock(mu_);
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
            if (creates) {
              VEZ_TRY(std::optional<DigestInput> expected, expected_digest_for_path(item.path));
              if (expected) return fail("expected hash requires a regular file");
            }
            IdentitySlot slot = slot_of(item.precondition);
            if constexpr (std::is_same_v<T, mutation::CreateDirectory>) {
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
              const uint32_t type = item.mode & S_IFMT;
              if (type != S_IFIFO && type != S_IFSOCK && type != S_IFCHR && type != S_IFBLK) {
                return fail("special-file creation requires a FIFO, socket, or device mode");
              }
              VEZ_TRY(authorize_creation_target(item.path, slot, false, index,
                                                lists.created_paths));
              if (!options_.preserve_permissions) {
                VEZ_TRY(record_observed_object(item.path, false));
                item.mode = type | 0600;
              }
              lists.outcomes.push_back(mutation(
                  item.path, index,
                  attest::CreateSpecial{receipt_kind(object_kind_from_mode(item.mode))}));
            } else if constexpr (std::is_same_v<T, mutation::SetMetadata>) {
              VEZ_TRY(bool named, mapping_authorizes_path(item.path));
              if (named) VEZ_TRY(confine_mapped_directory_metadata(item));
              VEZ_TRY(authorize_existing_update(item.path, slot, lists.created_paths));
              if (!named) VEZ_TRY(check_metadata_flags(item.flags));
              VEZ_TRY(apply_receiver_managed_mode(item.path, item.meta.mode, item.flags, slot,
                                                  false));
              lists.outcomes.push_back(mutation(item.path, index, attest::SetMetadata{item.flags}));
            } else {
              VEZ_TRY(authorize_existing_update(item.path, slot, lists.created_paths));
              VEZ_TRY(authorize_metadata_request(item.path, item.meta.mode, item.flags, slot));
              lists.outcomes.push_back(mutation(item.path, index, attest::SetMetadata{item.flags}));
            }
            item.precondition = precondition_of(slot);
            lists.touched_paths.push_back(item.path);
            return {};
          }
        },
        m);
    VEZ_TRY(checked);
  }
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
  return store_observed_object_locked(path, true, observed);
}

// Metadata of a directory the signed mapping names: only its permissions,
// and only as the receiver manages them (one this copy made gets 0755 less
// the umask, one that was there keeps its own), for one the receiver saw
// before the copy or one this copy made.
Status GrantAuthority::confine_mapped_directory_metadata(mutation::SetMetadata& item) {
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
  if (item.flags != 0) item.flags = kMetaReceiverModes;
  return {};
}

Status GrantAuthority::authorize_small_files(req::WriteSmallFiles& request,
                                             RequestAuthorization& lists) {
  bool in_place = policy_.publication == attest::Publication::kInPlace;
  for (const SmallFileWrite& f : request.files) in_place = in_place || f.in_place;
  if (in_place) return fail("small-file publication does not match the signed publication policy");
  if (rate_limiter_) {
    std::vector<uint64_t> sizes;
    sizes.reserve(request.files.size());
    for (const SmallFileWrite& f : request.files) sizes.push_back(f.data.size());
    VEZ_TRY(check_small_file_batch_burst(sizes));
  }
  for (uint32_t index = 0; index < request.files.size(); ++index) {
    SmallFileWrite& f = request.files[index];
    VEZ_TRY(std::optional<DigestInput> expected, expected_digest_for_path(f.path));
    if (expected) return fail("expected-hash files require checked finalization");
    VEZ_TRY(authorize_file_data_write(f.path, 0, f.data.size()));
    IdentitySlot slot = slot_of(f.precondition);
    VEZ_TRY(authorize_creation_target(f.path, slot, false, index, lists.created_paths));
    lists.outcomes.push_back(mutation(f.path, index, attest::PublishFile{f.data.size(), false}));
    lists.touched_paths.push_back(f.path);
    VEZ_TRY(check_metadata_flags(f.flags));
    VEZ_TRY(apply_receiver_managed_mode(f.path, f.meta.mode, f.flags, slot, true));
    f.precondition = precondition_of(slot);
    f.guard = ContainerGuard{enrolled_root_, enrolled_root_dev_, enrolled_root_ino_};
  }
  return {};
}

}  // namespace vez::restricted
