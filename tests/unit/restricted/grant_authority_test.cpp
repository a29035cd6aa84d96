/*
 * Exercises GrantAuthority, which decides whether each request a sender makes fits the signed
 * grant given at set-up. The Authority fixture creates home/incoming in a temporary directory,
 * pins the root's device and inode, and fills in an AuthoritySetup with a manual clock and receipt
 * keys. Tests adjust op() or constraints() and then call build(). The checks run from single
 * methods (metadata flags, hash blocks, rate bursts, deadline, connection admission, entries,
 * bytes, deletions, filters, listener) up to authorize_request on whole wire requests.
 * authorize_request may rewrite the request in place (modes, flags, preconditions, guards).
 * Admitted requests are then passed to settle with the server's response. finish_and_issue_receipt
 * produces the one receipt, which read_receipt decrypts, verifies and lists as text.
 */
#include "restricted/grant_authority.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "attest/receipt_delivery.h"
#include "mapping/signed_mapping.h"
#include "platform/threads.h"
#include "testing/fault_fs.h"
#include "testing/temp_dir.h"

namespace vez::restricted {
namespace {

using attest::Existing;
using attest::Placement;
using attest::Publication;
using attest::RootExistence;

// The grant deadline on the manual clock, which starts 4 s before it, at 1'000'000'000.
constexpr uint64_t kDeadline = 5'000'000'000;

// sleep_until only moves `now` forward and never back, so pacing costs no real time. A test can
// place the clock near the deadline and see whether a paced write would land past it.
class ManualClock final : public PacingClock {
 public:
  uint64_t now_nanos() override { return now; }
  void sleep_until(uint64_t deadline) override { now = std::max(now, deadline); }
  uint64_t now = 1'000'000'000;
};

// Maps success to "ok", so table rows can compare one string for both outcomes.
std::string error_text(const Status& status) {
  return status ? std::string("ok") : status.error().to_string();
}

// A receiving account: the enrolled root (the account's home), the enrolled
// destination home/incoming and a grant for it that the cases adjust.
class Authority : public ::testing::Test {
 public:
  // The enrolled root is the account's home and the enrolled destination is home/incoming. The
  // root's device and inode are recorded so a replaced root can be detected later.
  Authority() {
    root = dir.path() + "/home";
    destination = root + "/incoming";
    ::mkdir(root.c_str(), 0755);
    ::mkdir(destination.c_str(), 0755);
    struct stat st {};
    ::stat(root.c_str(), &st);
    setup.enrolled_destination = destination;
    setup.enrolled_root = root;
    setup.enrolled_root_dev = st.st_dev;
    setup.enrolled_root_ino = st.st_ino;
    setup.deadline_nanos = kDeadline;
    setup.clock = &clock;
    // With umask 022, requested modes lose group and other write: 0775 becomes 0755 and 0666
    // becomes 0644.
    setup.umask = 022;
    // Grant scopes may not overlap these paths in either direction, whether below the enrollment
    // directory or above authorized_keys.
    setup.protected_paths = {{root + "/.vez-receiver", "enrollment directory"},
                             {root + "/.ssh/authorized_keys", "authorized_keys file"}};
    attest::CopyOperation& op = setup.record.grant.operation;
    op.destination = destination;
    // The bool says whether the scope covers descendants. GrantPaths shows that a false scope
    // matches only its own path.
    op.mutation_scopes = {{destination, true}};
    op.options.recursive = true;
    op.limits = {.max_entries = 100,
                 .max_total_bytes = 1'000'000,
                 .max_file_bytes = 100'000,
                 .hash_block_bytes = 65'536,
                 .max_connections = 4,
                 .max_deletions = 2};
    attest::ReceiptPolicy& receipt = setup.record.constraints.receipt_policy;
    receipt.max_records = 10'000;
    receipt.max_plaintext_bytes = 1'048'576;
    // The receipt is encrypted to receipt_pair's public key and signed with receipt_key.
    // read_receipt uses the matching private and public halves.
    receipt.delivery = attest::AttachedEncrypted{.recipient_public_key = receipt_pair.public_key};
    setup.receipt_key = receipt_key;
  }

  attest::CopyOperation& op() { return setup.record.grant.operation; }
  attest::GrantConstraints& constraints() { return setup.record.constraints; }
  std::string in(const std::string& name) const { return destination + "/" + name; }
  // Records the set-up error and returns null, so callers ASSERT_TRUE on the pointer before using
  // it.
  std::shared_ptr<GrantAuthority> build() {
    auto built = build_grant_authority(setup);
    EXPECT_TRUE(built) << built.error().to_string();
    return built ? *built : nullptr;
  }

  testing::TempDir dir;
  std::string root;
  std::string destination;
  ManualClock clock;
  crypto::X25519KeyPair receipt_pair = attest::generate_receipt_hpke_keypair();
  crypto::Ed25519PrivateKey receipt_key = crypto::Ed25519PrivateKey::generate();
  AuthoritySetup setup;
};

// Each case changes one thing in the saved setup and expects either "ok" or the exact refusal from
// build_grant_authority.
TEST_F(Authority, SetUpRefusesGrantsItCannotHold) {
  struct Case {
    std::string name;
    std::function<void(Authority&)> adjust;
    std::string expected;  // "ok" when set-up succeeds
  };
  // Copied so the lambdas can capture it by value and the expected strings can be built before any
  // case runs.
  const std::string r = root;
  // The rows show these rules. The destination must lie in or beneath the enrolled destination,
  // compared by component, so incoming2 is outside. It must be a strict child of the enrolled
  // root. No scope may touch a protected path. update-if-older is refused. In-place publication is
  // refused with skip or a new root. Ignore globs must compile. The root's identity must still
  // match. Root existence and directory placement are checked against the disk.
  const std::vector<Case> cases = {
      {"the enrolled destination", [](Authority&) {}, "ok"},
      {"beneath the enrolled destination",
       [](Authority& t) {
         t.op().destination = t.in("sub");
         t.op().mutation_scopes = {{t.in("sub"), true}};
       },
       "ok"},
      {"the account's start-up file beside the destination",
       [r](Authority& t) {
         t.op().destination = r + "/.bashrc";
         t.op().mutation_scopes = {{r + "/.bashrc", false}};
       },
       "signed destination " + r + "/.bashrc is outside the enrolled destination " + r +
           "/incoming"},
      {"a sibling sharing the destination's name as a prefix",
       [r](Authority& t) {
         t.op().destination = r + "/incoming2";
         t.op().mutation_scopes = {{r + "/incoming2", true}};
       },
       "signed destination " + r + "/incoming2 is outside the enrolled destination " + r +
           "/incoming"},
      {"a user unit directory",
       [r](Authority& t) {
         t.op().destination = r + "/.config/systemd/user";
         t.op().mutation_scopes = {{r + "/.config/systemd/user", true}};
       },
       "signed destination " + r + "/.config/systemd/user is outside the enrolled destination " +
           r + "/incoming"},
      {"outside the enrolled root by a name prefix",
       [r](Authority& t) {
         t.op().destination = r + "x/incoming";
         t.op().mutation_scopes = {{r + "x/incoming", true}};
       },
       "signed destination " + r + "x/incoming is outside enrolled root " + r},
      {"the enrolled root itself",
       [r](Authority& t) {
         t.op().destination = r;
         t.op().mutation_scopes = {{r + "/incoming", true}};
       },
       "signed destination must be a child of the enrolled root"},
      {"a scope over the enrollment directory",
       [r](Authority& t) {
         t.op().mutation_scopes.push_back({r + "/.vez-receiver/x", false});
       },
       "command-restricted destination " + r +
           "/.vez-receiver/x overlaps the receiver's protected enrollment directory " + r +
           "/.vez-receiver; choose a destination outside the receiver control plane"},
      {"a scope above authorized_keys",
       [r](Authority& t) {
         t.op().mutation_scopes.push_back({r + "/.ssh", true});
       },
       "command-restricted destination " + r +
           "/.ssh overlaps the receiver's protected authorized_keys file " + r +
           "/.ssh/authorized_keys; choose a destination outside the receiver control plane"},
      {"update-if-older", [](Authority& t) { t.op().policy.existing = Existing::kUpdateIfOlder; },
       "update-if-older existing-object policy is not enforceable by the receiver"},
      {"in place under skip",
       [](Authority& t) {
         t.op().policy.publication = Publication::kInPlace;
         t.op().policy.existing = Existing::kSkip;
       },
       "in-place publication cannot honor a signed existing-object policy"},
      {"in place onto a new exact path",
       [](Authority& t) {
         t.op().policy.publication = Publication::kInPlace;
         t.constraints().root_existence = RootExistence::kNew;
       },
       "in-place publication cannot honor a signed existing-object policy"},
      {"a bad ignore pattern", [](Authority& t) { t.constraints().filters.ignore = {"[abc"}; },
       "bad ignore pattern \"[abc\": unclosed character class; missing ']'"},
      {"a replaced enrolled root", [](Authority& t) { t.setup.enrolled_root_ino += 1; },
       fmt::format("confined root {} changed identity (expected {}:{}, found {}:{})", r,
                   setup.enrolled_root_dev, setup.enrolled_root_ino + 1, setup.enrolled_root_dev,
                   setup.enrolled_root_ino)},
      {"a new path that exists",
       [](Authority& t) { t.constraints().root_existence = RootExistence::kNew; },
       "signed destination " + r + "/incoming already exists, but the grant requires a new path"},
      {"an existing path that is missing",
       [](Authority& t) {
         t.op().destination = t.in("missing");
         t.op().mutation_scopes = {{t.in("missing"), true}};
         t.constraints().root_existence = RootExistence::kExisting;
       },
       "signed destination " + r +
           "/incoming/missing does not exist, but the grant requires an existing path"},
      {"names placed inside a file",
       [](Authority& t) {
         t.dir.write("home/incoming/file", "x");
         t.op().destination = t.in("file");
         t.op().mutation_scopes = {{t.in("file"), true}};
         t.op().policy.placement = Placement::kDirectoryContents;
         t.constraints().root_existence = RootExistence::kExisting;
       },
       "signed destination " + r +
           "/incoming/file is not a directory, but the grant places names inside it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored after each case, so every case starts from the fixture's baseline grant. Files a
    // case writes on disk stay behind.
    AuthoritySetup saved = setup;
    c.adjust(*this);
    auto built = build_grant_authority(setup);
    std::string got = built ? "ok" : built.error().to_string();
    EXPECT_EQ(got, c.expected);
    setup = saved;
  }
}

// A canonical path is absolute and is not "/" itself. It has no empty, "." or ".." component, no
// trailing slash and no NUL byte. "/..." is an ordinary name.
TEST(GrantPaths, CanonicalPaths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/a/b", true},    {"/a", true},
      {"", false},       {"/", false},
      {"//a", false},    {"/a/", false},
      {"/a/./b", false}, {"/a/../b", false},
      {"a/b", false},    {std::string("/a\0b", 4), false},
      {"/a//b", false},  {"/.", false},
      {"/..", false},    {"/...", true},
  };
  for (const auto& [path, accepted] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(error_text(check_canonical_path(path)),
              accepted ? "ok" : "signed receiver request contains a noncanonical path");
  }
}

TEST(GrantPaths, ScopeLocationAndLists) {
  // /d/a appears twice, and /e covers only itself.
  std::vector<MutationScope> scopes = {{"/d", true}, {"/d/a", true}, {"/d/a", true}, {"/e", false}};
  struct Case {
    std::string path;
    std::optional<ScopeLocation> expected;
  };
  // A path maps to the most specific covering scope (index 1 rather than 0 for /d/a/x), and to the
  // first of two duplicates. The remainder is relative to that scope and is empty at the scope
  // itself. /dd is not under /d, because matching stops at component boundaries.
  const std::vector<Case> cases = {
      {"/d/a/x", ScopeLocation{1, "x"}},
      {"/d/b", ScopeLocation{0, "b"}},
      {"/d/a", ScopeLocation{1, ""}},
      {"/d", ScopeLocation{0, ""}},
      {"/e", ScopeLocation{3, ""}},
      {"/e/x", std::nullopt},
      {"/dd", std::nullopt},
      {"/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(locate_scope_relative_path(scopes, c.path), c.expected);
  }
  // The path itself or any descendant is in the list; /d/ab is neither.
  const std::vector<std::string> list = {"/d/a"};
  EXPECT_TRUE(path_in_scope_list(list, "/d/a"));
  EXPECT_TRUE(path_in_scope_list(list, "/d/a/b"));
  EXPECT_FALSE(path_in_scope_list(list, "/d/ab"));
  EXPECT_FALSE(path_in_scope_list(list, "/d"));

  // Sums sizes with an overflow check. The empty batch is 0 bytes, and UINT64_MAX + 1 is refused.
  EXPECT_EQ(*small_file_batch_bytes({}), 0u);
  EXPECT_EQ(*small_file_batch_bytes({3, 4}), 7u);
  EXPECT_EQ(small_file_batch_bytes({UINT64_MAX, 1}).error().to_string(),
            "small-file batch byte count overflow");
}

// The kind comes from the file-type bits of the mode alone. 0, 0xF000 and 0x3000 are not POSIX
// types and fall to kOther.
TEST(GrantPaths, ObjectKinds) {
  const std::vector<std::pair<uint32_t, ObjectKind>> cases = {
      {S_IFIFO | 0644, ObjectKind::kFifo}, {S_IFCHR, ObjectKind::kCharacterDevice},
      {S_IFDIR | 0755, ObjectKind::kDir},  {S_IFBLK, ObjectKind::kBlockDevice},
      {S_IFREG | 0600, ObjectKind::kFile}, {S_IFLNK | 0777, ObjectKind::kSymlink},
      {S_IFSOCK, ObjectKind::kSocket},     {0, ObjectKind::kOther},
      {0xF000, ObjectKind::kOther},        {0x3000, ObjectKind::kOther},
  };
  for (const auto& [mode, kind] : cases) EXPECT_EQ(object_kind_from_mode(mode), kind) << mode;
}

// Flag bits, as the messages show: 0x01 permissions, 0x02 ownership, 0x04 group, 0x08 timestamps,
// 0x10 receiver-managed modes, 0x80 unknown. 0x20 and 0x40 are refused as required-ownership bits
// without their request.
TEST_F(Authority, MetadataFlags) {
  op().options.preserve_permissions = true;
  op().options.preserve_times = true;
  auto a = build();
  ASSERT_TRUE(a);
  // The checks run in this order: unknown bits, required ownership, mixing 0x01 with 0x10, then
  // whatever the grant does not authorize. With permissions and times granted, 0x09 passes.
  const std::vector<std::pair<uint8_t, std::string>> cases = {
      {0x00, "ok"},
      {0x09, "ok"},
      {0x80, "request contains unknown metadata flags"},
      {0x21, "required ownership flags need the corresponding ownership request"},
      {0x40, "required ownership flags need the corresponding ownership request"},
      {0x11, "request cannot mix source and receiver-managed mode flags"},
      {0x10, "request tries to apply receiver-managed modes not authorized by the grant"},
      {0x02, "request tries to preserve ownership not authorized by the grant"},
      {0x04, "request tries to preserve group not authorized by the grant"},
  };
  for (const auto& [flags, expected] : cases) {
    EXPECT_EQ(error_text(a->check_metadata_flags(flags)), expected) << int(flags);
  }
  op().options.preserve_permissions = false;
  op().options.preserve_times = false;
  auto b = build();
  EXPECT_EQ(error_text(b->check_metadata_flags(0x01)),
            "request tries to preserve permissions not authorized by the grant");
  EXPECT_EQ(error_text(b->check_metadata_flags(0x08)),
            "request tries to preserve timestamps not authorized by the grant");
}

// The block size must equal the signed one. Each block gets one hash, so a file may span at most
// 2,129,919 blocks of 65,536 bytes, and one byte more is refused. An empty file is fine.
TEST_F(Authority, BlockHashRule) {
  // Lifting the per-file limit leaves only the protocol limit in play until it is restored below.
  op().limits.max_file_bytes = UINT64_MAX;
  auto a = build();
  ASSERT_TRUE(a);
  const std::string limit = "hash response would exceed protocol limits";
  const std::vector<std::tuple<uint64_t, uint64_t, std::string>> cases = {
      {65'536, 65'536ull * 2'129'919, "ok"},
      {65'536, 65'536ull * 2'129'919 + 1, limit},
      {65'536, 65'536ull * 2'129'920, limit},
      {65'536, 0, "ok"},
      {65'535, 1, "hash block size does not match the signed grant"},
  };
  for (const auto& [block, size, expected] : cases) {
    EXPECT_EQ(error_text(a->check_block_hash_request(block, size)), expected) << size;
  }
  // A signed block size of 65,535 or 67,108,865 is refused for any file size, even though the
  // request matches the grant.
  op().limits.hash_block_bytes = 65'535;
  EXPECT_EQ(error_text(build()->check_block_hash_request(65'535, 1)), limit);
  op().limits.hash_block_bytes = 67'108'865;
  EXPECT_EQ(error_text(build()->check_block_hash_request(67'108'865, 1)), limit);
  // Restoring the block size and lowering the per-file limit: 1,001 bytes is now refused by the
  // grant's own limit before any hash arithmetic.
  op().limits.hash_block_bytes = 65'536;
  op().limits.max_file_bytes = 1'000;
  EXPECT_EQ(error_text(build()->check_block_hash_request(65'536, 1'001)),
            "signed grant per-file byte limit exceeded");
}

// The burst is an eighth of a second of the rate, but at least 512: 4,096 gives 512, 8,000,000
// gives 1,000,000, and 1,024 gives 512 rather than 128.
TEST_F(Authority, RateBurstBoundsEveryFileDataRequest) {
  struct Case {
    uint64_t rate;
    uint64_t burst;
  };
  for (const Case& c : std::vector<Case>{{4'096, 512}, {8'000'000, 1'000'000}, {1'024, 512}}) {
    SCOPED_TRACE(c.rate);
    constraints().max_file_data_bytes_per_second = c.rate;
    op().limits.max_file_bytes = 10'000'000;
    op().limits.max_total_bytes = 10'000'000;
    auto a = build();
    ASSERT_TRUE(a);
    // One write may be exactly the burst. A small-file batch is summed, so burst − 1 plus 1 passes
    // and burst plus 1 does not.
    EXPECT_EQ(a->file_data_burst(), c.burst);
    EXPECT_EQ(error_text(a->authorize_file_data_write(in("f"), 0, c.burst)), "ok");
    EXPECT_EQ(error_text(a->authorize_file_data_write(in("f"), 0, c.burst + 1)),
              "request exceeds the signed file-data rate-limit burst");
    std::vector<uint64_t> at_burst = {c.burst - 1, 1};
    std::vector<uint64_t> over = {c.burst, 1};
    EXPECT_EQ(error_text(a->check_small_file_batch_burst(at_burst)), "ok");
    EXPECT_EQ(error_text(a->check_small_file_batch_burst(over)),
              "small-file batch exceeds the signed file-data rate-limit burst");
  }
  // A rate of 0 means no limit. There is no burst, and even a batch whose sum would overflow
  // passes this check.
  constraints().max_file_data_bytes_per_second = 0;
  auto unlimited = build();
  EXPECT_EQ(unlimited->file_data_burst(), std::nullopt);
  EXPECT_EQ(error_text(unlimited->check_small_file_batch_burst({UINT64_MAX, 1})), "ok");
}

TEST_F(Authority, PacingPastTheDeadlineRefusesTheWrite) {
  constraints().max_file_data_bytes_per_second = 4'096;
  auto a = build();
  ASSERT_TRUE(a);
  // 1 ms before the deadline. The first 512 bytes fit. The second write's slot on the schedule
  // starts 125 ms after the first and falls past the deadline, so it is refused.
  clock.now = kDeadline - 1'000;
  // 512 bytes at 4,096 B/s occupy 125 ms of the schedule.
  EXPECT_EQ(error_text(a->authorize_file_data_write(in("f"), 0, 512)), "ok");
  EXPECT_EQ(error_text(a->authorize_file_data_write(in("f"), 512, 512)),
            "signed transfer execution deadline has expired");
}

// The deadline is inclusive: at exactly kDeadline, checks pass. Transport compression must match
// the grant, which has none.
TEST_F(Authority, DeadlineAndClosedControl) {
  op().limits.max_connections = 1;
  auto a = build();
  ASSERT_TRUE(a);
  clock.now = kDeadline;
  EXPECT_EQ(error_text(a->check_deadline()), "ok");
  EXPECT_EQ(error_text(a->authorize_receiver_mutation(in("x"))), "ok");
  EXPECT_EQ(error_text(a->check_transport_compression(false)), "ok");
  EXPECT_EQ(error_text(a->check_transport_compression(true)),
            "transport compression does not match the signed grant");
  {
    // The guard holds one of the connection slots. With max_connections 1 a second admission
    // fails, and the slot comes back when the guard leaves the inner scope.
    auto guard = admit_grant_connection(a);
    ASSERT_TRUE(guard);
    EXPECT_EQ(a->connections(), 1u);
    EXPECT_EQ(admit_grant_connection(a).error().to_string(),
              "signed grant connection limit exceeded");
  }
  EXPECT_EQ(a->connections(), 0u);
  // One nanosecond late, admission reports the deadline while mutation reports control as closed
  // or expired.
  clock.now = kDeadline + 1;
  EXPECT_EQ(error_text(a->check_deadline()), "signed transfer execution deadline has expired");
  EXPECT_EQ(admit_grant_connection(a).error().to_string(),
            "signed transfer execution deadline has expired");
  EXPECT_EQ(error_text(a->authorize_receiver_mutation(in("x"))),
            "transfer control is closed or expired");

  auto b = build();
  clock.now = kDeadline - 1;
  auto guard = admit_grant_connection(b);
  ASSERT_TRUE(guard);
  // Closing transfer control stops admission, mutations and the compression check. The deadline
  // has not passed here, so the closing alone causes these refusals.
  b->close_transfer_control();
  EXPECT_EQ(admit_grant_connection(b).error().to_string(), "transfer control is closed or expired");
  EXPECT_EQ(error_text(b->authorize_filtered_mutation(in("x"), false)),
            "transfer control is closed or expired");
  EXPECT_EQ(error_text(b->check_transport_compression(false)),
            "transfer control is closed or expired");
  // Reading is not a change: observation holds to the scopes alone.
  EXPECT_EQ(error_text(b->authorize_receiver_observation(in("x"))), "ok");
  EXPECT_EQ(error_text(b->authorize_receiver_observation(root + "/.profile")),
            "receiver observation is outside the signed destination scopes");
}

// Many connections racing for four slots: exactly four are admitted, and
// every slot comes back when the guards go.
TEST_F(Authority, ConcurrentAdmissionKeepsTheConnectionLimit) {
  // max_connections stays at the fixture's 4, and sixteen threads race for those slots.
  auto a = build();
  ASSERT_TRUE(a);
  constexpr int kThreads = 16;
  // Each admitted guard is kept alive in its slot until guards.clear() destroys them all, which
  // must return every connection.
  std::vector<std::optional<GrantConnectionGuard>> guards(kThreads);
  std::vector<std::string> refusals(kThreads);
  std::vector<platform::Thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    auto started = platform::start_thread("admit", [&, i] {
      auto guard = admit_grant_connection(a);
      if (guard) {
        guards[i].emplace(std::move(*guard));
      } else {
        refusals[i] = guard.error().to_string();
      }
    });
    ASSERT_TRUE(started);
    threads.push_back(std::move(*started));
  }
  for (platform::Thread& t : threads) ASSERT_TRUE(t.join());
  int admitted = 0;
  for (int i = 0; i < kThreads; ++i) {
    if (guards[i]) {
      ++admitted;
    } else {
      EXPECT_EQ(refusals[i], "signed grant connection limit exceeded");
    }
  }
  EXPECT_EQ(admitted, 4);
  EXPECT_EQ(a->connections(), 4u);
  guards.clear();
  EXPECT_EQ(a->connections(), 0u);
}

// max_entries 2. Reserving the same path again counts once, so the count stays 1 after two calls.
TEST_F(Authority, EntriesBytesAndReservations) {
  op().limits.max_entries = 2;
  op().limits.max_file_bytes = 1'000;
  op().limits.max_total_bytes = 1'500;
  auto a = build();
  ASSERT_TRUE(a);
  EXPECT_EQ(error_text(a->reserve_entry(in("a"))), "ok");
  EXPECT_EQ(error_text(a->reserve_entry(in("a"))), "ok");
  EXPECT_EQ(a->entry_count(), 1u);
  // Reserving the destination (the empty name), b and c would make 3 paths with "a". The call
  // fails, but the count is left at 2, so part of the batch stays reserved.
  EXPECT_EQ(error_text(a->reserve_entries_for_paths(destination, {"", "b", "c"})),
            "signed grant entry limit exceeded");
  EXPECT_EQ(a->entry_count(), 2u);

  // max_entries 0 refuses even the first entry.
  op().limits.max_entries = 0;
  EXPECT_EQ(error_text(build()->reserve_entry(in("a"))), "signed grant entry limit exceeded");

  op().limits.max_entries = 100;
  auto w = build();
  // max_file_bytes is 1,000: offset 400 + 600 ends exactly at the limit, while 401 + 600 ends one
  // byte past it.
  EXPECT_EQ(error_text(w->authorize_file_data_write(in("f"), 400, 600)), "ok");
  EXPECT_EQ(error_text(w->authorize_file_data_write(in("f"), 401, 600)),
            "signed grant per-file byte limit exceeded");
  EXPECT_EQ(error_text(w->authorize_file_data_write(in("f"), UINT64_MAX, 1)),
            "file offset overflow");
  // Total limit 1,500: f already reaches 1,000, so 901 more is refused. After that, even one byte
  // to h is refused, so the total stays passed once g's attempt exceeded it.
  EXPECT_EQ(error_text(w->authorize_file_data_write(in("g"), 0, 901)),
            "signed grant total-byte limit exceeded");
  EXPECT_EQ(error_text(w->authorize_file_data_write(in("h"), 0, 1)),
            "signed grant total-byte limit exceeded");

  // Staged-file reservations, on a fresh authority. A staged identity cannot be declared before
  // bytes are reserved for it.
  auto r = build();
  const StagedIdentity id{7, 9};
  EXPECT_EQ(r->ensure_staged_file_declared(in("f"), id).error().to_string(),
            "staged file " + in("f") + " was not declared under this grant");
  // Reserving again for the same path and identity keeps the larger amount, not the sum: 100 then
  // 60 leaves 100, and 150 raises it to 150.
  EXPECT_EQ(*r->reserve_file_bytes(in("f"), id, 100, false), std::nullopt);
  EXPECT_EQ(*r->reserve_file_bytes(in("f"), id, 60, false), std::nullopt);
  EXPECT_EQ(r->reserved_bytes(), 100u);
  // With the last argument true, the call returns a number: 0 for the first identity, 1 for the
  // second. Each identity's bytes add to the total: 150 + 10 = 160.
  EXPECT_EQ(*r->reserve_file_bytes(in("f"), id, 150, true), 0u);
  EXPECT_EQ(r->reserved_bytes(), 150u);
  EXPECT_EQ(*r->reserve_file_bytes(in("f"), StagedIdentity{7, 10}, 10, true), 1u);
  EXPECT_EQ(error_text(r->ensure_staged_file_declared(in("f"), id)), "ok");
  // 160 + 1,341 = 1,501 passes the 1,500 total, so preparation is refused and the reserved total
  // is unchanged.
  EXPECT_EQ(r->reserve_file_bytes(in("g"), id, 1'341, false).error().to_string(),
            "signed grant total-byte limit exceeded by file preparation");
  EXPECT_EQ(r->reserved_bytes(), 160u);
}

// Requests a sender could craft against the enrolled account.
TEST_F(Authority, CraftedRequestRefusals) {
  struct Case {
    std::string name;
    std::function<void(Authority&)> adjust;
    std::function<Status(GrantAuthority&)> request;
    std::string expected;
  };
  // Two deletions fill max_deletions 2; the third must be refused.
  auto delete_three = [this](GrantAuthority& a) -> Status {
    for (const char* name : {"a", "b"}) VEZ_TRY(a.authorize_deletion(in(name), false));
    return a.authorize_deletion(in("c"), false);
  };
  // Each row is a request a sender could build: overwriting under skip, exceeding the deletion
  // limit, deleting when the grant forbids it or deleting the destination root, writing into an
  // ignored directory, a sibling or a start-up file, using a noncanonical path, opening a second
  // listener, writing on a dry-run grant, and observing outside the scopes.
  const std::vector<Case> cases = {
      {"a file over an existing one under skip",
       [](Authority& t) {
         t.dir.write("home/incoming/old", "kept");
         t.op().policy.existing = Existing::kSkip;
       },
       [this](GrantAuthority& a) { return a.authorize_file_preparation_target(in("old")); },
       "signed grant retains existing objects: " + in("old") + " already exists"},
      {"a new file under skip", [](Authority& t) { t.op().policy.existing = Existing::kSkip; },
       [this](GrantAuthority& a) { return a.authorize_file_preparation_target(in("new")); }, "ok"},
      {"the third deletion under a limit of two",
       [](Authority& t) { t.op().policy.deletion = attest::Deletion::kDeleteDestinationOnly; },
       delete_three, "signed grant deletion limit exceeded"},
      {"a deletion the grant forbids", [](Authority&) {},
       [this](GrantAuthority& a) { return a.authorize_deletion(in("a"), false); },
       "deletion is not authorized by the signed grant"},
      {"deleting the destination itself with excluded deletion",
       [](Authority& t) {
         t.op().policy.deletion = attest::Deletion::kDeleteDestinationOnly;
         t.constraints().filters.delete_excluded = true;
       },
       [this](GrantAuthority& a) { return a.authorize_deletion(destination, true); },
       "the signed destination root itself may not be deleted"},
      {"a path under an ignored directory",
       [](Authority& t) {
         t.constraints().filters.ignore = {"tmp/"};
         t.constraints().filters.destination_roots = {t.destination};
       },
       [this](GrantAuthority& a) { return a.authorize_filtered_mutation(in("tmp/x"), false); },
       "receiver mutation targets a path excluded by the signed filter policy"},
      {"a sibling of the destination", [](Authority&) {},
       [this](GrantAuthority& a) {
         return a.authorize_filtered_mutation(root + "/incoming2/x", false);
       },
       "receiver mutation is outside the signed destination scopes"},
      {"the account's start-up file", [](Authority&) {},
       [this](GrantAuthority& a) {
         return a.authorize_filtered_mutation(root + "/.bashrc", false);
       },
       "receiver mutation is outside the signed destination scopes"},
      {"a noncanonical path", [](Authority&) {},
       [this](GrantAuthority& a) {
         return a.authorize_filtered_mutation(destination + "/../.bashrc", false);
       },
       "signed receiver request contains a noncanonical path"},
      {"a second TCP listener", [](Authority&) {},
       [](GrantAuthority& a) -> Status {
         TcpListenerAsk ask{true, 32, 16, 0, 0, std::nullopt};
         VEZ_TRY(a.authorize_tcp_listener(ask));
         return a.authorize_tcp_listener(ask);
       },
       "signed grant permits only one TCP listener"},
      {"a write to a read-only grant", [](Authority& t) { t.op().options.dry_run = true; },
       [this](GrantAuthority& a) { return a.authorize_file_data_write(in("f"), 0, 1); },
       "signed read-only transfer forbids destination mutations"},
      {"an observation outside the scopes", [](Authority&) {},
       [this](GrantAuthority& a) { return a.authorize_receiver_observation(root + "/.profile"); },
       "receiver observation is outside the signed destination scopes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthoritySetup saved = setup;
    c.adjust(*this);
    auto a = build();
    ASSERT_TRUE(a);
    EXPECT_EQ(error_text(c.request(*a)), c.expected);
    // The "old" file from the first row would otherwise stay for later cases.
    setup = saved;
    ::unlink(in("old").c_str());
  }
}

// Deletions past the limit keep failing rather than resetting.
TEST_F(Authority, DeletionLimitStaysPassed) {
  op().policy.deletion = attest::Deletion::kDeleteDestinationOnly;
  auto a = build();
  ASSERT_TRUE(a);
  std::vector<std::string> got;
  for (const char* name : {"a", "b", "c", "d"})
    got.push_back(error_text(a->authorize_deletion(in(name), false)));
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "ok", "signed grant deletion limit exceeded",
                                           "signed grant deletion limit exceeded"}));
}

TEST_F(Authority, FilterRootsAndScopes) {
  std::string d = destination;
  // s is an exact-only scope. Only a and b cover their descendants.
  op().mutation_scopes = {{d + "/a", true}, {d + "/b", true}, {d + "/s", false}};
  // The ignore pattern applies beneath the filter root a only, not beneath b.
  constraints().filters.ignore = {"tmp/"};
  constraints().filters.destination_roots = {d + "/a"};
  auto a = build();
  ASSERT_TRUE(a);
  const std::string excluded =
      "receiver mutation targets a path excluded by the signed filter policy";
  const std::string outside = "receiver mutation is outside the signed destination scopes";
  // The trailing slash makes "tmp/" match directories only: a/tmp as a directory is excluded, as a
  // file it is not. The pattern also matches at any depth below the root (a/x/tmp/y). s/x falls
  // outside because s covers only itself, and ab is not under a.
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {d + "/a/tmp/x", false, excluded}, {d + "/a/tmp", true, excluded},
      {d + "/a/tmp", false, "ok"},       {d + "/a", true, "ok"},
      {d + "/b/tmp/x", false, "ok"},     {d + "/a/x/tmp/y", false, excluded},
      {d + "/s", false, "ok"},           {d + "/s/x", false, outside},
      {d + "/ab", false, outside},
  };
  for (const auto& [path, is_dir, expected] : cases) {
    EXPECT_EQ(error_text(a->authorize_filtered_mutation(path, is_dir)), expected) << path;
  }
  // A destination scan at a filter root must carry the signed ignore list. A scan deeper inside it
  // with no filters is refused, while a scan outside every filter root may carry any filters.
  EXPECT_EQ(error_text(a->check_scan_filters(d + "/a", {"tmp/"})), "ok");
  EXPECT_EQ(error_text(a->check_scan_filters(d + "/a/x", {})),
            "destination scan filters do not match the signed filter policy");
  EXPECT_EQ(error_text(a->check_scan_filters(d + "/b", {"other"})), "ok");
}

TEST_F(Authority, TcpListenerRule) {
  op().options.tcp_port_lo = 4000;
  op().options.tcp_port_hi = 4010;
  // The fields, going by the messages: a control-connection flag, key length, token length, the
  // port range, and a congestion override. Anything other than a 32-byte key with a 16-byte token
  // counts as not encrypted. The range must equal the signed one exactly.
  const std::vector<std::pair<TcpListenerAsk, std::string>> cases = {
      {{true, 32, 16, 4000, 4010, std::nullopt}, "ok"},
      {{false, 32, 16, 4000, 4010, std::nullopt},
       "TCP listener request is allowed only on the signed control connection"},
      {{true, std::nullopt, 16, 4000, 4010, std::nullopt},
       "signed transfers require encrypted TCP data connections"},
      {{true, 31, 16, 4000, 4010, std::nullopt},
       "signed transfers require encrypted TCP data connections"},
      {{true, 32, 15, 4000, 4010, std::nullopt},
       "signed transfers require encrypted TCP data connections"},
      {{true, 32, 16, 4000, 4011, std::nullopt},
       "TCP listener range does not match the signed grant"},
      {{true, 32, 16, 4000, 4010, std::string("cubic")},
       "TCP congestion override is not authorized by the signed grant"},
  };
  for (const auto& [ask, expected] : cases) {
    auto a = build();
    EXPECT_EQ(error_text(a->authorize_tcp_listener(ask)), expected);
  }
  // Once the grant names an algorithm, the request must name that same one. Asking for nothing is
  // refused as well.
  constraints().tcp_congestion = "cubic";
  EXPECT_EQ(error_text(build()->authorize_tcp_listener({true, 32, 16, 4000, 4010, std::nullopt})),
            "TCP congestion override is not authorized by the signed grant");
  EXPECT_EQ(
      error_text(build()->authorize_tcp_listener({true, 32, 16, 4000, 4010, std::string("cubic")})),
      "ok");
}

// A batch may create a directory and its first entries at once: below a
// parent that does not exist yet the object is absent. A parent that is
// not a directory is still an error.
TEST_F(Authority, ObservationBelowAMissingParent) {
  dir.write("home/incoming/f", "x");
  auto a = build();
  ASSERT_TRUE(a);
  // Below a missing parent the object is reported absent, not as an error.
  auto missing = a->observe_destination_object(in("new/deeper/x"));
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_FALSE(*missing);
  auto present = a->observe_destination_object(in("f"));
  ASSERT_TRUE(present && *present);
  EXPECT_EQ(present->value().size, 1u);
  // A parent that is a file yields an error rather than absence.
  EXPECT_FALSE(a->observe_destination_object(in("f/x")));
  std::vector<CreatedPath> created;
  IdentitySlot slot;
  EXPECT_EQ(error_text(a->authorize_creation_target(in("new/x"), slot, false, 0, created)), "ok");
}

// kMustExist: the grant creates nothing, so every target must already be there.
TEST_F(Authority, ExistingObjectPolicies) {
  dir.write("home/incoming/f", "x");
  ::mkdir(in("d").c_str(), 0755);
  op().policy.existing = Existing::kMustExist;
  auto a = build();
  ASSERT_TRUE(a);
  std::vector<CreatedPath> created;
  IdentitySlot slot;
  // The first call records what it saw in the slot. A second call against the same slot passes,
  // and each call appends to `created` with created false.
  EXPECT_EQ(error_text(a->authorize_creation_target(in("f"), slot, false, 0, created)), "ok");
  EXPECT_EQ(slot.state, IdentitySlot::State::kObserved);
  EXPECT_EQ(error_text(a->authorize_creation_target(in("f"), slot, false, 0, created)), "ok");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_FALSE(created[0].created);
  // Swap the object behind the same name.
  dir.write("home/incoming/g", "y");
  ::rename(in("g").c_str(), in("f").c_str());
  // Renaming g over f gives the name a new inode, which no longer matches the identity the slot
  // recorded.
  EXPECT_EQ(
      error_text(a->authorize_creation_target(in("f"), slot, false, 0, created)),
      "requested identity for " + in("f") + " does not match the object the receiver observed");
  IdentitySlot fresh;
  EXPECT_EQ(error_text(a->authorize_creation_target(in("missing"), fresh, false, 0, created)),
            "signed grant creates nothing: " + in("missing") + " does not exist");
  // The third argument asks for a directory. An existing file fails that request even though
  // something exists at the path.
  EXPECT_EQ(error_text(a->authorize_creation_target(in("f"), fresh, true, 0, created)),
            "signed grant creates nothing: " + in("f") + " exists but is not a directory");
  std::vector<CreatedPath> none;
  IdentitySlot update;
  EXPECT_EQ(error_text(a->authorize_existing_update(in("missing"), update, none)),
            "signed grant creates nothing: " + in("missing") + " does not exist");
  // A path listed as created under this grant counts as present for an update.
  std::vector<CreatedPath> made = {{in("missing"), 0, true}};
  EXPECT_EQ(error_text(a->authorize_existing_update(in("missing"), update, made)), "ok");
  EXPECT_EQ(error_text(a->authorize_file_preparation_target(in("missing"))),
            "signed grant creates nothing: " + in("missing") + " does not exist");

  // kSkip: existing directories may still be used (slot kCreationAuthorized, with item 3 recorded
  // in the list), but an existing file may be neither created over nor updated.
  op().policy.existing = Existing::kSkip;
  auto s = build();
  std::vector<CreatedPath> list;
  IdentitySlot dir_slot;
  EXPECT_EQ(error_text(s->authorize_creation_target(in("d"), dir_slot, true, 3, list)), "ok");
  EXPECT_EQ(dir_slot.state, IdentitySlot::State::kCreationAuthorized);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].item, 3u);
  IdentitySlot file_slot;
  EXPECT_EQ(error_text(s->authorize_creation_target(in("f"), file_slot, false, 0, list)),
            "signed grant retains existing objects: " + in("f") + " already exists");
  EXPECT_EQ(error_text(s->authorize_existing_update(in("f"), file_slot, list)),
            "signed grant retains existing objects: " + in("f") + " may not be modified");
  // A slot that already requests an identity asks for replacement, which skip forbids even for a
  // new path.
  IdentitySlot requested{IdentitySlot::State::kRequested, 1, 2, 3, 4};
  EXPECT_EQ(error_text(s->authorize_creation_target(in("new"), requested, false, 0, list)),
            "replacement of " + in("new") + " contradicts the signed existing-object policy");

  // Placing names inside a new root means the root can only be created as a directory.
  op().policy.existing = Existing::kReplace;
  op().policy.placement = Placement::kDirectoryContents;
  op().destination = in("fresh");
  op().mutation_scopes = {{in("fresh"), true}};
  constraints().root_existence = RootExistence::kNew;
  auto n = build();
  IdentitySlot root_slot;
  EXPECT_EQ(error_text(n->authorize_creation_target(in("fresh"), root_slot, false, 0, list)),
            "signed placement puts names inside " + in("fresh") +
                ", so it must be created as a directory");
  EXPECT_EQ(error_text(n->authorize_creation_target(in("fresh"), root_slot, true, 0, list)), "ok");
}

// Receiver-managed modes: the sender's requested bits are replaced by bits the receiver works out,
// and the flag is rewritten to kMetaPermissions.
TEST_F(Authority, ReceiverManagedModes) {
  op().options.receiver_managed_modes = true;
  ::mkdir(in("kept").c_str(), 0755);
  ::chmod(in("kept").c_str(), 0555);
  ::mkdir(in("narrowed").c_str(), 0755);
  ::chmod(in("narrowed").c_str(), 0555);
  auto a = build();
  ASSERT_TRUE(a);
  struct Outcome {
    std::string status;
    uint32_t mode;
    uint8_t flags;
  };
  // Applies the mode with a fresh slot and returns the status, the rewritten permission bits and
  // the rewritten flags.
  auto apply = [&](const std::string& path, uint32_t mode, bool file_target) {
    uint8_t flags = kMetaReceiverModes;
    IdentitySlot slot;
    Status s = a->apply_receiver_managed_mode(path, mode, flags, slot, file_target);
    return Outcome{error_text(s), mode & 07777, flags};
  };

  // Directories that existed keep the bits they had when recorded, unless
  // they changed other than by the owner's write access being added.
  ASSERT_EQ(error_text(a->record_observed_object(in("kept"), true)), "ok");
  ASSERT_EQ(error_text(a->record_observed_object(in("narrowed"), true)), "ok");
  ::chmod(in("kept").c_str(), 0755);
  ::chmod(in("narrowed").c_str(), 0750);
  // kept went from 0555 to 0755, which only adds owner write, so the recorded 0555 wins. narrowed
  // went to 0750, a change of another kind, so its current bits win.
  Outcome kept = apply(in("kept"), S_IFDIR | 0777, false);
  EXPECT_EQ(kept.status, "ok");
  EXPECT_EQ(kept.mode, 0555u);
  EXPECT_EQ(kept.flags, kMetaPermissions);
  EXPECT_EQ(apply(in("narrowed"), S_IFDIR | 0777, false).mode, 0750u);

  // Directories the transfer creates get the requested bits under the umask,
  // and keep the set-group-ID bit the system gave them.
  ASSERT_EQ(error_text(a->record_observed_object(in("plain"), true)), "ok");
  ASSERT_EQ(error_text(a->record_observed_object(in("shared"), true)), "ok");
  ::mkdir(in("plain").c_str(), 0700);
  ::mkdir(in("shared").c_str(), 0700);
  ::chmod(in("shared").c_str(), 02700);
  // These were recorded while absent, so they count as made by the transfer: 0775 under umask 022
  // gives 0755. The set-group-ID bit already on the directory is kept, giving 02755.
  EXPECT_EQ(apply(in("plain"), S_IFDIR | 0775, false).mode, 0755u);
  EXPECT_EQ(apply(in("shared"), S_IFDIR | 0775, false).mode, 02755u);
  // The mode is final once derived: a later request reuses it unobserved.
  ::rmdir(in("shared").c_str());
  // The derived mode is reused without looking at the disk again, so the 0700 request and the
  // removed directory do not matter.
  Outcome again = apply(in("shared"), S_IFDIR | 0700, false);
  EXPECT_EQ(again.status, "ok");
  EXPECT_EQ(again.mode, 02755u);
  // A recorded directory replaced by a file before its mode is applied.
  ASSERT_EQ(error_text(a->record_observed_object(in("swapped"), true)), "ok");
  dir.write("home/incoming/swapped", "x");
  EXPECT_EQ(apply(in("swapped"), S_IFDIR | 0775, false).status,
            "receiver-managed directory target changed before authorization");

  // Files: a new file gets the requested bits under the umask; an existing
  // one keeps its own.
  Outcome created = apply(in("new-file"), S_IFREG | 0666, true);
  // 0666 under umask 022 gives 0644 for a file that does not exist yet.
  EXPECT_EQ(created.mode, 0644u);
  EXPECT_EQ(created.flags, kMetaPermissions);
  dir.write("home/incoming/old-file", "x");
  ::chmod(in("old-file").c_str(), 0600);
  EXPECT_EQ(apply(in("old-file"), S_IFREG | 0666, true).mode, 0600u);

  // No receiver-managed flag: nothing changes.
  uint32_t mode = 0666;
  // Without the receiver-managed flag, the mode and flags pass through unchanged.
  uint8_t flags = 0;
  IdentitySlot slot;
  EXPECT_EQ(error_text(a->apply_receiver_managed_mode(in("x"), mode, flags, slot, true)), "ok");
  EXPECT_EQ(mode, 0666u);
  EXPECT_EQ(flags, 0u);
}

// The expected digest belongs to exactly one path.
TEST_F(Authority, ExpectedDigestNamesOnePath) {
  constraints().hashing = attest::CopyHashing{{}, DigestInput{HashAlgorithm::kBlake3, "ab"}};
  op().mutation_scopes = {{in("x"), false}, {destination, true}};
  // With the default placement, the digest belongs to the destination itself and not to the scope
  // x.
  auto exact = build();
  EXPECT_TRUE(exact->expected_digest_for_path(destination).value());
  EXPECT_FALSE(exact->expected_digest_for_path(in("x")).value());
  // With directory-contents placement, the digest moves to x, the exact-only scope listed first,
  // and y gets none.
  op().policy.placement = Placement::kDirectoryContents;
  auto contents = build();
  EXPECT_FALSE(contents->expected_digest_for_path(destination).value());
  EXPECT_TRUE(contents->expected_digest_for_path(in("x")).value());
  EXPECT_FALSE(contents->expected_digest_for_path(in("y")).value());
}

// ---- requests, settlement and the receipt ----

template <class T>
std::string result_text(const Result<T>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

std::string outcome(Result<RequestAuthorization> r) {
  return r ? std::string("ok") : r.error().to_string();
}

SmallFileWrite small_file(const std::string& path, const std::string& data) {
  SmallFileWrite f;
  f.path = path;
  f.data.assign(data.begin(), data.end());
  return f;
}

// A mutation batch with its second field left empty.
req::ApplyMutations batch(std::vector<DestinationMutation> mutations) {
  return req::ApplyMutations{std::move(mutations), std::nullopt};
}

// A 32-byte key and a 16-byte token, the sizes the listener rule accepts as encrypted.
req::TcpListen listener() {
  req::TcpListen l;
  l.key = std::vector<uint8_t>(32, 1);
  l.token = std::vector<uint8_t>(16, 2);
  return l;
}

// The crafted requests a sender could try, one table: each is refused with
// its exact text (or admitted), and the refusal is the request's only effect.
TEST_F(Authority, CraftedRequestsAreRefusedByKind) {
  // control tells authorize_request whether the request came on the signed control connection.
  struct Case {
    std::string name;
    std::function<void(Authority&)> adjust;
    std::function<WireRequest(Authority&)> request;
    bool control;
    std::string expected;
  };
  const std::string r = root;
  // Beyond the per-method refusals, these rows reach request kinds a command-restricted receiver
  // serves in no case: recursive removal, destination-anchor registration, native removal, source
  // reads, a second handshake, and listeners or receipts off the control connection.
  const std::vector<Case> cases = {
      {"a small file", [](Authority&) {},
       [](Authority& t) { return req::WriteSmallFiles{{small_file(t.in("a"), "x")}}; }, true,
       "ok"},
      {"a file over an existing one under skip",
       [](Authority& t) {
         t.op().policy.existing = Existing::kSkip;
         t.dir.write("home/incoming/old", "x");
       },
       [](Authority& t) { return req::WriteSmallFiles{{small_file(t.in("old"), "y")}}; }, true,
       "signed grant retains existing objects: " + r + "/incoming/old already exists"},
      {"a path the filter excludes",
       [](Authority& t) {
         t.constraints().filters.ignore = {"tmp/"};
         t.constraints().filters.destination_roots = {t.destination};
       },
       [](Authority& t) { return req::WriteSmallFiles{{small_file(t.in("tmp/x"), "y")}}; }, true,
       "receiver mutation targets a path excluded by the signed filter policy"},
      {"a directory the filter excludes",
       [](Authority& t) {
         t.constraints().filters.ignore = {"tmp/"};
         t.constraints().filters.destination_roots = {t.destination};
       },
       [](Authority& t) {
         return batch({mutation::CreateDirectory{.path = t.in("tmp")}});
       },
       true, "receiver mutation targets a path excluded by the signed filter policy"},
      {"a sibling of the destination", [](Authority&) {},
       [r](Authority&) { return req::WriteSmallFiles{{small_file(r + "/incoming2/x", "y")}}; },
       true, "receiver mutation is outside the signed destination scopes"},
      {"the account's start-up file", [](Authority&) {},
       [r](Authority&) { return req::WriteSmallFiles{{small_file(r + "/.bashrc", "y")}}; }, true,
       "receiver mutation is outside the signed destination scopes"},
      {"a noncanonical path", [](Authority&) {},
       [](Authority& t) { return req::WriteSmallFiles{{small_file(t.in("./x"), "y")}}; }, true,
       "signed receiver request contains a noncanonical path"},
      {"a recursive removal", [](Authority&) {},
       [](Authority& t) { return batch({mutation::RemoveTree{t.in("d")}}); }, true,
       "recursive remove is not supported by the root-confined receiver"},
      {"a deletion the grant forbids", [](Authority&) {},
       [](Authority& t) { return batch({mutation::RemoveFile{t.in("f"), NoPrecondition{}}}); },
       true, "deletion is not authorized by the signed grant"},
      {"deleting the destination itself",
       [](Authority& t) { t.op().policy.deletion = attest::Deletion::kDeleteDestinationOnly; },
       [](Authority& t) {
         return batch({mutation::RemoveDirectory{t.destination, NoPrecondition{}}});
       },
       true, "the signed destination root itself may not be deleted"},
      {"a symlink the grant does not carry", [](Authority&) {},
       [](Authority& t) { return batch({mutation::CreateSymlink{.path = t.in("l")}}); }, true,
       "symlink creation is not authorized by the signed grant"},
      {"required owner without owner", [](Authority&) {},
       [](Authority& t) {
         SmallFileWrite f = small_file(t.in("a"), "x");
         f.flags = 0x21;
         return req::WriteSmallFiles{{f}};
       },
       true, "required ownership flags need the corresponding ownership request"},
      {"a registered destination", [](Authority&) {},
       [](Authority& t) { return req::RegisterDestination{1, 2, t.destination}; }, true,
       "destination-anchor management is not valid on a root-confined receiver"},
      {"a native removal", [](Authority&) {}, [](Authority&) { return req::NativeRemove{}; },
       true, "native removal is not valid on a command-restricted destination"},
      {"a source read", [](Authority&) {},
       [](Authority& t) { return req::ReadBlock{.path = t.in("a")}; }, true,
       "request is not valid on a command-restricted destination"},
      {"a second handshake", [](Authority&) {}, [](Authority&) { return req::Hello{}; }, true,
       "unexpected second receiver handshake"},
      {"a listener on a data connection", [](Authority&) {},
       [](Authority&) { return listener(); }, false,
       "TCP listener request is allowed only on the signed control connection"},
      {"a plaintext listener", [](Authority&) {},
       [](Authority&) {
         req::TcpListen l = listener();
         l.key.reset();
         return l;
       },
       true, "signed transfers require encrypted TCP data connections"},
      {"a receipt on a data connection", [](Authority&) {},
       [](Authority&) { return req::IssueReceipt{}; }, false,
       "the receipt is issued only on the signed control connection"},
      {"an observation outside the scopes", [](Authority&) {},
       [r](Authority&) { return req::Stat{.paths = {r + "/.ssh"}}; }, true,
       "receiver observation is outside the signed destination scopes"},
      {"a read-only grant", [](Authority& t) { t.op().options.dry_run = true; },
       [](Authority& t) { return req::WriteSmallFiles{{small_file(t.in("a"), "x")}}; }, true,
       "signed read-only transfer forbids destination mutations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthoritySetup saved = setup;
    c.adjust(*this);
    auto a = build();
    ASSERT_TRUE(a);
    WireRequest request = c.request(*this);
    EXPECT_EQ(outcome(a->authorize_request(request, c.control)), c.expected);
    // An admitted request stays in flight until it is settled. The one exception is wire tag 30,
    // which the count leaves out. A refused request adds nothing.
    EXPECT_EQ(a->in_flight(), c.expected == "ok" && wire_tag(request) != 30 ? 1u : 0u);
    setup = saved;
  }
}

// Limits count across separate requests on one authority.
TEST_F(Authority, LimitsThatCountAcrossRequests) {
  op().policy.deletion = attest::Deletion::kDeleteDestinationOnly;
  auto a = build();
  ASSERT_TRUE(a);
  // The third deletion passes max_deletions 2, and so does every later one.
  for (const char* name : {"a", "b"}) {
    WireRequest rm = batch({mutation::RemoveFile{in(name), NoPrecondition{}}});
    EXPECT_EQ(outcome(a->authorize_request(rm, true)), "ok");
  }
  for (const char* name : {"c", "d"}) {
    WireRequest rm = batch({mutation::RemoveFile{in(name), NoPrecondition{}}});
    EXPECT_EQ(outcome(a->authorize_request(rm, true)), "signed grant deletion limit exceeded");
  }
  // Refused deletions are counted too: 4 attempts, 4 counted.
  EXPECT_EQ(a->deletion_count(), 4u);
  // One TCP listener per grant, also after the first one failed later.
  WireRequest first = listener();
  WireRequest second = listener();
  // The second listener is refused even though the first was never used or settled.
  EXPECT_EQ(outcome(a->authorize_request(first, true)), "ok");
  EXPECT_EQ(outcome(a->authorize_request(second, true)),
            "signed grant permits only one TCP listener");
  // The guard of an admitted request names the enrolled root, whatever the
  // sender put there.
  req::WriteSmallFiles files{{small_file(in("z"), "x")}};
  // Whatever guard the sender supplies is replaced with the enrolled root's path, device and
  // inode.
  files.files[0].guard = ContainerGuard{"/elsewhere", 1, 2};
  WireRequest put = files;
  ASSERT_EQ(outcome(a->authorize_request(put, true)), "ok");
  const auto& guard = std::get<req::WriteSmallFiles>(put).files[0].guard;
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->root, root);
  EXPECT_EQ(guard->dev, setup.enrolled_root_dev);
  EXPECT_EQ(guard->ino, setup.enrolled_root_ino);
}

// authorize_request keeps the same inclusive deadline. After it, a request reports control closed,
// while admission reports the deadline.
TEST_F(Authority, TheDeadlineHoldsToTheNanosecond) {
  auto a = build();
  ASSERT_TRUE(a);
  clock.now = kDeadline;
  WireRequest at = req::Stat{.paths = {destination}};
  EXPECT_EQ(outcome(a->authorize_request(at, true)), "ok");
  clock.now = kDeadline + 1;
  WireRequest after = req::Stat{.paths = {destination}};
  EXPECT_EQ(outcome(a->authorize_request(after, true)), "transfer control is closed or expired");
  EXPECT_EQ(result_text(admit_grant_connection(a)),
            "signed transfer execution deadline has expired");
}

// One request's looks at the destination walk each directory once, beneath
// the root opened at set-up.
TEST_F(Authority, ARequestWalksEachDirectoryOnce) {
  op().options.receiver_managed_modes = true;
  ::mkdir(in("d").c_str(), 0755);
  ::mkdir(in("d/e").c_str(), 0755);
  auto a = build();
  ASSERT_TRUE(a);
  // While this batch object lives, lookups share the directories they have opened, and
  // directories_opened counts each open.
  GrantAuthority::ObservationBatch batch(*a);
  for (const char* name : {"d/a", "d/b", "d/e/c", "d/e/d", "top"}) {
    uint32_t mode = S_IFREG | 0666;
    uint8_t flags = kMetaReceiverModes;
    IdentitySlot slot;
    ASSERT_EQ(error_text(a->apply_receiver_managed_mode(in(name), mode, flags, slot, true)), "ok");
    EXPECT_EQ(mode & 07777, 0644u) << name;
  }
  // Five paths need only three directory opens. "top" reuses incoming, and d/e is opened once for
  // both of its files.
  EXPECT_EQ(batch.directories_opened(), 3u);  // incoming, incoming/d, incoming/d/e
}

// A request keeps looking into the directories it walked; the next request
// walks again, so a parent swapped for a link meanwhile is refused, and the
// object behind the link is never looked at.
TEST_F(Authority, AParentSwappedForALinkIsRefusedByTheNextRequest) {
  op().options.receiver_managed_modes = true;
  ::mkdir(in("d").c_str(), 0755);
  const std::string outside = dir.path() + "/outside";
  ::mkdir(outside.c_str(), 0755);
  dir.write("outside/b", "secret");
  auto a = build();
  ASSERT_TRUE(a);
  auto files = [&](std::vector<std::string> names) {
    req::WriteSmallFiles request;
    for (const std::string& name : names) {
      SmallFileWrite f = small_file(in(name), "x");
      f.meta.mode = S_IFREG | 0644;
      f.flags = kMetaReceiverModes;
      request.files.push_back(std::move(f));
    }
    return request;
  };
  // Both files get the receiver-managed flag, so authorizing them looks at the disk for each.
  WireRequest first = files({"d/a", "d/b"});
  {
    testing::FaultyFiles faults;
    // Right after the request looked at d/a, d becomes a link to a
    // directory outside that holds a b.
    faults.before(testing::FsCall::kStat, 2, [&] {
      ASSERT_EQ(::rename(in("d").c_str(), in("moved").c_str()), 0);
      ASSERT_EQ(::symlink(outside.c_str(), in("d").c_str()), 0);
    });
    EXPECT_EQ(outcome(a->authorize_request(first, true)), "ok");
    EXPECT_TRUE(faults.all_reached());
  }
  // d/b was looked for in the directory the request walked, where nothing
  // is: no identity of the file outside was taken.
  const SmallFileWrite& b = std::get<req::WriteSmallFiles>(first).files[1];
  // b was looked for in the directory the request had already opened, which now lives at "moved"
  // and holds no b. So b was taken as absent, and the outside file's identity never entered the
  // request.
  EXPECT_TRUE(std::holds_alternative<NoPrecondition>(b.precondition));
  // A new request resolves its parents afresh, and the symlink in place of d is refused with
  // ELOOP.
  WireRequest second = files({"d/b"});
  EXPECT_EQ(outcome(a->authorize_request(second, true)),
            "resolve confined parent for incoming/d/b: Too many levels of symbolic links (os "
            "error 40)");
}

// Every request the server will serve beneath the held root has the root's
// path checked once, also one that looks at nothing.
TEST_F(Authority, EveryServedRequestChecksTheRootOnce) {
  auto a = build();
  ASSERT_TRUE(a);
  WireRequest before = req::Canonicalize{.path = destination};
  EXPECT_EQ(outcome(a->authorize_request(before, true)), "ok");
  // Replace the home directory with a new one at the same path: same name, different inode.
  ASSERT_EQ(::rename(root.c_str(), (dir.path() + "/old-home").c_str()), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  struct stat now {};
  ASSERT_EQ(::stat(root.c_str(), &now), 0);
  // The error names the expected device:inode pair from set-up and the one now found.
  const std::string changed =
      fmt::format("confined root {} changed identity (expected {}:{}, found {}:{})", root,
                  setup.enrolled_root_dev, setup.enrolled_root_ino, now.st_dev, now.st_ino);
  WireRequest after = req::Canonicalize{.path = destination};
  EXPECT_EQ(outcome(a->authorize_request(after, true)), changed);
  // A request the server answers without the file system needs no root.
  WireRequest policy = req::SetHashPolicy{HashPolicy{HashAlgorithm::kBlake3, true, std::nullopt}};
  // A hash policy touches no files, so the replaced root does not stop it.
  EXPECT_EQ(outcome(a->authorize_request(policy, true)), "ok");
}

// The mode table is never written from a stale look: a look during which
// another request wrote the same path's entry is made again.
TEST_F(Authority, AModeIsWorkedOutFromALookNoOtherRequestOvertook) {
  // The look at "kept" is made without the authority lock, so another request may record it in
  // between.
  op().options.receiver_managed_modes = true;
  ::mkdir(in("kept").c_str(), 0555);
  auto a = build();
  ASSERT_TRUE(a);
  uint32_t mode = S_IFDIR | 0777;
  uint8_t flags = kMetaReceiverModes;
  IdentitySlot slot;
  testing::FaultyFiles faults;
  // Before the first stat, another request records kept at 0555 and then the directory is widened
  // to 0755.
  faults.before(testing::FsCall::kStat, 1, [&] {
    ASSERT_EQ(error_text(a->record_observed_object(in("kept"), true)), "ok");
    ::chmod(in("kept").c_str(), 0755);
  });
  // The first look was overtaken by the other request's record, so it is thrown away and made
  // again, and the recorded 0555 decides.
  EXPECT_EQ(error_text(a->apply_receiver_managed_mode(in("kept"), mode, flags, slot, false)), "ok");
  EXPECT_TRUE(faults.all_reached());
  // The first look, the other request's, and the look made again.
  EXPECT_EQ(faults.count(testing::FsCall::kStat), 3);
  // The directory keeps the bits it had when the other request recorded it.
  EXPECT_EQ(mode & 07777, 0555u);
  EXPECT_EQ(flags, kMetaPermissions);
}

// Requests of several connections work out modes at once, each looking at
// the disk without the authority lock: every one is admitted with the mode
// it asked for under the umask, and a directory two requests share keeps the
// bits it had when the first recorded it.
TEST_F(Authority, ConcurrentRequestsWorkOutModesWithoutTheLock) {
  // Eight threads each write 40 files under "shared" and then set metadata on "shared". 320 new
  // entries plus the directory need more than the default 100.
  op().options.receiver_managed_modes = true;
  op().limits.max_entries = 1000;
  ::mkdir(in("shared").c_str(), 0555);
  auto a = build();
  ASSERT_TRUE(a);
  constexpr int kThreads = 8;
  std::vector<std::string> outcomes(kThreads);
  std::vector<uint32_t> shared_modes(kThreads);
  std::vector<platform::Thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    auto started = platform::start_thread("modes", [&, t] {
      req::WriteSmallFiles put;
      for (int i = 0; i < 40; ++i) {
        SmallFileWrite f = small_file(in(fmt::format("shared/t{}-{}", t, i)), "x");
        f.meta.mode = S_IFREG | 0666;
        f.flags = kMetaReceiverModes;
        put.files.push_back(std::move(f));
      }
      mutation::SetMetadata dir{.path = in("shared")};
      dir.meta.mode = S_IFDIR | 0777;
      dir.flags = kMetaReceiverModes;
      WireRequest files = put;
      WireRequest meta = batch({dir});
      outcomes[t] = outcome(a->authorize_request(files, true));
      for (const SmallFileWrite& f : std::get<req::WriteSmallFiles>(files).files) {
        // Each file must come back as 0644 under the umask, with its flag rewritten to
        // kMetaPermissions.
        if ((f.meta.mode & 07777) != 0644 || f.flags != kMetaPermissions) outcomes[t] = "bad mode";
      }
      // The directory request runs only after the files were admitted. It must yield shared's
      // pre-existing 0555, whichever thread recorded it first.
      if (outcomes[t] == "ok") outcomes[t] = outcome(a->authorize_request(meta, true));
      const auto& applied = std::get<req::ApplyMutations>(meta).mutations[0];
      shared_modes[t] = std::get<mutation::SetMetadata>(applied).meta.mode & 07777;
    });
    ASSERT_TRUE(started);
    threads.push_back(std::move(*started));
  }
  for (platform::Thread& t : threads) ASSERT_TRUE(t.join());
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(outcomes[t], "ok") << t;
    EXPECT_EQ(shared_modes[t], 0555u) << t;
  }
  // Nothing is settled, so both requests of every thread stay in flight: 2 × 8.
  EXPECT_EQ(a->in_flight(), 2u * kThreads);
}

// The sender's side of the grant's receipt: decrypt, verify, and list the
// records as text.
struct ReadReceipt {
  attest::ReceiptTerminal terminal;
  std::vector<std::string> records;
};

// Streams the signed receipt into frames as the sender would receive them, then reads them back
// through a source that returns an empty optional after the last frame. Verification uses the
// receipt private key, the signing key as an SSH public key line, and the grant's ids, digest and
// policy. terminal.record_count records are then read from the spool.
Result<ReadReceipt> read_receipt(Authority& t, attest::SignedReceipt receipt) {
  std::vector<std::string> frames;
  VEZ_TRY(attest::send_encrypted_receipt_stream(std::move(receipt), [&](std::string f) -> Status {
    frames.push_back(std::move(f));
    return {};
  }));
  size_t next = 0;
  attest::ReceiptFrameSource source = [&]() -> Result<std::optional<std::string>> {
    if (next == frames.size()) return std::optional<std::string>();
    return std::optional<std::string>(frames[next++]);
  };
  const std::string public_line =
      crypto::format_ssh_public_key_line(crypto::ssh_public_key(t.receipt_key.public_key()), "r");
  const attest::TransferGrant& g = t.setup.record.grant;
  VEZ_TRY(attest::VerifiedReceipt verified,
          attest::read_verified_receipt(source, t.receipt_pair.private_key, public_line,
                                        g.enrollment_id, g.request_id, t.setup.grant_digest,
                                        t.setup.record.constraints.receipt_policy));
  ReadReceipt out{verified.terminal, {}};
  for (uint64_t i = 0; i < verified.terminal.record_count; ++i) {
    VEZ_TRY(attest::ReceiptRecord record, attest::read_receipt_record(verified.spool.get()));
    std::string line;
    // Operation lines use the variant index of the operation, the scope index and relative path,
    // and the disposition number, plus an optional message.
    if (auto* o = std::get_if<attest::OperationRecord>(&record)) {
      line = fmt::format("op {} {}/{} disposition {}{}", o->operation.index(), o->scope, o->path,
                         static_cast<int>(o->disposition),
                         o->message ? " " + *o->message : std::string());
    } else if (auto* f = std::get_if<attest::RefusalRecord>(&record)) {
      line = "refused " + f->message.value_or("");
    } else {
      const auto& s = std::get<attest::FinalStateRecord>(record);
      line = fmt::format("final {}/{} ", s.scope, s.path);
      if (std::holds_alternative<attest::FinalAbsent>(s.state)) {
        line += "absent";
      } else if (auto* obj = std::get_if<attest::FinalObject>(&s.state)) {
        line += fmt::format("kind {} size {}{}", static_cast<int>(obj->kind), obj->size,
                            obj->hash ? " hashed" : "");
      } else {
        line += "unobserved";
      }
    }
    out.records.push_back(std::move(line));
  }
  return out;
}

TEST_F(Authority, TheReceiptCoversWhatTheServerDid) {
  // hashed makes final states of files carry a hash, shown as "hashed".
  constraints().receipt_policy.hashed = true;
  auto a = build();
  ASSERT_TRUE(a);
  // A directory and a small file the server then makes; a file whose
  // lifecycle never finishes; a refused request.
  WireRequest mkdir = batch({mutation::CreateDirectory{.path = in("d")}});
  // Each request is authorized first. The test then does on disk what the server would do, then
  // settles with the server's response.
  auto made = a->authorize_request(mkdir, true);
  ASSERT_TRUE(made);
  ::mkdir(in("d").c_str(), 0700);
  a->settle(*made, resp::Applied{{std::nullopt}});
  WireRequest put = req::WriteSmallFiles{{small_file(in("d/f"), "data")}};
  auto written = a->authorize_request(put, true);
  ASSERT_TRUE(written);
  dir.write("home/incoming/d/f", "data");
  a->settle(*written, resp::Applied{{std::nullopt}});
  // A prepared file that is never finalized. Its lifecycle is still open when the receipt is made.
  WireRequest prepare = req::PrepareFile{.path = in("big"), .size = 10};
  auto prepared = a->authorize_request(prepare, true);
  ASSERT_TRUE(prepared);
  a->settle(*prepared, resp::Prepared{});
  // A refused request is recorded in the receipt too, and leaves nothing in flight.
  WireRequest outside = req::WriteSmallFiles{{small_file(root + "/.profile", "x")}};
  EXPECT_FALSE(a->authorize_request(outside, true));
  EXPECT_EQ(a->in_flight(), 0u);

  auto receipt = a->finish_and_issue_receipt();
  ASSERT_TRUE(receipt) << receipt.error().to_string();
  auto read = read_receipt(*this, std::move(*receipt));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->terminal.status, attest::ReceiptStatus::kFailed);
  // Records come in order: operations as settled, the refusal, the unfinished lifecycle with
  // disposition 2, then final states for d and d/f only. "big" gets no final state.
  const std::vector<std::string> expected = {
      "op 1 0/d disposition 0",
      "op 0 0/d/f disposition 0",
      "refused receiver mutation is outside the signed destination scopes",
      "op 0 0/big disposition 2 file lifecycle ended without a successful finalization",
      "final 0/d kind 0 size 0",
      "final 0/d/f kind 1 size 4 hashed",
  };
  EXPECT_EQ(read->records, expected);
  // touched_paths 2 are d and d/f. receiver_bytes 4 is the length of "data".
  EXPECT_EQ(read->terminal.summary.touched_paths, 2u);
  EXPECT_EQ(read->terminal.summary.receiver_bytes, 4u);

  // One receipt per grant; tracked requests are closed from then on.
  EXPECT_EQ(result_text(a->finish_and_issue_receipt()),
            "the receipt for this grant has already been issued");
  WireRequest late = req::WriteSmallFiles{{small_file(in("late"), "x")}};
  EXPECT_EQ(outcome(a->authorize_request(late, true)),
            "the signed grant is closed: its receipt has been issued");
}

TEST_F(Authority, ACleanCopyHasACleanReceiptAndAbsentPathsSayso) {
  auto a = build();
  ASSERT_TRUE(a);
  WireRequest put = req::WriteSmallFiles{{small_file(in("gone"), "x")}};
  auto written = a->authorize_request(put, true);
  ASSERT_TRUE(written);
  // The file is never written, so at finish the receiver observes the path as absent.
  a->settle(*written, resp::Applied{{std::nullopt}});  // deleted by someone else since
  auto receipt = a->finish_and_issue_receipt();
  ASSERT_TRUE(receipt) << receipt.error().to_string();
  auto read = read_receipt(*this, std::move(*receipt));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->terminal.status, attest::ReceiptStatus::kClean);
  // A single applied operation and its final state: the status is kClean, and the missing file is
  // recorded as "absent".
  EXPECT_EQ(read->records,
            (std::vector<std::string>{"op 0 0/gone disposition 0", "final 0/gone absent"}));
}

// Final states of more paths than one thread looks at: observed by several
// threads, written in byte order.
TEST_F(Authority, AReceiptOfManyPathsRecordsThemInByteOrder) {
  constraints().receipt_policy.hashed = true;
  op().limits.max_entries = 1000;
  auto a = build();
  ASSERT_TRUE(a);
  req::WriteSmallFiles put;
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    // 200 files spread over 7 directories. The std::set keeps the names in byte order, which is
    // the order expected for final states.
    std::string name = fmt::format("d{}/f{:03}", i % 7, i);
    put.files.push_back(small_file(in(name), "x"));
    names.insert(name);
  }
  WireRequest request = put;
  auto written = a->authorize_request(request, true);
  ASSERT_TRUE(written) << written.error().to_string();
  for (int d = 0; d < 7; ++d) ::mkdir(in(fmt::format("d{}", d)).c_str(), 0755);
  int n = 0;
  for (const std::string& name : names) {
    // Positions counted in sorted order. Unwritten paths must be recorded as absent.
    if (n++ % 10 != 3) dir.write("home/incoming/" + name, "x");  // every tenth is gone
  }
  // One empty error slot per file means every write was applied.
  a->settle(*written, resp::Applied{std::vector<std::optional<WireError>>(200)});
  auto receipt = a->finish_and_issue_receipt();
  ASSERT_TRUE(receipt) << receipt.error().to_string();
  auto read = read_receipt(*this, std::move(*receipt));
  ASSERT_TRUE(read) << read.error().to_string();
  // The first 200 records are the operation records, and the final states follow.
  std::vector<std::string> finals(read->records.begin() + 200, read->records.end());
  std::vector<std::string> expected;
  n = 0;
  for (const std::string& name : names) {
    expected.push_back("final 0/" + name + (n++ % 10 != 3 ? " kind 1 size 1 hashed" : " absent"));
  }
  EXPECT_EQ(finals, expected);
}

TEST_F(Authority, NoReceiptWhileRequestsAreInFlightAtTheDeadline) {
  auto a = build();
  ASSERT_TRUE(a);
  for (const char* name : {"a", "b"}) {
    WireRequest put = req::WriteSmallFiles{{small_file(in(name), "x")}};
    ASSERT_TRUE(a->authorize_request(put, true));
  }
  // Two requests were never settled at the deadline. This refusal also uses up the grant's one
  // receipt.
  clock.now = kDeadline;
  EXPECT_EQ(result_text(a->finish_and_issue_receipt()),
            "2 request(s) were still in flight at the grant deadline; no receipt can be issued");
  EXPECT_EQ(result_text(a->finish_and_issue_receipt()),
            "the receipt for this grant has already been issued");
}

}  // namespace
}  // namespace vez::restricted

namespace vez::restricted {
namespace {

// A grant that commits to a mapping: nothing is touched before the mapping
// is verified, then only what it names (parents only as directories and
// observations), and the mapping's expected digest is the one that holds.
TEST_F(Authority, ASignedMappingDecidesWhatMayBeTouched) {
  // The grant commits to a mapping manifest. It is given as one JSON line mapping source a to
  // destination x/a with a BLAKE3 expected hash.
  const std::string hash(64, 'a');
  const std::string manifest =
      "{\"src\":{\"encoding\":\"utf-8\",\"value\":\"a\"},"
      "\"dst\":{\"encoding\":\"utf-8\",\"value\":\"x/a\"},"
      "\"expected_hash\":{\"algorithm\":\"blake3\",\"value\":\"" + hash + "\"}}\n";
  const MappingCommitment commitment = commit_mapping_manifest(manifest);
  // The commitment's digest is copied into the signed form's digest array.
  attest::MappingCommitment signed_commitment{commitment.bytes, {}};
  std::copy(commitment.digest.begin(), commitment.digest.end(),
            signed_commitment.digest.begin());
  constraints().mapping = signed_commitment;
  auto a = build();
  ASSERT_TRUE(a);
  auto ask = [&](WireRequest request, bool control = true) {
    return outcome(a->authorize_request(request, control));
  };
  // Until the mapping has been admitted and checked against the commitment, even an observation is
  // refused.
  const std::string not_verified = "the signed mapping must be verified before filesystem access";
  EXPECT_EQ(ask(req::Stat{.paths = {destination}}), not_verified);
  EXPECT_EQ(ask(req::WriteSmallFiles{{small_file(in("x/a"), "y")}}), not_verified);
  // Offset 0, the whole manifest, and true to mark it as the last chunk. That ends admission, so a
  // repeat is refused.
  req::AdmitMapping chunk{0, std::vector<uint8_t>(manifest.begin(), manifest.end()), true};
  EXPECT_EQ(ask(chunk, false), "mapping admission requires the signed control connection");
  EXPECT_EQ(ask(chunk), "ok");
  EXPECT_EQ(ask(chunk), "mapping admission is already closed");

  struct Case {
    std::string name;
    WireRequest request;
    std::string expected;
  };
  const std::string not_named = "path is not authorized by the signed mapping";
  // After admission, only mapped paths may be touched. Their parents, and the destination itself,
  // may only be observed or created as directories. A file with an expected hash must be finalized
  // with a check, which rules out a small-file write. Recursive scans are refused.
  const std::vector<Case> cases = {
      {"the destination observed", req::Stat{.paths = {destination}}, "ok"},
      {"a parent observed", req::Stat{.paths = {in("x")}}, "ok"},
      {"a path the mapping does not name", req::Stat{.paths = {in("y")}}, not_named},
      {"a parent made", batch({mutation::CreateDirectory{.path = in("x"), .mode = 0755}}), "ok"},
      {"a parent written as a file", req::WriteSmallFiles{{small_file(in("x"), "y")}}, not_named},
      {"the destination written as a file",
       req::WriteSmallFiles{{small_file(destination, "y")}}, not_named},
      {"a file beside the mapped one", req::WriteSmallFiles{{small_file(in("x/b"), "y")}},
       not_named},
      {"the mapped file with a digest to check",
       req::WriteSmallFiles{{small_file(in("x/a"), "y")}},
       "expected-hash files require checked finalization"},
      {"a scan of the destination", req::Scan{.root = destination},
       "mapping grants do not authorize recursive destination scans"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(c.request), c.expected);
  }
  // A path outside the destination is an error rather than "no digest". The mapped file carries
  // the committed hash, and its parent x has none.
  EXPECT_EQ(result_text(a->expected_digest_for_path(root + "/other")),
            "mapping path is outside the destination");
  auto expected = a->expected_digest_for_path(in("x/a"));
  ASSERT_TRUE(expected && *expected);
  EXPECT_EQ((*expected)->value, hash);
  EXPECT_FALSE(a->expected_digest_for_path(in("x")).value());
}

// The directories a signed mapping names, listed or implied by the entries
// it lists: made with 0755 when missing, kept (never replaced) when they
// exist; later only their permissions change, as the receiver manages
// them, and only for a directory seen before the copy or made by it.
TEST_F(Authority, DirectoriesASignedMappingNames) {
  // Builds one manifest line. The optional kind marks a listed directory.
  auto entry = [](const std::string& src, const std::string& dst, const char* kind = nullptr) {
    std::string line = "{\"src\":{\"encoding\":\"utf-8\",\"value\":\"" + src +
                       "\"},\"dst\":{\"encoding\":\"utf-8\",\"value\":\"" + dst + "\"}";
    if (kind) line += std::string(",\"kind\":\"") + kind + "\"";
    return line + "}\n";
  };
  // x/a implies x and p/b implies p, d is a listed directory, and f is a listed file.
  const std::string manifest =
      entry("a", "x/a") + entry("b", "p/b") + entry("d", "d", "dir") + entry("f", "f");
  const MappingCommitment commitment = commit_mapping_manifest(manifest);
  attest::MappingCommitment signed_commitment{commitment.bytes, {}};
  std::copy(commitment.digest.begin(), commitment.digest.end(),
            signed_commitment.digest.begin());
  constraints().mapping = signed_commitment;
  // Needed for the later SetMetadata rows, which are rewritten by receiver-managed modes.
  op().options.receiver_managed_modes = true;
  // x (implied by x/a) is there before the copy, with bits of its own; f
  // (listed) is a file.
  ::mkdir(in("x").c_str(), 0750);
  ::chmod(in("x").c_str(), 0750);
  dir.write("home/incoming/f", "old");
  // Recorded so the rows can expect x's inode as its precondition.
  struct stat x {};
  ::stat(in("x").c_str(), &x);
  auto a = build();
  ASSERT_TRUE(a);
  WireRequest chunk = req::AdmitMapping{0, std::vector<uint8_t>(manifest.begin(), manifest.end()),
                                        true};
  ASSERT_EQ(outcome(a->authorize_request(chunk, true)), "ok");

  // Renders a precondition as new, existing <inode>, unchanged or none, for comparison.
  auto shown = [](const PathPrecondition& p) -> std::string {
    if (std::holds_alternative<NewPath>(p)) return "new";
    if (auto* e = std::get_if<ExistingPath>(&p)) return fmt::format("existing {}", e->ino);
    if (std::holds_alternative<UnchangedPath>(p)) return "unchanged";
    return "none";
  };
  const std::string x_ino = fmt::format("existing {}", x.st_ino);
  // Refusal text for metadata changes on a parent the receiver has not confirmed or did not see.
  const std::string kept_parent = "mapping cannot change metadata of an existing implicit parent";
  struct Case {
    std::string name;
    DestinationMutation item;
    std::string expected;  // "ok" or the refusal
    uint32_t mode = 0;     // as the server gets it
    std::string precondition;
    uint8_t flags = 0;
  };
  // In order: each row sees what the rows before it recorded.
  const std::vector<Case> made = {
      {"an implied parent that exists is kept, pinned to what was seen",
       mutation::CreateDirectory{.path = in("x"), .mode = 0700}, "ok", 0755, x_ino},
      {"an implied parent that is missing is made", mutation::CreateDirectory{.path = in("p")},
       "ok", 0755, "new"},
      {"a listed directory the sender makes new is not looked at",
       mutation::CreateDirectory{.path = in("d"), .mode = 0777, .precondition = NewPath{}}, "ok",
       0755, "new"},
      {"the destination itself", mutation::CreateDirectory{.path = destination}, "ok", 0755,
       fmt::format("existing {}", [&] {
         struct stat st {};
         ::stat(destination.c_str(), &st);
         return st.st_ino;
       }())},
      {"a listed name that holds a file is not replaced by a directory",
       mutation::CreateDirectory{.path = in("f")},
       "signed grant creates nothing: " + in("f") + " exists but is not a directory"},
      {"an implied parent swapped for another directory",
       mutation::CreateDirectory{.path = in("x"),
                                 .precondition = UnchangedPath{x.st_dev, x.st_ino + 1, 0, 0}},
       "requested identity for " + in("x") + " does not match the object the receiver observed"},
      {"a directory the mapping does not name", mutation::CreateDirectory{.path = in("e")},
       "path is not authorized by the signed mapping"},
  };
  // Kept so p's creation can be settled later, after the metadata rows run.
  std::optional<RequestAuthorization> made_p;
  for (const Case& c : made) {
    SCOPED_TRACE(c.name);
    WireRequest request = batch({c.item});
    auto got = a->authorize_request(request, true);
    ASSERT_EQ(outcome(got), c.expected);
    if (!got) continue;
    // Every admitted CreateDirectory is rewritten to mode 0755, whatever was asked. An existing
    // directory gets its observed inode as precondition and a missing one gets NewPath.
    const auto& m = std::get<mutation::CreateDirectory>(
        std::get<req::ApplyMutations>(request).mutations[0]);
    EXPECT_EQ(m.mode, c.mode);
    EXPECT_EQ(shown(m.precondition), c.precondition);
    if (m.path == in("p")) made_p = *got;
  }
  ASSERT_TRUE(made_p);

  auto metadata = [&](const std::string& path, uint32_t mode, uint8_t flags) {
    return mutation::SetMetadata{.path = path, .meta = {.mode = S_IFDIR | mode}, .flags = flags};
  };
  // On a parent, only the permission bits may change, and only when the receiver saw it before the
  // copy or confirmed making it. Ownership and times are refused. x keeps its own 0750. A row
  // asking nothing passes with no precondition and flags 0.
  const std::vector<Case> changed = {
      {"an existing parent keeps its own bits", metadata(in("x"), 0777, kMetaPermissions), "ok",
       0750, "unchanged", kMetaPermissions},
      {"ownership of a parent", metadata(in("x"), 0755, 0x02), kept_parent},
      {"times of a parent", metadata(in("x"), 0755, 0x08), kept_parent},
      {"nothing asked, nothing changed", metadata(in("x"), 0700, 0), "ok", 0755, "none", 0},
      {"a parent the server made but the receiver has not confirmed",
       metadata(in("p"), 0777, kMetaReceiverModes), kept_parent},
      {"a listed file the receiver never recorded", metadata(in("x/a"), 0644, kMetaPermissions),
       kept_parent},
  };
  auto run = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      WireRequest request = batch({c.item});
      auto got = a->authorize_request(request, true);
      ASSERT_EQ(outcome(got), c.expected);
      if (!got) continue;
      const auto& m =
          std::get<mutation::SetMetadata>(std::get<req::ApplyMutations>(request).mutations[0]);
      EXPECT_EQ(m.meta.mode & 07777, c.mode);
      EXPECT_EQ(m.flags, c.flags);
      EXPECT_EQ(shown(m.precondition), c.precondition);
      // Each admitted change is settled at once, so the next row sees it.
      a->settle(*got, resp::Applied{{std::nullopt}});
    }
  };
  ::mkdir(in("p").c_str(), 0700);
  // p now exists on disk, but its creation has not been settled, so the "not confirmed" row is
  // refused.
  run(changed);
  // Once the server's answer confirmed p, its mode is the receiver's: 0755
  // under the umask, whatever the sender asked for.
  a->settle(*made_p, resp::Applied{{std::nullopt}});
  run({{"a parent the copy made", metadata(in("p"), 0700, kMetaReceiverModes), "ok", 0755,
        "unchanged", kMetaPermissions}});
}

TEST_F(Authority, AGrantWithoutAMappingAdmitsNone) {
  // Without a committed mapping, a mapping chunk is refused outright, even an empty final one.
  auto a = build();
  ASSERT_TRUE(a);
  WireRequest chunk = req::AdmitMapping{0, {}, true};
  EXPECT_EQ(outcome(a->authorize_request(chunk, true)), "this grant does not authorize a mapping");
}

}  // namespace
}  // namespace vez::restricted
