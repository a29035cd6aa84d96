/*
 * Picks receipt frames out of relayed coordinator output, spools them still encrypted, then
 * verifies them and reports what they attest. ReceiptLineRelay splits the byte stream into
 * ordinary output and prefixed receipt lines. spool_relayed_receipt_frame decodes each receipt
 * line and appends it, length-prefixed, to an anonymous spool held in the RelayedReceiptCapture.
 * After the copy, verify_relayed_receipt hands that spool, read back from offset 0 by
 * spool_frames, to the attest reader with the grant's key. It then rereads the verified records,
 * first to find a detail and then, when a results stream is set, to write each one through
 * write_receipt_results_record.
 */
#include "remote_to_remote/relayed_receipt.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <variant>

#include "attest/receipt_delivery.h"
#include "attest/receipt_io.h"
#include "attest/receipt_record.h"
#include "base/base64.h"
#include "base/text.h"
#include "output/output.h"
#include "platform/fd_io.h"
#include "report/progress.h"
#include "report/results_stream.h"
#include "restricted/copy_grant.h"

namespace vez {
namespace {

using Json = nlohmann::json;

// Indexed by op->operation.index(), so its order follows the ReceiptOperation alternatives; both
// delete operations report the same action.
constexpr std::string_view kActions[] = {"transfer_file", "create_directory", "create_symlink",
                                         "create_special", "set_metadata",    "delete",
                                         "delete",         "observe_hash"};
// Parallel to kActions by variant index; the empty entry pairs with set_metadata, whose records
// never get a kind field.
constexpr std::string_view kOperationKinds[] = {"file", "dir", "symlink", "special",
                                                "",     "file", "dir",    "file"};
// Indexed by OperationDisposition; the lowercase names go into results records, the capitalized
// ones below into detail text.
constexpr std::string_view kDispositions[] = {"succeeded", "failed", "incomplete", "observed"};
constexpr std::string_view kDispositionNames[] = {"Succeeded", "Failed", "Incomplete", "Observed"};
// Indexed by ReceiptFailureCode; kErrorClasses is parallel, giving each code the error class used
// in attested error records.
constexpr std::string_view kCodes[] = {"none", "execution_failed", "authorization_refused",
                                       "file_lifecycle_incomplete", "observation_failed"};
constexpr std::string_view kErrorClasses[] = {"io", "io", "safety_limit", "integrity", "io"};
// Indexed by the FinalObject kind enum, in the same order as the capitalized names in
// operation_debug.
constexpr std::string_view kFileKinds[] = {"dir",    "file",      "symlink",
                                           "fifo",   "socket",    "character_device",
                                           "block_device", "other"};
// Indexed by ReceiptStatus; used both in the "receipt_status" field and in human messages.
constexpr std::string_view kReceiptStatuses[] = {"clean", "failed", "incomplete"};

std::string_view code_text(attest::ReceiptFailureCode c) { return kCodes[static_cast<int>(c)]; }
std::string_view class_text(attest::ReceiptFailureCode c) {
  return kErrorClasses[static_cast<int>(c)];
}

// The operation as a debug form: "PublishFile { size: 3, inplace: false }".
std::string operation_debug(const attest::ReceiptOperation& op) {
  // Any alternative not named in the chain falls through to the final else, so that branch must
  // stay the last remaining alternative.
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, attest::PublishFile>) {
          return fmt::format("PublishFile {{ size: {}, inplace: {} }}", o.size, o.inplace);
        } else if constexpr (std::is_same_v<T, attest::CreateSpecial>) {
          static constexpr std::string_view kNames[] = {
              "Dir", "File", "Symlink", "Fifo", "Socket", "CharacterDevice", "BlockDevice", "Other"};
          return fmt::format("CreateSpecial {{ kind: {} }}", kNames[static_cast<int>(o.kind)]);
        } else if constexpr (std::is_same_v<T, attest::SetMetadata>) {
          return fmt::format("SetMetadata {{ flags: {} }}", o.flags);
        } else if constexpr (std::is_same_v<T, attest::EnsureDirectory>) {
          return "EnsureDirectory";
        } else if constexpr (std::is_same_v<T, attest::CreateSymlink>) {
          return "CreateSymlink";
        } else if constexpr (std::is_same_v<T, attest::DeleteFile>) {
          return "DeleteFile";
        } else if constexpr (std::is_same_v<T, attest::DeleteDirectory>) {
          return "DeleteDirectory";
        } else {
          return "ObserveFileHash";
        }
      },
      op);
}

// The spool as the receipt reader's frame source: exactly the counted
// frames, from offset 0.
attest::ReceiptFrameSource spool_frames(const RelayedReceiptCapture& capture) {
  // The counter and reader sit behind shared pointers so that every copy of the returned closure
  // shares one position in the spool.
  auto next = std::make_shared<uint64_t>(0);
  const int fd = capture.spool.get();
  // Nothing is read before the first call rewinds the spool.
  auto reader = std::make_shared<attest::SpoolReader>(fd);
  const uint64_t count = capture.frames;
  return [fd, count, next, reader]() -> Result<std::optional<std::string>> {
    // The rewind runs only while no frame has been returned; a read failure before the first frame
    // leaves the counter at zero, so a retry rewinds again.
    if (*next == 0 && ::lseek(fd, 0, SEEK_SET) < 0) return fail_last_os("rewind receipt spool");
    // After exactly the counted frames the source reports the end with an empty optional and reads
    // nothing more, even if the file holds more bytes.
    if (*next == count) return std::optional<std::string>();
    unsigned char header[4];
    VEZ_TRY(reader->read_exact(header, sizeof header));
    // The 4-byte header is big-endian, as spool_relayed_receipt_frame writes it: bytes 00 00 01 2C
    // give a 300-byte frame.
    const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                            (uint32_t{header[2]} << 8) | uint32_t{header[3]};
    std::string frame(length, '\0');
    VEZ_TRY(reader->read_exact(frame.data(), frame.size()));
    ++*next;
    return std::optional<std::string>(std::move(frame));
  };
}

// Builds one "error" record marked receiver_attested; the code field is left out when no code is
// given.
void write_attested_error(ResultsStream* stream, std::string_view cls,
                          std::optional<std::string_view> code, std::string_view message) {
  Json record = Json::object();
  record["type"] = "error";
  record["provenance"] = "receiver_attested";
  record["class"] = cls;
  if (code) record["code"] = *code;
  record["message"] = message;
  write_results_record(stream, std::move(record), false);
}

// Converts a present final-state object to JSON: kind, size and a fixed set of metadata fields,
// plus hash and symlink target only when they are recorded.
Json final_object(const attest::FinalObject& o) {
  Json object = Json::object();
  object["state"] = "present";
  object["kind"] = kFileKinds[static_cast<int>(o.kind)];
  object["size"] = o.size;
  object["metadata"] = Json{{"mode", o.mode}, {"uid", o.uid},           {"gid", o.gid},
                            {"mtime", o.mtime}, {"mtime_nsec", o.mtime_nsec}, {"rdev", o.rdev}};
  if (o.hash) {
    // The hash bytes are written as lowercase hex under the fixed algorithm name blake3.
    object["hash"] = Json{{"algorithm", "blake3"}, {"value", encode_hex_lowercase(*o.hash)}};
  }
  if (o.symlink_target) object["symlink_target"] = encode_results_path(*o.symlink_target);
  return object;
}

// The first failed, incomplete, refused or unobserved record, in record
// order.
std::optional<std::string> first_detail_of(const attest::ReceiptRecord& record) {
  // Operation records yield a detail only when failed or incomplete; succeeded and observed
  // operations return nothing, so the scan moves on.
  if (const auto* op = std::get_if<attest::OperationRecord>(&record)) {
    if (op->disposition != attest::OperationDisposition::kFailed &&
        op->disposition != attest::OperationDisposition::kIncomplete) {
      return std::nullopt;
    }
    return fmt::format("{} {} for scope {} path {}{}", operation_debug(op->operation),
                       kDispositionNames[static_cast<int>(op->disposition)], op->scope,
                       utf8_lossy(op->path), op->message ? ": " + *op->message : "");
  }
  // Every refusal yields a detail, with or without a message.
  if (const auto* refusal = std::get_if<attest::RefusalRecord>(&record)) {
    return fmt::format("receiver refusal{}", refusal->message ? ": " + *refusal->message : "");
  }
  // Any record that is neither an operation nor a refusal is taken to be a final-state record.
  const auto& f = std::get<attest::FinalStateRecord>(record);
  const auto* object = std::get_if<attest::FinalObject>(&f.state);
  if (std::holds_alternative<attest::FinalObservationFailed>(f.state) ||
      (object && object->observation_error)) {
    return fmt::format("final-state observation failed for scope {} path {}", f.scope,
                       utf8_lossy(f.path));
  }
  return std::nullopt;
}

}  // namespace

// Refusals give one error record; operations give an operation_result record, followed by an error
// record when they failed or stayed incomplete; final states give an error record before the
// final_state record when observation failed or was partial. Every error record adds one to
// counts.errors.
void write_receipt_results_record(AttestedCounts& counts, ResultsStream* stream,
                                  const attest::ReceiptRecord& record) {
  if (const auto* refusal = std::get_if<attest::RefusalRecord>(&record)) {
    ++counts.errors;
    // Refusals are classed as safety_limit whatever their code, unlike operation errors, which
    // take their class from kErrorClasses.
    write_attested_error(stream, "safety_limit", code_text(refusal->code),
                         refusal->message.value_or("receiver refused the request"));
    return;
  }
  if (const auto* op = std::get_if<attest::OperationRecord>(&record)) {
    const size_t index = op->operation.index();
    // Only succeeded operations count as created; failed attempts still produce a record but add
    // nothing to these counters.
    if (op->disposition == attest::OperationDisposition::kSucceeded) {
      if (std::holds_alternative<attest::EnsureDirectory>(op->operation)) ++counts.directories;
      if (std::holds_alternative<attest::CreateSymlink>(op->operation)) ++counts.symlinks;
      if (std::holds_alternative<attest::CreateSpecial>(op->operation)) ++counts.specials;
    }
    Json out = Json::object();
    out["type"] = "operation_result";
    out["provenance"] = "receiver_attested";
    out["action"] = kActions[index];
    out["scope"] = op->scope;
    out["dst"] = encode_results_path(op->path);
    out["disposition"] = kDispositions[static_cast<int>(op->disposition)];
    // SetMetadata records carry no kind field, so the empty kOperationKinds entry is never
    // emitted.
    if (!std::holds_alternative<attest::SetMetadata>(op->operation))
      out["kind"] = kOperationKinds[index];
    if (op->code != attest::ReceiptFailureCode::kNone) out["code"] = code_text(op->code);
    // Only PublishFile records carry a byte count.
    if (const auto* publish = std::get_if<attest::PublishFile>(&op->operation))
      out["bytes"] = publish->size;
    if (op->message) out["message"] = *op->message;
    write_results_record(stream, std::move(out), false);
    if (op->disposition == attest::OperationDisposition::kFailed ||
        op->disposition == attest::OperationDisposition::kIncomplete) {
      ++counts.errors;
      write_attested_error(
          stream, class_text(op->code), code_text(op->code),
          op->message.value_or(
              fmt::format("receiver operation on {} did not complete", utf8_lossy(op->path))));
    }
    return;
  }
  const auto& final_state = std::get<attest::FinalStateRecord>(record);
  Json object;
  if (std::holds_alternative<attest::FinalAbsent>(final_state.state)) {
    object = Json{{"state", "absent"}};
  } else if (const auto* failed = std::get_if<attest::FinalObservationFailed>(&final_state.state)) {
    write_attested_error(stream, "io", code_text(failed->code),
                         failed->message.value_or(fmt::format(
                             "final state of {} could not be observed", utf8_lossy(final_state.path))));
    ++counts.errors;
    object = Json{{"state", "observation_failed"}, {"code", code_text(failed->code)}};
    if (failed->message) object["message"] = *failed->message;
  } else {
    const auto& present = std::get<attest::FinalObject>(final_state.state);
    object = final_object(present);
    // A partly observed object keeps all the fields that were observed and adds observation_error
    // next to them.
    if (present.observation_error) {
      write_attested_error(stream, "io", std::nullopt,
                           fmt::format("final state of {} was only partly observed: {}",
                                       utf8_lossy(final_state.path), *present.observation_error));
      ++counts.errors;
      object["observation_error"] = *present.observation_error;
    }
  }
  Json out = Json::object();
  out["type"] = "final_state";
  out["provenance"] = "receiver_attested";
  out["scope"] = final_state.scope;
  out["dst"] = encode_results_path(final_state.path);
  out["object"] = std::move(object);
  write_results_record(stream, std::move(out), false);
}

// Each call appends one decoded frame as a 4-byte big-endian length followed by its bytes. The
// spool is created on the first frame, and any frame arriving after the terminal one is refused.
// The counters change only once the write has succeeded.
Status spool_relayed_receipt_frame(RelayedReceiptCapture& capture, std::string_view text) {
  // Surrounding ASCII whitespace, such as a trailing carriage return, is trimmed first; Base64
  // padding is rejected.
  VEZ_TRY_CTX(std::string frame, decode_base64(trim_ascii_space(text), Base64Padding::kForbidden),
              "decode a receipt frame relayed from the source host");
  // The spool is created lazily on the first frame, so a capture that never saw a receipt line
  // stays in kNone, which decrypt_relayed_receipt reports as no receipt.
  if (capture.state == RelayedReceiptCapture::State::kNone) {
    VEZ_TRY_CTX(int fd, attest::create_anonymous_spool(), "create encrypted receipt spool");
    capture.spool = platform::UniqueFd(fd);
    capture.state = RelayedReceiptCapture::State::kOpen;
    capture.frames = 0;
    capture.bytes = 0;
  } else if (capture.state == RelayedReceiptCapture::State::kTerminalSeen) {
    return fail("the relayed receipt contains a frame after its terminal frame");
  }
  // Whether the frame is terminal is read before anything is written, so a frame the decoder
  // rejects never reaches the spool.
  VEZ_TRY(bool terminal, attest::is_receipt_frame_terminal(frame));
  const uint64_t length = frame.size();
  // The length must fit the u32 header; since it does, 4 + length cannot wrap and the overflow
  // test only guards the running total.
  if (length > std::numeric_limits<uint32_t>::max()) return fail("receipt frame length exceeds u32");
  if (capture.bytes > std::numeric_limits<uint64_t>::max() - 4 - length)
    return fail("receipt capture byte count overflow");
  const uint64_t total = capture.bytes + 4 + length;
  // The limit counts headers too: with 100 bytes already spooled, a 10-byte frame brings the total
  // to 114.
  if (total > kMaxReceiptCaptureBytes)
    return fail("the relayed receipt exceeds its local capture limit");
  std::string record;
  record.reserve(4 + length);
  // Shifts 24, 16, 8 and 0 emit the length big-endian: 300 becomes 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8)
    record.push_back(static_cast<char>((length >> shift) & 0xff));
  record += frame;
  VEZ_TRY(platform::write_all(capture.spool.get(), record));
  capture.bytes = total;
  ++capture.frames;
  // Once the terminal frame is stored, any later call fails at the kTerminalSeen check.
  if (terminal) capture.state = RelayedReceiptCapture::State::kTerminalSeen;
  return {};
}

// After the first sink failure, ordinary output is dropped silently, while receipt lines are still
// parsed and spooled by the callers.
void ReceiptLineRelay::emit(std::string_view bytes, bool line_end) {
  if (output_error_) return;
  if (Status written = ordinary_(bytes, line_end); !written) output_error_ = written.error();
}

// Closes the current line by its classification and resets for the next one. A spool error returns
// before the reset.
Status ReceiptLineRelay::end_line() {
  switch (line_) {
    case Line::kUnclassified:
      // A line that ended before reaching the prefix length was never classified; it goes out
      // whole as ordinary output.
      emit(held_, true);
      break;
    case Line::kOrdinary:
      // An ordinary line's bytes were already emitted as they arrived, so only the line end is
      // signalled.
      emit({}, true);
      break;
    case Line::kReceipt:
      while (!held_.empty() && (held_.back() == '\n' || held_.back() == '\r')) held_.pop_back();
      VEZ_TRY(spool_relayed_receipt_frame(capture_, held_));
      break;
  }
  held_.clear();
  line_ = Line::kUnclassified;
  return {};
}

// Splits on '\n' and carries classification state across calls, so a line may arrive in any number
// of pieces. A line's first kReceiptLinePrefix.size() bytes are held until they can be compared
// with the prefix.
Status ReceiptLineRelay::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t newline = bytes.find('\n');
    const bool ends = newline != std::string_view::npos;
    std::string_view content = bytes.substr(0, ends ? newline : bytes.size());
    bytes.remove_prefix(ends ? newline + 1 : bytes.size());
    if (line_ == Line::kUnclassified) {
      // Only enough bytes to complete the prefix are taken: with the 12-byte prefix, a first piece
      // "vez-" is held, and the next piece supplies the remaining 8 before the comparison.
      const size_t take = std::min(content.size(), kReceiptLinePrefix.size() - held_.size());
      held_.append(content.substr(0, take));
      content.remove_prefix(take);
      if (held_.size() == kReceiptLinePrefix.size()) {
        if (held_ == kReceiptLinePrefix) {
          line_ = Line::kReceipt;
        } else {
          line_ = Line::kOrdinary;
          // Once a head turns out not to be the prefix, it is released to the sink before the rest
          // of the line.
          emit(held_, false);
        }
        held_.clear();
      }
    }
    if (line_ == Line::kReceipt) {
      // The limit counts the text after the prefix plus one byte for the newline when this piece
      // ends the line, matching kMaxReceiptLineBytes.
      if (held_.size() + content.size() + (ends ? 1 : 0) > kMaxReceiptLineBytes)
        return fail(fmt::format("the relayed receipt line exceeds {} bytes", kMaxReceiptLineBytes));
      held_.append(content);
    } else if (line_ == Line::kOrdinary && !content.empty()) {
      emit(content, false);
    }
    // A spool failure stops the feed at this line; the bytes after it in this call are not
    // processed.
    if (ends) VEZ_TRY(end_line());
  }
  return {};
}

// Output ending without a final newline is closed as if one followed; with nothing pending there
// is nothing to do.
Status ReceiptLineRelay::finish() {
  if (line_ == Line::kUnclassified && held_.empty()) return {};
  if (line_ == Line::kReceipt) {
    // The unwritten newline is counted here, just as feed counts it, so the limit is the same
    // whether or not the output ended with one.
    if (held_.size() + 1 > kMaxReceiptLineBytes)
      return fail(fmt::format("the relayed receipt line exceeds {} bytes", kMaxReceiptLineBytes));
  }
  return end_line();
}

namespace {

// The receipt as the grant's one-use key decrypts and verifies it; the
// capture must hold a complete one.
Result<attest::VerifiedReceipt> decrypt_relayed_receipt(
    const std::optional<RelayedReceiptCapture>& capture, const RelayedReceiptContext& c) {
  // The checks run in order: there must be a receipt, it must have ended, the key must be present
  // and the policy must be attached-encrypted. Only then are the spooled frames read.
  if (!capture || capture->state == RelayedReceiptCapture::State::kNone) {
    return fail(fmt::format(
        "the command-restricted receiver on {} issued no receipt through {}; what landed cannot "
        "be verified",
        c.peer_host, c.coordinator_host));
  }
  if (capture->state != RelayedReceiptCapture::State::kTerminalSeen)
    return fail(
        fmt::format("the receipt relayed through {} has no terminal frame", c.coordinator_host));
  const restricted::RestrictedCopyGrant& grant = *c.grant;
  if (!grant.receipt_secret) return fail("the local HPKE receipt key is unavailable");
  if (!std::holds_alternative<attest::AttachedEncrypted>(grant.receipt_policy.delivery))
    return fail("an attached transfer has a detached receipt policy");
  const attest::TransferGrant& g = grant.record.grant;
  // The reader is given the spooled frames together with the secret, the enrollment's receipt
  // public key, the grant's enrollment and request ids, the digest and the policy; every failure
  // gets the peer host as context.
  return with_context(
      attest::read_verified_receipt(spool_frames(*capture), *grant.receipt_secret,
                                    grant.enrollment.receipt_public_key, g.enrollment_id,
                                    g.request_id, grant.digest, grant.receipt_policy),
      fmt::format("decrypt and verify the receipt from {}", c.peer_host));
}

// Each rescan of the verified spool starts at offset 0, because earlier readers leave the file
// position at the end.
Status rewind_spool(int spool) {
  if (::lseek(spool, 0, SEEK_SET) < 0) return fail_last_os("rewind receipt spool");
  return {};
}

// The detail of the first record that has one.
Result<std::optional<std::string>> first_receipt_detail(const attest::VerifiedReceipt& verified) {
  std::optional<std::string> detail;
  const int spool = verified.spool.get();
  VEZ_TRY(rewind_spool(spool));
  attest::SpoolReader reader(spool);
  for (uint64_t i = 0; i < verified.terminal.record_count && !detail; ++i) {
    VEZ_TRY(attest::ReceiptRecord record, attest::read_receipt_record(reader));
    detail = first_detail_of(record);
  }
  return detail;
}

// The copy's status as the receipt attests it, weighed with what the
// coordinator's exit status `e` says.
std::string_view attested_status(const attest::ReceiptTerminal& terminal, int e) {
  const attest::ReceiptStatus s = terminal.status;
  if (s == attest::ReceiptStatus::kIncomplete) return "aborted";
  if (terminal.summary.refusals > 0) return e == 1 ? "failed" : "refused";
  if (e == 25) return "refused";
  if (e == 1) return "failed";
  if (s == attest::ReceiptStatus::kFailed || e == 23) return "partial";
  return "success";
}

// Every verified record, then the closing "result" record, as
// receiver-attested --results records; the summary line unless quiet.
Status write_attested_results(const RelayedReceiptContext& c,
                              const attest::VerifiedReceipt& verified, std::string_view status,
                              int attested) {
  const attest::ReceiptTerminal& terminal = verified.terminal;
  const attest::ReceiptSummary& summary = terminal.summary;
  // This is the receipt's own status word, shown next to the weighed status passed in as status.
  const std::string_view status_text = kReceiptStatuses[static_cast<int>(terminal.status)];
  const int spool = verified.spool.get();
  AttestedCounts counts;
  VEZ_TRY(rewind_spool(spool));
  attest::SpoolReader reader(spool);
  for (uint64_t i = 0; i < terminal.record_count; ++i) {
    VEZ_TRY(attest::ReceiptRecord record, attest::read_receipt_record(reader));
    write_receipt_results_record(counts, c.results, record);
  }
  Json result = Json::object();
  result["type"] = "result";
  result["provenance"] = "receiver_attested";
  result["status"] = status;
  result["receipt_status"] = status_text;
  result["exit_code"] = attested;
  // These fields are fixed because the receipt reports only what the receiver did; the directory,
  // symlink, special and error counts come from the records just written.
  result["dry_run"] = false;
  result["files_transferred"] = summary.files_published;
  result["files_unchanged"] = 0;
  result["files_excluded"] = 0;
  result["directories_created"] = counts.directories;
  result["symlinks_created"] = counts.symlinks;
  result["specials_created"] = counts.specials;
  result["errors"] = counts.errors;
  result["bytes_transferred"] = summary.receiver_bytes;
  result["bytes_unchanged"] = 0;
  result["elapsed_ms"] = c.elapsed_ms;
  result["deletions_completed"] = summary.deletions_completed;
  result["operations"] = summary.operations;
  result["final_states"] = summary.final_states;
  result["receipt_records"] = terminal.record_count;
  write_results_record(c.results, std::move(result), true);
  // Write failures on the results stream are checked only here, once everything has been written,
  // and they turn into an error for the whole verification.
  if (results_stream_failed(c.results)) {
    return fail(
        Error("the --results stream failed").context("write receiver-attested --results stream"));
  }
  if (!c.quiet) {
    print_human_line(fmt::format(
        "vez: receiver-attested: {} files published ({}), {} deleted, {} error(s); receipt {}; {}",
        summary.files_published, format_byte_size(summary.receiver_bytes),
        summary.deletions_completed, counts.errors, status_text, status));
  }
  return {};
}

}  // namespace

// With a results stream, the records are written and the attested exit status is returned, and a
// mismatch message goes only to stderr. Without one, a mismatch message becomes the error;
// otherwise a non-clean receipt draws a warning and the coordinator's own status is returned.
Result<int> verify_relayed_receipt(const std::optional<RelayedReceiptCapture>& capture,
                                   const RelayedReceiptContext& c) {
  VEZ_TRY(attest::VerifiedReceipt verified, decrypt_relayed_receipt(capture, c));
  const attest::ReceiptTerminal& terminal = verified.terminal;
  const attest::ReceiptSummary& summary = terminal.summary;
  VEZ_TRY(std::optional<std::string> detail, first_receipt_detail(verified));
  const uint64_t refusals = summary.refusals;
  const attest::ReceiptStatus s = terminal.status;
  const int e = c.coordinator_status;
  const std::string_view status = attested_status(terminal, e);
  // The weighed status is mapped back to an exit code: success 0, partial 23, refused 25, and
  // anything else, aborted included, 1.
  const int attested = status == "success"   ? 0
                       : status == "partial" ? 23
                       : status == "refused" ? 25
                                             : 1;
  const std::string_view status_text = kReceiptStatuses[static_cast<int>(s)];

  std::optional<std::string> message;
  // Refusals always produce a message. A non-clean receipt produces one only when the coordinator
  // claimed success (e == 0); otherwise its own failure status already reports the problem.
  if (refusals > 0) {
    message =
        fmt::format("the receiver on {} refused {} request(s) from {}; first: {}", c.peer_host,
                    refusals, c.coordinator_host, detail.value_or("(no detail recorded)"));
  } else if (s != attest::ReceiptStatus::kClean && e == 0) {
    message = fmt::format("the receiver on {} issued a {} receipt{}, yet {} reported success",
                          c.peer_host, status_text, detail ? "; first: " + *detail : "",
                          c.coordinator_host);
  }
  if (c.results) {
    VEZ_TRY(write_attested_results(c, verified, status, attested));
    if (message) print_stderr_line("vez: " + *message);
    return attested;
  }
  // Without a results stream, refusals, or a non-clean receipt under a zero coordinator status,
  // fail the verification.
  if (message) return fail(*message);
  if (s != attest::ReceiptStatus::kClean) {
    print_stderr_line(fmt::format("vez: warning: the receiver on {} issued a {} receipt{}",
                                  c.peer_host, status_text, detail ? "; first: " + *detail : ""));
  }
  if (c.verbose) {
    print_stderr_line(fmt::format(
        "vez: encrypted receipt from {} verified: {} operations, {} final states, {} files "
        "published ({}), {} deletions",
        c.peer_host, summary.operations, summary.final_states, summary.files_published,
        format_byte_size(summary.bytes_published), summary.deletions_completed));
  }
  // The coordinator's status is returned unchanged here, because every case that disagrees with
  // the receipt has already failed above.
  return e;
}

}  // namespace vez
