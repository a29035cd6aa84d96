// The scans both kinds of session serve through run_local_scan.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "session_fixture.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// The pattern "skip/" removes the subdirectory, which the ignored sink receives as "skip" without
// the slash, so its file b is never listed; the root itself arrives as the empty path, before "a".
TEST(LocalScanTest, ARegisteredSourceTreeIsWalkedWithItsIgnoreRules) {
  testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.join("src").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.join("src/skip").c_str(), 0755), 0);
  dir.write("src/a", "1");
  dir.write("src/skip/b", "2");
  auto endpoint = testing::in_process_endpoint();
  auto control = endpoint->open(ControlRole{});
  auto roots = testing::register_roots(*control, dir.path(), {"src"});
  ASSERT_EQ(roots.size(), 1u);
  auto source = endpoint->open(SourceRole{roots});

  std::vector<std::string> paths, ignored, warnings;
  ScanSinks sinks;
  sinks.batch = [&](std::vector<Entry> batch) -> Status {
    for (const Entry& e : batch) paths.push_back(e.path);
    return {};
  };
  sinks.ignored = [&](std::vector<std::string> p) -> Status {
    ignored.insert(ignored.end(), p.begin(), p.end());
    return {};
  };
  sinks.warning = [&](std::string w) { warnings.push_back(std::move(w)); };
  ScanTreeRequest request;
  request.root = dir.join("src");
  request.source = roots[0].selection;
  request.ignore_patterns = {"skip/"};
  request.report_ignored = true;
  // scan_tree runs on the source session, which holds the root that was registered through the
  // control session.
  ASSERT_OK(source->scan_tree(request, sinks));
  EXPECT_EQ(paths, (std::vector<std::string>{"", "a"}));
  EXPECT_EQ(ignored, std::vector<std::string>{"skip"});
  EXPECT_TRUE(warnings.empty());
}

// The refusal comes back as the error result of scan_tree rather than through the sinks, which do
// nothing here.
TEST(LocalScanTest, ADestinationWorkerRefusesASourceScan) {
  auto endpoint = testing::in_process_endpoint();
  auto destination = endpoint->open(DestinationRole{});
  ScanSinks sinks;
  sinks.batch = [](std::vector<Entry>) -> Status { return {}; };
  sinks.ignored = [](std::vector<std::string>) -> Status { return {}; };
  sinks.warning = [](std::string) {};
  ScanTreeRequest request;
  request.root = "/";
  request.source = RegisteredPath{1, ""};
  // Without a destination root installed the session is unbound: the source
  // reference names a root it does not hold.
  auto result = destination->scan_tree(request, sinks);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "unknown registered source root 1");
}

}  // namespace
}  // namespace vez
