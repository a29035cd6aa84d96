/*
 * Builds the pending record of a copy, forwarded copy, command or storage request, and renders
 * every text shown about such a record. Each builder draws a fresh random id, quotes the sender,
 * sets the expiry to `now` plus the approval lifetime and starts the notification text at
 * "starting". Copy builders also choose a permission line and a note, and may look at the file
 * system to do so. The forward builder runs the copy builder with that lookup off, then rewrites
 * its destination, permission and note. The formatting functions dispatch on the details
 * alternative, and copy is the fallback in each of them.
 */
#include "destination/approval_texts.h"

#include <algorithm>
#include <cerrno>

#include "base/text.h"
#include "fsops/relative_path.h"
#include "fsops/rooted.h"
#include "platform/platform.h"
#include "wire/validators.h"

namespace vez::destination {
namespace {

// Permission lines for the copy modes. The preview and compare lines also serve as the note for
// dry runs and verify-only copies.
constexpr std::string_view kPreview = "Preview only; no filesystem changes";
constexpr std::string_view kCompare = "Compare contents only; no filesystem changes";
constexpr std::string_view kReplace = "May create and overwrite matching entries";
constexpr std::string_view kKeep = "May create new entries; keep existing entries";
constexpr std::string_view kChangeOnly = "May change existing entries only";
// Which of these two notes is used depends on whether the existence lookup found an entry or could
// not run at all.
constexpr std::string_view kExistingNote = "Existing destination entries may be overwritten.";
constexpr std::string_view kUncheckedNote =
    "Destination entries were not checked; existing entries may be overwritten.";
constexpr std::string_view kCommandPermission =
    "Runs as your local user with access to your files, programs and credentials. Copy root and "
    "copy limits do not contain this command. Stdin is closed.";
// The suffix begins with ". " because it is appended to a permission line that has no final
// period. The note below is the same sentence written to stand on its own.
constexpr std::string_view kForwardSuffix =
    ". Connect using this machine's SSH access and install the matching vez helper if needed";
constexpr std::string_view kForwardNote =
    "Connect using this machine's SSH access and install the matching vez helper if needed.";
// A copy with more scopes than this skips the lookup and gets the unchecked note, so the file
// system is never touched.
constexpr size_t kMaxCheckedScopes = 32;

// 16 random bytes become 32 lowercase hex characters. If the random source fails, the build fails
// with the OS error, labelled "approval ID".
Result<std::string> approval_id() {
  unsigned char bytes[16];
  if (!platform::try_fill_random(bytes)) return fail_last_os("approval ID");
  return encode_hex_lowercase(std::span<const uint8_t>(bytes, sizeof bytes));
}

// Whether any copy scope exists already, looked up beneath "/" without
// following links; the unchecked note whenever that cannot be told.
std::optional<std::string> existence_note(const std::vector<std::string>& scopes) {
  // If "/" cannot be opened, nothing can be told, so the result is the unchecked note rather than
  // no note.
  Result<ConfinedRoot> root = open_confined_root("/");
  if (!root) return std::string(kUncheckedNote);
  for (const std::string& scope : scopes) {
    // A scope that is empty or relative cannot be looked up beneath "/", so the whole answer
    // becomes unchecked.
    if (scope.empty() || scope.front() != '/') return std::string(kUncheckedNote);
    const std::string_view rest = std::string_view(scope).substr(1);
    // Slashes are counted after the leading one, so "/a/b" counts 1. A scope with 32 or more is
    // never looked up.
    if (std::count(rest.begin(), rest.end(), '/') >= 32) return std::string(kUncheckedNote);
    Result<RelativePath> path = parse_relative_path(rest);
    if (!path) return std::string(kUncheckedNote);
    // The first scope found to exist decides the result at once. ENOENT moves on to the next
    // scope, and any other error makes the answer unchecked.
    Result<PathStat> entry = stat_confined_path_entry(*root, *path);
    if (entry) return std::string(kExistingNote);
    if (entry.error().os_code() != ENOENT) return std::string(kUncheckedNote);
  }
  // Every scope was missing, so there is no note at all. For example, a single scope "/tmp/new"
  // that does not exist gives none.
  return std::nullopt;
}

// Each scope goes on its own line in quoted form, with " and descendants" added when it covers
// subpaths. An empty list gives an empty string.
std::string scope_lines(const std::vector<StorageScopeText>& scopes) {
  std::string out;
  for (size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0) out += '\n';
    out += quoted_path(scopes[i].key);
    if (scopes[i].descendants) out += " and descendants";
  }
  return out;
}

}  // namespace

std::string quoted_text(std::string_view text) { return debug_quote(text); }
std::string quoted_path(std::string_view path) { return debug_quote_bytes(path); }

// For example, endpoint "host" and profile "work" give "host (receiving profile @work)". The
// result is quoted later, when a builder stores it.
std::string approval_sender(std::string_view endpoint, std::string_view profile) {
  return std::string(endpoint) + " (receiving profile @" + std::string(profile) + ")";
}

// Each argument is quoted on its own and joined with single spaces, so an argument containing a
// space stays visibly one word. An empty argv gives "".
std::string quoted_arguments(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ' ';
    out += quoted_path(argv[i]);
  }
  return out;
}

// The id is drawn first, so it is spent even when the UpdateIfOlder policy is then refused. A dry
// run outranks verify-only, and both outrank the overwrite policy.
Result<PendingApproval> build_copy_approval(std::string_view sender, const CopyApprovalInputs& copy,
                                            bool check_existence, uint64_t now) {
  VEZ_TRY(std::string id, approval_id());
  std::string_view permission;
  if (copy.dry_run) {
    permission = kPreview;
  } else if (copy.verify_only) {
    permission = kCompare;
  } else {
    switch (copy.existing) {
      case ApprovalExisting::kReplace:
        permission = kReplace;
        break;
      case ApprovalExisting::kSkip:
        permission = kKeep;
        break;
      case ApprovalExisting::kMustExist:
        permission = kChangeOnly;
        break;
      case ApprovalExisting::kUpdateIfOlder:
        return fail("unsupported receiving overwrite policy");
    }
  }
  // The note follows the same precedence as the permission line. A Skip policy or a root that must
  // be new gets no note. Otherwise, with the lookup requested and 1 to 32 scopes, the lookup
  // decides. Any other case, such as 40 scopes or none, gets the unchecked note.
  PendingApproval out;
  if (copy.dry_run) {
    out.note = std::string(kPreview);
  } else if (copy.verify_only) {
    out.note = std::string(kCompare);
  } else if (copy.existing == ApprovalExisting::kSkip ||
             copy.root_existence == ApprovalRootExistence::kNew) {
    out.note.reset();
  } else if (check_existence && !copy.scopes.empty() && copy.scopes.size() <= kMaxCheckedScopes) {
    out.note = existence_note(copy.scopes);
  } else {
    out.note = std::string(kUncheckedNote);
  }
  out.summary.id = std::move(id);
  out.summary.from = quoted_text(sender);
  // `now` is wall-clock seconds, so the expiry is a wall-clock time 300 s later. The registry
  // keeps its own monotonic deadline.
  out.summary.expires_at = now + kApprovalLifetimeSeconds;
  out.summary.notification = "starting";
  // The copy's local path, quoted, is the destination shown by format_approval_details. The limits
  // are copied across unchanged.
  out.summary.details =
      CopyDetails{quoted_path(copy.copy), std::string(permission), copy.max_total_bytes,
                  copy.max_entries,       copy.max_deletions,      copy.preserve_permissions};
  return out;
}

Result<PendingApproval> build_forward_approval(std::string_view sender,
                                               const CopyApprovalInputs& copy,
                                               std::string_view ssh_target, uint64_t now) {
  // With the existence check off, the note can only be the preview or compare text, none, or the
  // unchecked note.
  VEZ_TRY(PendingApproval out, build_copy_approval(sender, copy, false, now));
  CopyDetails& details = std::get<CopyDetails>(out.summary.details);
  // The whole destination is replaced by the SSH target and the request's destination path, both
  // quoted, rather than the local copy path.
  details.destination = "SSH " + quoted_text(ssh_target) + ", path " +
                        quoted_path(copy.destination) +
                        " (relative paths and ~ refer to the destination login home)";
  // For example, "May create and overwrite matching entries" becomes that line followed by ".
  // Connect using this machine's SSH access…".
  details.permission += kForwardSuffix;
  // A missing or empty note becomes the forward note alone. Otherwise the forward note is appended
  // after one space, for example the unchecked note followed by a space and the forward note.
  if (!out.note || out.note->empty()) {
    out.note = std::string(kForwardNote);
  } else {
    *out.note += ' ';
    *out.note += kForwardNote;
  }
  return out;
}

// Command records carry no note. argv is stored raw and quoted only when it is shown, while cwd is
// quoted here.
Result<PendingApproval> build_command_approval(std::string_view sender,
                                               const std::vector<std::string>& argv,
                                               std::string_view cwd, uint64_t now) {
  VEZ_TRY(std::string id, approval_id());
  PendingApproval out;
  out.summary.id = std::move(id);
  out.summary.from = quoted_text(sender);
  out.summary.expires_at = now + kApprovalLifetimeSeconds;
  out.summary.notification = "starting";
  CommandDetails details;
  details.argv = argv;
  details.cwd = quoted_path(cwd);
  details.permission = std::string(kCommandPermission);
  out.summary.details = std::move(details);
  return out;
}

std::string storage_description(const StorageApprovalInputs& s) {
  // A missing endpoint or profile is shown as a fixed fallback text, and that text is quoted like
  // any sent value.
  std::string out =
      "Bucket: " + quoted_text(s.bucket) +
      "\nEndpoint: " + quoted_text(s.endpoint.value_or("configured AWS/S3 endpoint")) +
      "\nCredential profile on this machine: " + quoted_text(s.profile.value_or("default")) +
      "\nPaths:\n" + scope_lines(s.scopes);
  if (s.source_bucket) {
    out += "\nCopy source bucket: " + quoted_text(*s.source_bucket) +
           "\nRead source objects and tags:\n" + scope_lines(s.source_scopes);
  }
  // `versions` is true only when a removal selection is present and is kAll or kOne.
  const bool versions = s.removal && *s.removal != StorageVersions::kCurrent;
  if (s.removal == StorageVersions::kAll) {
    out +=
        "\nSelection: all versions and delete markers. Version discovery may list names sharing "
        "the selected key prefix.";
  } else if (s.removal == StorageVersions::kOne) {
    out += "\nSelected version or delete marker: " + quoted_text(s.version_id) +
           ". Version discovery may list names sharing the selected key prefix.";
  }
  // The permanence warning needs both a deletion permission and a version selection. A plain
  // current-object delete does not get it.
  if (s.remove && versions) {
    out += "\nDeleting selected versions or delete markers is permanent.";
  }
  if (!s.acl.empty()) {
    // The headers are sorted on a copy, by name and then by value, so the shown order does not
    // depend on the order the sender used.
    std::vector<std::pair<std::string, std::string>> acl = s.acl;
    std::sort(acl.begin(), acl.end());
    out += "\nApproved object ACL headers: {";
    for (size_t i = 0; i < acl.size(); ++i) {
      if (i > 0) out += ", ";
      out += quoted_text(acl[i].first) + ": " + quoted_text(acl[i].second);
    }
    out += "}";
  }
  // For example, upload without create_only and without remove gives "read and upload, may
  // overwrite, no object deletion". create_only without upload gives "read, create-only writes".
  out += "\nPermission: ";
  out += s.upload ? "read and upload" : "read";
  if (s.create_only) {
    out += ", create-only writes";
  } else if (s.upload) {
    out += ", may overwrite";
  }
  out += s.remove ? ", may delete" : ", no object deletion";
  // The lifetime is printed exactly as requested. The text itself states that it may end up
  // shorter.
  out += ".\nRequested lifetime: " + std::to_string(s.lifetime_seconds) +
         " seconds (credentials or provider policies may shorten it).\nIssued requests can be "
         "reused until expiry, even after this machine disconnects or receiving stops. Copy "
         "roots, aggregate limits and receiver receipts do not apply. Source contents are not "
         "inspected.";
  return out;
}

// Storage records carry no note. The description is built once here, and the "From:" line is added
// when it is shown.
Result<PendingApproval> build_storage_approval(std::string_view sender,
                                               const StorageApprovalInputs& storage, uint64_t now) {
  VEZ_TRY(std::string id, approval_id());
  PendingApproval out;
  out.summary.id = std::move(id);
  StorageDetails details;
  details.description = storage_description(storage);
  out.summary.from = quoted_text(sender);
  out.summary.expires_at = now + kApprovalLifetimeSeconds;
  out.summary.notification = "starting";
  out.summary.details = std::move(details);
  return out;
}

// Every variant starts with "From: " and the quoted sender. For example, copy limits of 1000
// bytes, 5 entries and 0 deletions read "Limits: 1000 bytes, 5 entries; at most 0 deletions."
std::string format_approval_details(const Summary& summary) {
  std::string out = "From: " + summary.from + "\n";
  if (const auto* storage = std::get_if<StorageDetails>(&summary.details)) {
    out += storage->description;
  } else if (const auto* command = std::get_if<CommandDetails>(&summary.details)) {
    out += "Command (literal arguments): " + quoted_arguments(command->argv) +
           "\nWorking directory: " + command->cwd + "\n" + command->permission +
           "\nScripts and build files used by this command have not been inspected by vez.";
  } else {
    const auto& copy = std::get<CopyDetails>(summary.details);
    out += "Destination: " + copy.destination + "\n" + copy.permission +
           "\nLimits: " + std::to_string(copy.max_bytes) + " bytes, " +
           std::to_string(copy.max_entries) + " entries; at most " +
           std::to_string(copy.max_delete) +
           " deletions.\nPreserve permissions: " + (copy.preserve_permissions ? "true" : "false") +
           ".\nSource contents have not been inspected by this machine.";
  }
  return out;
}

// The question and title checks run in the order storage, then command, so any other details are
// treated as a copy.
std::string_view approval_question(const Details& details) {
  if (std::holds_alternative<StorageDetails>(details)) return "Authorize this storage access?";
  if (std::holds_alternative<CommandDetails>(details)) return "Run this command once?";
  return "Allow this copy once?";
}

std::string_view approval_dialog_title(const Details& details) {
  if (std::holds_alternative<StorageDetails>(details)) return "vez: Authorize storage access?";
  if (std::holds_alternative<CommandDetails>(details)) return "vez: Run this command?";
  return "vez: Allow this copy?";
}

// Storage dialogs show the full details. Command and copy dialogs get a shorter body. A copy's
// note appears only here, and its deletion limit is listed only when it is nonzero.
std::string approval_dialog_body(const PendingApproval& approval) {
  const Summary& s = approval.summary;
  if (std::holds_alternative<StorageDetails>(s.details)) return format_approval_details(s);
  if (const auto* command = std::get_if<CommandDetails>(&s.details)) {
    return quoted_arguments(command->argv) + "\n\nFrom: " + s.from + "\nIn: " + command->cwd +
           "\n\nRuns with your permissions. Copy root and limits do not apply.";
  }
  const auto& copy = std::get<CopyDetails>(s.details);
  std::string out = "To: " + copy.destination + "\nFrom: " + s.from;
  if (approval.note) out += "\n\n" + *approval.note;
  if (copy.max_delete != 0) {
    out += "\nDeletion limit (files or folders): " + std::to_string(copy.max_delete) + ".";
  }
  return out;
}

}  // namespace vez::destination
