// Receipt lines picked out of relayed coordinator output, their spool, and
// the receiver-attested results records of verified receipt records.
#include "remote_to_remote/relayed_receipt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "attest/receipt_frame.h"
#include "base/base64.h"
#include "platform/fd_io.h"
#include "report/results_stream.h"

namespace vez {
namespace {

// Uses the real encoder. A failure is recorded as a test failure and returns an empty string, so
// the caller still gets a value.
std::string frame_bytes(const attest::ReceiptFrame& frame) {
  auto encoded = attest::encode_receipt_frame(frame);
  EXPECT_TRUE(encoded) << encoded.error().to_string();
  return encoded ? *encoded : std::string();
}

// Builds a relayed line: the "vez-receipt:" prefix followed by unpadded base64 of the frame.
std::string line_of(const std::string& frame) {
  return "vez-receipt:" + encode_base64(frame, Base64Padding::kForbidden);
}

// pread from explicit offsets ignores the descriptor's current file position, so the spool is read
// from its start whatever the spooling writes left behind.
std::string spool_contents(const RelayedReceiptCapture& capture) {
  std::string out;
  char block[4096];
  ssize_t n;
  size_t offset = 0;
  while ((n = ::pread(capture.spool.get(), block, sizeof block, static_cast<off_t>(offset))) > 0) {
    out.append(block, static_cast<size_t>(n));
    offset += static_cast<size_t>(n);
  }
  return out;
}

// Prefixes the frame with its size as a 4-byte big-endian count; a 300-byte frame gets the bytes
// 0, 0, 1, 44.
std::string length_prefixed(const std::string& frame) {
  std::string out;
  const uint32_t n = static_cast<uint32_t>(frame.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out + frame;
}

struct Relayed {
  std::string ordinary;  // "|" marks each line end
  RelayedReceiptCapture capture;
  // Set only when a feed or finish failed, and holds that failure's message.
  std::optional<std::string> error;
};

// Feeds `input` in pieces of `piece` bytes (0: whole).
Relayed relay(const std::string& input, size_t piece) {
  // The output callback appends ordinary bytes and adds "|" when `end` marks a completed line, so
  // tests can see where the relay split lines.
  Relayed r;
  ReceiptLineRelay relay(r.capture, [&r](std::string_view bytes, bool end) -> Status {
    r.ordinary.append(bytes);
    if (end) r.ordinary += '|';
    return {};
  });
  // A piece of 0 feeds the whole input in one call. Feeding stops at the first failing status, and
  // finish runs only after every feed succeeded.
  const size_t step = piece == 0 ? input.size() : piece;
  Status status;
  for (size_t at = 0; at < input.size() && status; at += step) {
    status = relay.feed(std::string_view(input).substr(at, step));
  }
  if (status) status = relay.finish();
  if (!status) r.error = status.error().to_string();
  return r;
}

// Only lines starting with the exact "vez-receipt:" prefix are taken as frames. A line with no
// colon, empty lines and other text go to ordinary output, and the "\r\n" after a frame line never
// does. Feeding 1, 5 and 13 bytes at a time checks that lines split across feeds give the same
// result.
TEST(ReceiptLineRelay, SplitsOrdinaryOutputFromReceiptLines) {
  const std::string chunk = frame_bytes(attest::ReceiptChunkFrame{0, "abc"});
  const std::string terminal = frame_bytes(attest::ReceiptTerminalFrame{1, "xyz"});
  const std::string input = "vez-receipt\nhi\n\nsummary line\n" + line_of(chunk) + "\r\n" +
                            "vez-receipt without colon\n" + line_of(terminal);
  for (size_t piece : {size_t{0}, size_t{1}, size_t{5}, size_t{13}}) {
    SCOPED_TRACE(piece);
    Relayed r = relay(input, piece);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.ordinary, "vez-receipt|hi||summary line|vez-receipt without colon|");
    EXPECT_EQ(r.capture.frames, 2u);
    EXPECT_EQ(r.capture.state, RelayedReceiptCapture::State::kTerminalSeen);
    // The spool holds each frame behind a 4-byte length, so bytes counts 8 for two frames plus
    // their sizes.
    EXPECT_EQ(spool_contents(r.capture), length_prefixed(chunk) + length_prefixed(terminal));
    EXPECT_EQ(r.capture.bytes, 8 + chunk.size() + terminal.size());
  }
}

// finish() delivers a final line that has no newline and still marks it as a line end. With no
// receipt line, the state stays kNone.
TEST(ReceiptLineRelay, UnfinishedLastLinesAreStillDelivered) {
  Relayed r = relay("one\ntail", 3);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.ordinary, "one|tail|");
  EXPECT_EQ(r.capture.state, RelayedReceiptCapture::State::kNone);
  r = relay("short", 0);
  EXPECT_EQ(r.ordinary, "short|");
}

TEST(ReceiptLineRelay, ReceiptLineLengthLimit) {
  // 196,608 bytes after the prefix, the newline included, is a whole line
  // (here no frame); one more byte is too long.
  Relayed r = relay("vez-receipt:" + std::string(196'607, 'A') + "\n", 4096);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "not a receipt frame");
  // One byte more is refused by length before any decoding.
  r = relay("vez-receipt:" + std::string(196'608, 'A') + "\n", 4096);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "the relayed receipt line exceeds 196608 bytes");
  // The same length with no newline, fed whole, is refused too, so the limit also applies to an
  // unterminated last line.
  r = relay("vez-receipt:" + std::string(196'608, 'A'), 0);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "the relayed receipt line exceeds 196608 bytes");
}

// The output callback fails on its first call. The relay keeps that error in output_error(), while
// feed and finish still succeed and the output is not called again. The receipt line after the
// failed output is still spooled, reaching kTerminalSeen.
TEST(ReceiptLineRelay, AFailedWriteIsKeptAndReadingGoesOn) {
  RelayedReceiptCapture capture;
  int calls = 0;
  ReceiptLineRelay relay(capture, [&calls](std::string_view, bool) -> Status {
    ++calls;
    return fail("closed");
  });
  const std::string terminal = frame_bytes(attest::ReceiptTerminalFrame{0, "t"});
  ASSERT_TRUE(relay.feed("first line\nsecond\n" + line_of(terminal) + "\n"));
  ASSERT_TRUE(relay.finish());
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(relay.output_error());
  EXPECT_EQ(relay.output_error()->to_string(), "closed");
  EXPECT_EQ(capture.state, RelayedReceiptCapture::State::kTerminalSeen);
}

// spool_relayed_receipt_frame takes the base64 text without the prefix. Padded base64 is refused
// as a decode error and leaves the state kNone. Surrounding spaces, tabs and CRLF are stripped
// before decoding. A frame after the terminal is refused, and only the terminal frame is counted.
TEST(RelayedReceiptSpool, RefusesBadFrames) {
  const std::string chunk = frame_bytes(attest::ReceiptChunkFrame{0, "ab"});
  const std::string terminal = frame_bytes(attest::ReceiptTerminalFrame{1, "z"});
  RelayedReceiptCapture capture;
  const std::string padded = encode_base64(chunk, Base64Padding::kRequired);
  ASSERT_NE(padded.back(), 'A');  // the frame's length leaves padding
  auto refused = spool_relayed_receipt_frame(capture, padded);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with(
      "decode a receipt frame relayed from the source host: "))
      << refused.error().to_string();
  EXPECT_EQ(capture.state, RelayedReceiptCapture::State::kNone);
  // Surrounding white space is not part of the frame.
  ASSERT_TRUE(spool_relayed_receipt_frame(
      capture, " \t" + encode_base64(terminal, Base64Padding::kForbidden) + "\r\n"));
  EXPECT_EQ(capture.state, RelayedReceiptCapture::State::kTerminalSeen);
  auto after = spool_relayed_receipt_frame(capture, encode_base64(chunk, Base64Padding::kForbidden));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(),
            "the relayed receipt contains a frame after its terminal frame");
  EXPECT_EQ(capture.frames, 1u);
}

// Writes each record through a results stream on a pipe, then reads the pipe to its end and parses
// one JSON record per line. The stream lives only in the inner block, so it is gone before the
// read loop starts. schema, schema_version and seq are erased so expectations compare only the
// record content.
std::vector<nlohmann::json> records_of(const std::vector<attest::ReceiptRecord>& records,
                                       AttestedCounts& counts) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  {
    std::shared_ptr<ResultsStream> stream = results_stream_on_descriptor(fds[1]);
    for (const attest::ReceiptRecord& record : records) {
      write_receipt_results_record(counts, stream.get(), record);
    }
  }
  std::string text;
  char block[4096];
  ssize_t n;
  while ((n = ::read(fds[0], block, sizeof block)) > 0) text.append(block, static_cast<size_t>(n));
  ::close(fds[0]);
  std::vector<nlohmann::json> out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    nlohmann::json record = nlohmann::json::parse(text.substr(start, end - start));
    for (const char* added : {"schema", "schema_version", "seq"}) record.erase(added);
    out.push_back(std::move(record));
    start = end + 1;
  }
  return out;
}

// A failed or incomplete operation gives its operation_result followed by an error record, while a
// refusal gives only an error record. A partly observed final state gives an error before its
// final_state, and an unobserved one gives an error after its final_state. The 10 inputs therefore
// give 14 records.
TEST(ReceiverAttestedResults, RecordsOfEachKind) {
  using nlohmann::json;
  // kExecutionFailed maps to class "io", and with no message the error text names the destination.
  // For the incomplete record, kFileLifecycleIncomplete maps to class "integrity" and reuses the
  // given message "cut".
  attest::OperationRecord failed_publish{0, 1, "a/f", attest::PublishFile{12, false},
                                         attest::OperationDisposition::kFailed,
                                         attest::ReceiptFailureCode::kExecutionFailed, {}};
  attest::OperationRecord incomplete{1, 0, "g", attest::PublishFile{3, true},
                                     attest::OperationDisposition::kIncomplete,
                                     attest::ReceiptFailureCode::kFileLifecycleIncomplete, "cut"};
  attest::OperationRecord metadata{2, 0, "d", attest::SetMetadata{7},
                                   attest::OperationDisposition::kSucceeded,
                                   attest::ReceiptFailureCode::kNone, {}};
  attest::OperationRecord special{3, 0, "p", attest::CreateSpecial{attest::ReceiptFileKind::kFifo},
                                  attest::OperationDisposition::kSucceeded,
                                  attest::ReceiptFailureCode::kNone, {}};
  attest::OperationRecord observed{4, 0, "h", attest::ObserveFileHash{},
                                   attest::OperationDisposition::kObserved,
                                   attest::ReceiptFailureCode::kNone, {}};
  attest::RefusalRecord refusal{5, attest::ReceiptFailureCode::kAuthorizationRefused, {}};
  attest::FinalObject link;
  link.kind = attest::ReceiptFileKind::kSymlink;
  link.size = 2;
  // A target that is not valid UTF-8 is emitted base64-encoded rather than as utf-8 text.
  link.symlink_target = std::string("\xff\x01", 2);
  link.mtime = -5;
  link.observation_error = "no owner";
  attest::FinalObject file;
  // A 32-byte hash is written as 64 hex digits tagged with algorithm blake3.
  file.hash = std::array<uint8_t, 32>{};
  attest::FinalStateRecord partly{6, 0, "l", link};
  attest::FinalStateRecord hashed{7, 0, "z", file};
  attest::FinalStateRecord unobserved{8, 0, "u", attest::FinalObservationFailed{}};
  attest::FinalStateRecord absent{9, 0, "gone", attest::FinalAbsent{}};

  AttestedCounts counts;
  const std::vector<json> out = records_of(
      {failed_publish, incomplete, metadata, special, observed, refusal, partly, hashed,
       unobserved, absent},
      counts);
  // Destination paths that are valid UTF-8 appear as an object holding the encoding name and the
  // text.
  auto utf8 = [](const char* text) { return json{{"encoding", "utf-8"}, {"value", text}}; };
  const json receiver = "receiver_attested";
  const std::vector<json> expected = {
      {{"type", "operation_result"}, {"provenance", receiver}, {"action", "transfer_file"},
       {"scope", 1}, {"dst", utf8("a/f")}, {"disposition", "failed"}, {"kind", "file"},
       {"code", "execution_failed"}, {"bytes", 12}},
      {{"type", "error"}, {"provenance", receiver}, {"class", "io"}, {"code", "execution_failed"},
       {"message", "receiver operation on a/f did not complete"}},
      {{"type", "operation_result"}, {"provenance", receiver}, {"action", "transfer_file"},
       {"scope", 0}, {"dst", utf8("g")}, {"disposition", "incomplete"}, {"kind", "file"},
       {"code", "file_lifecycle_incomplete"}, {"bytes", 3}, {"message", "cut"}},
      {{"type", "error"}, {"provenance", receiver}, {"class", "integrity"},
       {"code", "file_lifecycle_incomplete"}, {"message", "cut"}},
      {{"type", "operation_result"}, {"provenance", receiver}, {"action", "set_metadata"},
       {"scope", 0}, {"dst", utf8("d")}, {"disposition", "succeeded"}},
      {{"type", "operation_result"}, {"provenance", receiver}, {"action", "create_special"},
       {"scope", 0}, {"dst", utf8("p")}, {"disposition", "succeeded"}, {"kind", "special"}},
      {{"type", "operation_result"}, {"provenance", receiver}, {"action", "observe_hash"},
       {"scope", 0}, {"dst", utf8("h")}, {"disposition", "observed"}, {"kind", "file"}},
      {{"type", "error"}, {"provenance", receiver}, {"class", "safety_limit"},
       {"code", "authorization_refused"}, {"message", "receiver refused the request"}},
      {{"type", "error"}, {"provenance", receiver}, {"class", "io"},
       {"message", "final state of l was only partly observed: no owner"}},
      {{"type", "final_state"}, {"provenance", receiver}, {"scope", 0}, {"dst", utf8("l")},
       {"object",
        {{"state", "present"}, {"kind", "symlink"}, {"size", 2},
         {"metadata",
          {{"mode", 0}, {"uid", 0}, {"gid", 0}, {"mtime", -5}, {"mtime_nsec", 0}, {"rdev", 0}}},
         {"symlink_target", {{"encoding", "base64"}, {"value", "/wE="}}},
         {"observation_error", "no owner"}}}},
      {{"type", "final_state"}, {"provenance", receiver}, {"scope", 0}, {"dst", utf8("z")},
       {"object",
        {{"state", "present"}, {"kind", "file"}, {"size", 0},
         {"metadata",
          {{"mode", 0}, {"uid", 0}, {"gid", 0}, {"mtime", 0}, {"mtime_nsec", 0}, {"rdev", 0}}},
         {"hash", {{"algorithm", "blake3"}, {"value", std::string(64, '0')}}}}}},
      {{"type", "error"}, {"provenance", receiver}, {"class", "io"}, {"code", "observation_failed"},
       {"message", "final state of u could not be observed"}},
      {{"type", "final_state"}, {"provenance", receiver}, {"scope", 0}, {"dst", utf8("u")},
       {"object", {{"state", "observation_failed"}, {"code", "observation_failed"}}}},
      {{"type", "final_state"}, {"provenance", receiver}, {"scope", 0}, {"dst", utf8("gone")},
       {"object", {{"state", "absent"}}}},
  };
  ASSERT_EQ(out.size(), expected.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], expected[i]) << i;
  // Five error records were written: failed, incomplete, refusal, partly observed and unobserved.
  // specials counts the created fifo. The symlink final state does not raise symlinks.
  EXPECT_EQ(counts.errors, 5u);
  EXPECT_EQ(counts.specials, 1u);
  EXPECT_EQ(counts.directories, 0u);
  EXPECT_EQ(counts.symlinks, 0u);
}

}  // namespace
}  // namespace vez
