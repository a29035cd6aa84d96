// The planning half of a native removal: pins the base directory and
// resolves every selector to the object it names, without following the
// final component.
//
// The base is --root (selectors then must be relative and stay beneath
// it), else --cwd when some selector is relative, else the working
// directory ("endpoint working directory", always pinned refusing links).
// Links in the base operand and in the parents of a selector are followed
// only with the follow flag. Each selector yields a first outcome (Resolved
// or Missing) and, when resolved, a planned object holding its pinned
// parent descriptor and its identity; trace lines tell what was pinned,
// every link crossed and what each selector resolved to.
//
// Failures end planning: "--cwd and --root are mutually exclusive", "{}
// may not be empty", "{} contains NUL", "resolve {label} {path}: …", "{}
// {} is not a directory", "source selectors may not be empty", "source
// selector {} beneath --root must be relative", "source selector contains
// NUL", "resolve selector {}: …", the selector kind refusals and "selector
// {} resolves to a directory without a removable name; select its contents
// explicitly instead". The plan keeps what was gathered before the failure.
//
// Runs on the calling thread; the plan owns its descriptors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"
#include "wire/messages.h"

namespace vez {

struct PlannedRemovalLeaf {
  std::shared_ptr<platform::UniqueFd> parent;  // pinned
  std::string name;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t type = 0;  // file type bits
  EntryKind kind = EntryKind::kOther;
  uint64_t selector = 0;
  std::string path;  // as written
};

struct PlannedRemovalDirectory {
  std::shared_ptr<platform::UniqueFd> fd;  // the directory itself (search-only)
  uint64_t dev = 0;
  uint64_t ino = 0;
  // Where the directory itself is unlinked from; null when it stays.
  std::shared_ptr<platform::UniqueFd> parent;
  std::string name;
  bool partials_only = false;
  uint64_t selector = 0;
  std::string path;  // as written
};

using PlannedObject = std::variant<PlannedRemovalLeaf, PlannedRemovalDirectory>;

struct RemovalPlan {
  std::vector<std::string> trace;
  std::vector<NativeRemoveOutcome> first;  // one per selector resolved so far
  std::vector<PlannedObject> objects;
};

Status plan_native_removal(const req::NativeRemove& request, RemovalPlan& plan);

// The kind removal outcomes report for a file type (S_IFMT bits): directory,
// file, symbolic link, or other.
EntryKind removal_entry_kind(uint32_t type);

}  // namespace vez
