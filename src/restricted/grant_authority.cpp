/*
 * Enforces on the receiving account what a signed copy grant allows. build_grant_authority checks
 * the grant against the enrolled root and destination, the protected paths and the existing-object
 * policy, then fills one GrantAuthority. admit_grant_connection counts each connection against the
 * signed limit through a guard that gives its slot back. After that, every request passes
 * authorize_* checks: canonical paths, mutation scopes, the signed mapping, the ignore filters,
 * the entry, byte and deletion counters, and rate pacing. Counters live under mu_ and the mapping
 * under mapping_mu_. IdentitySlot states pin the object first observed at a path, and
 * receiver-managed modes come from a table that decide_with_observation keeps consistent with
 * unlocked filesystem looks.
 */
#include "restricted/grant_authority.h"

#include <fmt/format.h>

#include <cerrno>
#include <sys/stat.h>

#include <functional>
#include <limits>
#include <utility>

#include "attest/grant_rules.h"
#include "base/text.h"
#include "fsops/relative_path.h"
#include "mapping/signed_mapping.h"
#include "platform/platform.h"

namespace vez::restricted {
namespace {

// A signed hash block size must lie between 64 KiB and 64 MiB, and a file must split into fewer
// than kHashBlockCountLimit blocks. check_block_hash_request checks both.
constexpr uint64_t kMinHashBlock = 65'536;
constexpr uint64_t kMaxHashBlock = 67'108'864;
constexpr uint64_t kHashBlockCountLimit = 2'129'920;

// The rest of `path` beneath `root` ("" for the root itself), or nothing
// when `root` is not a whole-component prefix.
std::optional<std::string_view> beneath(std::string_view path, std::string_view root) {
  if (path == root) return std::string_view{};
  // "/" has no last component for a "/" to follow, so every absolute path other than "/" lies
  // beneath it: "/a/b" gives "a/b".
  if (root == "/") {
    if (path.size() > 1 && path[0] == '/') return path.substr(1);
    return std::nullopt;
  }
  // Matches whole components only: "/srv/ab" is not beneath "/srv/a" because the next byte must be
  // "/", while "/srv/a/x" gives "x".
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return std::nullopt;
}

// True when the two paths are the same or one is an ancestor of the other by whole components. "/"
// overlaps every absolute path.
bool overlaps(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a == "/" || b == "/") return a.starts_with('/') && b.starts_with('/');
  auto prefix = [](std::string_view p, std::string_view q) {
    return q.size() > p.size() && q.starts_with(p) && q[p.size()] == '/';
  };
  return prefix(a, b) || prefix(b, a);
}

bool in_created(const std::vector<CreatedPath>& created, std::string_view path) {
  for (const CreatedPath& c : created) {
    if (c.path == path) return true;
  }
  return false;
}

// 0 is a directory, 1 a regular file and 2 anything else. These are the klass values the mode
// table compares below.
uint8_t class_of(uint32_t mode) {
  if (S_ISDIR(mode)) return 0;
  if (S_ISREG(mode)) return 1;
  return 2;
}

// Paces with the platform's monotonic clock. It is used whenever the set-up supplies no clock of
// its own.
class ProcessClock final : public PacingClock {
 public:
  uint64_t now_nanos() override { return platform::monotonic_nanos(); }
  void sleep_until(uint64_t deadline_nanos) override {
    platform::sleep_until_monotonic(deadline_nanos);
  }
};

// A function-local static, made once on first use and shared by every authority in the process.
PacingClock& process_clock() {
  static ProcessClock clock;
  return clock;
}

const char* const kClosed = "transfer control is closed or expired";
const char* const kExpired = "signed transfer execution deadline has expired";

}  // namespace

ObjectKind object_kind_from_mode(uint32_t mode) {
  // Only the file-type bits are compared. Any type not listed becomes kOther.
  switch (mode & 0xF000) {
    case S_IFIFO:
      return ObjectKind::kFifo;
    case S_IFCHR:
      return ObjectKind::kCharacterDevice;
    case S_IFDIR:
      return ObjectKind::kDir;
    case S_IFBLK:
      return ObjectKind::kBlockDevice;
    case S_IFREG:
      return ObjectKind::kFile;
    case S_IFLNK:
      return ObjectKind::kSymlink;
    case S_IFSOCK:
      return ObjectKind::kSocket;
    default:
      return ObjectKind::kOther;
  }
}

Status check_canonical_path(std::string_view path) {
  auto refuse = [] { return fail("signed receiver request contains a noncanonical path"); };
  // The path must be absolute, at least two bytes long (so "/" itself is refused) and free of NUL
  // bytes.
  if (path.size() < 2 || path[0] != '/' || path.find('\0') != std::string_view::npos) {
    return refuse();
  }
  size_t start = 1;
  // With "<=", a trailing slash yields a final empty component and is refused, as "/a//b" is. "."
  // and ".." are refused wherever they appear.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return refuse();
    start = end + 1;
  }
  return {};
}

bool path_in_scope_list(const std::vector<std::string>& list, std::string_view path) {
  for (const std::string& entry : list) {
    // An entry matches itself or anything attest::path_within places beneath it.
    if (attest::path_within(path, entry)) return true;
  }
  return false;
}

// Picks the longest matching scope path, so the most specific scope wins. For scopes "/d" and
// "/d/x", both with descendants, the path "/d/x/y" gives the index of "/d/x" with relative "y".
std::optional<ScopeLocation> locate_scope_relative_path(const std::vector<MutationScope>& scopes,
                                                        std::string_view path) {
  std::optional<size_t> best;
  for (size_t i = 0; i < scopes.size(); ++i) {
    const MutationScope& s = scopes[i];
    bool matches = s.path == path || (s.descendants && attest::path_within(path, s.path));
    if (matches && (!best || s.path.size() > scopes[*best].path.size())) best = i;
  }
  // The index has to fit the uint32_t field of ScopeLocation, or nothing is returned.
  if (!best || *best > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const std::string& scope = scopes[*best].path;
  std::string relative = path == scope ? std::string() : std::string(*beneath(path, scope));
  return ScopeLocation{static_cast<uint32_t>(*best), std::move(relative)};
}

Result<uint64_t> small_file_batch_bytes(const std::vector<uint64_t>& sizes) {
  uint64_t sum = 0;
  for (uint64_t size : sizes) {
    // Checked addition: a sum that would wrap is refused instead of coming back small.
    if (__builtin_add_overflow(sum, size, &sum)) {
      return fail("small-file batch byte count overflow");
    }
  }
  return sum;
}

Status check_destination_overlap(std::string_view path, const std::vector<ProtectedPath>& list) {
  for (const ProtectedPath& p : list) {
    // Refuses overlap in either direction, whether the destination lies inside a protected path or
    // a protected path lies inside the destination.
    if (overlaps(path, p.path)) {
      return fail(fmt::format(
          "command-restricted destination {} overlaps the receiver's protected {} {}; choose a "
          "destination outside the receiver control plane",
          utf8_lossy(path), p.label, utf8_lossy(p.path)));
    }
  }
  return {};
}

Status check_scopes_overlap(const std::vector<MutationScope>& scopes,
                            const std::vector<ProtectedPath>& list) {
  // Every scope is checked, and the first overlap fails the whole grant.
  for (const MutationScope& s : scopes) VEZ_TRY(check_destination_overlap(s.path, list));
  return {};
}

// ---- set-up ----

Result<std::shared_ptr<GrantAuthority>> build_grant_authority(AuthoritySetup setup) {
  const attest::TransferGrant& grant = setup.record.grant;
  const attest::CopyOperation& op = grant.operation;
  const attest::GrantConstraints& constraints = setup.record.constraints;

  // The protected-path and policy checks run before anything is opened or created.
  VEZ_TRY(check_scopes_overlap(op.mutation_scopes, setup.protected_paths));
  if (op.policy.existing == attest::Existing::kUpdateIfOlder) {
    return fail("update-if-older existing-object policy is not enforceable by the receiver");
  }
  // In-place publication is allowed only with the kReplace policy, and even then not when the
  // grant requires a new root at an exact path.
  if (op.policy.publication == attest::Publication::kInPlace &&
      (op.policy.existing != attest::Existing::kReplace ||
       (constraints.root_existence == attest::RootExistence::kNew &&
        op.policy.placement == attest::Placement::kExactPath))) {
    return fail("in-place publication cannot honor a signed existing-object policy");
  }
  // An ignore pattern that does not build fails the whole grant here, before any request arrives.
  VEZ_TRY(auto matcher, build_ignore_matcher(constraints.filters.ignore));

  std::optional<std::string_view> rest = beneath(op.destination, setup.enrolled_root);
  if (!rest) {
    return fail(fmt::format("signed destination {} is outside enrolled root {}",
                            utf8_lossy(op.destination), utf8_lossy(setup.enrolled_root)));
  }
  // The destination must be strictly below the enrolled root. The root itself is refused.
  if (rest->empty()) return fail("signed destination must be a child of the enrolled root");
  // The remainder must also parse as a relative path, which the observation code below relies on.
  VEZ_TRY(parse_relative_path(*rest));
  // The enrolled root is the parent of the enrolled destination, so it also
  // holds the account's own start-up files; a grant may reach only the
  // destination the account enrolled.
  if (!attest::path_within(op.destination, setup.enrolled_destination)) {
    return fail(fmt::format("signed destination {} is outside the enrolled destination {}",
                            utf8_lossy(op.destination), utf8_lossy(setup.enrolled_destination)));
  }
  // The root is taken together with the device and inode numbers recorded at enrollment, and is
  // kept in root_ for every later look.
  VEZ_TRY(ConfinedRoot held_root,
          check_confined_root_identity(setup.enrolled_root, setup.enrolled_root_dev,
                                       setup.enrolled_root_ino));
  // The receipt spool is made before the authority, so a failure here leaves nothing half built.
  VEZ_TRY(attest::ReceiptRecorder recorder,
          attest::create_receiver_receipt_spool(constraints.receipt_policy));

  std::shared_ptr<GrantAuthority> authority(new GrantAuthority());
  GrantAuthority& a = *authority;
  // An injected clock stands in for monotonic time, both in pacing and in the deadline checks.
  a.clock_ = setup.clock ? setup.clock : &process_clock();
  // A rate of 0 means no limiter, and file_data_burst then places no bound on request sizes.
  if (constraints.max_file_data_bytes_per_second != 0) {
    a.rate_limiter_ =
        std::make_shared<BandwidthLimiter>(constraints.max_file_data_bytes_per_second);
  }
  a.enrolled_root_ = setup.enrolled_root;
  a.enrolled_root_dev_ = setup.enrolled_root_dev;
  a.enrolled_root_ino_ = setup.enrolled_root_ino;
  a.root_ = std::make_shared<const ConfinedRoot>(std::move(held_root));
  a.signed_destination_ = op.destination;
  a.scopes_ = op.mutation_scopes;
  a.policy_ = op.policy;
  a.options_ = op.options;
  a.limits_ = op.limits;
  a.ignore_matcher_ = std::move(matcher);
  a.ignore_patterns_ = constraints.filters.ignore;
  a.filter_roots_ = constraints.filters.destination_roots;
  a.delete_excluded_ = constraints.filters.delete_excluded;
  a.tcp_congestion_ = constraints.tcp_congestion;
  a.hashing_ = constraints.hashing;
  a.grant_digest_ = setup.grant_digest;
  a.deadline_nanos_ = setup.deadline_nanos;
  if (setup.umask) {
    a.umask_ = *setup.umask;
  } else {
    // Without a umask from the set-up, the process's own mask is read, and the grant fails if it
    // cannot be.
    std::optional<mode_t> mask = platform::read_process_umask();
    if (!mask) return fail("read the process file-creation mask");
    a.umask_ = *mask;
  }
  a.root_existence_ = constraints.root_existence;
  if (constraints.mapping) {
    MappingCommitment commitment;
    commitment.bytes = constraints.mapping->bytes;
    std::copy(constraints.mapping->digest.begin(), constraints.mapping->digest.end(),
              commitment.digest.begin());
    // The mapping admission receives the signed entry limit together with the committed bytes and
    // digest.
    a.mapping_ = std::make_unique<SignedMappingAdmission>(commitment, op.limits.max_entries);
  }
  a.enrollment_id_ = grant.enrollment_id;
  a.request_id_ = grant.request_id;
  a.receipt_policy_ = constraints.receipt_policy;
  if (setup.receipt_key) {
    a.receipt_key_ = crypto::OpenSshPrivateKey{
        crypto::ssh_public_key(setup.receipt_key->public_key()), false, *setup.receipt_key, ""};
  }
  {
    // recorder_ is guarded by mu_, so it is filled under the lock even though no other thread can
    // see the authority yet.
    MutexLock lock(a.mu_);
    a.recorder_.emplace(std::move(recorder));
  }

  // root_existence is enforced against the destination as it is now. With kExisting and a
  // placement other than exact path, it must also be a directory, because names go inside it.
  VEZ_TRY(auto observed, a.observe_destination_object(op.destination));
  std::string shown = utf8_lossy(op.destination);
  switch (a.root_existence_) {
    case attest::RootExistence::kAny:
      break;
    case attest::RootExistence::kNew:
      if (observed) {
        return fail(fmt::format(
            "signed destination {} already exists, but the grant requires a new path", shown));
      }
      break;
    case attest::RootExistence::kExisting:
      if (!observed) {
        return fail(fmt::format(
            "signed destination {} does not exist, but the grant requires an existing path",
            shown));
      }
      if (a.policy_.placement != attest::Placement::kExactPath && !S_ISDIR(observed->mode)) {
        return fail(fmt::format(
            "signed destination {} is not a directory, but the grant places names inside it",
            shown));
      }
      break;
  }
  return authority;
}

GrantAuthority::~GrantAuthority() = default;

uint64_t GrantAuthority::now() const { return clock_->now_nanos(); }

std::optional<uint64_t> GrantAuthority::file_data_burst() const {
  if (!rate_limiter_) return std::nullopt;
  // The largest single file-data request is the greater of 512 bytes and one eighth of the rate: a
  // rate of 1,000,000 bytes per second gives 125,000, and a rate of 1,000 gives 512.
  return std::max<uint64_t>(512, rate_limiter_->rate() / 8);
}

// ---- connections and control ----

Result<GrantConnectionGuard> admit_grant_connection(std::shared_ptr<GrantAuthority> authority) {
  GrantAuthority& a = *authority;
  // The deadline is checked before taking the lock. The open check and the count then share one
  // critical section, so concurrent admissions cannot exceed max_connections.
  if (a.past_deadline()) return fail(kExpired);
  {
    MutexLock lock(a.mu_);
    VEZ_TRY(a.check_open_locked());
    if (a.connections_ >= a.limits_.max_connections) {
      return fail("signed grant connection limit exceeded");
    }
    ++a.connections_;
  }
  // The guard holds the shared_ptr, which keeps the authority alive for as long as the connection
  // lasts.
  return GrantConnectionGuard(std::move(authority));
}

void GrantConnectionGuard::release() {
  if (!authority_) return;
  {
    MutexLock lock(authority_->mu_);
    // The count never drops below zero. authority_ is reset afterwards, so a second release, or
    // the destructor after a release, does nothing.
    if (authority_->connections_ > 0) --authority_->connections_;
  }
  authority_.reset();
}

GrantConnectionGuard& GrantConnectionGuard::operator=(GrantConnectionGuard&& other) noexcept {
  if (this != &other) {
    // The guard's own slot is given back before it takes over the other's. Moving a guard onto
    // itself changes nothing.
    release();
    authority_ = std::move(other.authority_);
  }
  return *this;
}

GrantConnectionGuard::~GrantConnectionGuard() { release(); }

void GrantAuthority::close_transfer_control() {
  MutexLock lock(mu_);
  // From now on check_open_locked fails, so later admissions, mutations and compression checks are
  // refused.
  open_ = false;
}

Status GrantAuthority::check_open_locked() const {
  // Needs mu_ held. A deadline that has passed is reported as closed too.
  if (!open_ || past_deadline()) return fail(kClosed);
  return {};
}

Status GrantAuthority::check_transport_compression(bool compressed) const {
  {
    MutexLock lock(mu_);
    VEZ_TRY(check_open_locked());
  }
  if (past_deadline()) return fail(kExpired);
  // The transport's compression must equal the signed option exactly, whether it is on or off.
  if (compressed != options_.compressed_transport) {
    return fail("transport compression does not match the signed grant");
  }
  return {};
}

Status GrantAuthority::check_deadline() const {
  if (past_deadline()) return fail(kExpired);
  return {};
}

bool GrantAuthority::is_established(std::string_view path) const {
  MutexLock lock(mu_);
  return established_.contains(std::string(path));
}

uint64_t GrantAuthority::in_flight() const {
  MutexLock lock(mu_);
  return in_flight_;
}

uint64_t GrantAuthority::deletion_count() const {
  MutexLock lock(mu_);
  return deletion_count_;
}

uint64_t GrantAuthority::connections() const {
  MutexLock lock(mu_);
  return connections_;
}

uint64_t GrantAuthority::reserved_bytes() const {
  MutexLock lock(mu_);
  return reserved_bytes_;
}

uint64_t GrantAuthority::entry_count() const {
  MutexLock lock(mu_);
  return entries_.size();
}

// ---- counting ----

Status GrantAuthority::reserve_entry(std::string_view path) {
  // Counts distinct paths: a path already counted returns success without counting again. With
  // max_entries 2, the calls "/d/a", "/d/a", "/d/b" all succeed and a third distinct path fails.
  MutexLock lock(mu_);
  std::string key(path);
  if (entries_.contains(key)) return {};
  if (entries_.size() >= limits_.max_entries) return fail("signed grant entry limit exceeded");
  entries_.insert(std::move(key));
  return {};
}

// Joins base and each relative path with one slash, dropping a leading slash: "/d" with "/x" gives
// "/d/x". Empty entries are skipped. It stops at the first failure, and the entries reserved
// before it stay counted.
Status GrantAuthority::reserve_entries_for_paths(std::string_view base,
                                                 const std::vector<std::string>& relative) {
  for (const std::string& rel : relative) {
    if (rel.empty()) continue;
    std::string joined(base);
    if (!joined.ends_with('/')) joined += '/';
    joined.append(rel.starts_with('/') ? std::string_view(rel).substr(1) : std::string_view(rel));
    VEZ_TRY(reserve_entry(joined));
  }
  return {};
}

Status GrantAuthority::authorize_file_data_write(std::string_view path, uint64_t offset,
                                                 uint64_t length) {
  // This also checks scopes, the mapping and the filters, and reserves the path as an entry,
  // before any byte counter is touched.
  VEZ_TRY(authorize_filtered_mutation(path, false));
  if (std::optional<uint64_t> burst = file_data_burst(); burst && length > *burst) {
    return fail("request exceeds the signed file-data rate-limit burst");
  }
  uint64_t end = 0;
  // The write's end must not pass the per-file limit: offset 10 with length 5 ends at 15.
  if (__builtin_add_overflow(offset, length, &end)) return fail("file offset overflow");
  if (end > limits_.max_file_bytes) return fail("signed grant per-file byte limit exceeded");
  {
    MutexLock lock(mu_);
    // The running total includes every authorized write and is compared with the signed total
    // limit under mu_.
    if (__builtin_add_overflow(transferred_bytes_, length, &transferred_bytes_)) {
      return fail("signed transfer byte counter overflow");
    }
    if (transferred_bytes_ > limits_.max_total_bytes) {
      return fail("signed grant total-byte limit exceeded");
    }
  }
  if (rate_limiter_) {
    // Sleeps until the limiter's slot for these bytes. Since the sleep can pass the deadline, the
    // deadline is checked again afterwards.
    clock_->sleep_until(rate_limiter_->reserve(now(), length));
    if (past_deadline()) return fail(kExpired);
  }
  return {};
}

size_t GrantAuthority::ReservationKeyHash::operator()(const ReservationKey& key) const {
  // Mixes the path hash with both identity words. The mixing depends on order, so swapping a and b
  // changes the hash.
  size_t h = std::hash<std::string>{}(key.path);
  h ^= std::hash<uint64_t>{}(key.identity.a) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<uint64_t>{}(key.identity.b) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

uint64_t GrantAuthority::Reservation::effective() const {
  uint64_t size = fixed.value_or(0);
  // The reservation is the largest of the fixed size and all hold sizes: fixed 100 with holds of
  // 300 and 50 gives 300.
  for (const auto& [id, bytes] : holds) size = std::max(size, bytes);
  return size;
}

Result<std::optional<uint64_t>> GrantAuthority::reserve_file_bytes(std::string_view staged_path,
                                                                   StagedIdentity identity,
                                                                   uint64_t bytes, bool hold) {
  MutexLock lock(mu_);
  ReservationKey key{std::string(staged_path), identity};
  auto found = reservations_.find(key);
  uint64_t present = found == reservations_.end() ? 0 : found->second.effective();
  // Only growth beyond what is already reserved is charged: present 300 with bytes 500 adds 200,
  // and bytes 200 adds nothing.
  uint64_t additional = bytes > present ? bytes - present : 0;
  uint64_t total = 0;
  // The limit and overflow checks come before any change, so a refusal leaves both reservations_
  // and reserved_bytes_ unchanged.
  if (__builtin_add_overflow(reserved_bytes_, additional, &total)) {
    return fail("signed reservation byte counter overflow");
  }
  if (total > limits_.max_total_bytes) {
    return fail("signed grant total-byte limit exceeded by file preparation");
  }
  std::optional<uint64_t> hold_id;
  if (hold) {
    // Hold IDs come from a counter that refuses its last value, so an ID is never given out twice.
    if (next_hold_id_ == std::numeric_limits<uint64_t>::max()) {
      return fail("reservation hold counter overflow");
    }
    hold_id = next_hold_id_++;
  }
  Reservation& r = reservations_[std::move(key)];
  if (hold_id) {
    r.holds[*hold_id] = bytes;
  } else {
    // A fixed reservation only ever grows: it keeps the largest size asked for.
    r.fixed = std::max(r.fixed.value_or(0), bytes);
  }
  reserved_bytes_ = total;
  return hold_id;
}

Status GrantAuthority::ensure_staged_file_declared(std::string_view staged_path,
                                                   StagedIdentity identity) const {
  MutexLock lock(mu_);
  auto found = reservations_.find(ReservationKey{std::string(staged_path), identity});
  // A file counts as declared only when its entry has a fixed size or at least one hold.
  if (found == reservations_.end() || (!found->second.fixed && found->second.holds.empty())) {
    return fail(
        fmt::format("staged file {} was not declared under this grant", utf8_lossy(staged_path)));
  }
  return {};
}

// ---- path and mutation checks ----

Status GrantAuthority::check_metadata_flags(uint8_t flags) const {
  // Unknown bits are refused first. Each flag after that needs the matching option in the signed
  // grant.
  if (flags & kMetaUnknown) return fail("request contains unknown metadata flags");
  if (((flags & kMetaOwnerRequired) && !(flags & kMetaOwner)) ||
      ((flags & kMetaGroupRequired) && !(flags & kMetaGroup))) {
    return fail("required ownership flags need the corresponding ownership request");
  }
  // Source permissions and receiver-managed modes exclude each other within one request.
  if ((flags & kMetaPermissions) && (flags & kMetaReceiverModes)) {
    return fail("request cannot mix source and receiver-managed mode flags");
  }
  if ((flags & kMetaPermissions) && !options_.preserve_permissions) {
    return fail("request tries to preserve permissions not authorized by the grant");
  }
  if ((flags & kMetaReceiverModes) && !options_.receiver_managed_modes) {
    return fail("request tries to apply receiver-managed modes not authorized by the grant");
  }
  if ((flags & kMetaOwner) && !options_.preserve_owner) {
    return fail("request tries to preserve ownership not authorized by the grant");
  }
  if ((flags & kMetaGroup) && !options_.preserve_group) {
    return fail("request tries to preserve group not authorized by the grant");
  }
  if ((flags & kMetaTimes) && !options_.preserve_times) {
    return fail("request tries to preserve timestamps not authorized by the grant");
  }
  return {};
}

bool GrantAuthority::in_scopes(std::string_view path) const {
  // Uses the same matching as locate_scope_relative_path: an exact path, or a descendant of a
  // scope that allows descendants.
  for (const MutationScope& s : scopes_) {
    if (s.path == path || (s.descendants && attest::path_within(path, s.path))) return true;
  }
  return false;
}

Status GrantAuthority::authorize_receiver_mutation(std::string_view path) const {
  // Dry-run and verify-only grants refuse every mutation before any lock is taken.
  if (options_.dry_run || options_.verify_only) {
    return fail("signed read-only transfer forbids destination mutations");
  }
  {
    MutexLock lock(mu_);
    VEZ_TRY(check_open_locked());
    if (receipt_issued_ || finishing_) {
      return fail("the signed grant is closed: its receipt has been issued");
    }
    // A recorder whose state() is set ends all further mutations, so every change stays covered by
    // a receipt.
    if (recorder_ && recorder_->state()) {
      return fail("the signed grant is closed because receipt recording failed");
    }
  }
  VEZ_TRY(check_canonical_path(path));
  if (!in_scopes(path)) return fail("receiver mutation is outside the signed destination scopes");
  return {};
}

Status GrantAuthority::authorize_receiver_observation(std::string_view path) {
  VEZ_TRY(check_canonical_path(path));
  // Observation may look at the signed destination itself even outside the scopes. Every observed
  // path is still counted as an entry.
  if (path != signed_destination_ && !in_scopes(path)) {
    return fail("receiver observation is outside the signed destination scopes");
  }
  VEZ_TRY(authorize_mapping_path(path, MappingRequestClass::kObservation));
  return reserve_entry(path);
}

Status GrantAuthority::authorize_filtered_mutation(std::string_view path, bool is_directory) {
  VEZ_TRY(authorize_receiver_mutation(path));
  VEZ_TRY(authorize_mapping_path(
      path, is_directory ? MappingRequestClass::kDirectory : MappingRequestClass::kFile));
  // Filters apply only when there is both a matcher and at least one filter root. A path under no
  // root passes unchecked.
  if (ignore_matcher_ && !filter_roots_.empty()) {
    bool excluded = false;
    bool accepted = false;
    // A path equal to a root, or not ignored under some root that contains it, is accepted. It is
    // refused only when every root that contains it ignores it.
    for (const std::string& root : filter_roots_) {
      if (root == path) {
        accepted = true;
        break;
      }
      std::optional<std::string_view> rest = beneath(path, root);
      if (!rest) continue;
      bool ignored = false;
      // Walks the ancestors below the root from deepest to shallowest, as directories: for "a/b/c"
      // it tests "a/b" and then "a", and then tests "a/b/c" itself with its real kind.
      for (size_t slash = rest->rfind('/'); slash != std::string_view::npos && !ignored;
           slash = slash == 0 ? std::string_view::npos : rest->rfind('/', slash - 1)) {
        ignored = ignore_matcher_->ignored(rest->substr(0, slash), true);
      }
      if (!ignored) ignored = ignore_matcher_->ignored(*rest, is_directory);
      if (!ignored) {
        accepted = true;
        break;
      }
      excluded = true;
    }
    if (excluded && !accepted) {
      return fail("receiver mutation targets a path excluded by the signed filter policy");
    }
  }
  // The entry is counted only after every check has passed, so a refused path uses no entry.
  return reserve_entry(path);
}

Status GrantAuthority::authorize_deletion(std::string_view path, bool is_directory) {
  if (path == signed_destination_) {
    return fail("the signed destination root itself may not be deleted");
  }
  // With delete_excluded, the filter check is skipped so excluded paths can be deleted. Scopes and
  // the entry count still apply.
  if (delete_excluded_) {
    VEZ_TRY(authorize_receiver_mutation(path));
    VEZ_TRY(reserve_entry(path));
  } else {
    VEZ_TRY(authorize_filtered_mutation(path, is_directory));
  }
  if (policy_.deletion == attest::Deletion::kForbid) {
    return fail("deletion is not authorized by the signed grant");
  }
  MutexLock lock(mu_);
  // The count includes this deletion: with max_deletions 3, the fourth call fails.
  ++deletion_count_;
  if (deletion_count_ > limits_.max_deletions) return fail("signed grant deletion limit exceeded");
  return {};
}

namespace {

// The innermost observation batch of this thread.
thread_local GrantAuthority::ObservationBatch* t_observation_batch = nullptr;

}  // namespace

// Puts itself at the front of this thread's batch list, and its destructor puts the outer batch
// back. Batches therefore have to end in the reverse order of their creation.
GrantAuthority::ObservationBatch::ObservationBatch(const GrantAuthority& authority)
    : authority_(authority), parents_(*authority.root_), outer_(t_observation_batch) {
  t_observation_batch = this;
}

GrantAuthority::ObservationBatch::~ObservationBatch() { t_observation_batch = outer_; }

Status GrantAuthority::ObservationBatch::check_root() {
  // The root check runs once per batch, and its result is cached, failure included, for every
  // later stat in the batch.
  if (!root_checked_) {
    root_checked_ = check_confined_root_path(
        authority_.enrolled_root_, authority_.enrolled_root_dev_, authority_.enrolled_root_ino_);
  }
  if (!*root_checked_) return fail(Error(root_checked_->error()));
  return {};
}

Result<std::optional<PathStat>> GrantAuthority::ObservationBatch::stat(const RelativePath& path) {
  VEZ_TRY(check_root());
  return parents_.stat(path);
}

Result<std::optional<GrantAuthority::ObservedObject>> GrantAuthority::observe_destination_object(
    std::string_view path) const {
  // Only paths under the enrolled root are looked at, and they are reached relative to the held
  // root.
  std::optional<std::string_view> rest = beneath(path, enrolled_root_);
  if (!rest) {
    return fail(fmt::format("receiver metadata target {} is outside enrolled root {}",
                            escape_path_for_display(path),
                            escape_path_for_display(enrolled_root_)));
  }
  VEZ_TRY(RelativePath relative, parse_relative_path(*rest));
  ObservationBatch* batch = t_observation_batch;
  while (batch && &batch->authority_ != this) batch = batch->outer_;
  std::optional<ObservationBatch> own;
  // The innermost batch of this thread for this authority is reused. Without one, a temporary
  // batch serves this single look.
  if (!batch) batch = &own.emplace(*this);
  Result<std::optional<PathStat>> found = batch->stat(relative);
  // A missing parent directory means the object is missing too: a request
  // may create a directory and its first entries in one batch.
  if (!found && found.error().os_code() == ENOENT) return std::optional<ObservedObject>();
  VEZ_TRY(std::optional<PathStat> st, std::move(found));
  // A missing object is reported as an empty optional, not as an error.
  if (!st) return std::optional<ObservedObject>();
  return std::optional<ObservedObject>(
      ObservedObject{st->mode, st->size, st->dev, st->ino, st->ctime, st->ctime_nsec});
}

Status GrantAuthority::authorize_existing_object(std::string_view path, IdentitySlot& slot,
                                                 bool accepts_existing_directory, uint32_t item,
                                                 std::vector<CreatedPath>& created,
                                                 const std::optional<ObservedObject>& observed) {
  return authorize_existing_object(policy_.existing, path, slot, accepts_existing_directory, item,
                                   created, observed);
}

Status GrantAuthority::authorize_existing_object(attest::Existing existing, std::string_view path,
                                                 IdentitySlot& slot,
                                                 bool accepts_existing_directory, uint32_t item,
                                                 std::vector<CreatedPath>& created,
                                                 const std::optional<ObservedObject>& observed) {
  std::string shown = utf8_lossy(path);
  using Existing = attest::Existing;
  using State = IdentitySlot::State;
  switch (existing) {
    case Existing::kUpdateIfOlder:
      return fail("update-if-older existing-object policy is not enforceable by the receiver");
    case Existing::kReplace:
    case Existing::kSkip: {
      // When called from authorize_creation_target, kReplace reaches here only for a new signed
      // destination, where any existing object is refused. kSkip lets an existing directory stand
      // when the caller accepts one.
      if (observed && !(existing == Existing::kSkip && accepts_existing_directory &&
                        S_ISDIR(observed->mode))) {
        return fail(fmt::format("signed grant retains existing objects: {} already exists", shown));
      }
      // A slot already pinned to an observed object cannot be switched over to creation.
      if (slot.state == State::kObserved || slot.state == State::kRequested) {
        return fail(
            fmt::format("replacement of {} contradicts the signed existing-object policy", shown));
      }
      slot.state = State::kCreationAuthorized;
      {
        MutexLock lock(mu_);
        // pending_created_ takes the path under mu_. The caller's created list gets the item with
        // the flag set to true.
        pending_created_.insert(std::string(path));
      }
      created.push_back(CreatedPath{std::string(path), item, true});
      return {};
    }
    case Existing::kMustExist: {
      if (!observed) {
        return fail(fmt::format("signed grant creates nothing: {} does not exist", shown));
      }
      if (accepts_existing_directory && !S_ISDIR(observed->mode)) {
        return fail(
            fmt::format("signed grant creates nothing: {} exists but is not a directory", shown));
      }
      auto mismatch = [&] {
        return fail(fmt::format(
            "requested identity for {} does not match the object the receiver observed", shown));
      };
      // On first sight the slot pins the observed device and inode. Later looks must find the same
      // object, and a requested slot also compares the ctime.
      switch (slot.state) {
        case State::kEmpty:
          slot.state = State::kObserved;
          slot.dev = observed->dev;
          slot.ino = observed->ino;
          break;
        case State::kCreationAuthorized:
          return fail(fmt::format(
              "no-replace creation of {} contradicts the signed existing-object policy", shown));
        case State::kObserved:
          if (slot.dev != observed->dev || slot.ino != observed->ino) return mismatch();
          break;
        case State::kRequested:
          if (slot.dev != observed->dev || slot.ino != observed->ino ||
              slot.ctime != observed->ctime || slot.ctime_nsec != observed->ctime_nsec) {
            return mismatch();
          }
          break;
      }
      // An accepted existing directory is not added to the list. An existing non-directory is
      // added with the flag false.
      if (!accepts_existing_directory)
        created.push_back(CreatedPath{std::string(path), item, false});
      return {};
    }
  }
  return {};
}

Status GrantAuthority::authorize_existing_update(std::string_view path, IdentitySlot& slot,
                                                 const std::vector<CreatedPath>& created) const {
  std::string shown = utf8_lossy(path);
  using State = IdentitySlot::State;
  // A path already established needs no policy check, except that update-if-older is still
  // refused.
  if (is_established(path)) {
    if (policy_.existing == attest::Existing::kUpdateIfOlder) {
      return fail("update-if-older existing-object policy is not enforceable by the receiver");
    }
    return {};
  }
  switch (policy_.existing) {
    case attest::Existing::kReplace:
      return {};
    case attest::Existing::kSkip:
      // Under kSkip, only an object this request created itself may be modified.
      if (in_created(created, path)) return {};
      return fail(
          fmt::format("signed grant retains existing objects: {} may not be modified", shown));
    case attest::Existing::kUpdateIfOlder:
      return fail("update-if-older existing-object policy is not enforceable by the receiver");
    case attest::Existing::kMustExist: {
      if (in_created(created, path)) return {};
      // Under kMustExist, the path is looked at now and pinned in the slot the same way as in
      // authorize_existing_object.
      VEZ_TRY(auto observed, observe_destination_object(path));
      if (!observed) {
        return fail(fmt::format("signed grant creates nothing: {} does not exist", shown));
      }
      auto mismatch = [&] {
        return fail(fmt::format(
            "requested identity for {} does not match the object the receiver observed", shown));
      };
      switch (slot.state) {
        case State::kEmpty:
          slot.state = State::kObserved;
          slot.dev = observed->dev;
          slot.ino = observed->ino;
          return {};
        case State::kCreationAuthorized:
          return fail(fmt::format(
              "no-replace update of {} contradicts the signed existing-object policy", shown));
        case State::kObserved:
          if (slot.dev != observed->dev || slot.ino != observed->ino) return mismatch();
          return {};
        case State::kRequested:
          if (slot.dev != observed->dev || slot.ino != observed->ino ||
              slot.ctime != observed->ctime || slot.ctime_nsec != observed->ctime_nsec) {
            return mismatch();
          }
          return {};
      }
    }
  }
  return {};
}

Status GrantAuthority::authorize_file_preparation_target(std::string_view path) const {
  if (is_established(path)) return {};
  // Preparing a file checks only existence: kSkip needs the path to be absent and kMustExist needs
  // it present. Other policies pass.
  if (policy_.existing == attest::Existing::kSkip) {
    VEZ_TRY(auto observed, observe_destination_object(path));
    if (observed) {
      return fail(fmt::format("signed grant retains existing objects: {} already exists",
                              utf8_lossy(path)));
    }
  } else if (policy_.existing == attest::Existing::kMustExist) {
    VEZ_TRY(auto observed, observe_destination_object(path));
    if (!observed) {
      return fail(fmt::format("signed grant creates nothing: {} does not exist", utf8_lossy(path)));
    }
  }
  return {};
}

Status GrantAuthority::authorize_creation_target(std::string_view path, IdentitySlot& slot,
                                                 bool is_directory, uint32_t item,
                                                 std::vector<CreatedPath>& created) {
  // With a new root, the signed destination has to be created here. A non-directory is refused
  // unless the placement is exact path, because names go inside it.
  bool new_destination =
      root_existence_ == attest::RootExistence::kNew && path == signed_destination_;
  if (new_destination && !is_directory && policy_.placement != attest::Placement::kExactPath) {
    return fail(
        fmt::format("signed placement puts names inside {}, so it must be created as a directory",
                    utf8_lossy(path)));
  }
  // kReplace needs no observation, except for a new signed destination, which goes through the
  // existence check.
  if (policy_.existing == attest::Existing::kReplace && !new_destination) return {};
  if (is_established(path)) return {};
  VEZ_TRY(auto observed, observe_destination_object(path));
  return authorize_existing_object(path, slot, is_directory, item, created, observed);
}

namespace {

// The path below the signed destination that a mapping names it by (empty
// for the destination itself).
Result<std::string_view> mapping_relative(std::string_view path, std::string_view destination) {
  // The destination itself maps to the empty relative path.
  if (path == destination) return std::string_view();
  std::optional<std::string_view> rest = beneath(path, destination);
  if (!rest) return fail("mapping path is outside the destination");
  return *rest;
}

constexpr std::string_view kMappingNotVerified =
    "the signed mapping must be verified before filesystem access";

}  // namespace

Status GrantAuthority::authorize_mapping_path(std::string_view path,
                                              MappingRequestClass use) const {
  // A grant without a mapping places no mapping limit on paths. With a mapping, nothing is allowed
  // until it has been verified.
  if (!mapping_) return {};
  MutexLock lock(mapping_mu_);
  if (!mapping_->verified()) return fail(std::string(kMappingNotVerified));
  VEZ_TRY(std::string_view rest, mapping_relative(path, signed_destination_));
  // The destination itself holds every mapped entry: it may be looked at
  // and made as a directory, never written as a file.
  if (rest.empty() && use != MappingRequestClass::kFile) return {};
  if (!mapping_->authorizes_path(rest, use)) return fail("path is not authorized by the signed mapping");
  return {};
}

Result<bool> GrantAuthority::mapping_authorizes_path(std::string_view path) const {
  // Without a mapping the answer is false, not an error.
  if (!mapping_) return false;
  MutexLock lock(mapping_mu_);
  if (!mapping_->verified()) return fail(std::string(kMappingNotVerified));
  VEZ_TRY(std::string_view rest, mapping_relative(path, signed_destination_));
  // The destination is the parent of everything the mapping lists.
  if (rest.empty()) return true;
  return mapping_->authorizes_path(rest, MappingRequestClass::kDirectory);
}

Status GrantAuthority::admit_mapping_chunk(const req::AdmitMapping& chunk) {
  if (!mapping_) return fail("this grant does not authorize a mapping");
  MutexLock lock(mapping_mu_);
  // Chunks are admitted under mapping_mu_, the same lock that guards every lookup.
  return mapping_->admit_chunk(chunk.offset, chunk.chunk, chunk.last);
}

Result<std::optional<DigestInput>> GrantAuthority::expected_digest_for_path(
    std::string_view path) const {
  // A mapping supplies the expected digest whenever there is one. Otherwise the signed hashing
  // policy's single digest is used.
  if (mapping_) {
    MutexLock lock(mapping_mu_);
    if (!mapping_->verified()) return fail(std::string(kMappingNotVerified));
    VEZ_TRY(std::string_view rest, mapping_relative(path, signed_destination_));
    return mapping_->lookup_destination(rest);
  }
  if (!hashing_ || !hashing_->expected_digest) return std::optional<DigestInput>();
  // With exact-path placement, only the destination itself carries the digest. Otherwise only a
  // path equal to a scope path does, and the destination never does.
  if (policy_.placement == attest::Placement::kExactPath) {
    if (path == signed_destination_) return hashing_->expected_digest;
    return std::optional<DigestInput>();
  }
  if (path == signed_destination_) return std::optional<DigestInput>();
  for (const MutationScope& s : scopes_) {
    if (s.path == path) return hashing_->expected_digest;
  }
  return std::optional<DigestInput>();
}

// ---- the receiver-managed mode table ----

Status GrantAuthority::store_observed_object_locked(std::string_view path, bool directory,
                                                    const std::optional<ObservedObject>& observed) {
  // An observed directory enters the table as existing, keeping its identity. Anything else enters
  // as not yet created, as a directory (0) or as another kind (2).
  ModeEntry fresh = directory && observed && S_ISDIR(observed->mode)
                        ? ModeEntry::existing(*observed, 0)
                        : ModeEntry::before_creation(directory ? 0 : 2);
  const std::string key(path);
  auto found = observed_objects_.find(key);
  if (found == observed_objects_.end()) {
    write_mode_entry_locked(key, fresh);
    return {};
  }
  const ModeEntry& entry = found->second;
  // An entry still waiting or already derived for the same class is left as it is.
  if ((entry.state == 1 || entry.state == 2) && entry.klass == fresh.klass) return {};
  // The same directory seen again, with the same device and inode: when the new bits are the old
  // bits plus 0700, the old ones are kept. Old 0055 with new 0755 stays 0055.
  if (entry.state == 0 && fresh.state == 0 && entry.klass == 0 && entry.dev == fresh.dev &&
      entry.ino == fresh.ino) {
    fresh.bits = fresh.bits == (entry.bits | 0700) ? entry.bits : fresh.bits;
  }
  write_mode_entry_locked(key, fresh);
  return {};
}

Status GrantAuthority::record_observed_object(std::string_view path, bool directory) {
  // Runs with the lock held, by decide_with_observation.
  auto store = [&](const std::optional<ObservedObject>* observed)
                   NO_THREAD_SAFETY_ANALYSIS -> std::optional<Status> {
    // Returning nothing on the first, unobserved call makes decide_with_observation look at the
    // filesystem.
    if (!observed) return std::nullopt;
    return store_observed_object_locked(path, directory, *observed);
  };
  return decide_with_observation(path, store);
}

uint64_t GrantAuthority::mode_stamp_locked(const std::string& path) const {
  auto found = observed_objects_.find(path);
  // 0 means no entry. Real stamps start at 1, because the counter is increased before its first
  // use.
  return found == observed_objects_.end() ? 0 : found->second.stamp;
}

GrantAuthority::ModeEntry& GrantAuthority::write_mode_entry_locked(const std::string& path,
                                                                   ModeEntry entry) {
  // Every write takes a new stamp from a counter that only grows.
  entry.stamp = ++mode_writes_;
  ModeEntry& stored = observed_objects_[path];
  stored = entry;
  return stored;
}

void GrantAuthority::forget_observed_object_locked(const std::string& path) {
  // Only a removal that actually took place is counted, so an erasure with nothing to erase cannot
  // force a retry.
  if (observed_objects_.erase(path) != 0) ++mode_erasures_;
}

Status GrantAuthority::decide_with_observation(std::string_view path, const ModeDecision& decide) {
  constexpr int kUnlockedTries = 3;
  const std::string key(path);
  // Under the lock, decide may answer from the table alone. Otherwise the entry's stamp and the
  // erasure count are noted, the lock is released for the filesystem look, and the observation is
  // used only if neither changed in the meantime. decide must return a status whenever it is given
  // an observation.
  for (int attempt = 0;; ++attempt) {
    uint64_t entry_stamp = 0;
    uint64_t erasures = 0;
    {
      MutexLock lock(mu_);
      if (std::optional<Status> decided = decide(nullptr)) return std::move(*decided);
      entry_stamp = mode_stamp_locked(key);
      erasures = mode_erasures_;
      // After three unlocked tries, the look is made with mu_ held, which stops the retries.
      if (attempt == kUnlockedTries) {
        VEZ_TRY(auto observed, observe_destination_object(path));
        return std::move(*decide(&observed));
      }
    }
    VEZ_TRY(auto observed, observe_destination_object(path));
    MutexLock lock(mu_);
    // Stamps are never reused, so an entry written since the look began
    // shows another stamp; a removal leaves none, so removals are counted.
    if (mode_stamp_locked(key) == entry_stamp && mode_erasures_ == erasures) {
      return std::move(*decide(&observed));
    }
  }
}

Status GrantAuthority::enforce_slot(const ObservedObject& observed, IdentitySlot& slot) const {
  using State = IdentitySlot::State;
  auto changed = [] { return fail("receiver-managed mode target changed before authorization"); };
  // The slot is pinned to the object's device, inode and ctime, and becomes kRequested.
  auto store = [&] {
    slot = IdentitySlot{State::kRequested, observed.dev, observed.ino, observed.ctime,
                        observed.ctime_nsec};
  };
  // An empty slot is pinned at once. A slot observed earlier must keep its device and inode and is
  // upgraded. A requested slot must match all four values. A slot authorized for creation is
  // refused.
  switch (slot.state) {
    case State::kEmpty:
      store();
      return {};
    case State::kCreationAuthorized:
      return changed();
    case State::kObserved:
      if (slot.dev != observed.dev || slot.ino != observed.ino) return changed();
      store();
      return {};
    case State::kRequested:
      if (slot.dev != observed.dev || slot.ino != observed.ino || slot.ctime != observed.ctime ||
          slot.ctime_nsec != observed.ctime_nsec) {
        return changed();
      }
      return {};
  }
  return {};
}

Status GrantAuthority::apply_receiver_managed_mode(std::string_view path, uint32_t& mode,
                                                   uint8_t& flags, IdentitySlot& slot,
                                                   bool file_target) {
  if (!(flags & kMetaReceiverModes)) return {};
  // Permission bits come from the request with the umask removed: mode 0666 with umask 022 gives
  // 0644.
  const uint32_t fresh_bits = (mode & 0777) & ~umask_;
  const std::string key(path);
  auto finish = [&](uint32_t bits) -> Status {
    // All special and permission bits are replaced, and the flag becomes kMetaPermissions, so
    // later stages treat the result as explicit permissions.
    mode = (mode & ~07777u) | bits;
    flags = static_cast<uint8_t>((flags & ~kMetaReceiverModes) | kMetaPermissions);
    return {};
  };
  // Both run with the lock held, by decide_with_observation, which the
  // analysis cannot follow into a lambda.
  auto decide = [&](const std::optional<ObservedObject>* observation)
                    NO_THREAD_SAFETY_ANALYSIS -> std::optional<Status> {
    auto derive = [&](ModeEntry entry, uint32_t bits) NO_THREAD_SAFETY_ANALYSIS -> Status {
      entry.state = 2;
      entry.bits = bits;
      write_mode_entry_locked(key, entry);
      return finish(bits);
    };
    if (!file_target) {
      auto found = observed_objects_.find(key);
      if (found != observed_objects_.end()) {
        const ModeEntry entry = found->second;
        // A derived directory entry is reused. A pending entry that is not a directory class
        // derives fresh bits without any filesystem look.
        if (entry.state == 2) return finish(entry.bits);
        if (entry.state == 1 && entry.klass != 0) return derive(entry, fresh_bits);
        if (entry.state == 1) {
          if (!observation) return std::nullopt;
          const std::optional<ObservedObject>& observed = *observation;
          if (!observed) return derive(entry, fresh_bits);
          if (!S_ISDIR(observed->mode)) {
            return Status(fail("receiver-managed directory target changed before authorization"));
          }
          // An existing directory keeps its set-group-ID bit: fresh 0755 on a directory with
          // S_ISGID gives 02755.
          uint32_t bits = fresh_bits | (observed->mode & S_ISGID);
          if (Status kept = enforce_slot(*observed, slot); !kept) return kept;
          return derive(entry, bits);
        }
      }
    }
    if (!observation) return std::nullopt;
    const std::optional<ObservedObject>& observed = *observation;
    ModeEntry result;
    if (file_target) {
      // A file target counts as existing only when a regular file is there. Otherwise it is
      // treated as about to be created.
      result = observed && S_ISREG(observed->mode) ? ModeEntry::existing(*observed, 1)
                                                   : ModeEntry::before_creation(1);
    } else {
      result = observed ? ModeEntry::existing(*observed, class_of(observed->mode))
                        : ModeEntry::before_creation(2);
    }
    auto found = observed_objects_.find(key);
    if (found != observed_objects_.end()) {
      const ModeEntry& entry = found->second;
      // A waiting or derived entry of the same class wins over the new observation, so every
      // request for one path gets the same bits.
      if ((entry.state == 1 || entry.state == 2) && entry.klass == result.klass) {
        result = entry;
      } else if (entry.state == 0 && result.state == 0 && entry.klass == result.klass &&
                 entry.dev == result.dev && entry.ino == result.ino) {
        if (result.klass == 0 && result.bits == (entry.bits | 0700)) result.bits = entry.bits;
      }
    }
    const ModeEntry stored = write_mode_entry_locked(key, result);
    // State 1 derives fresh bits and state 2 reuses its stored bits. An existing object must pass
    // enforce_slot before its recorded bits apply.
    switch (stored.state) {
      case 1:
        return derive(stored, fresh_bits);
      case 2:
        return finish(stored.bits);
      default:
        if (Status kept = enforce_slot(*observed, slot); !kept) return kept;
        return finish(stored.bits);
    }
  };
  return decide_with_observation(path, decide);
}

Status GrantAuthority::authorize_metadata_request(std::string_view path, uint32_t& mode,
                                                  uint8_t& flags, IdentitySlot& slot) {
  // The flags are validated before any mode is derived, and the path is always treated as a file
  // target.
  VEZ_TRY(check_metadata_flags(flags));
  return apply_receiver_managed_mode(path, mode, flags, slot, true);
}

// ---- request rules ----

Status GrantAuthority::check_block_hash_request(uint64_t block_size, uint64_t file_size) const {
  // The block size must equal the signed one exactly.
  if (block_size != limits_.hash_block_bytes) {
    return fail("hash block size does not match the signed grant");
  }
  if (file_size > limits_.max_file_bytes) return fail("signed grant per-file byte limit exceeded");
  // Blocks are counted rounding up: a 10 MiB file with 1 MiB blocks gives 10, and that count must
  // stay below kHashBlockCountLimit.
  if (block_size < kMinHashBlock || block_size > kMaxHashBlock ||
      file_size / block_size + (file_size % block_size != 0) >= kHashBlockCountLimit) {
    return fail("hash response would exceed protocol limits");
  }
  return {};
}

Status GrantAuthority::authorize_tcp_listener(const TcpListenerAsk& ask) {
  if (!ask.on_control_connection) {
    return fail("TCP listener request is allowed only on the signed control connection");
  }
  // A key of exactly 32 bytes and a 16-byte connection value are both required.
  if (!ask.key_bytes || *ask.key_bytes != 32 || ask.connection_value_bytes != 16) {
    return fail("signed transfers require encrypted TCP data connections");
  }
  // The port range and the congestion choice must equal the signed ones. The one listener allowed
  // per grant is then marked as used under the lock.
  if (ask.port_lo != options_.tcp_port_lo || ask.port_hi != options_.tcp_port_hi) {
    return fail("TCP listener range does not match the signed grant");
  }
  if (ask.congestion != tcp_congestion_) {
    return fail("TCP congestion override is not authorized by the signed grant");
  }
  MutexLock lock(mu_);
  if (tcp_listener_issued_) return fail("signed grant permits only one TCP listener");
  tcp_listener_issued_ = true;
  return {};
}

Status GrantAuthority::check_small_file_batch_burst(const std::vector<uint64_t>& sizes) const {
  std::optional<uint64_t> burst = file_data_burst();
  // Without a rate limit there is no burst, so batches of any total size pass.
  if (!burst) return {};
  VEZ_TRY(uint64_t total, small_file_batch_bytes(sizes));
  if (total > *burst) return fail("small-file batch exceeds the signed file-data rate-limit burst");
  return {};
}

Status GrantAuthority::check_scan_filters(std::string_view path,
                                          const std::vector<std::string>& patterns) const {
  // Only scans inside a filter root are checked. Their patterns must equal the signed list in the
  // same order, or be empty when delete_excluded is set.
  if (!path_in_scope_list(filter_roots_, path)) return {};
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& expected = delete_excluded_ ? kNone : ignore_patterns_;
  if (patterns != expected)
    return fail("destination scan filters do not match the signed filter policy");
  return {};
}

}  // namespace vez::restricted
