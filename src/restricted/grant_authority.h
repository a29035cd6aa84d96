// The grant authority: the receiver-side state that holds one verified,
// redeemed transfer grant for the life of its copy. It is built once per
// grant, shared by reference count with every party that serves the copy
// (the control session, its data connections, joining SSH workers), and
// asked before every request is served. Each check answers ok or one
// refusal with a fixed text; none writes to the destination.
//
// Paths are absolute destination paths as the sender names them (raw
// bytes); the enrolled root (the receiver's confinement, the parent of the
// enrolled destination) prefixes every acceptable one. The monotonic clock
// is injected so the deadline can be held to the nanosecond: a request
// exactly at the deadline is in time, one nanosecond later is not.
//
// The enrolled root is opened once, when its identity is checked at
// set-up, and held for the grant's life: every look at the destination
// goes beneath that descriptor, and the server serves the guard every
// admitted request carries through the same descriptor. What each request
// adds is one check that the root's path still names it, and one walk to
// each directory the request looks into (an ObservationBatch).
//
// The authority lock guards the grant's counters, sets and tables only;
// no file-system call is made while it is held.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "attest/grant.h"
#include "attest/receipt_recorder.h"
#include "base/error.h"
#include "base/mutex.h"
#include "bwlimit/bwlimit.h"
#include "crypto/openssh_key.h"
#include "fsops/parent_cache.h"
#include "fsops/rooted.h"
#include "scan/ignore_matcher.h"
#include "wire/messages.h"

namespace vez {
class SignedMappingAdmission;
enum class MappingRequestClass : unsigned char;
}  // namespace vez

namespace vez::restricted {

// One of the receiver's own files or directories that no grant may touch.
struct ProtectedPath {
  std::string path;
  std::string label;  // "enrollment directory", "authorized_keys file", ...
};

struct AuthoritySetup {
  // The account's enrolled destination (config.json's `destination`): a
  // grant's destination must be it or lie beneath it.
  std::string enrolled_destination;
  // The confinement root: an absolute path with the device and inode it had
  // at enrollment.
  std::string enrolled_root;
  uint64_t enrolled_root_dev = 0;
  uint64_t enrolled_root_ino = 0;
  attest::GrantRecord record;
  attest::Digest32 grant_digest{};
  uint64_t deadline_nanos = 0;  // on `clock`
  std::vector<ProtectedPath> protected_paths;
  PacingClock* clock = nullptr;   // nullptr: the process's monotonic clock
  std::optional<uint32_t> umask;  // nullopt: the process's own, read once
  // Signs the grant's one receipt; without it the receipt request fails.
  std::optional<crypto::Ed25519PrivateKey> receipt_key;
};

// Metadata flag bits of a request.
inline constexpr uint8_t kMetaPermissions = 0x01;
inline constexpr uint8_t kMetaOwner = 0x02;
inline constexpr uint8_t kMetaGroup = 0x04;
inline constexpr uint8_t kMetaTimes = 0x08;
inline constexpr uint8_t kMetaReceiverModes = 0x10;
inline constexpr uint8_t kMetaOwnerRequired = 0x20;
inline constexpr uint8_t kMetaGroupRequired = 0x40;
inline constexpr uint8_t kMetaUnknown = 0x80;

// Object kinds as receipts name them.
enum class ObjectKind : uint8_t {
  kDir = 0,
  kFile = 1,
  kSymlink = 2,
  kFifo = 3,
  kSocket = 4,
  kCharacterDevice = 5,
  kBlockDevice = 6,
  kOther = 7,
};
ObjectKind object_kind_from_mode(uint32_t mode);

// The per-item identity a request carries and the checks fill in.
struct IdentitySlot {
  enum class State : uint8_t { kEmpty, kCreationAuthorized, kObserved, kRequested };
  State state = State::kEmpty;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t ctime = 0;
  uint32_t ctime_nsec = 0;
};

// A path a request registered as a pending creation.
struct CreatedPath {
  std::string path;
  uint32_t item = 0;
  bool created = false;
};

// Where staged bytes of one file are counted.
struct StagedIdentity {
  uint64_t a = 0;
  uint64_t b = 0;
  friend bool operator==(const StagedIdentity&, const StagedIdentity&) = default;
};

// One receipt-relevant step of an authorized request, settled into receipt
// records once the server has answered it.
struct PendingOutcome {
  enum class Kind : uint8_t { kFilePublication, kFileHash, kMutation };
  Kind kind = Kind::kMutation;
  std::string path;
  uint32_t item = 0;
  attest::ReceiptOperation operation;  // kMutation
  // kFilePublication: the staged file, its declared size and the step
  // (0 preparation, 1 write, 2 finalization).
  StagedIdentity staged;
  uint64_t declared_size = 0;
  bool in_place = false;
  uint8_t step = 0;
};

// What an authorized request carries from its authorization to its
// settlement.
struct RequestAuthorization {
  std::vector<CreatedPath> created_paths;
  std::vector<PendingOutcome> outcomes;
  std::vector<std::string> touched_paths;
  bool tracked = false;
};

// What a TCP data listener request asks for.
struct TcpListenerAsk {
  bool on_control_connection = false;
  std::optional<size_t> key_bytes;  // length of the data-connection key, if any
  size_t connection_value_bytes = 0;
  uint16_t port_lo = 0;
  uint16_t port_hi = 0;
  std::optional<std::string> congestion;
};

// "signed receiver request contains a noncanonical path" unless the path is
// absolute, not "/" alone, without NUL, empty, "." or ".." components.
Status check_canonical_path(std::string_view path);
// True when `path` equals an entry or lies beneath one ("/" boundary).
bool path_in_scope_list(const std::vector<std::string>& list, std::string_view path);
// The matching scope with the longest path (the earlier of equals) and the
// path relative to it; nothing when no scope matches.
struct ScopeLocation {
  uint32_t scope = 0;
  std::string relative;
  friend bool operator==(const ScopeLocation&, const ScopeLocation&) = default;
};
std::optional<ScopeLocation> locate_scope_relative_path(const std::vector<MutationScope>& scopes,
                                                        std::string_view path);
// The sum of the sizes, or "small-file batch byte count overflow".
Result<uint64_t> small_file_batch_bytes(const std::vector<uint64_t>& sizes);

// The overlap refusal of one destination path against the protected paths.
Status check_destination_overlap(std::string_view path, const std::vector<ProtectedPath>& list);
Status check_scopes_overlap(const std::vector<MutationScope>& scopes,
                            const std::vector<ProtectedPath>& list);

class GrantAuthority;

// One admitted connection: a reference to the authority and a slot.
class GrantConnectionGuard {
 public:
  GrantConnectionGuard(GrantConnectionGuard&&) noexcept = default;
  GrantConnectionGuard& operator=(GrantConnectionGuard&&) noexcept;
  ~GrantConnectionGuard();
  const std::shared_ptr<GrantAuthority>& authority() const { return authority_; }

 private:
  friend Result<GrantConnectionGuard> admit_grant_connection(std::shared_ptr<GrantAuthority>);
  explicit GrantConnectionGuard(std::shared_ptr<GrantAuthority> authority)
      : authority_(std::move(authority)) {}
  void release();
  std::shared_ptr<GrantAuthority> authority_;
};

// Set-up, in order: scope overlap with protected paths; existing and
// publication policies; the ignore matcher; the destination within the
// enrolled root and the enrolled destination; the root's identity; the
// destination's existence as the grant requires.
Result<std::shared_ptr<GrantAuthority>> build_grant_authority(AuthoritySetup setup);

// Consumes the reference; "signed transfer execution deadline has expired",
// "transfer control is closed or expired", "signed grant connection limit
// exceeded".
Result<GrantConnectionGuard> admit_grant_connection(std::shared_ptr<GrantAuthority> authority);

class GrantAuthority {
 public:
  struct ObservedObject {
    uint32_t mode = 0;  // type and permission bits
    uint64_t size = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t ctime = 0;
    uint32_t ctime_nsec = 0;
  };

  GrantAuthority(const GrantAuthority&) = delete;
  GrantAuthority& operator=(const GrantAuthority&) = delete;
  ~GrantAuthority();

  const std::string& signed_destination() const { return signed_destination_; }
  const std::string& enrolled_root() const { return enrolled_root_; }
  // The enrolled root, opened and identity-checked at set-up.
  const std::shared_ptr<const ConfinedRoot>& held_root() const { return root_; }
  uint32_t umask() const { return umask_; }
  // The largest file-data run one request may carry under the rate limit
  // (max(512, rate / 8)); nothing without a rate limit.
  std::optional<uint64_t> file_data_burst() const;

  void close_transfer_control() EXCLUDES(mu_);

  // ---- requests ----
  // Checks one decoded request against the grant before the server sees
  // it: the open state and in-flight count, then the rule of its kind.
  // The checks fill identity preconditions, modes and metadata flags in
  // place and finally point every destination guard at the enrolled root.
  // A refusal is returned (and recorded in the receipt); an accepted
  // request must be handed to settle() with the response it got.
  Result<RequestAuthorization> authorize_request(WireRequest& request, bool on_control_connection)
      EXCLUDES(mu_);
  // The rule of the request's kind alone.
  Status authorize_request_kind(WireRequest& request, bool on_control_connection,
                                RequestAuthorization& lists) EXCLUDES(mu_);
  // Returns the in-flight count, confirms created paths and writes the
  // request's outcome records.
  void settle(const RequestAuthorization& lists, const WireResponse& response) EXCLUDES(mu_);
  // Closes the grant to further work, waits for requests in flight (until
  // the deadline), records the final state of every touched path and signs
  // the grant's one receipt. "the receipt for this grant has already been
  // issued", "{n} request(s) were still in flight at the grant deadline; no
  // receipt can be issued", "receiver receipt spool is unavailable", and
  // the signing errors.
  Result<attest::SignedReceipt> finish_and_issue_receipt() EXCLUDES(mu_);
  uint64_t in_flight() const EXCLUDES(mu_);
  uint64_t deletion_count() const EXCLUDES(mu_);
  Status check_transport_compression(bool compressed) const;
  // The deadline as every request sees it: "signed transfer execution
  // deadline has expired" past it.
  Status check_deadline() const;

  // ---- counting ----
  Status reserve_entry(std::string_view path) EXCLUDES(mu_);
  Status reserve_entries_for_paths(std::string_view base, const std::vector<std::string>& relative)
      EXCLUDES(mu_);
  Status authorize_file_data_write(std::string_view path, uint64_t offset, uint64_t length)
      EXCLUDES(mu_);
  Result<std::optional<uint64_t>> reserve_file_bytes(std::string_view staged_path,
                                                     StagedIdentity identity, uint64_t bytes,
                                                     bool hold) EXCLUDES(mu_);
  uint64_t connections() const EXCLUDES(mu_);
  uint64_t reserved_bytes() const EXCLUDES(mu_);
  uint64_t entry_count() const EXCLUDES(mu_);

  // The looks at the destination that one request's checks make. The
  // first of them checks that the enrolled root's path still names the
  // held root ("confined root {} changed identity (expected {}:{}, found
  // {}:{})", or the look-up's failure under "open confined root {}"); the
  // answer stands for the rest of the batch. Directories are walked once
  // per batch beneath the held root without following links (ParentCache),
  // so a directory swapped for a link is refused by the next batch at the
  // latest. While a batch lives on a thread, every observation of this
  // authority on that thread goes through it; an observation made outside
  // any batch is a batch of its own. A batch belongs to the thread that
  // made it and must not outlive the authority.
  class ObservationBatch {
   public:
    explicit ObservationBatch(const GrantAuthority& authority);
    ~ObservationBatch();
    ObservationBatch(const ObservationBatch&) = delete;
    ObservationBatch& operator=(const ObservationBatch&) = delete;

    // The root's identity check, made once.
    Status check_root();
    // The status of `path` beneath the held root, after check_root.
    Result<std::optional<PathStat>> stat(const RelativePath& path);
    // Directories walked so far in this batch.
    uint64_t directories_opened() const { return parents_.opened(); }

   private:
    friend class GrantAuthority;
    const GrantAuthority& authority_;
    ParentCache parents_;
    std::optional<Status> root_checked_;
    ObservationBatch* outer_ = nullptr;
  };

  // ---- path, mutation and metadata checks ----
  Status check_metadata_flags(uint8_t flags) const;
  Status authorize_receiver_mutation(std::string_view path) const EXCLUDES(mu_);
  Status authorize_receiver_observation(std::string_view path) EXCLUDES(mu_);
  Status authorize_filtered_mutation(std::string_view path, bool is_directory) EXCLUDES(mu_);
  Status authorize_deletion(std::string_view path, bool is_directory) EXCLUDES(mu_);
  Result<std::optional<ObservedObject>> observe_destination_object(std::string_view path) const;
  Status authorize_existing_object(std::string_view path, IdentitySlot& slot,
                                   bool accepts_existing_directory, uint32_t item,
                                   std::vector<CreatedPath>& created,
                                   const std::optional<ObservedObject>& observed) EXCLUDES(mu_);
  // The same under `existing` in place of the grant's own policy.
  Status authorize_existing_object(attest::Existing existing, std::string_view path,
                                   IdentitySlot& slot, bool accepts_existing_directory,
                                   uint32_t item, std::vector<CreatedPath>& created,
                                   const std::optional<ObservedObject>& observed) EXCLUDES(mu_);
  Status authorize_existing_update(std::string_view path, IdentitySlot& slot,
                                   const std::vector<CreatedPath>& created) const;
  Status authorize_file_preparation_target(std::string_view path) const;
  Status authorize_creation_target(std::string_view path, IdentitySlot& slot, bool is_directory,
                                   uint32_t item, std::vector<CreatedPath>& created) EXCLUDES(mu_);
  Status ensure_staged_file_declared(std::string_view staged_path, StagedIdentity identity) const
      EXCLUDES(mu_);
  // A signed mapping's expected digest for a path it names; without one the
  // grant's expected digest names one path.
  Result<std::optional<DigestInput>> expected_digest_for_path(std::string_view path) const
      EXCLUDES(mapping_mu_);
  // With a signed mapping, only what the verified mapping names may be
  // touched: "the signed mapping must be verified before filesystem
  // access", "mapping path is outside the destination", "path is not
  // authorized by the signed mapping".
  Status authorize_mapping_path(std::string_view path, MappingRequestClass use) const
      EXCLUDES(mapping_mu_);
  // Whether the verified signed mapping names `path`: the destination
  // itself, an admitted destination or one of their implied parents. False
  // without a mapping; "the signed mapping must be verified before
  // filesystem access", "mapping path is outside the destination".
  Result<bool> mapping_authorizes_path(std::string_view path) const EXCLUDES(mapping_mu_);
  // One chunk of the signed mapping's manifest, in order.
  Status admit_mapping_chunk(const req::AdmitMapping& chunk) EXCLUDES(mapping_mu_);
  bool has_signed_mapping() const { return mapping_ != nullptr; }
  // Records an object the transfer is about to create without preserved
  // permissions, a directory or a special file.
  Status record_observed_object(std::string_view path, bool directory) EXCLUDES(mu_);
  Status apply_receiver_managed_mode(std::string_view path, uint32_t& mode, uint8_t& flags,
                                     IdentitySlot& slot, bool file_target) EXCLUDES(mu_);
  Status authorize_metadata_request(std::string_view path, uint32_t& mode, uint8_t& flags,
                                    IdentitySlot& slot) EXCLUDES(mu_);

  // ---- request rules ----
  // Block hashes of a file of `file_size` in blocks of `block_size`.
  Status check_block_hash_request(uint64_t block_size, uint64_t file_size) const;
  Status authorize_tcp_listener(const TcpListenerAsk& ask) EXCLUDES(mu_);
  Status check_small_file_batch_burst(const std::vector<uint64_t>& sizes) const;
  Status check_scan_filters(std::string_view path, const std::vector<std::string>& patterns) const;

 private:
  friend Result<std::shared_ptr<GrantAuthority>> build_grant_authority(AuthoritySetup setup);
  friend Result<GrantConnectionGuard> admit_grant_connection(std::shared_ptr<GrantAuthority>);
  friend class GrantConnectionGuard;
  friend class GrantRequestRules;  // the rule of each request kind

  struct ModeEntry {
    uint8_t state = 0;  // 0 observed existing, 1 recorded before creation, 2 derived
    uint8_t klass = 0;  // 0 directory, 1 regular file, 2 other
    bool has_identity = false;
    uint32_t bits = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t ctime = 0;
    uint32_t ctime_nsec = 0;
    // Which write of the table this entry holds (mode_writes_ then).
    uint64_t stamp = 0;

    // State 0: an object of class `klass` observed as it exists.
    static ModeEntry existing(const ObservedObject& observed, uint8_t klass) {
      return ModeEntry{.state = 0,
                       .klass = klass,
                       .has_identity = true,
                       .bits = observed.mode & 07777,
                       .dev = observed.dev,
                       .ino = observed.ino,
                       .ctime = observed.ctime,
                       .ctime_nsec = observed.ctime_nsec};
    }
    // State 1: recorded before the transfer creates an object of `klass`.
    static ModeEntry before_creation(uint8_t klass) {
      return ModeEntry{.state = 1, .klass = klass};
    }
  };
  struct ReservationKey {
    std::string path;
    StagedIdentity identity;
    friend bool operator==(const ReservationKey&, const ReservationKey&) = default;
  };
  struct ReservationKeyHash {
    size_t operator()(const ReservationKey& key) const;
  };
  struct Reservation {
    std::optional<uint64_t> fixed;
    std::unordered_map<uint64_t, uint64_t> holds;
    uint64_t effective() const;
  };

  GrantAuthority() = default;
  uint64_t now() const;
  bool past_deadline() const { return now() > deadline_nanos_; }
  Status check_open_locked() const REQUIRES(mu_);
  bool in_scopes(std::string_view path) const;
  Status store_observed_object_locked(std::string_view path, bool directory,
                                      const std::optional<ObservedObject>& observed) REQUIRES(mu_);
  // The stamp of `path`'s entry in the mode table, 0 without one.
  uint64_t mode_stamp_locked(const std::string& path) const REQUIRES(mu_);
  // Writes `entry` as `path`'s entry with a new stamp.
  ModeEntry& write_mode_entry_locked(const std::string& path, ModeEntry entry) REQUIRES(mu_);
  void forget_observed_object_locked(const std::string& path) REQUIRES(mu_);
  // Runs `decide` under the lock: first without an observation (it
  // answers nullopt when it needs one), then with an observation of `path`
  // made while the lock was not held and while no other request wrote the
  // path's entry in the mode table, so that the answer is the one the
  // lock held across the observation would give. The observation is made
  // again when the entry changed meanwhile; the last try holds the lock
  // across it. Errors of the observation are returned.
  using ModeDecision =
      std::function<std::optional<Status>(const std::optional<ObservedObject>* observed)>;
  Status decide_with_observation(std::string_view path, const ModeDecision& decide) EXCLUDES(mu_);
  Status enforce_slot(const ObservedObject& observed, IdentitySlot& slot) const;
  bool is_established(std::string_view path) const EXCLUDES(mu_);
  Status check_staged_file_size(std::string_view path, StagedIdentity identity, bool in_place)
      const;
  Status authorize_mutation_batch(req::ApplyMutations& request, RequestAuthorization& lists)
      EXCLUDES(mu_);
  Status authorize_small_files(req::WriteSmallFiles& request, RequestAuthorization& lists)
      EXCLUDES(mu_);
  Status authorize_mapped_directory(std::string_view path, IdentitySlot& slot, uint32_t item,
                                    std::vector<CreatedPath>& created) EXCLUDES(mu_);
  Status confine_mapped_directory_metadata(mutation::SetMetadata& item) EXCLUDES(mu_);
  void append_outcome_locked(const std::string& path, const attest::ReceiptOperation& operation,
                             attest::OperationDisposition disposition,
                             attest::ReceiptFailureCode code, std::optional<std::string> message)
      REQUIRES(mu_);
  // The final state of one published path, without its sequence number;
  // `located` is false when no scope holds the path. `root_checked` says
  // whether the enrolled root's path still names the held root; `parents`
  // walks each directory once beneath it.
  struct FinalState {
    attest::FinalStateRecord record;
    bool located = false;
  };
  FinalState observe_final_state(const Status& root_checked, ParentCache& parents,
                                 const std::string& path) const;
  // One final-state record per published path, in byte order.
  void record_final_states(attest::ReceiptRecorder& recorder,
                           const std::set<std::string>& published);

  // Fixed at set-up.
  PacingClock* clock_ = nullptr;
  std::shared_ptr<BandwidthLimiter> rate_limiter_;
  std::string enrolled_root_;
  uint64_t enrolled_root_dev_ = 0;
  uint64_t enrolled_root_ino_ = 0;
  std::shared_ptr<const ConfinedRoot> root_;
  std::string signed_destination_;
  std::vector<MutationScope> scopes_;
  attest::CopyPolicy policy_;
  attest::CopyOptions options_;
  attest::CopyLimits limits_;
  std::optional<IgnoreMatcher> ignore_matcher_;
  std::vector<std::string> ignore_patterns_;
  std::vector<std::string> filter_roots_;
  bool delete_excluded_ = false;
  std::optional<std::string> tcp_congestion_;
  std::optional<attest::CopyHashing> hashing_;
  attest::Digest32 grant_digest_{};
  uint64_t deadline_nanos_ = 0;
  uint32_t umask_ = 022;
  attest::RootExistence root_existence_ = attest::RootExistence::kAny;

  // The signed mapping's admission, present when the grant commits to one.
  // Its own lock is never taken while mu_ is held, nor mu_ under it.
  mutable Mutex mapping_mu_;
  std::unique_ptr<SignedMappingAdmission> mapping_ PT_GUARDED_BY(mapping_mu_);

  mutable Mutex mu_;
  bool open_ GUARDED_BY(mu_) = true;
  std::unordered_set<std::string> entries_ GUARDED_BY(mu_);
  std::unordered_set<std::string> pending_created_ GUARDED_BY(mu_);
  std::unordered_map<std::string, ModeEntry> observed_objects_ GUARDED_BY(mu_);
  uint64_t mode_writes_ GUARDED_BY(mu_) = 0;    // the last stamp given
  uint64_t mode_erasures_ GUARDED_BY(mu_) = 0;  // entries removed
  std::unordered_map<ReservationKey, Reservation, ReservationKeyHash> reservations_ GUARDED_BY(mu_);
  uint64_t reserved_bytes_ GUARDED_BY(mu_) = 0;
  uint64_t next_hold_id_ GUARDED_BY(mu_) = 0;
  uint64_t transferred_bytes_ GUARDED_BY(mu_) = 0;
  uint64_t deletion_count_ GUARDED_BY(mu_) = 0;
  uint16_t connections_ GUARDED_BY(mu_) = 0;
  bool tcp_listener_issued_ GUARDED_BY(mu_) = false;

  // Receipt state.
  attest::EnrollmentId enrollment_id_{};
  attest::RequestId request_id_{};
  attest::ReceiptPolicy receipt_policy_;
  std::optional<crypto::OpenSshPrivateKey> receipt_key_;
  CondVar in_flight_changed_;
  std::optional<attest::ReceiptRecorder> recorder_ GUARDED_BY(mu_);
  std::unordered_set<std::string> established_ GUARDED_BY(mu_);
  std::set<std::string> published_ GUARDED_BY(mu_);
  // Staged files by (path, staged identity): the declared size and whether
  // a finalizing step succeeded; the last error of a failed step.
  struct Lifecycle {
    uint64_t declared_size = 0;
    bool in_place = false;
    bool finalized = false;
    std::optional<std::string> last_error;
  };
  std::map<std::pair<std::string, std::pair<uint64_t, uint64_t>>, Lifecycle> lifecycles_
      GUARDED_BY(mu_);
  uint64_t in_flight_ GUARDED_BY(mu_) = 0;
  bool finishing_ GUARDED_BY(mu_) = false;
  bool receipt_issued_ GUARDED_BY(mu_) = false;
};

}  // namespace vez::restricted
