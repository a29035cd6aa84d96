/*
 * Tests where the tuning cache file lives, how cache keys and network fingerprints are built, how
 * the JSON document is parsed and written, and how lookups and stores behave on disk. Path and
 * file tests set VEZ_TUNING_CACHE, XDG_CACHE_HOME and HOME through ScopedEnv, so each case sees
 * only its own environment. The TuningCacheFiles fixture points the cache at a directory inside a
 * TempDir that does not exist yet, so a store has to create the parents itself.
 */
#include "tune/tuning_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.h"
#include "testing/test_util.h"
#include "tune_fakes.h"

namespace vez {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A set VEZ_TUNING_CACHE wins, and an empty one switches the cache off. Otherwise a non-empty
// XDG_CACHE_HOME gives xdg/vez/tuning.json, then a non-empty HOME gives
// home/.cache/vez/tuning.json; with neither there is no path. A trailing slash on HOME does not
// produce a double slash.
TEST(TuningCachePath, EnvironmentRules) {
  const struct {
    std::optional<std::string> cache, xdg, home;
    std::optional<std::string> want;
  } cases[] = {
      {"", "/xdg", "/home/u", std::nullopt},
      {"/tmp/t", "/xdg", "/home/u", "/tmp/t"},
      {std::nullopt, "/xdg", "/home/u", "/xdg/vez/tuning.json"},
      {std::nullopt, "", "/home/u", "/home/u/.cache/vez/tuning.json"},
      {std::nullopt, std::nullopt, "/home/u/", "/home/u/.cache/vez/tuning.json"},
      {std::nullopt, std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // The three ScopedEnv objects are destroyed at the end of each iteration, restoring all three
  // variables before the next case sets them.
  for (const auto& c : cases) {
    ScopedEnv cache("VEZ_TUNING_CACHE", c.cache);
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(tuning_cache_path(), c.want);
  }
  // Only the part after the last dot of the file name is replaced. "/x/tuning.json" loses "json",
  // while "/x.d/t" has no dot in its name and gets the suffix appended. A leading dot, as in
  // ".cache", is not taken as an extension.
  EXPECT_EQ(replace_extension("/tmp/t", "json.lock"), "/tmp/t.json.lock");
  EXPECT_EQ(replace_extension("/x/tuning.json", "json.lock"), "/x/tuning.json.lock");
  EXPECT_EQ(replace_extension("/x/tuning.json", "history-v1.sqlite"),
            "/x/tuning.history-v1.sqlite");
  EXPECT_EQ(replace_extension("/x.d/t", "json.lock"), "/x.d/t.json.lock");
  EXPECT_EQ(replace_extension(".cache", "json.lock"), ".cache.json.lock");
}

// Keys read "source>destination|transport", with two remote transports joined as "ssh+tcp" in
// source-then-destination order. A fingerprint, when given, is appended as "|network-v1=". Both
// plaintext and encrypted TCP show as "tcp".
TEST(TuningCacheKey, Shapes) {
  const std::string fp(64, 'f');
  TuningEndpoint local;
  TuningEndpoint ssh{"host", TuningTransport::kSsh};
  TuningEndpoint tcp{"host:2222", TuningTransport::kPlaintextTcp};
  TuningEndpoint v6{"[fd00::5]", TuningTransport::kEncryptedTcp};
  // Two local sides give no key, even when a fingerprint is supplied.
  EXPECT_EQ(tuning_cache_key_for(local, local, fp), std::nullopt);
  EXPECT_EQ(tuning_cache_key_for(local, ssh, std::nullopt), "local>host|ssh");
  EXPECT_EQ(tuning_cache_key_for(local, tcp, fp), "local>host:2222|tcp|network-v1=" + fp);
  EXPECT_EQ(tuning_cache_key_for(v6, local, std::nullopt), "[fd00::5]>local|tcp");
  EXPECT_EQ(tuning_cache_key_for(ssh, tcp, std::nullopt), "host>host:2222|ssh+tcp");
  EXPECT_EQ(tuning_cache_key_for(tcp, ssh, std::nullopt), "host:2222>host|tcp+ssh");
  EXPECT_EQ(tuning_cache_key(local, local), std::nullopt);
}

TEST(TuningCacheKey, NetworkFingerprint) {
  using A = LinkAddress;
  const A a{0x02, 0xfc, 0, 0, 0, 5};
  const A b{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const A multicast{0x01, 0, 0x5e, 0, 0, 1};
  const A zero{};
  auto one = network_context_id_for({a});
  ASSERT_TRUE(one);
  // The id is 64 characters long. There is none at all when no usable address remains, as the last
  // two checks show.
  EXPECT_EQ(one->size(), 64u);
  // The same address twice (two gateways, one router) counts once; order
  // does not matter; group and zero addresses contribute nothing.
  EXPECT_EQ(network_context_id_for({a, a}), one);
  EXPECT_EQ(network_context_id_for({a, multicast, zero}), one);
  EXPECT_EQ(network_context_id_for({a, b}), network_context_id_for({b, a}));
  EXPECT_NE(network_context_id_for({a, b}), one);
  EXPECT_EQ(network_context_id_for({multicast, zero}), std::nullopt);
  EXPECT_EQ(network_context_id_for({}), std::nullopt);
}

TEST(TuningCacheKey, GatewayLinkAddresses) {
  RoutingSnapshot s;
  s.gateways.push_back({"eth0", {192, 0, 2, 1}});
  s.gateways.push_back({"eth1", {192, 0, 2, 1}});
  s.gateways.push_back({"eth2", {10, 0, 0, 1}});  // no neighbour entry
  s.neighbours.push_back({"eth0", {192, 0, 2, 1}, {1, 1, 1, 1, 1, 1}});
  s.neighbours.push_back({"eth0", {192, 0, 2, 1}, {2, 2, 2, 2, 2, 2}});  // later wins
  s.neighbours.push_back({"eth1", {192, 0, 2, 1}, {2, 2, 2, 2, 2, 2}});
  s.neighbours.push_back({"eth0", {192, 0, 2, 9}, {3, 3, 3, 3, 3, 3}});
  std::vector<LinkAddress> want{{2, 2, 2, 2, 2, 2}, {2, 2, 2, 2, 2, 2}};
  EXPECT_EQ(default_gateway_link_addresses(s), want);
}

// Two shapes are accepted: an object whose "paths" member is an object, or an array holding
// exactly one object of counts. Other top-level members are ignored. Counts must be unsigned
// integers up to UINT64_MAX. A negative, fractional or overflowing count rejects the whole
// document, as do a missing or repeated "paths", trailing text and empty input. A repeated key
// inside paths keeps its last value.
TEST(TuningCacheDocument, ReadingAndWriting) {
  const struct {
    const char* text;
    std::optional<std::map<std::string, uint64_t>> paths;
  } cases[] = {
      {"{\"paths\":{\"b\":2,\"a\":1}}", std::map<std::string, uint64_t>{{"a", 1}, {"b", 2}}},
      {"{\"other\":[1,2],\"paths\":{}}", std::map<std::string, uint64_t>{}},
      {"[{\"k\":3}]", std::map<std::string, uint64_t>{{"k", 3}}},
      {"{\"paths\":{\"k\":1,\"k\":4}}", std::map<std::string, uint64_t>{{"k", 4}}},
      {"{\"paths\":{\"k\":18446744073709551615}}",
       std::map<std::string, uint64_t>{{"k", UINT64_MAX}}},
      {"{\"paths\":{\"k\":-1}}", std::nullopt},
      {"{\"paths\":{\"k\":1.5}}", std::nullopt},
      {"{\"paths\":{\"k\":18446744073709551616}}", std::nullopt},
      {"{}", std::nullopt},
      {"{\"paths\":{},\"paths\":{}}", std::nullopt},
      {"[{},{}]", std::nullopt},
      {"[]", std::nullopt},
      {"{\"paths\":{}} x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<TuningCache> cache = parse_tuning_cache(c.text);
    if (c.paths) {
      ASSERT_TRUE(cache) << c.text;
      EXPECT_EQ(cache->paths, *c.paths) << c.text;
    } else {
      EXPECT_FALSE(cache) << c.text;
    }
  }
  EXPECT_EQ(serialize_tuning_cache({}), "{\n  \"paths\": {}\n}");
  TuningCache two;
  two.paths = {{"local>h|ssh", 8}, {"B\"\x01", 1}};
  EXPECT_EQ(serialize_tuning_cache(two),
            "{\n  \"paths\": {\n    \"B\\\"\\u0001\": 1,\n    \"local>h|ssh\": 8\n  }\n}");
}

class TuningCacheFiles : public ::testing::Test {
 protected:
  // Members initialise in declaration order, dir_ then path_ then env_, so path_ already exists
  // when it is handed to the ScopedEnv. Destruction runs in reverse, so the variable is restored
  // before the directory goes.
  TuningCacheFiles() : path_(dir_.join("new/dir/tuning.json")), env_("VEZ_TUNING_CACHE", path_) {}

  TempDir dir_;
  std::string path_;
  ScopedEnv env_;
};

TEST_F(TuningCacheFiles, StoreAndLookup) {
  // Before any store the file does not exist, and a lookup yields nothing rather than an error.
  EXPECT_EQ(tuning_cache_lookup_workers("k"), std::nullopt);
  store_tuning_cache_workers("k", 0);  // stored as 1, directories created
  store_tuning_cache_workers("a", 12);
  EXPECT_EQ(tuning_cache_lookup_workers("k"), 1u);
  EXPECT_EQ(tuning_cache_lookup_workers("a"), 12u);
  // Lookups match whole keys only, so a key carrying an extra fingerprint suffix is a different
  // entry.
  EXPECT_EQ(tuning_cache_lookup_workers("a|network-v1=x"), std::nullopt);
  EXPECT_EQ(dir_.read("new/dir/tuning.json"),
            "{\n  \"paths\": {\n    \"a\": 12,\n    \"k\": 1\n  }\n}");
  struct stat st;
  // Storing leaves a lock file next to the document, readable and writable by the owner only.
  ASSERT_EQ(::stat(dir_.join("new/dir/tuning.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_NE(
      ::stat(dir_.join("new/dir/.tuning.json." + std::to_string(::getpid()) + ".tmp").c_str(), &st),
      0);
}

// A document that fails to parse reads as empty. The next store writes a fresh document holding
// only the new entry, and the old entry is dropped.
TEST_F(TuningCacheFiles, InvalidDocumentsAreReplaced) {
  ASSERT_OK(create_parent_directories(path_, 0777));
  dir_.write("new/dir/tuning.json", "{\"paths\":{\"old\":-4}}");
  EXPECT_EQ(tuning_cache_lookup_workers("old"), std::nullopt);
  store_tuning_cache_workers("new", 3);
  EXPECT_EQ(dir_.read("new/dir/tuning.json"), "{\n  \"paths\": {\n    \"new\": 3\n  }\n}");

  // A stored 0 reads back as 1, the same raise the store applies.
  dir_.write("new/dir/tuning.json", "{\"paths\":{\"zero\":0}}");
  EXPECT_EQ(tuning_cache_lookup_workers("zero"), 1u);
}

// Lookups accept counts up to 128. Anything larger counts as missing, including values that still
// fit 32 or 64 bits, while the document itself parses and its valid entries remain usable.
TEST_F(TuningCacheFiles, DamagedCountsAreIgnored) {
  ASSERT_OK(create_parent_directories(path_, 0777));
  dir_.write(
      "new/dir/tuning.json",
      "{\"paths\":{\"ok\":128,\"big\":129,\"huge\":4294967295,\"max\":18446744073709551615}}");
  EXPECT_EQ(tuning_cache_lookup_workers("ok"), 128u);
  EXPECT_EQ(tuning_cache_lookup_workers("big"), std::nullopt);
  EXPECT_EQ(tuning_cache_lookup_workers("huge"), std::nullopt);
  EXPECT_EQ(tuning_cache_lookup_workers("max"), std::nullopt);
}

// A directory at the lock path is neither used nor removed; locking fails with a message instead.
TEST_F(TuningCacheFiles, ALockThatIsNotAFile) {
  ASSERT_OK(create_parent_directories(path_, 0777));
  dir_.write("new/dir/tuning.json", "{\"paths\":{\"k\":5}}");
  ASSERT_EQ(::mkdir(dir_.join("new/dir/tuning.json.lock").c_str(), 0700), 0);
  EXPECT_ERROR_TEXT(lock_tuning_cache(path_, TuningCacheLock::kShared),
                    "tuning cache lock is not a regular file");
  // A lookup reads without the lock; a store gives up and keeps the file.
  EXPECT_EQ(tuning_cache_lookup_workers("k"), 5u);
  EXPECT_ERROR_TEXT(store_tuning_cache_workers_at(path_, "k", 9),
                    "tuning cache lock is not a regular file");
  // The document is left byte for byte as it was written, not reformatted into the store's own
  // layout.
  EXPECT_EQ(dir_.read("new/dir/tuning.json"), "{\"paths\":{\"k\":5}}");
}

// With an empty VEZ_TUNING_CACHE, store and lookup do nothing, and no cache directory appears
// under HOME even though HOME is set.
TEST(TuningCacheOff, EmptyCacheVariableSwitchesItOff) {
  TempDir dir;
  ScopedEnv cache("VEZ_TUNING_CACHE", "");
  ScopedEnv home("HOME", dir.path());
  store_tuning_cache_workers("k", 3);
  EXPECT_EQ(tuning_cache_lookup_workers("k"), std::nullopt);
  struct stat st;
  EXPECT_NE(::stat(dir.join(".cache").c_str(), &st), 0);
}

}  // namespace
}  // namespace vez
