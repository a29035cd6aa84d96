// Scan producers: list a tree on the machine that holds it and hand the
// result to the caller in batches.
//
// A producer walks the tree on a thread of its own and sends what it finds
// (entries, ignored paths, warnings) in chunks of at most 1000 items through
// a channel of 4 chunks; the caller's thread collects them and calls the
// sinks. The root's entry is always the first entry of the first batch; a
// root that is not a directory gives exactly one batch of one entry. The
// first batch leaves early (once 1000 entries exist and 50 ms have passed);
// later batches hold at least 4096 entries. Objects that cannot be read
// become warnings and the scan goes on; a sink's failure ends the scan with
// that error and the producer thread ends too.
//
// Sinks are called on the caller's thread only, in the producer's order.
// The producers return after their thread has been joined.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fsops/relative_path.h"
#include "fsops/rooted.h"
#include "wire/records.h"

namespace vez {

struct ScanProducerSinks {
  std::function<Status(std::vector<Entry>)> batch;
  std::function<Status(std::vector<std::string>)> ignored;
  std::function<void(std::string)> warning;
};

struct ScanOptions {
  bool follow_root_symlink = false;
  std::vector<std::string> ignore_patterns;
  bool report_ignored = false;
};

// Walks the tree at a plain path. The root is stat'ed following a symbolic
// link only with follow_root_symlink ("stat {}" on failure); nothing below
// it is followed.
Status start_scan_producer(std::string_view root, const ScanOptions& options,
                           ScanProducerSinks& sinks);

// Walks `scan_root` beneath a registered confined root through directory
// descriptors. With `leaf` (a registered source object) the root must keep
// the pinned identity ("registered source leaf changed identity ..."); a
// symbolic-link root reports the pinned target. follow_root_symlink is
// refused: "a descriptor-rooted scan never follows a root symlink".
Status start_descriptor_scan_producer(std::shared_ptr<const ConfinedRoot> root,
                                      std::string_view scan_root,
                                      const std::optional<SourceLeafIdentity>& leaf,
                                      const ScanOptions& options, ScanProducerSinks& sinks);

// For tests: `hook` is called with a directory's path just before the path
// walk opens it, on whichever thread reads it (it must be thread-safe); an
// empty function removes it. Not for use while a scan runs.
void set_directory_read_hook_for_tests(std::function<void(const std::string&)> hook);

// Limits of the collecting side, for tests.
inline constexpr size_t kScanChunkItems = 1000;
inline constexpr size_t kScanBatchEntries = 4096;
inline constexpr size_t kScanChannelChunks = 4;

}  // namespace vez
