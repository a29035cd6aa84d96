#include "copy/map_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/fault_fs.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez {
namespace {

// The output goes out in buffers of 8 KiB, lines cut where a buffer fills,
// and what was mapped before a failure is still handed out.
TEST(RunMap, WritesFullBuffersAndThenTheRest) {
  testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.join("t").c_str(), 0755), 0);
  for (int i = 0; i < 200; ++i) dir.write("t/f" + std::to_string(1000 + i), "x");
  MapRequest request;
  request.cwd = dir.path();
  request.selectors = {{"t", SourceSelectorKind::kAnyType}};
  std::vector<std::string> pieces;
  ASSERT_OK(run_map(request, [&](std::string_view bytes) -> Status {
    pieces.emplace_back(bytes);
    return {};
  }));
  std::string all;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i + 1 < pieces.size()) {
      EXPECT_EQ(pieces[i].size(), 8192u);
    }
    all += pieces[i];
  }
  ASSERT_GT(pieces.size(), 2u);
  EXPECT_TRUE(all.starts_with(
      "{\"src\":{\"encoding\":\"utf-8\",\"value\":\"t\"},\"dst\":{\"encoding\":\"utf-8\","
      "\"value\":\"t\"},\"kind\":\"dir\"}\n{\"src\":{\"encoding\":\"utf-8\",\"value\":\"t/"
      "f1000\"}"));
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 201);

  // The second selector fails: the first one's lines are still written.
  request.selectors.push_back({"missing", SourceSelectorKind::kAnyType});
  std::string partial;
  EXPECT_ERROR_TEXT(run_map(request,
                            [&](std::string_view bytes) -> Status {
                              partial += bytes;
                              return {};
                            }),
                    "resolve source missing: inspect operator path component: No such file or "
                    "directory (os error 2)");
  EXPECT_EQ(partial, all);

  // A failing output stops the run at the first full buffer.
  int calls = 0;
  EXPECT_ERROR_TEXT(run_map(request,
                            [&](std::string_view) -> Status {
                              ++calls;
                              return fail_os(EPIPE);
                            }),
                    "writing mapping to stdout: Broken pipe (os error 32)");
  EXPECT_EQ(calls, 1);
}

// A selected object replaced by another between its pinning and its line
// is refused: the line would name an object that was never inspected.
TEST(RunMap, AnObjectReplacedAfterPinningIsRefused) {
  testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.join("t").c_str(), 0755), 0);
  dir.write("t/a", "pinned");
  dir.write("t/b", "other!");
  MapRequest request;
  request.cwd = dir.path();
  request.selectors = {{"t/a", SourceSelectorKind::kAnyType}};
  std::string out;
  const auto collect = [&](std::string_view bytes) -> Status {
    out += bytes;
    return {};
  };
  testing::FaultyFiles faults;
  faults.before(testing::FsCall::kStat, 1,
                [&] { ASSERT_EQ(::rename(dir.join("t/b").c_str(), dir.join("t/a").c_str()), 0); });
  Status mapped = run_map(request, collect);
  EXPECT_TRUE(faults.all_reached());
  ASSERT_FALSE(mapped);
  EXPECT_TRUE(
      mapped.error().to_string().starts_with("registered source leaf changed identity (expected "))
      << mapped.error().to_string();
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace vez
