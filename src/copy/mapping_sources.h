// The source set of a `--mapping` copy: every manifest line names a source
// path below one source base and the destination path it is copied to.
//
// plan_mapping_sources stats the source base (following symlinks) and the
// lines' sources (not following), 4096 lines per request, checks every line
// against the live source and the lines before it, creates the implicit
// parent directories of destinations no line names (mode 0755), and hands
// each chunk to the planner as one batch whose entry paths are destination
// paths. A line that fails a check is refused with one counted line and
// left out:
//   "vez: --mapping line {n}: source {src} does not exist"
//   "vez: --mapping line {n}: source {src}: refusing symlink component {link}"
//     (sources never pass through a link below the base)
//   "vez: --mapping line {n}: source {src} is {kind}, not the declared {declared}"
//   "vez: --mapping line {n}: metadata.mode cannot be applied to a symlink"
//   "vez: --mapping line {n}: destination ancestor {a} was mapped as a non-directory"
//   "vez: --mapping line {n}: destination {dst} was already used as a directory"
//
// Fails, planning nothing more, when the source base is missing ("--mapping:
// source base {} does not exist") or not a directory ("--mapping: source
// base {} is not a directory"), when a source path is refused as a request,
// and when a request or the planner fails.
//
// Runs on the copy driver's thread with the planner and the source session.
#pragma once

#include <string>

#include "base/error.h"
#include "wire/records.h"

namespace vez {

class DestinationPlanner;
class RemoteSession;
class ProgressReporter;
struct MappingManifest;

struct MappingSources {
  DestinationPlanner* planner = nullptr;
  RemoteSession* source = nullptr;
  ProgressReporter* progress = nullptr;
  const MappingManifest* manifest = nullptr;
  RegisteredPath source_reference;  // the registered source base
  std::string source_text;          // the source base as typed
  std::string destination_base;     // as requests name it
  bool dry_run = false;             // no operation_result records
};

Status plan_mapping_sources(const MappingSources& mapping);

}  // namespace vez
