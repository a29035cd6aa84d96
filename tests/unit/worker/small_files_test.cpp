// The small-file writers against the worker session's own small-copy
// session on temporary directories: a registered root or per-request
// guards, partial files beside their targets and publication by rename or
// exchange.
#include "worker/small_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include "fsops/metadata_apply.h"
#include "fsops/rooted_change.h"
#include "testing/as_user.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"
#include "worker/destination_root.h"
#include "worker/worker_small_files.h"
#include "worker_fixture.h"

namespace vez {
namespace {

using namespace metadata_flag;


// The worker session's own small-copy session over a fresh worker state,
// behind a recorder that counts what was asked of it and can stand in for
// the capacity inspection.
class TestSession final : public SmallCopySession {
 public:
  // Every TestSession starts with transfer integrity on, so an item whose hash does not match its
  // data is refused; RequestLimits turns it off again to show that the same corrupt item is then
  // copied.
  TestSession() { state.hash_policy.transfer_integrity = true; }

  // state is declared before real, so it is constructed first and already exists when real is
  // built from it; swapping the two declarations would build real from an unconstructed state.
  WorkerSessionState state = testing::new_worker_state();
  WorkerSmallCopySession real{state};
  // Capacity inspection: the real one unless told otherwise.
  std::optional<DestinationFilesystemInfo> forced_info;
  // When set, this wins over forced_info: the inspection fails before either a forced answer or
  // the real inspection is consulted.
  bool inspection_fails = false;
  // What was asked of the session.
  int dropped = 0;
  // Entries are recorded before they are forwarded, so a repair that the real session then refuses
  // is still counted here.
  std::vector<mutation::RepairFileMetadata> repairs;
  // Each target's display name, in the order publication was asked for, whether or not that
  // publication then succeeded.
  std::vector<std::string> publications;
  // The mode each partial had when its publication was asked for.
  std::vector<mode_t> published_modes;

  // Installs `directory` as the destination root; paths are bare names.
  Status install_root(const std::string& directory) {
    VEZ_TRY(ConfinedRoot root, open_confined_root(directory));
    // The confined root's descriptor moves into the state's registration, so later requests on
    // this session resolve against dest.
    return install_destination_root(state, std::move(root.fd), std::nullopt);
  }

  std::optional<DigestBuffer> transfer_digest(std::span<const uint8_t> data) override {
    return real.transfer_digest(data);
  }
  Result<std::optional<DestinationTarget>> resolve_destination_authority(
      std::string_view path, const std::optional<ContainerGuard>& guard) override {
    return real.resolve_destination_authority(path, guard);
  }
  void drop_held_descriptors(const DestinationTarget& target) override {
    // Counted before forwarding; WritesThroughPartials expects three drops for four items because
    // the corrupt one fails before its target is resolved.
    ++dropped;
    real.drop_held_descriptors(target);
  }
  Result<std::optional<OpenedPartial>> open_or_replace_partial(const DestinationTarget& target,
                                                               const PartialIdentity& identity,
                                                               mode_t mode) override {
    return real.open_or_replace_partial(target, identity, mode);
  }
  Status publish_partial_file(const DestinationTarget& target, const OpenedPartial& partial,
                              const PathPrecondition& precondition) override {
    // Recorded before the real publication, so a target whose publication fails, such as a
    // directory, is listed too.
    publications.push_back(target.display);
    struct stat st {};
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type; if
    // fstat fails no mode is recorded, so this list can be shorter than publications.
    if (::fstat(partial.fd.get(), &st) == 0) published_modes.push_back(st.st_mode & 07777);
    return real.publish_partial_file(target, partial, precondition);
  }
  Status write_all_at_start(int fd, std::span<const uint8_t> data) override {
    return real.write_all_at_start(fd, data);
  }
  Status check_precondition_on_descriptor(int fd, const DestinationTarget& target,
                                          const PathPrecondition& p) override {
    return real.check_precondition_on_descriptor(fd, target, p);
  }
  Status check_handle_identity(int fd, const DestinationTarget& target, uint64_t dev,
                               uint64_t ino) override {
    return real.check_handle_identity(fd, target, dev, ino);
  }
  Status check_path_matches_handle(const DestinationTarget& target, const struct stat& handle,
                                   const PathPrecondition& p) override {
    return real.check_path_matches_handle(target, handle, p);
  }
  Status check_descriptor_still_matches(int fd, const DestinationTarget& target,
                                        const PathPrecondition& p) override {
    return real.check_descriptor_still_matches(fd, target, p);
  }
  bool is_fresh_control_session() const override { return real.is_fresh_control_session(); }
  // A forced failure comes first, then a forced answer, and only then the real inspection of the
  // selected destination; CapacityPreflight forces one of the first two in every case.
  Result<DestinationFilesystemInfo> inspect_selected_destination(const CheckedDestination& selected,
                                                                 bool check_empty) override {
    if (inspection_fails) return fail("inspection failed");
    if (forced_info) return *forced_info;
    return real.inspect_selected_destination(selected, check_empty);
  }
  Status install_small_copy_root(CheckedDestination selected,
                                 std::optional<std::string_view> prefix) override {
    return real.install_small_copy_root(std::move(selected), prefix);
  }
  Result<std::string> check_destination_path_in_root(std::string_view path) override {
    return real.check_destination_path_in_root(path);
  }
  Status apply_repair_metadata(const mutation::RepairFileMetadata& entry) override {
    repairs.push_back(entry);
    return real.apply_repair_metadata(entry);
  }
};

// Computes the BLAKE3 digest of the data and copies it into the fixed form items carry, so a fresh
// item's hash matches its data until a test flips a bit of it.
Digest32 blake3_of(const std::vector<uint8_t>& data) {
  DigestBuffer d = digest_bytes(HashAlgorithm::kBlake3,
                                std::span<const unsigned char>(data.data(), data.size()));
  Digest32 out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// An empty string gives empty data, which WriteSmallFiles still publishes as an empty file.
std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class SmallFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory is opened for search by others so that code run as the nobody user
    // can reach dest beneath it.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    // dest starts empty for every test, which the exact listing comparisons rely on.
    ASSERT_EQ(::mkdir(dest().c_str(), 0755), 0);
  }
  std::string dest() const { return tmp_.join("dest"); }
  std::string at(const std::string& name) const { return dest() + "/" + name; }
  std::string read(const std::string& name) const { return tmp_.read("dest/" + name); }
  void write(const std::string& name, const std::string& content) const {
    tmp_.write("dest/" + name, content);
  }
  static struct stat lstat_of(const std::string& path) {
    struct stat st {};
    // EXPECT rather than ASSERT: a failed lstat is reported with its path and a zeroed stat is
    // returned, so the calling test keeps running.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }
  // The names in the destination directory, sorted.
  std::vector<std::string> listing() const {
    // A fresh confined root per call reads the directory itself through an empty relative path;
    // sorting makes comparisons independent of directory order, and dot-prefixed partials are
    // listed like any other name.
    auto root = open_confined_root(dest());
    EXPECT_TRUE(root.has_value());
    auto names = read_confined_directory(*root, RelativePath());
    EXPECT_TRUE(names.has_value());
    std::sort(names->begin(), names->end());
    return *names;
  }

  testing::TempDir tmp_;
};

// ---------------------------------------------------------------------------
// WriteSmallFiles

class WriteSmallFilesTest : public SmallFilesTest {
 protected:
  void SetUp() override {
    SmallFilesTest::SetUp();
    // Every WriteSmallFiles test starts with dest registered as the session's root, so item paths
    // are bare names relative to it.
    ASSERT_OK(session_.install_root(dest()));
  }

  static SmallFileWrite item(std::string path, std::string_view data, PathPrecondition p = {},
                             MetadataFlags flags = 0, uint32_t mode = 0644) {
    SmallFileWrite w;
    w.path = std::move(path);
    w.copy_id[0] = 7;
    w.data = bytes(data);
    // The hash is taken from the data as set here; a test that changes data afterwards must
    // recompute it, as the stale-precondition step does.
    w.hash = blake3_of(w.data);
    // Mode defaults to 0644 and mtime to 1234567 seconds, the value the tests read back from
    // st_mtim when kTimes is requested.
    w.meta = Meta{mode, 0, 0, 1234567, 0};
    w.flags = flags;
    w.precondition = std::move(p);
    return w;
  }

  std::vector<std::optional<std::string>> messages(const resp::Applied& applied) {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : applied.results) {
      // One entry per request item, in request order: nullopt for success, otherwise the error's
      // message.
      out.push_back(r ? std::optional(r->message) : std::nullopt);
    }
    return out;
  }

  TestSession session_;
};

TEST_F(WriteSmallFilesTest, WritesThroughPartialsAndAnswersEachItemInOrder) {
  ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
  write("existing", "old old old");
  req::WriteSmallFiles request;
  // NewPath with kPermissions and kTimes: the file is created with mode 0640 and mtime 1234567,
  // both checked below.
  request.files.push_back(item("new", "fresh", NewPath{}, kPermissions | kTimes, 0640));
  request.files.push_back(item("sub", "x"));  // a directory: publication fails
  // NoPrecondition over an existing file with empty data: the old eleven bytes are replaced by an
  // empty file.
  request.files.push_back(item("existing", "", NoPrecondition{}));
  auto bad = item("corrupt", "data");
  // Flipping one bit of the first hash byte makes the item fail the integrity check enabled in
  // TestSession's constructor.
  bad.hash[0] ^= 1;
  request.files.push_back(bad);
  resp::Applied applied = write_small_files(session_, request);

  auto m = messages(applied);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], std::nullopt);
  ASSERT_TRUE(m[1].has_value());
  EXPECT_TRUE(m[1]->starts_with("publish confined path sub: ")) << *m[1];
  EXPECT_EQ(m[2], std::nullopt);
  EXPECT_EQ(m[3], "block hash mismatch on receive");
  // A publication failure keeps the system's errno (EISDIR for a directory target) under the
  // catch-all class, while the hash mismatch carries no OS class at all.
  EXPECT_EQ(applied.results[1]->io_kind, ErrorClass::kOther);
  EXPECT_EQ(applied.results[1]->raw_os_error, EISDIR);
  EXPECT_EQ(applied.results[3]->io_kind, std::nullopt);

  EXPECT_EQ(read("new"), "fresh");
  struct stat st = lstat_of(at("new"));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567);
  EXPECT_EQ(read("existing"), "") << "empty data still publishes";
  EXPECT_EQ(session_.dropped, 3) << "the corrupt item stops before resolving";
  // The failed item's partial went with its failure: nothing is left.
  EXPECT_EQ(listing(), (std::vector<std::string>{"existing", "new", "sub"}));
}

TEST_F(WriteSmallFilesTest, PartialCreationModeFollowsTheFlags) {
  struct Case {
    MetadataFlags flags;
    mode_t created;
  };
  // The partial is observed as its publication is asked for; the target is
  // a directory, so publication fails and the partial goes.
  for (const Case& c : {Case{kPermissions, 0750}, Case{kReceiverMode, 0750},
                        Case{kPermissions | kGroup, 0600}, Case{0, 0600}}) {
    // Each case gets its own directory target named by its flag value, so one case's leftovers
    // never meet another's.
    std::string name = "d" + std::to_string(c.flags);
    ASSERT_EQ(::mkdir(at(name).c_str(), 0755), 0);
    req::WriteSmallFiles request;
    // Mode 0104750 is a regular file with setuid and 0750; the directory target makes publication
    // fail after metadata was applied to the partial.
    auto w = item(name, "abc", NoPrecondition{}, c.flags, 0104750);
    // The requested group is the one dest already has, so the kGroup case asks for no change of
    // group.
    w.meta.gid = lstat_of(dest()).st_gid;
    request.files.push_back(w);
    // Cleared per case so the comparison sees only this case's single publication.
    session_.published_modes.clear();
    resp::Applied applied = write_small_files(session_, request);
    ASSERT_TRUE(applied.results[0].has_value());
    // Metadata was applied to the partial before publication failed.
    mode_t expected = (c.flags & (kPermissions | kReceiverMode)) ? 04750 : c.created;
    EXPECT_EQ(session_.published_modes, std::vector<mode_t>{expected}) << int(c.flags);
    // The failed publication took the partial with it: no name beginning with a dot, the target
    // name and '.vez-tmp.' remains.
    for (const auto& n : listing()) {
      EXPECT_FALSE(n.starts_with("." + name + ".vez-tmp.")) << n;
    }
  }
}

TEST_F(WriteSmallFilesTest, InPlaceWrites) {
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  write("regular", "0123456789");
  ASSERT_EQ(::symlink("regular", at("link").c_str()), 0);
  struct stat regular = lstat_of(at("regular"));

  // A guard naming dest by path, device and inode; combined with the root already registered in
  // session_, it gives the first item mixed authorities.
  ContainerGuard guard{dest(), lstat_of(dest()).st_dev, lstat_of(dest()).st_ino};
  req::WriteSmallFiles request;
  // An absolute path, as guarded items use; neither session below ever creates it.
  auto guarded = item(dest() + "/g", "x", NoPrecondition{});
  guarded.in_place = true;
  guarded.guard = guard;
  request.files.push_back(guarded);
  auto dir = item("dir", "x");
  dir.in_place = true;
  request.files.push_back(dir);
  // Default-constructed precondition; in place means regular keeps its inode while its ten bytes
  // become three.
  auto any = item("regular", "abc");
  any.in_place = true;
  request.files.push_back(any);
  // In-place write through a symlink: the link itself is replaced by a regular file holding the
  // data, and regular is left as the previous item wrote it.
  auto link = item("link", "via link");
  link.in_place = true;
  request.files.push_back(link);
  // An in-place item under NewPath creates the file with the requested mode 0604.
  auto fresh = item("fresh", "new", NewPath{}, kPermissions, 0604);
  fresh.in_place = true;
  request.files.push_back(fresh);
  // NewPath over an existing file fails with EEXIST (17) from the confined create.
  auto taken = item("regular", "nope", NewPath{});
  taken.in_place = true;
  request.files.push_back(taken);
  // One past the real inode never names regular, so the existing-path check refuses and regular
  // keeps 'abc'.
  auto stale = item("regular", "nope", ExistingPath{regular.st_dev, regular.st_ino + 1});
  stale.in_place = true;
  request.files.push_back(stale);

  auto m = messages(write_small_files(session_, request));
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[0], "destination request mixes registered and guarded root authorities");
  EXPECT_EQ(m[1], "destination dir is a directory");
  EXPECT_EQ(m[2], std::nullopt);
  EXPECT_EQ(m[3], std::nullopt);
  EXPECT_EQ(m[4], std::nullopt);
  EXPECT_EQ(m[5], "create regular: create confined file regular: File exists (os error 17)");
  EXPECT_EQ(m[6], "destination regular changed after the existing-path precondition was checked");

  EXPECT_EQ(read("regular"), "abc");
  EXPECT_EQ(lstat_of(at("regular")).st_ino, regular.st_ino) << "written in place";
  EXPECT_TRUE(S_ISREG(lstat_of(at("link")).st_mode)) << "the link itself was replaced";
  EXPECT_EQ(read("link"), "via link");
  EXPECT_EQ(read("fresh"), "new");
  EXPECT_EQ(lstat_of(at("fresh")).st_mode & 07777, 0604u);
  struct stat none {};
  EXPECT_EQ(::lstat(at("g").c_str(), &none), -1);

  // Under a guard alone, an in-place write is refused as such.
  TestSession guarded_only;
  // A fresh TestSession has no registered root, so the guard is the only authority and the refusal
  // is about the in-place request itself.
  req::WriteSmallFiles alone;
  alone.files.push_back(guarded);
  EXPECT_EQ(messages(write_small_files(guarded_only, alone))[0],
            "guarded small-file updates require atomic publication");
  EXPECT_EQ(::lstat(at("g").c_str(), &none), -1);
}

TEST_F(WriteSmallFilesTest, UpdatesOfExistingFilesAreAtomicAndKeepTheirAttributes) {
  write("config", "the old content");
  ASSERT_EQ(::chmod(at("config").c_str(), 0640), 0);
  // Owner 4321 and mode 0640 differ from the item's defaults; only kTimes is requested, so both
  // must survive the publication of the new content.
  ASSERT_EQ(::chown(at("config").c_str(), 4321, 4321), 0);
  struct stat before = lstat_of(at("config"));
  req::WriteSmallFiles request;
  request.files.push_back(item("config", "the new content, longer than before",
                               ExistingPath{before.st_dev, before.st_ino}, kTimes));
  // ExistingPath with the file's current identity lets this first update through.
  auto m = messages(write_small_files(session_, request));
  EXPECT_EQ(m, (std::vector<std::optional<std::string>>{std::nullopt}));
  struct stat after = lstat_of(at("config"));
  EXPECT_EQ(read("config"), "the new content, longer than before");
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, 4321u);
  EXPECT_EQ(after.st_gid, 4321u);
  EXPECT_EQ(after.st_mtim.tv_sec, 1234567);
  // Only config remains: no partial is left beside it after a successful publication.
  EXPECT_EQ(listing(), std::vector<std::string>{"config"});

  // A stale precondition changes nothing.
  request.files[0].data = bytes("never");
  request.files[0].hash = blake3_of(request.files[0].data);
  // The refusal leaves the content from the first update in place.
  m = messages(write_small_files(session_, request));
  ASSERT_TRUE(m[0].has_value());
  EXPECT_EQ(*m[0], "confined destination config changed before publication");
  EXPECT_EQ(read("config"), "the new content, longer than before");
}

TEST_F(WriteSmallFilesTest, WithoutARootNorAGuardNothingIsWritten) {
  // Dropping the registered root leaves neither a root nor a guard, so each item is refused before
  // any file operation.
  session_.state.destination_root.reset();
  req::WriteSmallFiles request;
  request.files.push_back(item("a", "x"));
  auto m = messages(write_small_files(session_, request));
  EXPECT_EQ(m[0], "destination mutation before a destination root was registered");
}

// ---------------------------------------------------------------------------
// CopySmallFiles

class CopySmallFilesTest : public SmallFilesTest {
 protected:
  SmallCopyFile file(const std::string& name, std::string_view data, int64_t mtime = 1000,
                     uint32_t nsec = 0) const {
    SmallCopyFile f;
    // Paths carry the 'dst/' prefix the request declares; the file lands under the remaining name
    // directly inside dest.
    f.path = "dst/" + name;
    f.data = bytes(data);
    f.hash = blake3_of(f.data);
    // Default mtime 1000 seconds, which the quick-check tests set on destination files so that
    // they match.
    f.meta = Meta{0644, 0, 0, mtime, nsec};
    return f;
  }
  SmallCopy request(std::vector<SmallCopyFile> files, MetadataFlags flags = 0) const {
    SmallCopy r;
    // dest is the directory and 'dst/' the prefix every file path must begin with; after a
    // successful copy the session records the prefix without its trailing slash.
    r.directory = dest();
    r.mode = SymlinkPolicy::kRefuse;
    r.prefix = "dst/";
    r.copy_id[0] = 9;
    r.flags = flags;
    r.files = std::move(files);
    return r;
  }
  static const SmallCopyPublished* published(const resp::SmallFilesCopied& reply) {
    // Non-null only when the copy went through to publication; capacity refusals and unsupported
    // targets are other outcome alternatives.
    return std::get_if<SmallCopyPublished>(&reply.response.outcome);
  }
  void set_mtime(const std::string& name, int64_t sec, long nsec) {
    // UTIME_OMIT leaves the access time alone; AT_SYMLINK_NOFOLLOW sets the entry's own
    // modification time.
    struct timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  TestSession session_;
};

TEST_F(CopySmallFilesTest, RequestLimits) {
  // An empty request is refused, as is one over the 64-file limit.
  EXPECT_ERROR_TEXT(copy_small_files(session_, request({})),
                    "small copy carries 0 files; the limit is 64");
  std::vector<SmallCopyFile> many;
  for (int i = 0; i < 65; ++i) many.push_back(file("f" + std::to_string(i), "x"));
  EXPECT_ERROR_TEXT(copy_small_files(session_, request(many)),
                    "small copy carries 65 files; the limit is 64");

  // 1048576 bytes is accepted per file; one byte more is refused.
  std::string mib(1048576, 'm');
  EXPECT_ERROR_TEXT(copy_small_files(session_, request({file("big", mib + "!")})),
                    "small copy file exceeds 1048576 bytes");
  std::vector<SmallCopyFile> five;
  // Five files of exactly 1048576 bytes each pass the per-file limit, so this refusal comes from
  // the total, which must therefore lie below 5242880 bytes.
  for (int i = 0; i < 5; ++i) five.push_back(file("m" + std::to_string(i), mib));
  EXPECT_ERROR_TEXT(copy_small_files(session_, request(five)),
                    "small copy exceeds its total byte limit");

  auto corrupt = file("c", "data");
  // Flipping the last hash byte gives a mismatch while integrity is on.
  corrupt.hash[31] ^= 1;
  EXPECT_ERROR_TEXT(copy_small_files(session_, request({corrupt})),
                    "block hash mismatch on receive");
  // The refusals above left session_ fresh, so with integrity off the same corrupt item is copied
  // with its real bytes.
  session_.state.hash_policy.transfer_integrity = false;
  ASSERT_OK(copy_small_files(session_, request({corrupt})));
  EXPECT_EQ(read("c"), "data");
}

TEST_F(CopySmallFilesTest, PathsMustNameOneEntryBeneathThePrefix) {
  struct Case {
    std::string prefix, path, error;
  };
  const std::string beneath = "small copy path is not beneath the request prefix";
  const std::string one = "small copy path must name one entry beneath the destination directory";
  // Accepted names reach the destination check, which fails on purpose.
  const std::string accepted = "the destination check";
  // Trailing slashes on the prefix are ignored ('dest///' accepts 'dest/a'), matching is by whole
  // component ('dest' does not cover 'destx/a'), the prefix itself is no entry, an empty prefix
  // accepts 'a' but not 'a/b', and an embedded NUL breaks the one-entry rule.
  const Case cases[] = {
      {"dest/", "dest/a", accepted}, {"dest///", "dest/a", accepted},
      {"dest/", "dest", beneath},    {"dest", "destx/a", beneath},
      {"dest", "other/a", beneath},  {"dest/", "dest/a/b", one},
      {"dest/", "dest//a", one},     {"dest/", "dest/..", one},
      {"dest/", "dest/.", one},      {"dest/", "dest/", one},
      {"/", "/a", accepted},         {"///", "/a", accepted},
      {"/", "/", beneath},           {"", "a", accepted},
      {"", "a/b", one},              {"dest", std::string("dest/a\0b", 8), one},
  };
  for (const auto& c : cases) {
    SmallCopy r = request({file("x", "x")});
    // A missing directory guarantees that any name passing the path rules still fails, at the
    // destination check.
    r.directory = tmp_.join("missing");
    r.prefix = c.prefix;
    r.files[0].path = c.path;
    auto reply = copy_small_files(session_, r);
    ASSERT_FALSE(reply.has_value()) << c.path;
    std::string text = reply.error().to_string();
    // Accepted names are recognised only by not failing with either path-rule message.
    if (c.error == accepted) {
      EXPECT_NE(text, beneath) << c.prefix << " " << c.path;
      EXPECT_NE(text, one) << c.prefix << " " << c.path;
    } else {
      EXPECT_EQ(text, c.error) << c.prefix << " " << c.path;
    }
  }
  // Two files naming 'a' are refused even though each path passes the rules alone.
  EXPECT_ERROR_TEXT(copy_small_files(session_, request({file("a", "1"), file("a", "2")})),
                    "small copy names one destination twice");
}

TEST_F(CopySmallFilesTest, EntriesThatAreNotRegularFilesChangeNothing) {
  write("real", "content");
  ASSERT_EQ(::symlink("real", at("link").c_str()), 0);
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  for (const char* name : {"link", "dir"}) {
    // A valid new file sits beside the unsupported one and is not written either: the whole
    // request changes nothing.
    auto reply = copy_small_files(session_, request({file("new", "n"), file(name, "x")}));
    ASSERT_OK(reply);
    EXPECT_TRUE(std::holds_alternative<SmallCopyUnsupportedTarget>(reply->response.outcome));
    // The reply anchors itself to dest by path and inode.
    EXPECT_EQ(reply->response.anchor.path, dest());
    EXPECT_EQ(reply->response.anchor.ino, lstat_of(dest()).st_ino);
    // An unsupported target leaves the session fresh, which the second pass of the loop relies on.
    EXPECT_TRUE(session_.is_fresh_control_session());
  }
  EXPECT_EQ(listing(), (std::vector<std::string>{"dir", "link", "real"}));
}

TEST_F(CopySmallFilesTest, CopiesQuickChecksAndContentMatches) {
  write("same-time", "AAAA");  // other bytes, same size and time: not read
  // Same size and the request's default mtime 1000: with kTimes this file is quick-checked and its
  // differing bytes are kept.
  set_mtime("same-time", 1000, 0);
  write("same-bytes", "BBBB");
  // Same bytes but mtime 5: the quick check fails, the contents match, and only the time is
  // repaired to 1000.
  set_mtime("same-bytes", 5, 0);
  // 'CCCC' against 'cccc' is equal in size but not in content, and 'D' is shorter; both are
  // copied.
  write("other-bytes", "CCCC");
  write("shorter", "D");

  auto copy = request({file("same-time", "aaaa"), file("same-bytes", "BBBB"),
                       file("other-bytes", "cccc"), file("shorter", "dddd"),
                       file("new", "eeee")},
                      kTimes);
  auto reply = copy_small_files(session_, copy);
  ASSERT_OK(reply);
  auto* p = published(*reply);
  ASSERT_NE(p, nullptr);
  std::vector<SmallCopyDisposition> dispositions;
  for (const auto& r : p->results) {
    EXPECT_EQ(r.error, std::nullopt);
    dispositions.push_back(r.disposition);
  }
  EXPECT_EQ(dispositions,
            (std::vector<SmallCopyDisposition>{
                SmallCopyDisposition::kQuickChecked, SmallCopyDisposition::kContentMatched,
                SmallCopyDisposition::kCopied, SmallCopyDisposition::kCopied,
                SmallCopyDisposition::kCopied}));
  EXPECT_EQ(read("same-time"), "AAAA");
  EXPECT_EQ(read("same-bytes"), "BBBB");
  EXPECT_EQ(lstat_of(at("same-bytes")).st_mtim.tv_sec, 1000) << "time repaired on the handle";
  EXPECT_EQ(read("other-bytes"), "cccc");
  EXPECT_EQ(read("shorter"), "dddd");
  EXPECT_EQ(read("new"), "eeee");
  EXPECT_EQ(listing(), (std::vector<std::string>{"new", "other-bytes", "same-bytes", "same-time",
                                                 "shorter"}));
  // The declared prefix 'dst/' is recorded without its trailing slash.
  EXPECT_EQ(session_.state.destination_prefix, "dst");

  // A successful copy consumes the session's freshness, so repeating the request is refused.
  EXPECT_ERROR_TEXT(copy_small_files(session_, copy),
                    "small copy is valid only on a fresh control session");
}

TEST_F(CopySmallFilesTest, WithoutTimesAnIdenticalFileIsContentMatched) {
  write("same", "same bytes");
  set_mtime("same", 1000, 0);
  // Without kTimes the quick check cannot succeed, so even a file with matching size and mtime has
  // its content compared.
  auto reply = copy_small_files(session_, request({file("same", "same bytes")}));
  ASSERT_OK(reply);
  ASSERT_NE(published(*reply), nullptr);
  EXPECT_EQ(published(*reply)->results[0].disposition, SmallCopyDisposition::kContentMatched);
}

TEST(SmallCopyQuickCheckTest, NanosecondsCompareAtTheDestinationsPrecision) {
  struct Case {
    long destination_nsec;
    uint32_t source_nsec;
    bool unchanged;
  };
  // The cases treat the destination's trailing zero digits as its precision: 120000000 has 10 ms
  // precision, so 129999999 truncates to 120000000 and matches while 130000000 does not; a
  // destination of 0 matches any source nanoseconds, and 123456789 needs an exact match.
  const Case cases[] = {
      {0, 123456789, true},           {123000000, 123999999, true},
      {123000000, 124000000, false},  {123456789, 123456789, true},
      {123456789, 123456780, false},  {500000000, 599999999, true},
      {120000000, 129999999, true},   {120000000, 130000000, false},
  };
  SmallCopyFile f;
  f.data = bytes("four");
  f.meta.mtime = 77;
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_size = 4;
  st.st_mtim.tv_sec = 77;
  for (const auto& c : cases) {
    st.st_mtim.tv_nsec = c.destination_nsec;
    f.meta.mtime_nsec = c.source_nsec;
    EXPECT_EQ(small_copy_quick_check(f, &st, kTimes), c.unchanged)
        << c.destination_nsec << " " << c.source_nsec;
  }
  // With seconds and size matching, each check below changes one condition: no kTimes, no
  // destination stat, size 5 against four bytes, and seconds 78 against 77.
  st.st_mtim.tv_nsec = 0;
  EXPECT_FALSE(small_copy_quick_check(f, &st, kPermissions)) << "needs TIMES";
  EXPECT_FALSE(small_copy_quick_check(f, nullptr, kTimes));
  st.st_size = 5;
  EXPECT_FALSE(small_copy_quick_check(f, &st, kTimes));
  st.st_size = 4;
  st.st_mtim.tv_sec = 78;
  EXPECT_FALSE(small_copy_quick_check(f, &st, kTimes));
}

TEST_F(CopySmallFilesTest, CapacityPreflight) {
  write("present", "p");
  // Builds an inspection answer; an empty optional leaves that field unknown.
  auto info = [](uint64_t bytes, std::optional<uint64_t> inodes, std::optional<bool> empty) {
    DestinationFilesystemInfo i;
    i.available_bytes = bytes;
    i.available_inodes = inodes;
    i.empty = empty;
    return i;
  };
  struct Case {
    const char* what;
    std::optional<DestinationFilesystemInfo> inspected;  // nullopt: the inspection fails
    std::optional<std::string> leaf;
    bool short_of_capacity;
  };
  // One four-byte file needs 4 bytes and 65 inodes here: 3 bytes or 64 inodes is short. A shortage
  // refuses only when the directory is known empty or the exact leaf is missing; a non-empty or
  // unknown directory and a failed inspection proceed.
  const Case cases[] = {
      {"too few bytes in an empty directory", info(3, {}, true), {}, true},
      {"too few inodes in an empty directory", info(1 << 20, 64, true), {}, true},
      {"enough of both", info(4, 65, true), {}, false},
      {"a directory that is not empty", info(3, {}, false), {}, false},
      {"emptiness unknown", info(3, {}, {}), {}, false},
      {"an exact leaf that does not exist", info(3, {}, false), "a", true},
      {"a failed inspection", std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    // A new session per case, since a copy that goes ahead leaves its session no longer fresh.
    TestSession session;
    session.forced_info = c.inspected;
    session.inspection_fails = !c.inspected;
    auto copy = request({file("a", "four")});
    copy.leaf = c.leaf;
    auto reply = copy_small_files(session, copy);
    ASSERT_OK(reply);
    bool refused = std::holds_alternative<SmallCopyCapacityShort>(reply->response.outcome);
    EXPECT_EQ(refused, c.short_of_capacity) << c.what;
    // A capacity refusal keeps the session fresh; a copy that went ahead does not.
    EXPECT_EQ(session.is_fresh_control_session(), refused) << c.what;
    std::vector<std::string> expected = {"present"};
    if (!refused) expected.insert(expected.begin(), "a");
    EXPECT_EQ(listing(), expected) << c.what;
    ::unlink(at("a").c_str());
  }
}

TEST_F(CopySmallFilesTest, QuickCheckedFilesGetOnlyRequestedRepairs) {
  write("owned", "four");
  set_mtime("owned", 1000, 0);
  ASSERT_EQ(::chmod(at("owned").c_str(), 0600), 0);
  // Size, bytes and mtime match, so with kTimes the file is quick-checked; uid 4242 and mode 0644
  // differ from the destination's.
  auto f = file("owned", "four");
  f.meta.uid = 4242;
  f.meta.mode = 0644;
  auto reply = copy_small_files(session_, request({f}, kTimes | kOwner));
  ASSERT_OK(reply);
  ASSERT_NE(published(*reply), nullptr);
  EXPECT_EQ(published(*reply)->results[0].disposition, SmallCopyDisposition::kQuickChecked);
  ASSERT_EQ(session_.repairs.size(), 1u);
  EXPECT_EQ(session_.repairs[0].path, "owned");
  // Times already match and permissions were not requested, so the single repair carries only
  // kOwner.
  EXPECT_EQ(session_.repairs[0].flags, kOwner);
  auto* seen = std::get_if<ExistingPath>(&session_.repairs[0].precondition);
  ASSERT_NE(seen, nullptr);
  // The repair is pinned by ExistingPath to the inode the quick check looked at.
  EXPECT_EQ(seen->ino, lstat_of(at("owned")).st_ino);
  EXPECT_EQ(lstat_of(at("owned")).st_uid, 4242u);
  EXPECT_EQ(lstat_of(at("owned")).st_mode & 07777, 0600u) << "permissions were not requested";

  write("untouched", "four");
  set_mtime("untouched", 1000, 0);
  TestSession second;
  auto same = file("untouched", "four");
  // Only kTimes is requested, so a differing mode asks for no repair and none is recorded.
  same.meta.mode = 0777;
  ASSERT_OK(copy_small_files(second, request({same}, kTimes)));
  EXPECT_TRUE(second.repairs.empty());
}

TEST_F(CopySmallFilesTest, StagedFileKeepsTheDestinationsModeUnlessPermissionsAreRequested) {
  write("kept", "old");
  ASSERT_EQ(::chmod(at("kept").c_str(), 0640), 0);
  auto f = file("kept", "new content");
  f.meta.mode = 0604;
  // kReceiverMode without kPermissions: the new content is published under the destination's
  // existing 0640, not the source's 0604.
  ASSERT_OK(copy_small_files(session_, request({f}, kReceiverMode)));
  EXPECT_EQ(read("kept"), "new content");
  EXPECT_EQ(lstat_of(at("kept")).st_mode & 07777, 0640u);
}

TEST_F(CopySmallFilesTest, FailedMetadataOfAStagedFileIsAClassifiedStagingFailure) {
#if defined(__SANITIZE_THREAD__)
  // The forked child starts the copy's threads, which ThreadSanitizer
  // refuses in the child of a threaded process; the other builds run it.
  GTEST_SKIP() << "ThreadSanitizer cannot run threads in a forked child";
#endif
  // dest belongs to nobody, so the unprivileged copy can create its partial there.
  ASSERT_EQ(::chown(dest().c_str(), testing::kNobodyUid, testing::kNobodyGid), 0);
  // The checks run as nobody and come back as a string: empty when all hold, otherwise the first
  // mismatch found.
  std::string outcome = testing::run_as_nobody([&]() -> std::string {
    TestSession session;
    auto f = file("a", "data");
    f.meta.uid = 0;  // another owner, which an unprivileged user cannot give
    // Requiring the owner turns the refused ownership change on the partial into a staging failure
    // carrying EPERM, classified as permission denied.
    auto reply = copy_small_files(session, request({f}, kOwner | kOwnerRequired));
    if (!reply) return "refused: " + reply.error().to_string();
    auto* failed = std::get_if<SmallCopyStagingFailed>(&reply->response.outcome);
    if (!failed) return "not a staging failure";
    const WireError& e = failed->error;
    if (!e.message.starts_with("set metadata dst/.a.vez-tmp.")) return e.message;
    if (!e.message.ends_with(": Operation not permitted (os error 1)")) return e.message;
    if (e.io_kind != ErrorClass::kPermissionDenied) return "class";
    if (e.raw_os_error != EPERM) return "code";
    return "";
  });
  EXPECT_EQ(outcome, "");
  // A staging failure keeps the partial: it is the only entry in dest, named '.a.vez-tmp.' plus a
  // suffix.
  auto names = listing();
  ASSERT_EQ(names.size(), 1u) << "the partial stays";
  EXPECT_TRUE(names[0].starts_with(".a.vez-tmp.")) << names[0];
}

}  // namespace
}  // namespace vez
