// Approval requests as the user of a receiving machine sees them: building
// the pending record of a copy, forwarded copy, command or storage request,
// and every text shown about it (details, questions, dialog title and body).
//
// Every value that comes from the sender or the file system is shown in its
// quoted form (double quotes, control characters escaped), command
// arguments included, one quoted word per argument: a sender cannot add
// lines, carriage returns or terminal escapes, nor hide where one argument
// ends and the next begins. Builders take the wall-clock time as an
// argument. Any thread may call these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "destination/receive_records.h"

namespace vez::destination {

inline constexpr uint64_t kApprovalLifetimeSeconds = 300;

enum class ApprovalExisting : unsigned char { kReplace, kSkip, kUpdateIfOlder, kMustExist };
enum class ApprovalRootExistence : unsigned char { kAny, kNew, kExisting };

// One request awaiting approval; the note is shown in a copy dialog only.
struct PendingApproval {
  Summary summary;
  std::optional<std::string> note;
};

// What a copy asks to do on this machine.
struct CopyApprovalInputs {
  std::string copy;                 // the copy's local path
  std::string destination;          // the request's destination text
  std::vector<std::string> scopes;  // absolute places the copy may change
  ApprovalRootExistence root_existence = ApprovalRootExistence::kAny;
  bool dry_run = false;
  bool verify_only = false;
  bool preserve_permissions = false;
  ApprovalExisting existing = ApprovalExisting::kReplace;
  uint64_t max_entries = 0;
  uint64_t max_total_bytes = 0;
  uint64_t max_deletions = 0;
};

struct StorageScopeText {
  std::string key;
  bool descendants = false;
};

enum class StorageVersions : unsigned char { kCurrent, kAll, kOne };

// What a storage access request asks for.
struct StorageApprovalInputs {
  std::string bucket;
  std::optional<std::string> endpoint;
  std::optional<std::string> profile;
  std::vector<StorageScopeText> scopes;
  std::optional<std::string> source_bucket;
  std::vector<StorageScopeText> source_scopes;
  std::optional<StorageVersions> removal;
  std::string version_id;  // with StorageVersions::kOne
  std::vector<std::pair<std::string, std::string>> acl;
  bool upload = false;
  bool remove = false;
  bool create_only = false;
  uint64_t lifetime_seconds = 0;
};

// The quoted form: of a sender text or name, and of a path (bytes that are
// not UTF-8 as \xHH).
std::string quoted_text(std::string_view text);
std::string quoted_path(std::string_view path);

// The sender text of a request arriving through `endpoint` for `profile`.
std::string approval_sender(std::string_view endpoint, std::string_view profile);

// `now` is the wall-clock time in seconds since the epoch. With
// `check_existence` the note says whether a copy scope exists already.
Result<PendingApproval> build_copy_approval(std::string_view sender, const CopyApprovalInputs& copy,
                                            bool check_existence, uint64_t now);
// A copy this machine makes itself by connecting to `ssh_target`.
Result<PendingApproval> build_forward_approval(std::string_view sender,
                                               const CopyApprovalInputs& copy,
                                               std::string_view ssh_target, uint64_t now);
Result<PendingApproval> build_command_approval(std::string_view sender,
                                               const std::vector<std::string>& argv,
                                               std::string_view cwd, uint64_t now);
Result<PendingApproval> build_storage_approval(std::string_view sender,
                                               const StorageApprovalInputs& storage, uint64_t now);

std::string storage_description(const StorageApprovalInputs& storage);

// The arguments of a command, each in quoted form, joined by spaces.
std::string quoted_arguments(const std::vector<std::string>& argv);

// "From: …" and what the request allows; shown by `pending` and the
// dialog's details.
std::string format_approval_details(const Summary& summary);
// "Allow this copy once?", "Run this command once?", "Authorize this
// storage access?".
std::string_view approval_question(const Details& details);
std::string_view approval_dialog_title(const Details& details);
std::string approval_dialog_body(const PendingApproval& approval);

}  // namespace vez::destination
