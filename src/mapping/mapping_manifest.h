// Mapping manifests: the `--mapping` file of a copy, one JSON object per
// line naming a source path, the destination path it is copied to, and
// optionally the declared kind, destination metadata and expected digest.
//
//   {"src":{"encoding":"utf-8","value":"a/x"},"dst":{"encoding":"base64","value":"Yi95"},
//    "kind":"file","metadata":{"mode":420,"mtime":1700000000},
//    "expected_hash":{"algorithm":"blake3","value":"<64 hex digits>"}}
//
// Paths are byte strings ("base64" carries names that are not UTF-8);
// unknown and repeated keys are refused; "size" and "mtime" at the top level
// (written by `vez map`) are read and ignored. Lines count from 1, blank
// lines included; blank lines are skipped.
//
// Loading fails with one error and yields nothing partial: "missing
// mapping", "--mapping -: read stdin: ...", "--mapping {path}: ...",
// "--mapping: read: stream did not contain valid UTF-8", "--mapping line
// {n}: {why}", and the duplicate-destination and ancestor-kind refusals of
// build_mapping_manifest.
//
// A loaded manifest is immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/digest_input.h"
#include "base/error.h"
#include "base/heap_optional.h"
#include "base/path_records.h"

namespace vez {

enum class MappingKind : unsigned char { kUndeclared, kFile, kDir, kSymlink, kSpecial };

// "file", "dir", "symlink", "special" (empty for undeclared).
std::string_view mapping_kind_name(MappingKind kind);

struct MappingMetadata {
  std::optional<uint32_t> mode;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<int64_t> mtime;
  std::optional<uint32_t> mtime_nsec;  // only with mtime
  friend bool operator==(const MappingMetadata&, const MappingMetadata&) = default;
};

struct MappingEntry {
  uint64_t line = 0;
  std::string src;  // relative path bytes below the source base
  std::string dst;  // relative path bytes below the destination
  MappingKind kind = MappingKind::kUndeclared;
  // Few lines carry these; on the heap they cost a pointer each on the
  // others.
  HeapOptional<MappingMetadata> metadata;
  HeapOptional<DigestInput> expected_hash;
  friend bool operator==(const MappingEntry&, const MappingEntry&) = default;
};

// Whether a loaded manifest keeps the bytes it was read from. Only a copy
// that hands the manifest to a restricted receiver (signed mapping
// admission) reads them; any other copy lets them go once the lines are
// parsed, which roughly halves what a large manifest holds.
enum class MappingBytes : unsigned char { kKeep, kDrop };

struct MappingManifest {
  std::string bytes;  // exactly as read; empty when loaded with MappingBytes::kDrop
  std::optional<std::string> restriction_note;
  std::vector<MappingEntry> entries;  // in file order
  // Mapped destinations that are also proper ancestors of another mapped
  // destination.
  std::unordered_set<std::string> nested_destinations;
};

// One line (without its terminator) as an entry; `line` is left 0. The
// failure is the innermost reason, without the line prefix.
Result<MappingEntry> parse_mapping_line(std::string_view text);

// Cuts `bytes` into lines and parses them, then builds the manifest.
Result<std::shared_ptr<const MappingManifest>> parse_mapping_manifest(
    std::string bytes, MappingBytes keep = MappingBytes::kKeep);

// Checks the destinations across lines: "--mapping line {n}: duplicate
// destination {dst} (duplicate entries are errors; deduplicate in the
// generator)", "--mapping line {n}: destination ancestor {a} of {dst} is
// mapped with kind \"{kind}\", not dir".
Result<std::shared_ptr<const MappingManifest>> build_mapping_manifest(
    std::string bytes, std::vector<MappingEntry> entries,
    std::optional<std::string> restriction_note);

// The bytes of the manifest named by `--mapping` ("-": standard input),
// read to the end; failures as load_mapping_manifest's reading.
Result<std::string> read_mapping_manifest_bytes(std::string_view value, bool follow);

// Reads the manifest named by `--mapping` ("-": standard input). The file
// is opened as an operator path; symlinks in it are followed only with
// `follow`.
Result<std::shared_ptr<const MappingManifest>> load_mapping_manifest(
    std::string_view value, bool follow, MappingBytes keep = MappingBytes::kKeep);
// The manifest of an invocation: `loaded` itself when a step before the
// copy already loaded it (nothing is read then), else the manifest named by
// `value`; "missing mapping" without either.
Result<std::shared_ptr<const MappingManifest>> load_mapping_manifest(
    const std::optional<std::string>& value, bool follow,
    std::shared_ptr<const MappingManifest> loaded, MappingBytes keep = MappingBytes::kKeep);

}  // namespace vez
