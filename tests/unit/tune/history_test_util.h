// A tuning history on a private database for tests, and readers of what it
// stored.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "tune/history_database.h"
#include "tune/tuning_cache_command.h"
#include "tune/tuning_history.h"
#include "tune_fakes.h"

namespace vez::testing {

// Points VEZ_TUNING_HISTORY at a database in a private directory.
class HistoryFixture {
 public:
  // Members are built in declaration order, so dir_ exists before path_ joins a file name to it.
  // The ScopedEnv members then point the cache and history variables into that directory, and the
  // size variable is given nullopt.
  HistoryFixture()
      : path_(dir_.join("h.sqlite")),
        cache_("VEZ_TUNING_CACHE", dir_.join("tuning.json")),
        history_("VEZ_TUNING_HISTORY", path_),
        size_("VEZ_TUNING_HISTORY_SIZE", std::nullopt) {}

  const std::string& path() const { return path_; }
  const TempDir& dir() const { return dir_; }

  std::shared_ptr<TuningHistory> start(nlohmann::json data = nlohmann::json::object()) {
    return start_tuning_history_run(std::chrono::steady_clock::now(), data);
  }

  // Every call opens a fresh database handle. A failure fails the test and returns null, which
  // events() and run() turn into an empty list or JSON null.
  std::unique_ptr<HistoryDatabase> open() const {
    auto db = open_tuning_history(path_);
    EXPECT_TRUE(db.has_value()) << db.error().to_string();
    return db ? std::move(*db) : nullptr;
  }

  std::vector<nlohmann::json> events(int64_t run) const {
    auto db = open();
    if (!db) return {};
    auto loaded = load_tuning_history_events(*db, run);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
    return loaded ? *loaded : std::vector<nlohmann::json>{};
  }

  // Events of one kind, their data objects.
  std::vector<nlohmann::json> data_of(int64_t run, const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events(run)) {
      if (e.at("kind") == kind) out.push_back(e.at("data"));
    }
    return out;
  }

  nlohmann::json run(int64_t id) const {
    auto db = open();
    if (!db) return nullptr;
    auto loaded = load_tuning_history_run(*db, id);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().to_string();
    return loaded ? *loaded : nlohmann::json(nullptr);
  }

 private:
  TempDir dir_;
  std::string path_;
  ScopedEnv cache_;
  ScopedEnv history_;
  ScopedEnv size_;
};

}  // namespace vez::testing
