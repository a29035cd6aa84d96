/*
 * Tests response_text and record_text, which render responses and records as debug-style text.
 * Unit variants print as their name, wrappers as Name(value), and records as Name { field: value
 * }. Byte paths print as decimal byte lists, options as Some or None, and text is escaped inside
 * quotes. Ticket secrets and worker tickets are replaced by "..".
 */
#include "wire/response_text.h"

#include <gtest/gtest.h>

namespace vez {
namespace {

// Builds the text for a 32-byte all-zero hash, "[0, 0, ..., 0]" with 32 entries.
std::string zeros32() {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += i == 0 ? "0" : ", 0";
  return s + "]";
}

TEST(ResponseText, UnitAndSinglePayloadVariants) {
  const std::pair<WireResponse, std::string> cases[] = {
      {resp::ScanDone{}, "ScanDone"},
      {resp::NativeRemoveDone{}, "NativeRemoveDone"},
      {resp::ReadStreamDone{}, "ReadStreamDone"},
      {resp::WriteStreamDone{}, "WriteStreamDone"},
      {resp::CopyLocalUnsupported{}, "CopyLocalUnsupported"},
      {resp::Ok{}, "Ok"},
      {resp::ScanBatch{}, "ScanBatch([])"},
      {resp::PartialSize{}, "PartialSize(None)"},
      {resp::PartialSize{4096}, "PartialSize(Some(4096))"},
      {resp::Path{"hi"}, "Path([104, 105])"},
      {resp::Path{""}, "Path([])"},
      {resp::Err{"a \"quote\", a \\ and\na line"}, R"(Err("a \"quote\", a \\ and\na line"))"},
      {resp::ScanWarn{"\x1b[2J"}, R"(ScanWarn("\u{1b}[2J"))"},
      {resp::FileHash{0, {}}, "FileHash { size: 0, hash: " + zeros32() + " }"},
      {resp::PathResults{{PathResult("a"), std::unexpected(std::string("gone"))}},
       R"(PathResults([Ok([97]), Err("gone")]))"},
      {resp::NativeRemoveTrace{{"removed a"}}, R"(NativeRemoveTrace(["removed a"]))"},
  };
  for (const auto& [response, expected] : cases) EXPECT_EQ(response_text(response), expected);
}

// The ticket stays hidden whether it is absent, present or an error.
TEST(ResponseText, HelloOkNeverShowsItsTicket) {
  resp::HelloOk hello{"v0.7.0", "linux-x86_64", true, std::nullopt};
  const std::string expected = R"(HelloOk { identity: "v0.7.0", platform: "linux-x86_64", )"
                               R"(supports_confined_socket_nodes: true, .. })";
  EXPECT_EQ(response_text(hello), expected);
  hello.ssh_worker_ticket = SshWorkerTicket("secret-ticket-text");
  EXPECT_EQ(response_text(hello), expected);
  hello.ssh_worker_ticket = std::unexpected(std::string("no ticket: multiplexing off"));
  EXPECT_EQ(response_text(hello), expected);
}

TEST(ResponseText, Records) {
  // io_kind and raw_os_error print as Some(...), and as None once reset.
  WireError missing{"No such file or directory (os error 2)", ErrorClass::kNotFound, 2};
  EXPECT_EQ(record_text(missing),
            R"x(WireError { message: "No such file or directory (os error 2)", )x"
            R"(io_kind: Some(NotFound), raw_os_error: Some(2) })");
  missing.raw_os_error.reset();
  EXPECT_EQ(response_text(resp::EndpointError{missing}),
            R"x(EndpointError(WireError { message: "No such file or directory (os error 2)", )x"
            R"(io_kind: Some(NotFound), raw_os_error: None }))");

  Entry entry;
  entry.path = "a";
  entry.kind = EntryKind::kFile;
  entry.mtime = -1;
  entry.ctime = -5;
  EXPECT_EQ(record_text(entry),
            "Entry { path: [97], kind: File, size: 0, mtime: -1, mtime_nsec: 0, mode: 0, uid: 0, "
            "gid: 0, rdev: 0, dev: 0, ino: 0, ctime: -5, ctime_nsec: 0, link: None }");

  vez::DestinationFilesystemInfo info;
  info.device = 3;
  info.available_bytes = 10;
  EXPECT_EQ(response_text(resp::DestinationFilesystemInfo{info}),
            "DestinationFilesystemInfo(DestinationFilesystemInfo { filesystem: None, device: 3, "
            "available_bytes: 10, available_inodes: None, empty: None })");

  resp::TcpListening listening{9000, {{"10.0.0.2", 1000}}, std::nullopt};
  EXPECT_EQ(
      response_text(listening),
      R"(TcpListening { port: 9000, addrs: [("10.0.0.2", 1000)], congestion_control: None })");

  NativeRemoveOutcome outcome;
  outcome.path = "x";
  outcome.disposition = NativeRemoveDisposition::kFailed;
  outcome.failure = NativeRemoveFailure{WireError{"busy", std::nullopt, std::nullopt},
                                        NativeRemoveFailureClass::kConflict};
  EXPECT_EQ(
      response_text(resp::NativeRemoveBatch{{outcome}}),
      R"(NativeRemoveBatch([NativeRemoveOutcome { selector: 0, path: [120], kind: None, )"
      R"(disposition: Failed, attempts: None, failure: Some(NativeRemoveFailure { error: )"
      R"(WireError { message: "busy", io_kind: None, raw_os_error: None }, class: Conflict }) }]))");
}

TEST(ResponseText, TicketsShowNoSecretAndEscapeTheirPath) {
  // The apostrophe stays as it is, while byte 0xFF prints as \xFF.
  DescriptorTicket ticket;
  ticket.socket_path = "/tmp/it's\xff/s";
  ticket.root_id = 1;
  ticket.kind = DescriptorTicketKind::kStreamRead;
  ticket.secret.fill(0x5A);
  resp::DescriptorOpened opened{10, std::nullopt, ticket};
  EXPECT_EQ(
      response_text(opened),
      R"(DescriptorOpened { size: Some(10), metadata: None, ticket: DescriptorTicket { )"
      R"(socket_path: "/tmp/it's\xFF/s", root_id: RegisteredRootId(1), kind: StreamRead, .. } })");

  RegisteredSourceRoot root;
  root.ticket = ticket;
  root.selection.root = 7;
  root.selection.relative = "d";
  const std::string text = response_text(resp::SourceRootsRegistered{{root}});
  EXPECT_NE(text.find("selection: RegisteredPath { root: RegisteredRootId(7), relative: [100] }"),
            std::string::npos)
      << text;
  // The secret is filled with 0x5A, which is decimal 90, so "90" anywhere in the text would mean
  // secret bytes were printed.
  EXPECT_EQ(text.find("90"), std::string::npos) << text;
}

// The outcome variant prints as Published([...]), or as the bare name CapacityShort when it has no
// fields.
TEST(ResponseText, SmallCopyOutcomes) {
  SmallCopyResponse copied{
      DirectoryAnchor{"d", 1, 2},
      SmallCopyPublished{{SmallCopyFileResult{SmallCopyDisposition::kCopied, {}}}}};
  EXPECT_EQ(response_text(resp::SmallFilesCopied{copied}),
            "SmallFilesCopied(SmallCopyResponse { anchor: DirectoryAnchor { path: [100], dev: 1, "
            "ino: 2 }, outcome: Published([SmallCopyFileResult { disposition: Copied, error: None "
            "}]) })");
  copied.outcome = SmallCopyCapacityShort{};
  EXPECT_EQ(response_text(resp::SmallFilesCopied{copied}),
            "SmallFilesCopied(SmallCopyResponse { anchor: DirectoryAnchor { path: [100], dev: 1, "
            "ino: 2 }, outcome: CapacityShort })");
}

}  // namespace
}  // namespace vez
