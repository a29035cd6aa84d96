// The source set of a `--files-from` copy: listed paths below one source
// directory, planned at the same relative paths below the destination base.
//
// plan_files_from_sources stats the listed paths (symlinks not followed) and
// their ancestors (followed) on the source session, in requests of at most
// 4096 paths, plans every ancestor that was not planned yet as a directory,
// then the listed path itself, and with `recurse` (-r given explicitly, not
// implied by -a) scans each listed directory and plans its contents. A path
// that is missing or sits below a non-directory is refused with one counted
// line ("vez: --files-from: {path}: ...") and left out; the copy goes on.
//
// Fails, planning nothing more (earlier batches stay planned), when the
// source directory is missing ("--files-from: source {} does not exist") or
// not a directory ("--files-from: source {} is not a directory"), when a
// listed path is refused as a request, and when a request, a scan or the
// planner fails.
//
// Runs on the copy driver's thread with the planner and the source session.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "wire/records.h"

namespace vez {

class DestinationPlanner;
class RemoteSession;
class ProgressReporter;

struct FileListSources {
  DestinationPlanner* planner = nullptr;
  RemoteSession* source = nullptr;
  ProgressReporter* progress = nullptr;
  RegisteredPath source_reference;  // the registered source directory
  std::string source_text;          // the source directory as typed
  std::string destination_base;     // as requests name it
  std::vector<std::string> paths;   // relative, in list order
  bool recurse = false;
  bool quiet = false;
  bool dry_run = false;
  bool* scan_errors = nullptr;  // set when a listed directory's scan reported an error
};

Status plan_files_from_sources(FileListSources list);

}  // namespace vez
