/*
 * Exercises the receipt pipeline from single records up to delivered streams: record encoding and
 * decoding, the rules for one record, summary counters and status, frames, signed terminal
 * envelopes, whole-stream checks, the receiver-side recorder, and attached or detached delivery.
 * The helpers at the top build length-prefixed spools in anonymous files, and terminals that
 * truthfully describe them, so each table case changes one thing and expects one exact error text.
 * In the delivery tests, records go through append_receipt_record into a recorder, then through
 * sign_receipt_terminal and send_encrypted_receipt_stream into frames. They come back through
 * read_verified_receipt, which ReceiptRun wraps. Recording must come before signing, because
 * signing consumes the recorder, and signing must come before sending.
 */
#include <blake3.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "attest/namespaces.h"
#include "attest/receipt_check.h"
#include "attest/receipt_delivery.h"
#include "attest/receipt_frame.h"
#include "attest/receipt_io.h"
#include "attest/receipt_record.h"
#include "attest/receipt_recorder.h"
#include "crypto/openssh_key.h"
#include "crypto/sshsig.h"
#include "testing/grant_samples.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez::attest {
namespace {

using testing::from_hex;
using testing::to_hex;

// Encodes one record into a fresh string so tests can compare its bytes or length-prefix it. This
// encoded size, without the prefix, is what the 98,304-byte record limit applies to: 98,304 is
// read and 98,305 is refused.
std::string encoded(const ReceiptRecord& r) {
  std::string out;
  encode_receipt_record(r, out);
  return out;
}

// Puts a 4-byte big-endian length before a record, the form that spools and chunks carry. For
// example, a 300-byte record gets 00 00 01 2C. The cast keeps only the low 32 bits of the size,
// which no record here comes near.
std::string prefixed(const std::string& record) {
  const uint32_t n = static_cast<uint32_t>(record.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + record;
}

platform::UniqueFd spool_of(const std::string& bytes) {
  auto fd = create_anonymous_spool();
  EXPECT_TRUE(fd.has_value());
  // If the spool cannot be created, the test is marked failed and -1 is wrapped, so the write
  // below fails its check instead of the helper stopping.
  platform::UniqueFd spool(fd.value_or(-1));
  EXPECT_EQ(::write(spool.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(spool.get(), 0, SEEK_SET);
  // The offset is rewound to 0 before returning so a reader starts at the first length prefix.
  // EXPECT is used instead of ASSERT because a gtest ASSERT can only be used in a function
  // returning void.
  return spool;
}

// Computes BLAKE3 over the whole spool, length prefixes included, which is the range a terminal's
// stream_hash covers. For instance, the empty-spool delivery case compares against blake3_of("").
Digest32 blake3_of(const std::string& bytes) {
  Digest32 out;
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// Default limits are 4,000,000 records and 536,870,912 bytes (512 MiB), with attached encrypted
// delivery and only byte 0 of the recipient key set. `hashed` decides whether final file states
// must carry a hash.
ReceiptPolicy policy(bool hashed = false, uint64_t max_records = 4'000'000,
                     uint64_t max_bytes = 536'870'912) {
  AttachedEncrypted attached;
  attached.recipient_public_key[0] = 9;
  return ReceiptPolicy{true, hashed, max_records, max_bytes, attached};
}

// Always uses the authorization-refused code, which the rule checks accept for a refusal;
// execution_failed or none in a refusal is refused.
RefusalRecord refusal(uint64_t seq, std::optional<std::string> message = std::nullopt) {
  return RefusalRecord{seq, ReceiptFailureCode::kAuthorizationRefused, std::move(message)};
}
// A successful publish of `size` bytes at path "f". Its size adds to bytes_published, which
// SummaryAndStatus uses to show saturation.
OperationRecord published(uint64_t seq, uint64_t size) {
  return OperationRecord{seq,
                         0,
                         "f",
                         PublishFile{size, false},
                         OperationDisposition::kSucceeded,
                         ReceiptFailureCode::kNone,
                         std::nullopt};
}
// The (scope, path) pair is the location that a stream may record only once; scope defaults to 0.
FinalStateRecord final_absent(uint64_t seq, std::string path, uint32_t scope = 0) {
  return FinalStateRecord{seq, scope, std::move(path), FinalAbsent{}};
}
// A regular file of size 3. Per RulesOfOneRecord, `hash` must be present exactly when the policy
// hashes files.
FinalStateRecord final_file(uint64_t seq, std::string path, std::optional<Digest32> hash) {
  FinalObject o;
  o.kind = ReceiptFileKind::kFile;
  o.size = 3;
  o.hash = hash;
  return FinalStateRecord{seq, 0, std::move(path), o};
}

// A spool of `records` and the terminal that truthfully describes it.
struct Stream {
  // The length-prefixed records exactly as a spool holds them; cases may append stray bytes to
  // break the stream.
  std::string bytes;
  ReceiptTerminal terminal;
};
// Builds a spool and a terminal that check_receipt_stream accepts, so each case can break exactly
// one property. touched_paths counts distinct (scope, path) pairs of final states, as the coverage
// check does: final states at "a" in scopes 0 and 1 count as 2, and the same pair twice counts
// once.
Stream stream_of(const std::vector<ReceiptRecord>& records, const ReceiptPolicy& p = policy()) {
  Stream s;
  ReceiptSummary summary;
  std::set<std::pair<uint32_t, std::string>> touched;
  for (const auto& r : records) {
    s.bytes += prefixed(encoded(r));
    update_receipt_summary(r, summary);
    if (const auto* f = std::get_if<FinalStateRecord>(&r)) touched.emplace(f->scope, f->path);
  }
  summary.touched_paths = touched.size();
  // Set to an arbitrary 77; the "counter 12 differs" case shows the stream checker does not
  // compare this counter.
  summary.receiver_bytes = 77;
  ReceiptTerminal& t = s.terminal;
  t.enrollment_id = testing::sample_grant().grant.enrollment_id;
  t.request_id = testing::sample_grant().grant.request_id;
  t.grant_digest[0] = 1;
  t.issued_at = 1'700'000'100;
  // The status is derived with no receiver recording state, which is what a recorder that neither
  // hit a limit nor failed reports; a single refusal in the records gives kFailed.
  t.status = derive_receipt_status(summary, std::nullopt);
  t.stream_hash = blake3_of(s.bytes);
  t.file_hashes = p.hashed;
  t.record_count = records.size();
  // Counts the whole spool including each 4-byte prefix, so appending one stray byte makes the
  // check refuse it.
  t.plaintext_bytes = s.bytes.size();
  t.summary = summary;
  t.policy = p;
  return s;
}

// Each case pins the exact wire bytes, then round-trips them two ways: through
// decode_receipt_record and through read_receipt_record on a length-prefixed spool. The encoder,
// the in-memory decoder and the spool reader must therefore all agree.
TEST(ReceiptRecords, EncodingsAreFixed) {
  OperationRecord meta{3,
                       1,
                       "a",
                       SetMetadata{255},
                       OperationDisposition::kSucceeded,
                       ReceiptFailureCode::kNone,
                       std::nullopt};
  FinalObject object;
  object.kind = ReceiptFileKind::kSymlink;
  object.size = 4;
  object.symlink_target = "dest";
  object.mode = 0120777;
  object.uid = 1000;
  object.gid = 1000;
  object.mtime = -1;
  object.mtime_nsec = 5;
  object.rdev = 0;
  struct Case {
    std::string name;
    ReceiptRecord record;
    std::string hex;
  };
  // The expected hex strings are fixed, so any change to field order or integer form fails here
  // before it can change stream hashes.
  const Case cases[] = {
      {"refusal", refusal(5), "01050200"},
      {"refusal with message", refusal(5, "no"), "0105020102" + to_hex("no")},
      {"publish", published(7, 1000), "00070001" + to_hex("f") + "00e8070000" + "0000"},
      {"set metadata 255", meta, "00030101" + to_hex("a") + "04ff" + "0000" + "00"},
      {"final symlink", FinalStateRecord{300, 2, "l", object},
       "02ac020201" + to_hex("l") + "01" + "0204" + "00" + "0104" + to_hex("dest") + "ffc302" +
           "e807" + "e807" + "01" + "05" + "00" + "00"},
      {"final observation failed",
       FinalStateRecord{
           0, 0, "", FinalObservationFailed{ReceiptFailureCode::kObservationFailed, std::nullopt}},
       "0200000002" + std::string("0400")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = encoded(c.record);
    EXPECT_EQ(to_hex(bytes), c.hex);
    auto back = decode_receipt_record(bytes);
    ASSERT_TRUE(back.has_value());
    // Equality after decoding shows that decoding drops nothing the encoder wrote, including
    // optional messages and every FinalObject field.
    EXPECT_EQ(*back, c.record);
    platform::UniqueFd spool = spool_of(prefixed(bytes));
    auto read = read_receipt_record(spool.get());
    ASSERT_OK(read);
    EXPECT_EQ(*read, c.record);
  }
}

// Each case is a spool that must be refused with one specific message; deserializer failures
// surface with the deserializer's own wording.
TEST(ReceiptRecords, ReadersRefuseOtherBytes) {
  const std::string invalid =
      "Deserialization failed: the message holds a value its definition refuses";
  struct Case {
    std::string name;
    std::string spool;  // length prefixes included
    std::string error;
  };
  // with_prefix adds a correct length, so the fault lies inside the record body. Cases built with
  // from_hex alone break the prefix itself.
  auto with_prefix = [](const std::string& hex) { return prefixed(from_hex(hex)); };
  // A record length must be between 1 and 98,304, so 0 and 98,305 are refused before any body is
  // read. A stream that stops inside the prefix or the body is a short read. Bodies whose values
  // decode but not in their shortest form are refused as noncanonical, and out-of-range enum
  // values as refused by the definition.
  const Case cases[] = {
      {"length 0", from_hex("00000000") + "x",
       "receipt record length is outside the supported range"},
      {"length 98,305", from_hex("00018001"),
       "receipt record length is outside the supported range"},
      {"ends in the prefix", from_hex("0000"), "failed to fill whole buffer"},
      {"ends in the record", from_hex("00000004") + from_hex("0105"),
       "failed to fill whole buffer"},
      {"extra byte inside the length", with_prefix("0105020000"),
       "receipt record uses a noncanonical encoding"},
      {"sequence 80 00", with_prefix("0180000200"), "receipt record uses a noncanonical encoding"},
      {"u32 scope fifth byte 16", with_prefix("0007ffffffff10"),
       "Found a varint that didn't terminate. Is the usize too big for this platform?"},
      {"operation 8",
       with_prefix("0007000166"
                   "08"),
       invalid},
      {"disposition 4",
       with_prefix("000700016601"
                   "04"),
       invalid},
      {"code 5",
       with_prefix("000700016601"
                   "0005"),
       invalid},
      {"file kind 8",
       with_prefix("0200000001"
                   "08"),
       invalid},
      {"state 3", with_prefix("0200000003"), invalid},
      {"kind 3", with_prefix("03"), invalid},
      {"message not UTF-8", with_prefix("0105020101ff"), "Tried to parse invalid utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::UniqueFd spool = spool_of(c.spool);
    EXPECT_ERROR_TEXT(read_receipt_record(spool.get()), c.error);
  }
  // A path is bytes, not text.
  platform::UniqueFd spool = spool_of(with_prefix("02000001ff00"));
  // A final-state path made of a byte that is not valid UTF-8 is accepted, while a refusal message
  // with such a byte is refused above: paths are raw bytes and messages are text.
  auto read = read_receipt_record(spool.get());
  ASSERT_OK(read);
  EXPECT_EQ(std::get<FinalStateRecord>(*read).path, "\xff");
  // The largest record length is read.
  FinalStateRecord big = final_absent(0, std::string(98'304 - 7, 'p'));
  // A path of 98,297 bytes plus 7 bytes of other fields and its length gives exactly 98,304, the
  // largest length a reader accepts.
  ASSERT_EQ(encoded(big).size(), 98'304u);
  platform::UniqueFd big_spool = spool_of(prefixed(encoded(big)));
  EXPECT_OK(read_receipt_record(big_spool.get()));
}

// check_receipt_record_rules judges one record on its own; `hashed` is the policy's file-hash
// flag, and an empty error text means the record must pass.
TEST(ReceiptRecords, RulesOfOneRecord) {
  const std::string inconsistent =
      "receipt operation code, disposition, and diagnostic are inconsistent";
  const std::string bad_object = "receipt final object is inconsistent with its kind or policy";
  // Builds an operation record at sequence 0 and scope 0 with the given disposition, code, kind,
  // message and path.
  auto op = [](OperationDisposition d, ReceiptFailureCode c, ReceiptOperation o,
               std::optional<std::string> m = std::nullopt, std::string path = "a") {
    return OperationRecord{0, 0, std::move(path), o, d, c, std::move(m)};
  };
  // A symlink that has an observation error but no target is still valid as partly observed; a
  // directory carrying a symlink target is not.
  FinalObject link;
  link.kind = ReceiptFileKind::kSymlink;
  link.observation_error = "unreadable";
  FinalObject dir_with_target;
  dir_with_target.kind = ReceiptFileKind::kDir;
  dir_with_target.symlink_target = "x";
  using D = OperationDisposition;
  using C = ReceiptFailureCode;
  struct Case {
    std::string name;
    ReceiptRecord record;
    bool hashed;
    std::string error;  // empty: valid
  };
  // These cases show the path rules. A path is relative, with no empty or "." component, no
  // leading or trailing slash and no NUL. The empty path, ".b" and "..a" are allowed. A 1,028-byte
  // message is refused, more than the 1,027 bytes format_receipt_diagnostic can produce. Success
  // carries no code or message, and failure needs a code other than none. Observed is accepted for
  // ObserveFileHash but not for EnsureDirectory, while succeeded is refused for ObserveFileHash.
  const Case cases[] = {
      {"succeeded", op(D::kSucceeded, C::kNone, EnsureDirectory{}), false, ""},
      {"empty path", op(D::kSucceeded, C::kNone, EnsureDirectory{}, {}, ""), false, ""},
      {"path a/.b", op(D::kSucceeded, C::kNone, EnsureDirectory{}, {}, "a/.b"), false, ""},
      {"path ..a", op(D::kSucceeded, C::kNone, EnsureDirectory{}, {}, "..a"), false, ""},
      {"path a/./b", op(D::kSucceeded, C::kNone, EnsureDirectory{}, {}, "a/./b"), false,
       "receipt operation has an invalid path or diagnostic"},
      {"path a//b", op(D::kSucceeded, C::kNone, EnsureDirectory{}, {}, "a//b"), false,
       "receipt operation has an invalid path or diagnostic"},
      {"path a/", op(D::kSucceeded, C::kNone, EnsureDirectory{}, {}, "a/"), false,
       "receipt operation has an invalid path or diagnostic"},
      {"path /a", op(D::kSucceeded, C::kNone, EnsureDirectory{}, {}, "/a"), false,
       "receipt operation has an invalid path or diagnostic"},
      {"path with NUL", op(D::kSucceeded, C::kNone, EnsureDirectory{}, {}, std::string("a\0", 2)),
       false, "receipt operation has an invalid path or diagnostic"},
      {"message of 1,028 bytes",
       op(D::kFailed, C::kExecutionFailed, EnsureDirectory{}, std::string(1'028, 'm')), false,
       "receipt operation has an invalid path or diagnostic"},
      {"succeeded with a message", op(D::kSucceeded, C::kNone, EnsureDirectory{}, "m"), false,
       inconsistent},
      {"failed with a message", op(D::kFailed, C::kExecutionFailed, EnsureDirectory{}, "m"), false,
       ""},
      {"failed with code none", op(D::kFailed, C::kNone, EnsureDirectory{}), false, inconsistent},
      {"incomplete", op(D::kIncomplete, C::kFileLifecycleIncomplete, PublishFile{}), false, ""},
      {"observed hash", op(D::kObserved, C::kNone, ObserveFileHash{}), false, ""},
      {"observed directory", op(D::kObserved, C::kNone, EnsureDirectory{}), false, inconsistent},
      {"succeeded hash", op(D::kSucceeded, C::kNone, ObserveFileHash{}), false, inconsistent},
      {"refusal", refusal(0, "why"), false, ""},
      {"refusal with execution_failed", RefusalRecord{0, C::kExecutionFailed, std::nullopt}, false,
       "receipt refusal is inconsistent"},
      {"final path a//b", final_absent(0, "a//b"), false,
       "receipt final state has an invalid relative path"},
      {"final observation with other code",
       FinalStateRecord{0, 0, "a", FinalObservationFailed{C::kExecutionFailed, std::nullopt}},
       false, "receipt final-state failure is inconsistent"},
      {"file without hash, sizes", final_file(0, "a", std::nullopt), false, ""},
      {"file without hash, hashes", final_file(0, "a", std::nullopt), true, bad_object},
      {"file with hash, sizes", final_file(0, "a", Digest32{}), false, bad_object},
      {"file with hash, hashes", final_file(0, "a", Digest32{}), true, ""},
      {"symlink partly observed", FinalStateRecord{0, 0, "l", link}, false, ""},
      {"directory with a target", FinalStateRecord{0, 0, "d", dir_with_target}, false, bad_object},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_OK(check_receipt_record_rules(c.record, c.hashed));
    } else {
      EXPECT_ERROR_TEXT(check_receipt_record_rules(c.record, c.hashed), c.error);
    }
  }
}

// Counters saturate instead of wrapping: two publishes of 2^63 bytes sum to 2^64, which would wrap
// to 0, but bytes_published stops at UINT64_MAX.
TEST(ReceiptRecords, SummaryAndStatus) {
  ReceiptSummary s;
  update_receipt_summary(published(0, uint64_t{1} << 63), s);
  update_receipt_summary(published(1, uint64_t{1} << 63), s);
  EXPECT_EQ(s.bytes_published, UINT64_MAX);
  EXPECT_EQ(s.files_published, 2u);
  // An observed hash counts as a succeeded operation, making 3 in all, and also as one observed
  // hash.
  update_receipt_summary(
      OperationRecord{2, 0, "h", ObserveFileHash{}, OperationDisposition::kObserved,
                      ReceiptFailureCode::kNone, std::nullopt},
      s);
  EXPECT_EQ(s.operations_succeeded, 3u);
  EXPECT_EQ(s.hashes_observed, 1u);
  // With nothing failed the status is clean; a receiver limit alone turns it incomplete.
  EXPECT_EQ(derive_receipt_status(s, std::nullopt), ReceiptStatus::kClean);
  EXPECT_EQ(derive_receipt_status(s, ReceiverRecordingState::kLimitExceeded),
            ReceiptStatus::kIncomplete);

  // Any refusal makes the status failed. A final state with an observation error counts as
  // unobserved and makes the status incomplete.
  ReceiptSummary one_refusal;
  update_receipt_summary(refusal(0), one_refusal);
  EXPECT_EQ(derive_receipt_status(one_refusal, std::nullopt), ReceiptStatus::kFailed);
  ReceiptSummary partial;
  FinalObject o;
  o.observation_error = "gone";
  update_receipt_summary(FinalStateRecord{0, 0, "a", o}, partial);
  EXPECT_EQ(partial.final_states_unobserved, 1u);
  EXPECT_EQ(derive_receipt_status(partial, std::nullopt), ReceiptStatus::kIncomplete);
}

// The payload limits are 65,552 bytes for a chunk and 81,952 for a terminal, and a whole frame may
// be at most 98,316 bytes. The start frame below shows the layout: an 8-byte magic, a 4-byte
// big-endian body length, then the body.
TEST(ReceiptFrames, LimitsAndForms) {
  // Marks the test failed and returns "" when encoding is refused, so the caller sees a decode
  // error instead of an empty optional being read.
  auto frame = [](const ReceiptFrame& f) {
    auto bytes = encode_receipt_frame(f);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
  };
  const std::string largest = frame(ReceiptChunkFrame{0, std::string(65'552, 'c')});
  EXPECT_OK(decode_receipt_frame(largest));
  const std::string biggest_terminal = frame(ReceiptTerminalFrame{1, std::string(81'952, 't')});
  EXPECT_OK(decode_receipt_frame(biggest_terminal));
  // A frame of exactly 98,316 bytes: the payload fills the limit.
  const std::string full = frame(ReceiptTerminalFrame{0, std::string(98'304 - 5, 't')});
  // A payload of 98,299 bytes makes a 98,316-byte frame, so frames add 17 bytes. The decoder
  // accepts that frame size and refuses the payload as over the terminal limit; one more payload
  // byte makes encode_receipt_frame refuse the frame itself.
  ASSERT_EQ(full.size(), 98'316u);
  EXPECT_ERROR_TEXT(decode_receipt_frame(full), "receipt terminal payload exceeds size limit");
  EXPECT_ERROR_TEXT(encode_receipt_frame(ReceiptTerminalFrame{0, std::string(98'304 - 4, 't')}),
                    "receipt frame exceeds size limit");
  // One byte past the stated length is refused as a noncanonical length rather than ignored.
  std::string longer = full + "x";
  EXPECT_ERROR_TEXT(decode_receipt_frame(longer), "receipt frame length is noncanonical");

  const std::string start = frame(ReceiptStartFrame{ReceiptStartMode::kPlaintext, ""});
  // The start frame is 15 bytes: the 8-byte magic, a length of 3, then a 3-byte body.
  EXPECT_EQ(to_hex(start), to_hex(std::string("VEZRFRM\0", 8)) + "00000003" + "000100");
  std::string extra = frame(ReceiptChunkFrame{0, "ab"});
  // Byte 11 is the low byte of the length. Raising it by one and appending a byte keeps the length
  // consistent, so the decoder reaches the body and finds the byte left over after it.
  extra[11] += 1;
  extra += "x";
  std::string mode2 = start;
  // Byte 13 lies in the body; setting it to 2 gives a mode value the frame definition refuses.
  mode2[13] = 2;
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // An encrypted start needs an encapsulated key of the right length, so 31 bytes is refused; a
  // plaintext start must carry no key.
  const Case cases[] = {
      {"short", "VEZRFRM", "not a receipt frame"},
      {"other magic", "VEZRFRX" + start.substr(7), "not a receipt frame"},
      {"length 0", std::string("VEZRFRM\0", 8) + std::string(4, '\0'),
       "receipt frame length is noncanonical"},
      {"length one short", start.substr(0, start.size() - 1),
       "receipt frame length is noncanonical"},
      {"chunk of 65,553", frame(ReceiptChunkFrame{0, std::string(65'553, 'c')}),
       "receipt chunk payload exceeds size limit"},
      {"terminal of 81,953", frame(ReceiptTerminalFrame{0, std::string(81'953, 't')}),
       "receipt terminal payload exceeds size limit"},
      {"byte after the data", extra, "receipt frame uses a noncanonical encoding"},
      {"mode 2", mode2,
       "decode receipt frame: Deserialization failed: the message holds a value its definition "
       "refuses"},
      {"encrypted with a 31-byte key",
       frame(ReceiptStartFrame{ReceiptStartMode::kEncrypted, std::string(31, 'k')}),
       "invalid HPKE encapsulated-key length"},
      {"plaintext with a key",
       frame(ReceiptStartFrame{ReceiptStartMode::kPlaintext, std::string(32, 'k')}),
       "plaintext receipt start frame carries an encapsulated key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(decode_receipt_frame(c.bytes), c.error);
  }
  // The AAD ties a frame to its position. It is 27 bytes: the 17-byte label, a zero byte, the
  // sequence as 8 big-endian bytes (258 becomes ...0102), and 1 for a terminal. This is why a
  // chunk re-sent under another sequence fails authentication in TamperedStreamsAreRefused.
  EXPECT_EQ(to_hex(std::string_view(
                reinterpret_cast<const char*>(receipt_frame_aad(258, true).data()), 27)),
            to_hex("vez-receipt-frame") + "00" + "0000000000000102" + "01");
  // A terminal with the largest accepted payload is classified as terminal, and a start frame is
  // not.
  EXPECT_EQ(*is_receipt_frame_terminal(biggest_terminal), true);
  EXPECT_EQ(*is_receipt_frame_terminal(start), false);
}

// The enrollment's receipt signing key and its public key line.
struct ReceiptKey {
  crypto::OpenSshPrivateKey key;
  std::string public_line;
  // Generates a fresh Ed25519 key for each instance. public_line is its OpenSSH public-key line,
  // commented "receipt", in the form verify_receipt_terminal takes as the expected signer.
  ReceiptKey() {
    key.ed25519.emplace(crypto::Ed25519PrivateKey::generate());
    key.public_key = crypto::ssh_public_key(key.ed25519->public_key());
    public_line = crypto::format_ssh_public_key_line(key.public_key, "receipt");
  }
};

// An envelope over `terminal` signed as `name_space` by `key`.
std::string envelope_of(const ReceiptTerminal& terminal, const ReceiptKey& key,
                        std::string_view name_space = RECEIPT_SIGNATURE_NAMESPACE) {
  // Builds the envelope verify_receipt_terminal expects: the 8-byte magic, the terminal length and
  // the signature length (each 4 bytes big-endian), the terminal bytes, then the armored SSHSIG.
  // The signed message is only the magic, the terminal length and the terminal, so the signature
  // length is not covered by the signature.
  std::string t;
  encode_receipt_terminal(terminal, t);
  std::string message("VEZRCPT\0", 8);
  // Shifting by 24, 16, 8 and 0 writes the length big-endian; the char cast keeps the low byte of
  // each shift.
  for (int s = 24; s >= 0; s -= 8) message.push_back(static_cast<char>(t.size() >> s));
  message += t;
  const std::string armor = crypto::armor_sshsig(
      crypto::sign_sshsig(*key.key.ed25519, name_space,
                          {reinterpret_cast<const unsigned char*>(message.data()), message.size()},
                          crypto::SshSigHash::kSha256));
  // The first 12 bytes of the signed message are reused as the header, and the signature length is
  // placed right after them.
  std::string out = message.substr(0, 12);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(armor.size() >> s));
  return out + t + armor;
}

TEST(ReceiptTerminals, SignatureAndForm) {
  ReceiptKey key;
  Stream s = stream_of({});
  // Every varint at its shortest, no optional value: 142 bytes; an
  // attached delivery adds its suite and key.
  ReceiptTerminal minimal;
  // With default fields and the smallest valid policy, a terminal is 142 bytes. Attached delivery
  // adds 33 bytes, for 175, and setting file_hashes and a recording state adds 2 more, for 177.
  minimal.policy = ReceiptPolicy{true, false, 1, 1, DetachedSignedPlaintext{}};
  EXPECT_EQ(receipt_terminal_length(minimal), 142u);
  minimal.policy.delivery = AttachedEncrypted{};
  EXPECT_EQ(receipt_terminal_length(minimal), 175u);
  minimal.file_hashes = true;
  minimal.recording = ReceiverRecordingState::kFailed;
  EXPECT_EQ(receipt_terminal_length(minimal), 177u);

  // Round trip: the envelope over stream_of's terminal verifies and decodes to an equal terminal.
  const std::string env = envelope_of(s.terminal, key);
  auto verified = verify_receipt_terminal(env, key.public_line);
  ASSERT_OK(verified);
  EXPECT_EQ(*verified, s.terminal);

  ReceiptKey other;
  std::string changed_terminal = env;
  // Offset 20 lies inside the terminal bytes, which start at 16, so the signature no longer
  // matches.
  changed_terminal[20] ^= 1;
  std::string changed_signature_length = env;
  // Offset 15 is the low byte of the signature length, so the header no longer matches the
  // envelope's size.
  changed_signature_length[15] += 1;
  ReceiptTerminal marker = s.terminal;
  std::string marker_bytes;
  encode_receipt_terminal(marker, marker_bytes);
  ReceiptTerminal zero_records = s.terminal;
  // This terminal is signed correctly, so its refusal has to come from checking the decoded
  // policy, not from the signature.
  zero_records.policy.max_records = 0;
  // A closing marker of 1 and a schema of 1, signed as they are.
  auto signed_bytes = [&](std::string terminal_bytes) {
    // Signs arbitrary terminal bytes the same way envelope_of does, so these cases get past the
    // signature check and are refused only by decoding.
    std::string message("VEZRCPT\0", 8);
    for (int sh = 24; sh >= 0; sh -= 8)
      message.push_back(static_cast<char>(terminal_bytes.size() >> sh));
    message += terminal_bytes;
    const std::string armor = crypto::armor_sshsig(crypto::sign_sshsig(
        *key.key.ed25519, RECEIPT_SIGNATURE_NAMESPACE,
        {reinterpret_cast<const unsigned char*>(message.data()), message.size()},
        crypto::SshSigHash::kSha256));
    std::string out = message.substr(0, 12);
    for (int sh = 24; sh >= 0; sh -= 8) out.push_back(static_cast<char>(armor.size() >> sh));
    return out + terminal_bytes + armor;
  };
  std::string closing1 = marker_bytes;
  closing1.back() = 1;
  std::string schema1 = marker_bytes;
  schema1[0] = 1;
  const std::string decode_error =
      "decode receipt terminal: Deserialization failed: the message holds a value its definition "
      "refuses";
  struct Case {
    std::string name;
    std::string envelope;
    std::string key;
    std::string error;
  };
  // Fifteen bytes cannot hold the 16-byte header. A public-key line without key data is refused
  // when it is parsed, before any signature is checked.
  const Case cases[] = {
      {"short", env.substr(0, 15), key.public_line, "not a receipt terminal envelope"},
      {"terminal length 0", env.substr(0, 8) + std::string(4, '\0') + env.substr(12),
       key.public_line, "receipt terminal length is outside the supported range"},
      {"signature length changed", changed_signature_length, key.public_line,
       "receipt terminal envelope length is noncanonical"},
      {"terminal byte changed", changed_terminal, key.public_line,
       "receipt terminal signature does not verify: SSHSIG signature is invalid"},
      {"another key", env, other.public_line,
       "receipt terminal signature does not verify: SSHSIG was made by another key"},
      {"another namespace", envelope_of(s.terminal, key, "other@vez.invalid"), key.public_line,
       "receipt terminal signature does not verify: SSHSIG namespace does not match"},
      {"bad public key", env, "ssh-ed25519",
       "parse enrollment receipt public key: SSH public key "
       "line has no key data"},
      {"closing marker 1", signed_bytes(closing1), key.public_line, decode_error},
      {"schema 1", signed_bytes(schema1), key.public_line, decode_error},
      {"trailing byte in terminal", signed_bytes(marker_bytes + "x"), key.public_line,
       "receipt terminal uses a noncanonical encoding"},
      {"policy of 0 records", envelope_of(zero_records, key), key.public_line,
       "receipt record limit is outside the supported range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(verify_receipt_terminal(c.envelope, c.key), c.error);
  }
}

TEST(ReceiptStreams, CheckedAgainstTheirTerminal) {
  struct Case {
    std::string name;
    std::vector<ReceiptRecord> records;
    // `change` edits a truthful Stream so that exactly one property disagrees with the spool.
    std::function<void(Stream&)> change;
    std::string error;  // empty: accepted
  };
  // Records enough to fill the checker's read buffer several times, so
  // that records are cut by its boundaries.
  std::vector<ReceiptRecord> many;
  // Five thousand records span many refills of the checker's buffer, so some records straddle a
  // buffer edge.
  for (uint64_t i = 0; i < 5000; ++i) many.push_back(final_absent(i, "d/f" + std::to_string(i)));
  std::vector<ReceiptRecord> many_then_repeat = many;
  // The repeated "d/f0" comes after the buffer has turned over many times, so the set of seen
  // locations must last across refills.
  many_then_repeat.push_back(final_absent(many.size(), "d/f0"));
  const Case cases[] = {
      {"empty", {}, [](Stream&) {}, ""},
      {"records across read buffers", many, [](Stream&) {}, ""},
      {"a repeat after records across read buffers", many_then_repeat, [](Stream&) {},
       "receipt repeats a final-state location"},
      {"records across read buffers, one short", many,
       [](Stream& s) { s.terminal.record_count += 1; },
       "receipt stream ended before its signed record count: failed to fill whole buffer"},
      {"empty with a touched path",
       {},
       [](Stream& s) { s.terminal.summary.touched_paths = 1; },
       "receipt final-state coverage does not match its touched-path count"},
      {"one of each", {published(0, 3), refusal(1), final_absent(2, "f")}, [](Stream&) {}, ""},
      {"hash algorithm without hashing",
       {},
       [](Stream& s) { s.terminal.file_hashes = true; },
       "receipt schema or hash algorithms are inconsistent with its policy"},
      {"more records than the policy",
       {refusal(0)},
       [](Stream& s) { s.terminal.policy.max_records = 0; },
       "receipt stream exceeds its signed policy limit"},
      {"expected manifest",
       {},
       [](Stream& s) { s.terminal.expected_manifest = Digest32{}; },
       "receipt uses an expected-manifest result not supported by this version"},
      {"one byte longer",
       {refusal(0)},
       [](Stream& s) { s.bytes += "x"; },
       "receipt plaintext byte count does not match its stream"},
      {"count one too small",
       {refusal(0), refusal(1)},
       [](Stream& s) { s.terminal.record_count = 1; },
       "receipt stream has data after its signed record count"},
      {"count one too large",
       {refusal(0)},
       [](Stream& s) { s.terminal.record_count = 2; },
       "receipt stream ended before its signed record count: failed to fill whole buffer"},
      {"record 1 missing",
       {refusal(0), refusal(2)},
       [](Stream&) {},
       "receipt record sequence is not contiguous"},
      {"same location twice",
       {final_absent(0, "a"), final_absent(1, "a")},
       [](Stream&) {},
       "receipt repeats a final-state location"},
      {"same path, two scopes",
       {final_absent(0, "a", 0), final_absent(1, "a", 1)},
       [](Stream&) {},
       ""},
      {"limit exceeded skips coverage",
       {final_absent(0, "a")},
       [](Stream& s) {
         // Under a limit the coverage check is skipped, so 9 touched paths against one final state
         // passes, but the status must then be incomplete; a clean status with a limit is refused
         // below.
         s.terminal.recording = ReceiverRecordingState::kLimitExceeded;
         s.terminal.summary.touched_paths = 9;
         s.terminal.status = ReceiptStatus::kIncomplete;
       },
       ""},
      {"limit exceeded but clean",
       {},
       [](Stream& s) { s.terminal.recording = ReceiverRecordingState::kLimitExceeded; },
       "receipt status is inconsistent with its records"},
      {"hash differs",
       {refusal(0)},
       [](Stream& s) { s.terminal.stream_hash[0] ^= 1; },
       "receipt stream does not match its signed hash"},
      {"summary differs",
       {refusal(0)},
       [](Stream& s) { s.terminal.summary.refusals = 2; },
       "receipt summary does not match its record stream"},
      {"counter 12 differs",
       {refusal(0)},
       [](Stream& s) { s.terminal.summary.receiver_bytes = 1; },
       ""},
      {"pending request",
       {},
       [](Stream& s) { s.terminal.pending_requests = 1; },
       "receipt was issued before receiver authority closed"},
      {"clean over a refusal",
       {refusal(0)},
       [](Stream& s) { s.terminal.status = ReceiptStatus::kClean; },
       "receipt status is inconsistent with its records"},
      {"record breaks a rule",
       {RefusalRecord{0, ReceiptFailureCode::kNone, std::nullopt}},
       [](Stream&) {},
       "receipt refusal is inconsistent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s = stream_of(c.records);
    c.change(s);
    // The spool is left at offset 5 on purpose, so acceptance shows the checker does not depend on
    // the caller's offset.
    platform::UniqueFd spool = spool_of(s.bytes);
    ::lseek(spool.get(), 5, SEEK_SET);
    if (c.error.empty()) {
      EXPECT_OK(check_receipt_stream(spool.get(), s.terminal));
      // After a success the spool is back at offset 0, ready for read_receipt_record to start at
      // the first record.
      EXPECT_EQ(::lseek(spool.get(), 0, SEEK_CUR), 0);
    } else {
      EXPECT_ERROR_TEXT(check_receipt_stream(spool.get(), s.terminal), c.error);
    }
  }
}

TEST(ReceiptRecorder, LimitsAndStates) {
  // Returns the recorder for policy `p`; the has_value check marks the test failed when creation
  // is refused.
  auto recorder_for = [](const ReceiptPolicy& p) {
    auto r = create_receiver_receipt_spool(p);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  };
  ReceiptRecorder one = recorder_for(policy(false, 1));
  append_receipt_record(one, refusal(0));
  // state() stays empty while recording goes on and gets a value once recording stops.
  EXPECT_FALSE(one.state().has_value());
  append_receipt_record(one, refusal(1));
  EXPECT_EQ(one.state(), ReceiverRecordingState::kLimitExceeded);
  EXPECT_EQ(one.record_count(), 1u);
  // Once recording has stopped, later appends are ignored and the count stays at 1.
  append_receipt_record(one, refusal(1));
  EXPECT_EQ(one.record_count(), 1u);

  // A spool of exactly the byte limit is accepted; one byte more is not.
  const uint64_t record_bytes = 4 + encoded(refusal(0)).size();
  ReceiptRecorder exact = recorder_for(policy(false, 10, 2 * record_bytes));
  append_receipt_record(exact, refusal(0));
  append_receipt_record(exact, refusal(1));
  EXPECT_FALSE(exact.state().has_value());
  EXPECT_EQ(exact.plaintext_bytes(), 2 * record_bytes);
  append_receipt_record(exact, refusal(2));
  EXPECT_EQ(exact.state(), ReceiverRecordingState::kLimitExceeded);

  ReceiptRecorder out_of_order = recorder_for(policy());
  for (uint64_t i = 0; i < 4; ++i) append_receipt_record(out_of_order, refusal(i));
  // Sequence 5 after 0 to 3 skips 4, which stops recording as a failure rather than a limit.
  append_receipt_record(out_of_order, refusal(5));
  EXPECT_EQ(out_of_order.state(), ReceiverRecordingState::kFailed);
  append_receipt_record(out_of_order, refusal(4));
  // Even the missing sequence 4, appended afterward, is not recorded once the recorder has failed.
  EXPECT_EQ(out_of_order.record_count(), 4u) << "later records are ignored";

  // A record longer than any reader accepts stops recording as a limit.
  ReceiptRecorder long_path = recorder_for(policy());
  // A path of 98,298 bytes encodes to 98,305, one past what a reader accepts. The recorder
  // therefore stops with a limit and records nothing, instead of writing a record no reader could
  // read.
  append_receipt_record(long_path, final_absent(0, std::string(98'304 - 6, 'p')));
  EXPECT_EQ(long_path.state(), ReceiverRecordingState::kLimitExceeded);
  EXPECT_EQ(long_path.record_count(), 0u);

  // A policy of 0 records is refused when the spool is created, with the same range error the
  // terminal check gives.
  EXPECT_ERROR_TEXT(create_receiver_receipt_spool(policy(false, 0)),
                    "receipt record limit is outside the supported range");
}

TEST(ReceiptRecorder, Diagnostics) {
  // Empty text gives no diagnostic at all; text of up to 1,024 bytes passes unchanged.
  EXPECT_EQ(format_receipt_diagnostic(""), std::nullopt);
  EXPECT_EQ(format_receipt_diagnostic("short"), "short");
  EXPECT_EQ(format_receipt_diagnostic(std::string(1'024, 'a')), std::string(1'024, 'a'));
  // Longer text keeps its first 1,024 bytes and gets the 3-byte UTF-8 ellipsis, 1,027 bytes in
  // all.
  EXPECT_EQ(format_receipt_diagnostic(std::string(2'000, 'a')),
            std::string(1'024, 'a') + "\xe2\x80\xa6");
  // "é" across the cut stays whole or goes whole.
  EXPECT_EQ(format_receipt_diagnostic(std::string(1'023, 'a') + "\xc3\xa9" + "zz"),
            std::string(1'023, 'a') + "\xe2\x80\xa6");
}

// The sender's side of one grant: its one-use key, and what it expects.
struct ReceiptRun {
  // signer signs the terminals. local is the HPKE key pair: its public half goes into the policy
  // and its private half lets read decrypt.
  ReceiptKey signer;
  crypto::X25519KeyPair local = generate_receipt_hpke_keypair();
  EnrollmentId enrollment = testing::sample_grant().grant.enrollment_id;
  RequestId request = testing::sample_grant().grant.request_id;
  Digest32 grant_digest = Digest32{7};
  // This initializer reads `local`, which is declared above it. Members are initialized in
  // declaration order, so moving `local` below this line would read a key not yet made.
  ReceiptPolicy receipt_policy = [this] {
    ReceiptPolicy p = policy();
    p.delivery = AttachedEncrypted{.recipient_public_key = local.public_key};
    return p;
  }();

  // Records, signs and sends; returns the frames.
  std::vector<std::string> frames_for(const std::vector<ReceiptRecord>& records,
                                      uint64_t touched = 0, ReceiptPolicy p = {}) {
    // A default policy has max_records 0, which every policy check refuses, so 0 stands for "use
    // receipt_policy".
    if (p.max_records == 0) p = receipt_policy;
    auto recorder = create_receiver_receipt_spool(p);
    EXPECT_TRUE(recorder.has_value());
    // Appends pass through the recorder's limits, so some records may be dropped; the signed
    // terminal then shows the limit and the lower count.
    for (const auto& r : records) append_receipt_record(*recorder, r);
    ReceiptTerminalInputs in;
    in.signing_key = &signer.key;
    in.enrollment_id = enrollment;
    in.request_id = request;
    in.grant_digest = grant_digest;
    in.issued_at = 1'700'000'500;
    in.touched_paths = touched;
    in.receiver_bytes = 1;
    in.policy = p;
    // The recorder is moved into signing and must not be used afterward.
    auto signed_receipt = sign_receipt_terminal(std::move(*recorder), in);
    EXPECT_TRUE(signed_receipt.has_value()) << signed_receipt.error().to_string();
    std::vector<std::string> frames;
    // The sink keeps every frame in order and always reports success, so sending never stops
    // early.
    auto sent = send_encrypted_receipt_stream(std::move(*signed_receipt), [&](std::string f) {
      frames.push_back(std::move(f));
      return Status{};
    });
    EXPECT_TRUE(sent.has_value());
    return frames;
  }
  Result<VerifiedReceipt> read(std::vector<std::string> frames,
                               std::optional<RequestId> expected_request = std::nullopt) {
    // source hands out the frames in order, then an empty optional to mark the end; `frames` and
    // `next` are captured by reference and live until read_verified_receipt returns.
    size_t next = 0;
    ReceiptFrameSource source = [&]() -> Result<std::optional<std::string>> {
      if (next == frames.size()) return std::optional<std::string>();
      return std::optional<std::string>(frames[next++]);
    };
    // The reader gets the private key, the signer's public line and the expected enrollment,
    // request, digest and policy. Passing another expected_request simulates a receipt for a
    // different grant of the same enrollment.
    return read_verified_receipt(source, local.private_key, signer.public_line, enrollment,
                                 expected_request.value_or(request), grant_digest, receipt_policy);
  }
};

// Counts the frames that decode as chunks, skipping frames that do not decode, so tests can see
// how the spool was split.
size_t chunk_count(const std::vector<std::string>& frames) {
  size_t n = 0;
  for (const auto& f : frames) {
    auto d = decode_receipt_frame(f);
    if (d && std::holds_alternative<ReceiptChunkFrame>(*d)) ++n;
  }
  return n;
}

TEST(ReceiptDelivery, EndToEndInProcess) {
  ReceiptRun run;
  // Empty spool: a start and a terminal of sequence 0.
  auto empty = run.frames_for({});
  // An empty spool yields only a start and a terminal, and with no chunk before it the terminal
  // has sequence 0.
  ASSERT_EQ(empty.size(), 2u);
  auto terminal = decode_receipt_frame(empty[1]);
  ASSERT_OK(terminal);
  EXPECT_EQ(std::get<ReceiptTerminalFrame>(*terminal).sequence, 0u);
  auto verified = run.read(empty);
  ASSERT_OK(verified);
  EXPECT_EQ(verified->terminal.status, ReceiptStatus::kClean);
  EXPECT_EQ(verified->terminal.record_count, 0u);
  EXPECT_EQ(verified->terminal.stream_hash, blake3_of(""));

  // One final state whose spool is exactly 65,536 bytes, then 65,537.
  for (size_t extra : {0, 1}) {
    // A path of 65,525 bytes plus 7 bytes of fields and the 4-byte prefix gives 65,536 spool
    // bytes, which fit one chunk. One byte more needs a second chunk, so a chunk holds at most
    // 65,536 spool bytes, 16 less than the chunk payload limit.
    SCOPED_TRACE(extra);
    auto frames = run.frames_for({final_absent(0, std::string(65'525 + extra, 'p'))}, 1);
    EXPECT_EQ(chunk_count(frames), 1 + extra);
    auto read = run.read(frames);
    ASSERT_OK(read);
    EXPECT_EQ(read->terminal.plaintext_bytes, 65'536 + extra);
    // The verified receipt carries the decrypted spool, which is read back with the same reader as
    // any spool.
    auto record = read_receipt_record(read->spool.get());
    ASSERT_OK(record);
    EXPECT_EQ(std::get<FinalStateRecord>(*record).path.size(), 65'525 + extra);
  }

  // max_records 1: the second record stops recording; the receipt says so.
  ReceiptRun limited;
  limited.receipt_policy.max_records = 1;
  // With max_records 1, only the first of the two refusals is recorded, and the signed terminal
  // reports the limit.
  auto limited_frames = limited.frames_for({refusal(0), refusal(1)}, 0, limited.receipt_policy);
  auto limited_read = limited.read(limited_frames);
  ASSERT_OK(limited_read);
  EXPECT_EQ(limited_read->terminal.status, ReceiptStatus::kIncomplete);
  EXPECT_EQ(limited_read->terminal.record_count, 1u);
  EXPECT_EQ(limited_read->terminal.recording, ReceiverRecordingState::kLimitExceeded);

  // A record too long for any reader: recording stops, the receipt verifies.
  auto long_frames =
      run.frames_for({published(0, 1), final_absent(1, std::string(98'304, 'p')), refusal(2)}, 0);
  // The 98,304-byte path cannot fit once its fields are added, so recording stops after the
  // publish. The refusal after it is not recorded either, which leaves a count of 1.
  auto long_read = run.read(long_frames);
  ASSERT_OK(long_read);
  EXPECT_EQ(long_read->terminal.status, ReceiptStatus::kIncomplete);
  EXPECT_EQ(long_read->terminal.record_count, 1u);
  EXPECT_EQ(long_read->terminal.recording, ReceiverRecordingState::kLimitExceeded);

  // Many small records reach the spool a block at a time, all of them.
  std::vector<ReceiptRecord> many;
  // There are 5,000 distinct final states, hence 5,000 touched paths; each one is read back in
  // order to show that no record was lost between spool blocks.
  for (uint64_t i = 0; i < 5'000; ++i) {
    many.push_back(final_absent(i, "d/" + std::to_string(i)));
  }
  auto many_read = run.read(run.frames_for(many, 5'000));
  ASSERT_OK(many_read);
  EXPECT_EQ(many_read->terminal.status, ReceiptStatus::kClean);
  EXPECT_EQ(many_read->terminal.record_count, 5'000u);
  for (uint64_t i = 0; i < 5'000; ++i) {
    auto record = read_receipt_record(many_read->spool.get());
    ASSERT_OK(record);
    ASSERT_EQ(std::get<FinalStateRecord>(*record).path, "d/" + std::to_string(i));
  }
}

TEST(ReceiptDelivery, TamperedStreamsAreRefused) {
  ReceiptRun run;
  // Three chunks' worth of spool.
  std::vector<ReceiptRecord> records;
  // Each 60,000-byte path makes a record of 60,011 spool bytes, 180,033 in all, which needs three
  // 65,536-byte chunks. The frames are then a start, three chunks and a terminal.
  for (uint64_t i = 0; i < 3; ++i) records.push_back(final_absent(i, std::string(60'000, 'a' + i)));
  const auto frames = run.frames_for(records, 3);
  ASSERT_EQ(chunk_count(frames), 3u);
  ASSERT_OK(run.read(frames));

  // Each variant breaks one property: chunk order, sequence binding, a missing terminal, data
  // after the terminal, a single start, the delivery mode, and the signer.
  auto swapped = frames;
  std::swap(swapped[1], swapped[2]);
  auto replayed = frames;
  {
    // Re-encoding chunk 0 with sequence 1 passes the contiguity check but not decryption, because
    // the sequence is part of the frame AAD.
    auto chunk0 = std::get<ReceiptChunkFrame>(*decode_receipt_frame(frames[1]));
    chunk0.sequence = 1;
    replayed[2] = *encode_receipt_frame(chunk0);
  }
  auto dropped = frames;
  dropped.pop_back();
  auto after = frames;
  after.push_back(frames[1]);
  auto second_start = frames;
  second_start.insert(second_start.begin() + 1, frames[0]);
  ReceiptRun detached_run;
  detached_run.receipt_policy.delivery = DetachedSignedPlaintext{};
  auto detached = detached_run.frames_for({refusal(0)}, 0, detached_run.receipt_policy);
  // Copying run keeps the HPKE keys and grant ids, so only the signer differs; decryption succeeds
  // and the signature check fails.
  ReceiptRun other_signer = run;
  other_signer.signer = ReceiptKey();
  auto other_key_frames = other_signer.frames_for({refusal(0)});
  RequestId other_request = run.request;
  // Flips the low bit of the request id's last byte. The HPKE context includes the request id, so
  // the first encrypted frame fails authentication.
  other_request[31] ^= 1;

  struct Case {
    std::string name;
    std::vector<std::string> frames;
    std::optional<RequestId> request;
    std::string error;
  };
  const Case cases[] = {
      {"nothing", {}, std::nullopt, "receipt stream has no start frame"},
      {"chunk first",
       {frames[1]},
       std::nullopt,
       "receipt stream does not begin with a start frame"},
      {"swapped chunks", swapped, std::nullopt, "receipt frame sequence is not contiguous"},
      {"chunk 0 replayed as 1", replayed, std::nullopt,
       "receipt stream frame failed authentication"},
      {"another grant of the enrollment", frames, other_request,
       "receipt stream frame failed authentication"},
      {"terminal dropped", dropped, std::nullopt, "receipt stream has no terminal frame"},
      {"frame after the terminal", after, std::nullopt,
       "receipt stream contains data after its terminal frame"},
      {"second start frame", second_start, std::nullopt,
       "receipt stream contains a second start frame"},
      {"detached receipt", detached, std::nullopt,
       "attached transfer received a detached plaintext receipt"},
      {"terminal signed by another key", other_key_frames, std::nullopt,
       "receipt terminal signature does not verify: SSHSIG was made by another key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(run.read(c.frames, c.request), c.error);
  }
  // With an empty spool, another grant's receipt fails at the terminal.
  auto empty = run.frames_for({});
  // With no chunks, the first authenticated frame is the terminal, so the same grant mismatch
  // shows up there.
  EXPECT_ERROR_TEXT(run.read(empty, other_request), "receipt terminal frame failed authentication");
}

// In detached mode the frames are a plaintext start, one chunk holding the spool bytes as they
// are, and a terminal whose data is an envelope that verify_receipt_terminal can check on its own.
TEST(ReceiptDelivery, DetachedReceiptsCarryPlaintext) {
  ReceiptRun run;
  run.receipt_policy.delivery = DetachedSignedPlaintext{};
  const auto frames = run.frames_for({refusal(0, "no")}, 0, run.receipt_policy);
  ASSERT_EQ(frames.size(), 3u);
  auto start = decode_receipt_frame(frames[0]);
  ASSERT_OK(start);
  EXPECT_EQ(std::get<ReceiptStartFrame>(*start).mode, ReceiptStartMode::kPlaintext);
  auto chunk = decode_receipt_frame(frames[1]);
  ASSERT_OK(chunk);
  EXPECT_EQ(std::get<ReceiptChunkFrame>(*chunk).data, prefixed(encoded(refusal(0, "no"))));
  auto terminal = decode_receipt_frame(frames[2]);
  ASSERT_OK(terminal);
  auto verified = verify_receipt_terminal(std::get<ReceiptTerminalFrame>(*terminal).data,
                                          run.signer.public_line);
  ASSERT_OK(verified);
  // The recorded refusal makes the signed status failed.
  EXPECT_EQ(verified->status, ReceiptStatus::kFailed);
}

TEST(ReceiptDelivery, EncryptedSigningKeyIsRefused) {
  testing::TempDir dir;
  // ssh-keygen writes a passphrase-protected Ed25519 key. Parsing it succeeds, but signing with it
  // must be refused.
  ASSERT_EQ(testing::run_program(
                {"ssh-keygen", "-q", "-t", "ed25519", "-N", "secret", "-f", dir.join("k")})
                .exit_code,
            0);
  auto key = crypto::parse_openssh_private_key(dir.read("k"));
  ASSERT_OK(key);
  auto recorder = create_receiver_receipt_spool(policy());
  ASSERT_OK(recorder);
  ReceiptTerminalInputs in;
  // signing_key points into `key`, which outlives the sign call.
  in.signing_key = &*key;
  in.policy = policy();
  EXPECT_ERROR_TEXT(sign_receipt_terminal(std::move(*recorder), in),
                    "cannot sign a receipt with an encrypted key");
}

TEST(ReceiptDelivery, HpkeContextNamesTheGrant) {
  const TransferGrant grant = testing::sample_grant().grant;
  const std::string info =
      encode_receipt_hpke_context(grant.enrollment_id, grant.request_id, Digest32{0xab});
  // The 112 bytes are a 32-byte length-prefixed namespace, a 16-byte enrollment id, a 32-byte
  // request id and a 32-byte grant digest.
  ASSERT_EQ(info.size(), 112u);
  // The leading 0x1f is the namespace's length, 31, stored in one byte.
  EXPECT_EQ(to_hex(info.substr(0, 32)), "1f" + to_hex(RECEIPT_HPKE_NAMESPACE));
  EXPECT_EQ(to_hex(info.substr(32, 16)), "00112233445546778899aabbccddeeff");
  EXPECT_EQ(info.substr(48, 32), std::string(grant.request_id.begin(), grant.request_id.end()));
  // Digest32{0xab} sets only byte 0, so the other 31 bytes are zero, shown as 62 hex zeros.
  EXPECT_EQ(to_hex(info.substr(80)), "ab" + std::string(62, '0'));
}

}  // namespace
}  // namespace vez::attest
