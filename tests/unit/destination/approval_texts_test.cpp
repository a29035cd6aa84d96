/*
 * Checks the texts built for approval requests: the build functions for commands, copies,
 * forwarded copies and storage produce a PendingApproval whose summary carries id, expiry and
 * kind-specific details plus an optional note. format_approval_details, approval_dialog_body,
 * approval_question and approval_dialog_title render one summary for the terminal and for a
 * desktop dialog. Cases cover escaping of control characters and quotes, the permission line and
 * note for each overwrite policy and scope check, and the storage descriptions.
 */
#include "destination/approval_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez::destination {
namespace {

// Note given when destination scopes were not examined: check false, 33 scopes, a scope 33 levels
// deep, or a relative scope all lead here.
constexpr std::string_view kUnchecked =
    "Destination entries were not checked; existing entries may be overwritten.";
constexpr std::string_view kExisting = "Existing destination entries may be overwritten.";
constexpr std::string_view kForward =
    "Connect using this machine's SSH access and install the matching vez helper if needed.";

TEST(ApprovalTexts, CommandArgumentsAndSenderAreQuoted) {
  Result<PendingApproval> a = build_command_approval(
      "vezhost (receiving profile @lab)\n",
      {"printf", "%s\n", "ok\r\x1b[2J", "a b", "Local command: vez persist receive approve X"},
      "/home/u\x1b", 1000);
  ASSERT_OK(a);
  const Summary& s = a->summary;
  // Ids are 32 lowercase hex characters.
  EXPECT_EQ(s.id.size(), 32u);
  EXPECT_EQ(s.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The last argument is the current time: 1000 plus a 300 s lifetime gives 1300.
  EXPECT_EQ(s.expires_at, 1300u);
  EXPECT_EQ(s.notification, "starting");
  // Escaping happens only when rendering; the stored argv keeps the raw bytes.
  EXPECT_EQ(std::get<CommandDetails>(s.details).argv.at(1), "%s\n");  // kept as received
  EXPECT_EQ(format_approval_details(s),
            "From: \"vezhost (receiving profile @lab)\\n\"\n"
            "Command (literal arguments): \"printf\" \"%s\\n\" \"ok\\r\\u{1b}[2J\" \"a b\" "
            "\"Local command: vez persist receive approve X\"\n"
            "Working directory: \"/home/u\\u{1b}\"\n"
            "Runs as your local user with access to your files, programs and credentials. Copy "
            "root and copy limits do not contain this command. Stdin is closed.\n"
            "Scripts and build files used by this command have not been inspected by vez.");
  EXPECT_EQ(approval_dialog_body(*a),
            "\"printf\" \"%s\\n\" \"ok\\r\\u{1b}[2J\" \"a b\" \"Local command: vez persist "
            "receive approve X\"\n\nFrom: \"vezhost (receiving profile @lab)\\n\"\n"
            "In: \"/home/u\\u{1b}\"\n\nRuns with your permissions. Copy root and limits do not "
            "apply.");
  EXPECT_EQ(approval_question(s.details), "Run this command once?");
  EXPECT_EQ(approval_dialog_title(s.details), "vez: Run this command?");
  // A second build yields a different id.
  EXPECT_NE(build_command_approval("x", {}, "/", 0)->summary.id, s.id);
}

TEST(ApprovalTexts, CopyPermissionsAndNotes) {
  testing::TempDir dir;
  const std::string present = dir.path();
  const std::string absent = dir.join("not-yet");
  // 33 copies of an existing directory, one past the count that is still checked.
  std::vector<std::string> many(33, present);
  std::string deep;
  // 33 components, "/d/d/.../d".
  for (int i = 0; i < 33; ++i) deep += "/d";
  const std::string kReplace = "May create and overwrite matching entries";
  const std::string kPreview = "Preview only; no filesystem changes";
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers.
    void (*change)(CopyApprovalInputs&);
    std::vector<std::string> scopes;
    bool check;
    std::string permission;  // or the error
    std::optional<std::string> note;
  };
  // kExisting appears when a scope exists, "/" included, and the policy can overwrite; skip and a
  // new root drop the note, and preview and verify-only repeat their permission as the note.
  const Case cases[] = {
      {"replace, absent", [](CopyApprovalInputs&) {}, {absent}, true, kReplace, std::nullopt},
      {"replace, present",
       [](CopyApprovalInputs&) {},
       {absent, present},
       true,
       kReplace,
       std::string(kExisting)},
      {"replace, root itself",
       [](CopyApprovalInputs&) {},
       {"/"},
       true,
       kReplace,
       std::string(kExisting)},
      {"unchecked",
       [](CopyApprovalInputs&) {},
       {present},
       false,
       kReplace,
       std::string(kUnchecked)},
      {"33 scopes", [](CopyApprovalInputs&) {}, many, true, kReplace, std::string(kUnchecked)},
      {"deep scope", [](CopyApprovalInputs&) {}, {deep}, true, kReplace, std::string(kUnchecked)},
      {"relative scope",
       [](CopyApprovalInputs&) {},
       {"rel"},
       true,
       kReplace,
       std::string(kUnchecked)},
      {"skip",
       [](CopyApprovalInputs& c) { c.existing = ApprovalExisting::kSkip; },
       {present},
       true,
       "May create new entries; keep existing entries",
       std::nullopt},
      {"new root",
       [](CopyApprovalInputs& c) { c.root_existence = ApprovalRootExistence::kNew; },
       {present},
       true,
       kReplace,
       std::nullopt},
      {"must exist",
       [](CopyApprovalInputs& c) { c.existing = ApprovalExisting::kMustExist; },
       {present},
       true,
       "May change existing entries only",
       std::string(kExisting)},
      {"dry run, update if older",
       [](CopyApprovalInputs& c) {
         // Update-if-older is accepted here only because of the dry run; without it the last case
         // is an error.
         c.dry_run = true;
         c.existing = ApprovalExisting::kUpdateIfOlder;
       },
       {present},
       true,
       kPreview,
       kPreview},
      {"verify only",
       [](CopyApprovalInputs& c) { c.verify_only = true; },
       {present},
       true,
       "Compare contents only; no filesystem changes",
       std::string("Compare contents only; no filesystem changes")},
      {"update if older",
       [](CopyApprovalInputs& c) { c.existing = ApprovalExisting::kUpdateIfOlder; },
       {present},
       true,
       "unsupported receiving overwrite policy",
       std::nullopt},
  };
  for (const Case& c : cases) {
    CopyApprovalInputs in;
    in.copy = "/in/x";
    in.scopes = c.scopes;
    c.change(in);
    // Sender "s", check flag from the case, current time 5.
    Result<PendingApproval> a = build_copy_approval("s", in, c.check, 5);
    // For failing builds the case's permission field holds the expected error text.
    if (!a) {
      EXPECT_EQ(a.error().to_string(), c.permission) << c.what;
      continue;
    }
    EXPECT_EQ(std::get<CopyDetails>(a->summary.details).permission, c.permission) << c.what;
    EXPECT_EQ(a->note, c.note) << c.what;
  }
}

TEST(ApprovalTexts, CopyDetailsDialogAndForwardedCopy) {
  CopyApprovalInputs in;
  // The newline and the 0xFF byte must come out as \n and \xFF in both renderings.
  in.copy = "/srv/in/new\nline\xff";
  in.destination = "~/dst";
  in.max_total_bytes = 100;
  in.max_entries = 7;
  in.max_deletions = 5;
  in.preserve_permissions = true;
  // check false, so the dialog carries the unchecked note; the dialog shows only the deletion
  // limit, while the details also list byte and entry limits.
  Result<PendingApproval> a = build_copy_approval("h (receiving profile @lab)", in, false, 0);
  ASSERT_OK(a);
  EXPECT_EQ(format_approval_details(a->summary),
            "From: \"h (receiving profile @lab)\"\n"
            "Destination: \"/srv/in/new\\nline\\xFF\"\n"
            "May create and overwrite matching entries\n"
            "Limits: 100 bytes, 7 entries; at most 5 deletions.\n"
            "Preserve permissions: true.\n"
            "Source contents have not been inspected by this machine.");
  EXPECT_EQ(approval_dialog_body(*a),
            "To: \"/srv/in/new\\nline\\xFF\"\nFrom: \"h (receiving profile @lab)\"\n\n" +
                std::string(kUnchecked) + "\nDeletion limit (files or folders): 5.");
  EXPECT_EQ(approval_question(a->summary.details), "Allow this copy once?");

  // The forwarded form wraps the SSH target and the path into the destination, appends the connect
  // sentence to the permission, and adds kForward to the note.
  Result<PendingApproval> f = build_forward_approval("h", in, "u@far", 0);
  ASSERT_OK(f);
  const auto& copy = std::get<CopyDetails>(f->summary.details);
  EXPECT_EQ(copy.destination,
            "SSH \"u@far\", path \"~/dst\" (relative paths and ~ refer to the destination login "
            "home)");
  EXPECT_EQ(copy.permission,
            "May create and overwrite matching entries. Connect using this machine's SSH access "
            "and install the matching vez helper if needed");
  EXPECT_EQ(f->note, std::string(kUnchecked) + " " + std::string(kForward));
  in.existing = ApprovalExisting::kSkip;
  in.max_deletions = 0;
  // With skip the overwrite note goes and only kForward is left; with zero deletions the dialog
  // drops its deletion line.
  Result<PendingApproval> g = build_forward_approval("h", in, "far", 0);
  ASSERT_OK(g);
  EXPECT_EQ(g->note, std::string(kForward));
  EXPECT_EQ(approval_dialog_body(*g).find("Deletion limit"), std::string::npos);
}

TEST(ApprovalTexts, StorageDescriptions) {
  // Shared ending of every storage text; 900 is the lifetime_seconds set below.
  const std::string kTail =
      ".\nRequested lifetime: 900 seconds (credentials or provider policies may shorten it).\n"
      "Issued requests can be reused until expiry, even after this machine disconnects or "
      "receiving stops. Copy roots, aggregate limits and receiver receipts do not apply. Source "
      "contents are not inspected.";
  StorageApprovalInputs plain;
  plain.bucket = "b";
  // Each scope pairs a path with a flag; true adds "and descendants", and the embedded quote is
  // escaped as \".
  plain.scopes = {{"logs/", true}, {"a\"b", false}};
  plain.remove = true;
  plain.removal = StorageVersions::kCurrent;
  plain.lifetime_seconds = 900;
  // Unset endpoint and profile are shown as the configured AWS/S3 endpoint and "default".
  EXPECT_EQ(storage_description(plain),
            "Bucket: \"b\"\nEndpoint: \"configured AWS/S3 endpoint\"\n"
            "Credential profile on this machine: \"default\"\nPaths:\n"
            "\"logs/\" and descendants\n\"a\\\"b\"\nPermission: read, may delete" +
                kTail);

  StorageApprovalInputs full = plain;
  full.endpoint = "http://127.0.0.1:9000";
  full.profile = "p";
  full.source_bucket = "src";
  full.source_scopes = {{"in/", true}};
  full.removal = StorageVersions::kOne;
  full.version_id = "v1";
  // Inserted with grant-read first, yet rendered sorted by header name.
  full.acl = {{"x-amz-grant-read", "id=2"}, {"x-amz-acl", "private"}};
  full.upload = true;
  Result<PendingApproval> a = build_storage_approval("s", full, 0);
  ASSERT_OK(a);
  EXPECT_EQ(format_approval_details(a->summary),
            "From: \"s\"\nBucket: \"b\"\nEndpoint: \"http://127.0.0.1:9000\"\n"
            "Credential profile on this machine: \"p\"\nPaths:\n"
            "\"logs/\" and descendants\n\"a\\\"b\"\n"
            "Copy source bucket: \"src\"\nRead source objects and tags:\n\"in/\" and descendants\n"
            "Selected version or delete marker: \"v1\". Version discovery may list names sharing "
            "the selected key prefix.\n"
            "Deleting selected versions or delete markers is permanent.\n"
            "Approved object ACL headers: {\"x-amz-acl\": \"private\", \"x-amz-grant-read\": "
            "\"id=2\"}\nPermission: read and upload, may overwrite, may delete" +
                kTail);
  // For storage the dialog body is the full details text.
  EXPECT_EQ(approval_dialog_body(*a), format_approval_details(a->summary));
  EXPECT_EQ(approval_dialog_title(a->summary.details), "vez: Authorize storage access?");

  full.removal = StorageVersions::kAll;
  full.remove = false;
  full.create_only = true;
  full.acl.clear();
  // Without a source bucket the source lines vanish even though source_scopes is still set.
  full.source_bucket.reset();
  EXPECT_EQ(storage_description(full),
            "Bucket: \"b\"\nEndpoint: \"http://127.0.0.1:9000\"\n"
            "Credential profile on this machine: \"p\"\nPaths:\n"
            "\"logs/\" and descendants\n\"a\\\"b\"\n"
            "Selection: all versions and delete markers. Version discovery may list names sharing "
            "the selected key prefix.\n"
            "Permission: read and upload, create-only writes, no object deletion" +
                kTail);
}

}  // namespace
}  // namespace vez::destination
