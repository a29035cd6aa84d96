// The small records and conversions every worker request handler shares:
// one destination path resolved for one request, and the translations
// between the wire's records and the file layer's.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "fsops/metadata_apply.h"
#include "fsops/partial_names.h"
#include "fsops/relative_path.h"
#include "fsops/rooted.h"
#include "wire/records.h"

namespace vez {

// One destination path resolved for one request: the root it is confined
// to (the registered destination root or a guard's root), the path beneath
// it and the text messages show.
struct DestinationTarget {
  RelativePath relative;  // empty for the root itself
  std::string display;    // raw bytes; messages show it with invalid UTF-8 replaced
  std::shared_ptr<const ConfinedRoot> root;
  bool create_parents = false;  // ApplyMutations beneath the registered root
  bool guarded = false;         // the root came from a ContainerGuard
};

// The root a command-restricted receiver's authority holds open for the
// whole copy and names in the guard of every request it admits: `path`
// with the device and inode of `root`. A session that has one serves a
// guard naming exactly it through this descriptor instead of opening the
// path again; the authority checks for every request it admits that the
// path still names it.
struct GrantedRoot {
  std::string path;
  std::shared_ptr<const ConfinedRoot> root;
};

// The wire's error record of an error chain (classify_error_chain).
WireError wire_error_of(const Error& error);
// The file layer's metadata record of a wire Meta.
FileMetadata file_metadata_of(const Meta& meta);
// The partial-name identity a request's copy identifier stands for.
PartialIdentity partial_identity_of(const CopyId& copy_id);

}  // namespace vez
