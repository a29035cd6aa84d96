/*
 * Tests S3 upload planning and the bookkeeping that lets an interrupted multipart upload resume.
 * Placement sets reject keys that would be both a file and a directory. Mapping manifests become
 * planned local sources whose keys sit under the destination prefix. UploadState is written as
 * JSON and parsed back. Recovery records live under XDG_CACHE_HOME and are locked per identity.
 * The RecoveryStore fixture points XDG_CACHE_HOME at a temporary directory and restores the old
 * value in TearDown, so later tests see the original environment.
 */
#include "s3/upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "mapping/mapping_manifest.h"
#include "s3/prune_tracker.h"
#include "s3/recovery_store.h"
#include "s3/upload_sources.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// Each case is a sequence of add calls on one fresh set, and an empty error means that add must
// succeed. For example, "a/b" makes "a" an implied directory, so adding "a" as a file collides,
// while adding "a" as a directory fits. The collision is reported at the topmost clashing prefix,
// so "x/y/z" then "x" fails at x.
TEST(S3Placements, Collisions) {
  struct Step {
    std::string path;
    bool dir;
    std::string error;
  };
  const std::vector<std::vector<Step>> cases = {
      {{"a/b", false, ""}, {"a", false, "file/directory collision at a"}},
      {{"a/b", false, ""}, {"a", true, ""}},
      {{"a", false, ""}, {"a/b", false, "file/directory collision at a"}},
      {{"a", true, ""}, {"a", true, "multiple sources map to a"}},
      {{"x/y/z", false, ""}, {"x", false, "file/directory collision at x"}},
  };
  for (const auto& steps : cases) {
    S3PlacementSet set;
    for (const Step& s : steps) {
      auto r = set.add(s.path, s.dir);
      if (s.error.empty()) {
        EXPECT_OK(r);
      } else {
        EXPECT_ERROR_TEXT(r, s.error);
      }
    }
  }
}

// --mapping uploads: each line is one named object under its own key, a
// directory line its marker only, and the line's kind, overrides and
// expected digest are checked against the entry it names.
class S3MappingWalk : public ::testing::Test {
 protected:
  // Builds a regular file f, a directory d with child c, and a symlink l whose relative target is
  // f.
  void SetUp() override {
    dir_.write("f", "file");
    ASSERT_EQ(::mkdir(dir_.join("d").c_str(), 0755), 0);
    dir_.write("d/c", "child");
    ASSERT_EQ(::symlink("f", dir_.join("l").c_str()), 0);
  }

  // The extra text is spliced in before the closing brace, so it must start with a comma. src and
  // dst are inserted unescaped, so callers pass names without quotes or backslashes.
  static std::string line(std::string_view src, std::string_view dst, std::string_view extra = "") {
    return "{\"src\":{\"encoding\":\"utf-8\",\"value\":\"" + std::string(src) +
           "\"},\"dst\":{\"encoding\":\"utf-8\",\"value\":\"" + std::string(dst) + "\"}" +
           std::string(extra) + "}\n";
  }

  // A manifest parse error is returned through the same result as a planning error, so tests check
  // both kinds the same way. Every key is planned under the prefix "up", relative to the temporary
  // directory.
  Result<std::vector<S3LocalSource>> walk(const std::string& manifest) {
    S3CopyRequest request;
    request.cwd = dir_.path();
    request.destination = "up";
    auto parsed = parse_mapping_manifest(manifest);
    if (!parsed) return fail(std::move(parsed.error()));
    request.mapping = *parsed;
    S3PruneTracker tracker;
    return plan_s3_upload_sources(request, nullptr, tracker);
  }

  testing::TempDir dir_;
};

TEST_F(S3MappingWalk, EachLineIsOneObjectUnderItsOwnKey) {
  const std::string digest(64, 'a');
  auto planned = walk(
      line("f", "x/y", ",\"kind\":\"file\",\"metadata\":{\"mode\":384,\"mtime\":7}") +
      line("d", "dir", ",\"kind\":\"dir\"") + line("l", "x/link", ",\"metadata\":{\"uid\":5}") +
      line("d/c", "c",
           ",\"expected_hash\":{\"algorithm\":\"blake3\",\"value\":\"" + digest + "\"}"));
  ASSERT_OK(planned);
  std::vector<std::string> keys;
  for (const S3LocalSource& s : *planned) keys.push_back(s.key);
  // Keys follow manifest order, and each one is the prefix joined with the line's dst. The
  // directory line yields only the marker "up/dir/", with a trailing slash; its child appears only
  // through its own line, as "up/c".
  EXPECT_EQ(keys, (std::vector<std::string>{"up/x/y", "up/dir/", "up/x/link", "up/c"}));
  const S3LocalSource& f = (*planned)[0];
  EXPECT_EQ(f.display, "f");
  ASSERT_TRUE(f.overrides);
  EXPECT_EQ(f.overrides->mode, 384u);
  EXPECT_EQ(f.overrides->mtime, 7);
  EXPECT_FALSE(f.expected);
  // The mode and mtime come from the line's overrides. An overridden mtime carries no nanoseconds,
  // so nsec stays zero.
  S3ObjectMetadata m = s3_object_metadata_from_entry(f, std::nullopt, HashAlgorithm::kBlake3);
  EXPECT_EQ(m.mode, 384u);
  EXPECT_EQ(m.mtime, 7);
  EXPECT_EQ(m.nsec, 0u);
  EXPECT_TRUE((*planned)[1].is_directory());
  EXPECT_TRUE((*planned)[2].is_symlink());
  EXPECT_EQ((*planned)[2].overrides->uid, 5u);
  ASSERT_TRUE((*planned)[3].expected);
  EXPECT_EQ((*planned)[3].expected->value, digest);
  EXPECT_FALSE((*planned)[3].overrides);
}

TEST_F(S3MappingWalk, LinesThatDoNotFitTheirEntryAreRefused) {
  const std::string hash =
      ",\"expected_hash\":{\"algorithm\":\"blake3\",\"value\":\"" + std::string(64, 'a') + "\"}";
  // Each manifest must fail with its text. In the last case, file n and child n/c collide at the
  // prefixed key up/n, so the collision is found only after the prefix is applied.
  const std::pair<std::string, std::string> cases[] = {
      {line("f", "n", ",\"kind\":\"dir\""), "source type does not match mapping"},
      {line("d", "n", ",\"kind\":\"file\""), "source type does not match mapping"},
      {line("l", "n", ",\"kind\":\"file\""), "source type does not match mapping"},
      {line("f", "n", ",\"kind\":\"special\""), "unsupported vez object kind"},
      {line("l", "n", ",\"metadata\":{\"mode\":420}"),
       "metadata.mode cannot be applied to a symlink"},
      {line("d", "n", hash), "an expected digest requires a regular file"},
      {line("l", "n", hash), "an expected digest requires a regular file"},
      {line("f", "n") + line("d/c", "n/c"), "file/directory collision at up/n"},
  };
  for (const auto& [manifest, error] : cases) {
    SCOPED_TRACE(manifest);
    EXPECT_ERROR_TEXT(walk(manifest), error);
  }
}

// Parts are inserted out of order (3 before 1) so that the JSON test shows they are written in
// ascending part order. The etags hold literal quote characters, which must survive JSON escaping.
UploadState sample_state() {
  UploadState s;
  s.schema = 1;
  s.digest = "parts:abc";
  s.part_size = 5242880;
  s.upload_id = "u-1";
  s.metadata.kind = S3ObjectKind::kFile;
  s.metadata.mode = 420;
  s.metadata.mtime = -3;
  s.metadata.hash = std::string(64, 'a');
  s.completed[3] = {"\"e3\"", "Y2hr", 5242880};
  s.completed[1] = {"\"e1\"", "Y2hx", 5242880};
  return s;
}

// The exact text pins the field order, the zero uid and gid, the escaped etag quotes and the
// omission of an unset algorithm. The bare state then checks a round trip with no parts, no hash
// and an algorithm set. Malformed input must fail: a duplicate field is reported with its
// position, and a missing field is named.
TEST(S3RecoveryRecords, JsonForm) {
  UploadState s = sample_state();
  std::string text = upload_state_json(s);
  EXPECT_EQ(text,
            "{\"schema\":1,\"digest\":\"parts:abc\",\"part_size\":5242880,\"upload_id\":\"u-1\",\"metadata\":"
            "{\"kind\":\"file\",\"mode\":420,\"uid\":0,\"gid\":0,\"mtime\":-3,\"nsec\":0,\"hash\":\"" +
                std::string(64, 'a') +
                "\"},\"completed\":{\"1\":{\"etag\":\"\\\"e1\\\"\",\"checksum\":\"Y2hx\",\"length\":5242880},"
                "\"3\":{\"etag\":\"\\\"e3\\\"\",\"checksum\":\"Y2hr\",\"length\":5242880}}}");
  auto back = parse_upload_state(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, s);
  UploadState bare = s;
  bare.completed.clear();
  bare.metadata.hash.reset();
  bare.schema = 2;
  bare.algorithm = "md5";
  auto round = parse_upload_state(upload_state_json(bare));
  ASSERT_OK(round);
  EXPECT_EQ(*round, bare);
  EXPECT_ERROR_TEXT(parse_upload_state("{\"schema\":1,\"schema\":1}"), "duplicate field `schema` at line 1 column 20");
  auto missing = parse_upload_state("{\"schema\":1}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("missing field `digest`"), std::string::npos);
}

// Each test gets its own cache root, so record names and locks never touch the real cache.
class RecoveryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::getenv("XDG_CACHE_HOME") ? std::optional<std::string>(std::getenv("XDG_CACHE_HOME")) : std::nullopt;
    setenv("XDG_CACHE_HOME", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("XDG_CACHE_HOME", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_CACHE_HOME");
    }
  }
  testing::TempDir dir_;
  std::optional<std::string> saved_;
};

// The order matters. Opening a record creates vez/s3 with mode 0700 and holds a lock, so a second
// open of the same identity is refused while a different identity opens freely. A read before any
// write yields an empty optional. A corrupt file is reported with its path and advice. Removal
// succeeds twice in a row. Reopening after release deletes a leftover .tmp file.
TEST_F(RecoveryStore, LockReadWriteRemove) {
  auto first = open_s3_recovery_record("identity one");
  ASSERT_OK(first);
  struct stat st {};
  ASSERT_EQ(stat((dir_.path() + "/vez/s3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_ERROR_TEXT(open_s3_recovery_record("identity one"),
                    "another S3 copy is using this recovery record; retry after it finishes");
  EXPECT_OK(open_s3_recovery_record("identity two"));
  auto nothing = read_s3_upload_state(*first);
  ASSERT_OK(nothing);
  EXPECT_FALSE(nothing->has_value());
  ASSERT_OK(write_s3_upload_state(*first, sample_state()));
  auto read = read_s3_upload_state(*first);
  ASSERT_OK(read);
  EXPECT_EQ(**read, sample_state());
  std::string json = dir_.path() + "/vez/s3/" + first->name() + ".json";
  {
    std::ofstream broken(json);
    broken << "{not json";
  }
  auto bad = read_s3_upload_state(*first);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().to_string().starts_with("invalid S3 recovery record " + json +
                                                  "; preserve it for recovery or remove it to restart: "));
  ASSERT_OK(remove_s3_recovery_record(*first));
  EXPECT_NE(access(json.c_str(), F_OK), 0);
  EXPECT_OK(remove_s3_recovery_record(*first));
  std::string name = first->name();
  // Replacing the held value destroys the open record and releases its lock; without this, the
  // reopen below would be refused.
  first = std::unexpected(Error("dropped"));
  std::ofstream(dir_.path() + "/vez/s3/" + name + ".tmp") << "leftover";
  ASSERT_OK(open_s3_recovery_record("identity one"));
  EXPECT_NE(access((dir_.path() + "/vez/s3/" + name + ".tmp").c_str(), F_OK), 0);
}

// A pre-made vez/s3 that is a symlink must be refused. A relative XDG_CACHE_HOME with no HOME
// leaves no usable base at all. HOME is restored here, and TearDown restores XDG_CACHE_HOME.
TEST_F(RecoveryStore, RefusesUnsafeDirectoriesAndRecords) {
  std::string base = dir_.path() + "/vez";
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  std::string elsewhere = dir_.path() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (base + "/s3").c_str()), 0);
  EXPECT_ERROR_TEXT(open_s3_recovery_record("x"),
                    "S3 recovery directory must be owned by this user and not be a symlink");
  setenv("XDG_CACHE_HOME", "relative/path", 1);
  const char* home = std::getenv("HOME");
  std::string saved_home = home ? home : "";
  unsetenv("HOME");
  EXPECT_ERROR_TEXT(open_s3_recovery_record("x"), "S3 recovery requires HOME or absolute XDG_CACHE_HOME");
  if (home) setenv("HOME", saved_home.c_str(), 1);
}

// The digest is "parts:" followed by 64 characters, 70 in all. Changing the flag, either number or
// any single checksum must change it, and equal inputs must give an equal value.
TEST(S3UploadIdentities, PartsDigestDependsOnEverything) {
  std::vector<std::string> checksums = {"AAAA", "BBBB"};
  std::string base = s3_native_parts_digest(false, 10, 5, checksums);
  EXPECT_TRUE(base.starts_with("parts:"));
  EXPECT_EQ(base.size(), 6u + 64u);
  EXPECT_NE(base, s3_native_parts_digest(true, 10, 5, checksums));
  EXPECT_NE(base, s3_native_parts_digest(false, 11, 5, checksums));
  EXPECT_NE(base, s3_native_parts_digest(false, 10, 6, checksums));
  EXPECT_NE(base, s3_native_parts_digest(false, 10, 5, {"AAAA", "BBBC"}));
  EXPECT_EQ(base, s3_native_parts_digest(false, 10, 5, checksums));
}

}  // namespace
}  // namespace vez
