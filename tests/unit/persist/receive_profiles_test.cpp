/*
 * Tests receive preferences: profile validation rules and their exact boundaries, and reading JSON
 * text with upgrades from older versions and strict refusal of unknown or malformed members. It
 * also covers writing back a canonical form, deriving profile names from host names, matching
 * profiles to servers, and the on-disk file with its default, lock and permissions. Most cases
 * start from good_profile, wrap it with with, and compare error_of results, so every rule is
 * tested by changing one field of a valid profile.
 */
#include "persist/receive_profiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// Passes validation as built. Limits of 1 are the smallest accepted values, since the zero cases
// fail.
Settings good_profile(std::string name = "lab") {
  Settings s;
  s.version = 5;
  s.enabled = true;
  s.name = std::move(name);
  s.cwd = "/data/x";
  s.max_bytes = 1;
  s.max_entries = 1;
  return s;
}

// Wraps profiles in a version-5 Preferences.
Preferences with(std::vector<Settings> profiles) { return Preferences{5, std::move(profiles)}; }

// Maps success to "ok" so errors and successes compare through one string.
std::string error_of(const Status& s) { return s ? std::string("ok") : s.error().to_string(); }

TEST(ReceivePreferencesValidation, EachRuleAndItsBoundary) {
  // This is 2^63−1, the largest value max_bytes accepts; kSignedMax + 1 is refused.
  constexpr uint64_t kSignedMax = 9223372036854775807ull;
  const std::string kLimits = "invalid receiving limits";
  const std::string kServer = "--server must name an SSH connection destination";
  const std::string kInside =
      "receiving working directory must be inside --root; use --auto-cwd or choose --cwd inside "
      "it";
  struct Case {
    const char* what;
    void (*change)(Settings&);
    std::string expected;
  };
  // Root cases show that paths are compared after normalising. "//data/./x/" equals cwd /data/x
  // and passes, so cwd may equal root. "/dat" is only a string prefix of /data/x and fails.
  // "/data/x/y" lies below cwd and fails.
  const Case cases[] = {
      {"unchanged", [](Settings&) {}, "ok"},
      {"max_bytes 2^63", [](Settings& s) { s.max_bytes = kSignedMax + 1; }, kLimits},
      {"max_bytes 2^63-1", [](Settings& s) { s.max_bytes = kSignedMax; }, "ok"},
      {"max_bytes 0", [](Settings& s) { s.max_bytes = 0; }, kLimits},
      {"max_entries 10^12", [](Settings& s) { s.max_entries = 1000000000000ull; }, "ok"},
      {"max_entries 10^12+1", [](Settings& s) { s.max_entries = 1000000000001ull; }, kLimits},
      {"max_entries 0", [](Settings& s) { s.max_entries = 0; }, kLimits},
      {"max_delete any", [](Settings& s) { s.max_delete = UINT64_MAX; }, "ok"},
      {"auto root /.", [](Settings& s) { s.auto_approve_root = "/."; },
       "automatic approval root must be below filesystem root"},
      {"auto root //", [](Settings& s) { s.auto_approve_root = "//"; },
       "automatic approval root must be below filesystem root"},
      {"auto root /..", [](Settings& s) { s.auto_approve_root = "/.."; }, "ok"},
      {"root /data/", [](Settings& s) { s.root = "/data/"; }, "ok"},
      {"root equal", [](Settings& s) { s.root = "//data/./x/"; }, "ok"},
      {"root /dat", [](Settings& s) { s.root = "/dat"; }, kInside},
      {"root /data/x/y", [](Settings& s) { s.root = "/data/x/y"; }, kInside},
      {"relative root", [](Settings& s) { s.root = "data"; },
       "receiving roots must be absolute UTF-8 directories"},
      {"relative cwd", [](Settings& s) { s.cwd = "data"; },
       "receiving working directory must be an existing absolute UTF-8 directory"},
      {"cwd not UTF-8", [](Settings& s) { s.cwd = "/a\xff"; },
       "receiving working directory must be an existing absolute UTF-8 directory"},
      {"server dash", [](Settings& s) { s.servers = {"-oProxyCommand=x"}; }, kServer},
      {"server space", [](Settings& s) { s.servers = {"a b"}; }, kServer},
      {"server no-break space", [](Settings& s) { s.servers = {"a\u00a0b"}; }, kServer},
      {"server ideographic space", [](Settings& s) { s.servers = {"a\u3000b"}; }, kServer},
      {"server empty",
       [](Settings& s) {
         // One empty entry among valid ones fails the whole list.
         s.servers = {"ok", ""};
       },
       kServer},
      {"servers fine",
       [](Settings& s) {
         // An "@" and a port are accepted, and so are non-ASCII letters. A leading dash and any
         // space, including no-break and ideographic spaces, are refused.
         s.servers = {"user@host:22", "h\u00e9"};
       },
       "ok"},
      {"name too long", [](Settings& s) { s.name = std::string(65, 'a'); },
       "destination name must contain 1\u201364 letters, digits, hyphens, or underscores"},
      {"name with dot", [](Settings& s) { s.name = "a.b"; },
       "destination name must contain 1\u201364 letters, digits, hyphens, or underscores"},
      {"profile version 4", [](Settings& s) { s.version = 4; },
       "unsupported receive preferences version; configure with a matching vez build"},
  };
  // Each case starts from a fresh profile, so changes never accumulate.
  for (const Case& c : cases) {
    Settings s = good_profile();
    c.change(s);
    EXPECT_EQ(error_of(validate_receive_preferences(with({s}))), c.expected) << c.what;
  }
}

// 33 profiles fails and 32 passes, so the limit is inclusive; zero profiles also fails. "Lab" and
// "lab" coexist, so duplicates are matched case-sensitively, and the error names the repeated
// profile.
TEST(ReceivePreferencesValidation, ProfileCountAndNames) {
  std::vector<Settings> many;
  for (int i = 0; i < 33; ++i) many.push_back(good_profile("p" + std::to_string(i)));
  const std::string kCount = "receive preferences must contain between 1 and 32 profiles";
  EXPECT_EQ(error_of(validate_receive_preferences(with(many))), kCount);
  many.pop_back();
  EXPECT_EQ(error_of(validate_receive_preferences(with(many))), "ok");
  EXPECT_EQ(error_of(validate_receive_preferences(with({}))), kCount);
  EXPECT_EQ(
      error_of(validate_receive_preferences(with({good_profile("Lab"), good_profile("lab")}))),
      "ok");
  EXPECT_EQ(error_of(validate_receive_preferences(
                with({good_profile("a"), good_profile("lab"), good_profile("lab")}))),
            "duplicate receiving profile lab");
}

// A version-5 profile missing its closing brace, so file5 can append members before closing it.
constexpr std::string_view kProfile5 =
    R"({"version":5,"enabled":true,"name":"lab","cwd":"/d","max_bytes":10,"max_entries":20,)"
    R"("max_delete":0)";

// For example, file5("") is a one-profile version-5 file; file5(",\"x\":1") adds x to that
// profile.
std::string file5(std::string_view extra) {
  return R"({"version":5,"profiles":[)" + std::string(kProfile5) + std::string(extra) + "}]}";
}

TEST(ReceivePreferencesReader, VersionsAndForms) {
  const std::string kUnsupported =
      "unsupported receive preferences version; use a matching vez build";
  struct Case {
    std::string text;
    std::string expected;  // the error, or the file as written back
  };
  // Text that reads successfully is written back, and in every case here the output adds
  // cwd_explicit, root, auto_approve_root, servers and notifications with defaults. Versions 2 and
  // 3 become one version-5 profile. A string, missing or array version is unsupported at file
  // level. A version-4 profile inside a version-5 file gets the profile-level message instead.
  const Case cases[] = {
      {file5(""), R"({"version":5,"profiles":[{"version":5,"enabled":true,"name":"lab","cwd":"/d",)"
                  R"("cwd_explicit":false,"root":null,"auto_approve_root":null,"servers":[],)"
                  R"("max_bytes":10,"max_entries":20,"max_delete":0,"notifications":"desktop"}]})"
                  "\n"},
      // approval is read but never written back; revision follows version.
      {R"({"version":5,"profiles":[{"version":5,"revision":7,"enabled":false,"name":"lab",)"
       R"("cwd":"/d","root":"/","approval":"always","max_bytes":10,"max_entries":20,)"
       R"("max_delete":3,"notifications":{"off":null}}]})",
       R"({"version":5,"profiles":[{"version":5,"revision":7,"enabled":false,"name":"lab",)"
       R"("cwd":"/d","cwd_explicit":false,"root":"/","auto_approve_root":null,"servers":[],)"
       R"("max_bytes":10,"max_entries":20,"max_delete":3,"notifications":"off"}]})"
       "\n"},
      // A version-3 single profile is upgraded: explicit cwd, no servers or auto root.
      {R"({"version":3,"enabled":true,"name":"old","cwd":"/d","servers":["a","b"],)"
       R"("auto_approve_root":"/d","max_bytes":10,"max_entries":20,"max_delete":0,)"
       R"("notifications":"off"})",
       R"({"version":5,"profiles":[{"version":5,"enabled":true,"name":"old","cwd":"/d",)"
       R"("cwd_explicit":true,"root":null,"auto_approve_root":null,"servers":[],)"
       R"("max_bytes":10,"max_entries":20,"max_delete":0,"notifications":"off"}]})"
       "\n"},
      // Version 2 resets the notifications.
      {R"({"version":2,"enabled":true,"name":"old","cwd":"/d","max_bytes":10,)"
       R"("max_entries":20,"max_delete":0,"notifications":"off"})",
       R"({"version":5,"profiles":[{"version":5,"enabled":true,"name":"old","cwd":"/d",)"
       R"("cwd_explicit":true,"root":null,"auto_approve_root":null,"servers":[],)"
       R"("max_bytes":10,"max_entries":20,"max_delete":0,"notifications":"desktop"}]})"
       "\n"},
      {R"({"version":4,"profiles":[{"version":4,"enabled":true,"name":"a","cwd":"/d",)"
       R"("max_bytes":10,"max_entries":20,"max_delete":0}]})",
       "unsupported receive profile version; use a matching vez build"},
      {R"({"version":6,"profiles":[]})", kUnsupported},
      {R"({"version":"5","profiles":[]})", kUnsupported},
      {R"({"profiles":[]})", kUnsupported},
      {R"([5,[]])", kUnsupported},
      {R"({"version":5,"profiles":[]})",
       "receive preferences must contain between 1 and 32 profiles"},
      {file5(R"(,"max_bytes":9223372036854775808)"), "invalid receiving limits"},
  };
  for (const Case& c : cases) {
    Result<Preferences> read = receive_preferences_from_text(c.text);
    // A read error is compared with the expected error; otherwise the written text is compared.
    if (!read) {
      EXPECT_EQ(read.error().to_string(), c.expected) << c.text;
      continue;
    }
    Result<std::string> written = receive_preferences_to_text(*read);
    ASSERT_OK(written);
    EXPECT_EQ(*written, c.expected) << c.text;
  }
}

// The reader is strict. Unknown members in a profile or at top level, notification forms other
// than the known string or {"off":null}, a negative count, a profile without cwd and truncated
// JSON all fail the whole file.
TEST(ReceivePreferencesReader, UnknownMembersAndBadValuesMakeTheFileUnreadable) {
  const std::string texts[] = {
      file5(R"(,"colour":"red")"),
      R"({"version":5,"profiles":[)" + std::string(kProfile5) + R"(}],"extra":1})",
      file5(R"(,"notifications":{"off":1})"),
      file5(R"(,"notifications":"loud")"),
      file5(R"(,"notifications":["off"])"),
      file5(R"(,"max_entries":-1)"),
      R"({"version":5,"profiles":[{"version":5,"enabled":true,"name":"lab","max_bytes":1,)"
      R"("max_entries":1,"max_delete":0}]})",
      "{\"version\":5,",
  };
  for (const std::string& text : texts) {
    Result<Preferences> read = receive_preferences_from_text(text);
    EXPECT_FALSE(read.has_value()) << text;
  }
  // A repeated member keeps its last value.
  Result<Preferences> repeated = receive_preferences_from_text(file5(R"(,"name":"second")"));
  ASSERT_OK(repeated);
  EXPECT_EQ(repeated->profiles.at(0).name, "second");
}

// A non-UTF-8 root makes writing fail, so such bytes never reach the file.
TEST(ReceivePreferencesWriter, RefusesPathsThatAreNotUtf8) {
  Settings s = good_profile();
  s.root = "/data\xfe";
  Result<std::string> text = receive_preferences_to_text(with({s}));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().to_string(), "path contains invalid UTF-8 characters");
}

// The name is the text before the first dot, and other disallowed bytes each become a hyphen. "my
// host+x" gives "my-host-x", and the two-byte é gives "--". Input stops at NUL, and an empty
// result fails.
TEST(ReceivingNames, FromHostNames) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"lab.example.org", "lab"},
      {"my host+x.local", "my-host-x"},
      {std::string_view("box\0junk", 8), "box"},
      {"h\xc3\xa9", "h--"},
      {".hidden", "error"},
      {"", "error"},
  };
  for (const auto& [host, expected] : cases) {
    Result<std::string> name = receiving_name_from_host(host);
    EXPECT_EQ(name ? *name : std::string("error"), expected) << host;
  }
  // 80 characters are cut to 64, the longest name validation allows.
  Result<std::string> long_name = receiving_name_from_host(std::string(80, 'x'));
  ASSERT_OK(long_name);
  EXPECT_EQ(*long_name, std::string(64, 'x'));
}

// An empty server list matches any server; otherwise only listed entries match, and a disabled
// profile matches nothing.
TEST(ReceivingProfiles, ApplyToTheirServersWhenEnabled) {
  Settings s = good_profile();
  EXPECT_TRUE(receiving_profile_applies(s, "vezhost"));
  s.servers = {"srv@vezhost", "other"};
  EXPECT_TRUE(receiving_profile_applies(s, "srv@vezhost"));
  EXPECT_FALSE(receiving_profile_applies(s, "vezhost"));
  s.enabled = false;
  EXPECT_FALSE(receiving_profile_applies(s, "srv@vezhost"));
}

// Points XDG_CONFIG_HOME and HOME into a temporary directory for the fixture's lifetime; file is
// where the preferences path must resolve.
struct ConfigFixture {
  testing::TempDir dir;
  testing::ScopedEnv config{"XDG_CONFIG_HOME", dir.join("config").c_str()};
  testing::ScopedEnv home{"HOME", dir.path().c_str()};
  std::string file = dir.join("config") + "/vez/receive.json";
};

// Reads the whole file as raw bytes.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ReceivePreferencesFile, MissingFileGivesTheDefaultProfileAndWritesArePrivate) {
  ConfigFixture f;
  Result<std::string> path = receive_preferences_path();
  ASSERT_OK(path);
  EXPECT_EQ(*path, f.file);
  Result<Preferences> loaded = load_receive_preferences();
  ASSERT_OK(loaded);
  ASSERT_EQ(loaded->profiles.size(), 1u);
  const Settings& d = loaded->profiles[0];
  char real[4096];
  // cwd is compared with the resolved home, so a temporary directory reached through a symlink
  // still matches.
  ASSERT_NE(::realpath(f.dir.path().c_str(), real), nullptr);
  EXPECT_EQ(d.cwd, real);
  EXPECT_FALSE(d.cwd_explicit);
  // 107374182400 is 100 × 2^30, the default byte limit.
  EXPECT_EQ(d.max_bytes, 107374182400ull);
  EXPECT_EQ(d.max_entries, 1000000u);
  EXPECT_TRUE(d.enabled);

  {
    // While this descriptor lives, a second lock attempt fails at once instead of waiting. Closing
    // it at the end of the block releases the lock.
    Result<platform::UniqueFd> lock = lock_receive_preferences();
    ASSERT_OK(lock);
    Result<platform::UniqueFd> second = lock_receive_preferences();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().to_string(), "receive preferences are being changed; retry shortly");
    ASSERT_OK(write_receive_preferences(f.file, with({good_profile()})));
  }
  // Taking the lock succeeds once the first descriptor has closed.
  EXPECT_OK(lock_receive_preferences());
  struct stat st;
  ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
  // Only the owner may read or write the new file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(f.file),
            R"({"version":5,"profiles":[{"version":5,"enabled":true,"name":"lab","cwd":"/data/x",)"
            R"("cwd_explicit":false,"root":null,"auto_approve_root":null,"servers":[],)"
            R"("max_bytes":1,"max_entries":1,"max_delete":0,"notifications":"desktop"}]})"
            "\n");
  Result<Preferences> again = load_receive_preferences();
  ASSERT_OK(again);
  // Reading back what was written yields the same settings.
  EXPECT_EQ(again->profiles, std::vector<Settings>{good_profile()});

  // An empty file is refused rather than taken as missing.
  { std::ofstream(f.file, std::ios::trunc); }
  // The mode stays 0600, so the refusal comes from the empty content and not from the permissions.
  ASSERT_EQ(::chmod(f.file.c_str(), 0600), 0);
  EXPECT_FALSE(load_receive_preferences().has_value());
}

}  // namespace
}  // namespace vez
