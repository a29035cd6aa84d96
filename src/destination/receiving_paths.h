// Where a copy to a named receiving machine lands. The sender writes every
// path of its copy request that names a place on the receiving machine below
// the placeholder "/VEZ-RECEIVE", which stands for the copy's destination;
// the receiving machine turns the requested destination into a real path
// under its profile's settings and maps every placeholder path onto it,
// checking that each is in canonical form and stays inside. It also refuses
// options a receiving machine never grants and clamps the request's limits
// to the profile's.
//
// A copy waits for approval for up to five minutes, and the person who
// approves it reads a path. Whatever happens to that path meanwhile, the
// copy must land in the directory that was there when it was asked for:
// the grant base is opened before anybody is asked (hold_grant_base), its
// device and inode become the identity the grant confines every request
// to, after the decision the path must still name that directory, and the
// levels above the copy's destination that do not exist yet are made
// beneath the held descriptor, one component at a time, never following a
// link. The destination itself is left to the copy, as an ordinary copy
// makes it: --into-new must find it missing and --into-existing present.
//
// Pure text rules except resolve_receiving_destination_path without a
// profile root, which looks at the file system with realpath, and the
// grant base functions at the end. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "destination/copy_request.h"
#include "platform/unique_fd.h"

namespace vez::destination {

inline constexpr std::string_view kReceivePlaceholder = "/VEZ-RECEIVE";
inline constexpr size_t kMaxReceivingPath = 4'096;
inline constexpr size_t kMaxCopyScopes = 1'024;
inline constexpr uint16_t kMaxNamedConnections = 128;

// A relative path as a placeholder path: "." and empty components dropped.
// More than 4,096 bytes, a leading "/", a NUL byte or a ".." component: "named
// destination paths must be relative and cannot contain '..'".
Result<std::string> normalize_named_destination_path(std::string_view path);

// A canonical placeholder path mapped onto `base`. "copy scope outside named
// destination", "noncanonical named destination scope", or the
// normalisation's refusal.
Result<std::string> check_copy_scope_path(std::string_view placeholder_path,
                                          std::string_view base);

struct ReceivingDestination {
  std::string destination;  // the resolved destination
  std::string grant_base;   // the directory the grant is issued over
};

// The requested destination on this machine. With `root`: normalised, mapped
// onto `cwd`, which must keep it inside `root` ("receiving destination is
// outside --root"; a root of "/" gives "receiving root must not be filesystem
// root"), grant base the parent of `root`. Without: joined to `cwd` (an
// absolute text replaces it), rebuilt component by component resolving the
// existing ancestors ("receiving path ancestor is not a directory", "cannot
// replace filesystem root"), grant base the nearest existing ancestor. Over
// 4,096 bytes or with a NUL byte: "invalid receiving destination path".
Result<ReceivingDestination> resolve_receiving_destination_path(
    std::string_view cwd, const std::optional<std::string>& root, std::string_view requested);

// The request with its placeholder paths mapped onto `real_base`, checked
// against what a receiving machine grants and clamped to the profile's
// limits. "too many copy scopes", the path rules, "named destinations do not
// accept ownership, special-file preservation, or --inplace", "requested
// deletion limit exceeds laptop --max-delete={}".
Result<CopyRequest> check_named_destination_copy_request(CopyRequest request,
                                                         std::string_view real_base,
                                                         uint64_t max_bytes, uint64_t max_entries,
                                                         uint64_t max_delete);

// Whether `path` lies within `root` by whole components; a path equal to
// the root (also with a trailing slash) answers `allow_equal`.
bool path_within_root(std::string_view path, std::string_view root, bool allow_equal);

// The grant base of a copy approved automatically: the parent directory of
// the profile's automatic-approval root ("automatic approval root must not
// be filesystem root" for "/").
Result<std::string> automatic_approval_base(std::string_view auto_approve_root);

// The directory a copy's grant confines it to: its path and the device and
// inode it had when the copy was asked for.
struct GrantBase {
  std::string path;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// A grant base held open from the copy request to its reply.
struct HeldGrantBase {
  GrantBase base;
  platform::UniqueFd fd;
};

inline constexpr std::string_view kReceivingDirectoryChanged =
    "receiving directory changed while awaiting approval";

// Opens `path` as a directory, links in it resolved as when the request was
// mapped onto this machine, and keeps its identity; the errors of
// open_confined_root.
Result<HeldGrantBase> hold_grant_base(std::string path);

// The path must still name the held directory, and the levels beneath it
// on the way to `destination` that exist must be real directories: another
// object, a link or nothing at all where the directory was is "receiving
// directory changed while awaiting approval". Nothing is made.
Status check_grant_base_unchanged(const HeldGrantBase& held, std::string_view destination);

// The levels between the held base and `destination` (which lies beneath
// the base's path) are found as an ordinary copy finds them, each opened
// without following a link: a level that is not a real directory is
// "receiving directory changed while awaiting approval", and one outside
// the base "receiving destination {} is outside the receiving directory
// {}". The destination itself is never touched: the copy makes it, and
// checks what the placement says of it.
//
// check_destination_levels: an exact-path copy (--as) goes into a
// directory that exists: "destination directory {} does not exist"
// otherwise, the directory named; other placements pass. Nothing is made.
Status check_destination_levels(const HeldGrantBase& held, const CopyRequest& request,
                                std::string_view destination);

// make_destination_levels: a copy that places names inside its destination
// (--into and its forms) and is no dry run gets the missing levels above
// the destination made (mode 0755 before the umask), however many: "create
// receiving directory {}: {os error}". Other copies make nothing.
Status make_destination_levels(const HeldGrantBase& held, const CopyRequest& request,
                               std::string_view destination);

}  // namespace vez::destination
