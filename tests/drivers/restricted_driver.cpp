// Drives a command-restricted receiver for end-to-end tests, before the
// copy between two hosts sends its grants: signs a grant for a destination
// with the invoking account's enrollment (prepare_restricted_copy_grant),
// starts `ssh HOST vez --server --restricted-grant=...` with the enrollment
// key, and sends hand-made requests through the receiver's forced command,
// then asks for the receipt and verifies it (read_verified_receipt).
//
//   restricted_driver [grant options] --host HOST --login LOGIN --dest PATH
//                     -- STEP...
//
// Grant options: --max-bytes N (receiver byte ceiling), --max-delete N
// (with deletion), --only-new, --ignore PATTERN (repeatable), --hashes
// (hashed receipt), --source NAME (repeatable; default: one source "t"
// copied as a child), --tcp-plain, --files-from, --delete, --compress
// (compressed transport), --links (symlinks kept as symlinks), --times
// (modification times kept), --no-integrity (no per-transfer digests),
// --tcp-ports
// LO-HI (the signed data port range), --bwlimit BYTES (the signed file-data
// rate in bytes per second), --mapping FILE (the grant commits to FILE's
// bytes as its signed mapping; the cp step then passes no sources),
// --finish-in SECONDS (the grant is dated back so that the receiver's
// execution deadline, its finish-by time plus the receiver's 60-second
// clock allowance, falls SECONDS after signing), --vez PATH
// (the program of the cp step).
// Steps, each printing "STEP ok" or "STEP error: {text}":
//   connect            start the receiver with the grant and say Hello
//   mkdir:REL          create the directory DEST/REL
//   put:REL:TEXT       a small file DEST/REL holding TEXT
//   big:REL:BYTES      prepare, write in 64 KiB ranges and finalize DEST/REL
//   rm:REL             remove the file DEST/REL
//   listen             ask for an encrypted TCP data listener
//   wait:PATH          wait until PATH exists
//   mapping[:FILE]     send FILE's bytes (default: the signed mapping's) as
//                      the mapping's chunks
//   receipt            ask for the receipt; prints "receipt STATUS", then
//                      one line per record, each "vez-receipt:" frame as
//                      Base64 into the file named by --frames when given
//   cp[:ARGS]          run `vez cp` (the program named by --vez) as the
//                      coordinator the grant was signed for: the grant in
//                      VEZ_INTERNAL_NATIVE_RESTRICTED_GRANT, the sources
//                      and the destination as delegated Base64 operands,
//                      ARGS (words split at spaces) before them; its standard
//                      error passes through. When it printed "vez-receipt:"
//                      lines, first the receipt they carry, as for receipt;
//                      then the step's line: ok when it exits 0, else
//                      "error: exit N".
// A failure outside the steps prints "restricted_driver: {error}", exit 1.
#include <fmt/format.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "attest/grant_envelope.h"
#include "attest/receipt_delivery.h"
#include "attest/receipt_record.h"
#include "base/base64.h"
#include "base/version.h"
#include "crypto/openssh_key.h"
#include "fsops/hashing.h"
#include "mapping/mapping_manifest.h"
#include "mapping/signed_mapping.h"
#include "platform/process.h"
#include "restricted/copy_grant.h"
#include "restricted/management.h"
#include "wire/byte_stream.h"
#include "wire/frame.h"
#include "wire/response_text.h"

namespace vez {
namespace {

struct Options {
  restricted::RestrictedCopySettings settings;
  std::vector<std::string> sources;
  std::string host;
  std::string login;
  std::string dest;
  std::optional<std::string> frames_file;
  std::optional<std::string> mapping_file;
  std::string vez = "vez";
  std::optional<int64_t> finish_in;
  std::vector<std::string> steps;
};

class Driver {
 public:
  explicit Driver(Options o) : o_(std::move(o)) {}

  Status prepare() {
    if (o_.mapping_file) {
      VEZ_TRY(o_.settings.mapping_bytes, read_mapping_manifest_bytes(*o_.mapping_file, true));
    }
    restricted::RestrictedDestination d{o_.host, std::nullopt, o_.dest};
    VEZ_TRY(grant_, restricted::prepare_restricted_copy_grant(o_.settings, o_.sources, d, o_.login,
                                                              true));
    if (o_.finish_in) VEZ_TRY(redate(*o_.finish_in));
    return {};
  }

  // Signs the grant again, issued so long ago that its finish-by time
  // plus the receiver's 60-second allowance lies `seconds` from now: the
  // earliest valid window, with start-by and finish-by at the issue time.
  Status redate(int64_t seconds) {
    VEZ_TRY(int64_t now, restricted::current_unix_seconds());
    attest::TransferGrant& g = grant_->record.grant;
    g.issued_at = now + seconds - 60;
    g.not_before = g.issued_at - 60;
    g.start_by = g.issued_at;
    g.finish_by = g.issued_at;
    VEZ_TRY(g.request_id, attest::generate_signed_request_id(g.issued_at));
    VEZ_TRY(crypto::OpenSshPrivateKey key, restricted::load_enrollment_key(grant_->enrollment_dir));
    VEZ_TRY(grant_->envelope, attest::sign_restricted_grant(grant_->record, key));
    VEZ_TRY(grant_->digest, attest::signed_grant_digest(grant_->envelope));
    grant_->envelope_text = encode_base64_url(grant_->envelope);
    return {};
  }

  void disconnect() {
    if (writer_) (void)writer_->write_request(req::Shutdown{});
    writer_.reset();
    reader_.reset();
    if (child_.pid() > 0 && !child_.reaped()) (void)child_.wait();
  }

  Status connect() {
    disconnect();
    platform::SpawnOptions spawn;
    spawn.argv = {"ssh",      "-i", grant_->enrollment_dir + "/enrollment-key",
                  "-o",       "IdentitiesOnly=yes",
                  "--",       o_.host,
                  "vez --server --restricted-grant=" + grant_->envelope_text};
    spawn.env = platform::current_environment();
    spawn.stdin_mode = platform::StdioMode::kPipe;
    spawn.stdout_mode = platform::StdioMode::kPipe;
    VEZ_TRY(child_, platform::spawn_process(spawn));
    writer_ = std::make_unique<FrameWriter>(
        std::make_unique<FdWriter>(child_.stdin_pipe.release(), true), false);
    reader_ = std::make_unique<FrameReader>(
        std::make_unique<FdReader>(child_.stdout_pipe.release(), true));
    VEZ_TRY(writer_->write_preamble());
    Hello hello;
    hello.build_identity = std::string(kBuildIdentity);
    hello.role = ControlRole{};
    VEZ_TRY(WireResponse answer, ask(req::Hello{hello}));
    if (!std::holds_alternative<resp::HelloOk>(answer)) return fail(response_text(answer));
    reader_->raise_frame_limit();
    return {};
  }

  Result<WireResponse> ask(const WireRequest& request) {
    VEZ_TRY(writer_->write_request(request));
    VEZ_TRY(ReceivedResponse got, reader_->read_response());
    return std::move(got.decoded.message);
  }

  // The request's refusal or failure as text, or nothing.
  static std::optional<std::string> failure(const WireResponse& r) {
    if (auto* e = std::get_if<resp::Err>(&r)) return e->message;
    if (auto* e = std::get_if<resp::EndpointError>(&r)) return e->error.message;
    if (auto* a = std::get_if<resp::Applied>(&r)) {
      for (const auto& item : a->results) {
        if (item) return item->message;
      }
    }
    return std::nullopt;
  }

  Status step(const std::string& text) {
    auto parts = split(text);
    const std::string& kind = parts[0];
    auto path = [&](size_t i) {
      const std::string& rel = parts.at(i);
      return rel.starts_with("/") ? rel : grant_->destination + "/" + rel;
    };
    WireResponse answer;
    if (kind == "connect") return connect();
    if (kind == "mkdir") {
      mutation::CreateDirectory m;
      m.path = path(1);
      m.mode = 0755;
      VEZ_TRY(answer, ask(req::ApplyMutations{{m}, std::nullopt}));
    } else if (kind == "rm") {
      VEZ_TRY(answer, ask(req::ApplyMutations{{mutation::RemoveFile{path(1), NoPrecondition{}}},
                                              std::nullopt}));
    } else if (kind == "put") {
      SmallFileWrite f;
      f.path = path(1);
      f.data.assign(parts.at(2).begin(), parts.at(2).end());
      f.hash = digest_bytes(HashAlgorithm::kBlake3, parts.at(2));
      f.meta.mode = 0644;
      VEZ_TRY(answer, ask(req::WriteSmallFiles{{f}}));
    } else if (kind == "big") {
      const uint64_t size = std::stoull(parts.at(2));
      req::PrepareFile prepare;
      prepare.path = path(1);
      prepare.size = size;
      prepare.copy_id = CopyId{9, 9, 9};
      VEZ_TRY(answer, ask(prepare));
      for (uint64_t offset = 0; !failure(answer) && offset < size;) {
        const uint64_t n = std::min<uint64_t>(65'536, size - offset);
        req::WriteRange w;
        w.path = path(1);
        w.copy_id = prepare.copy_id;
        w.offset = offset;
        std::vector<uint8_t> chunk(n, 'x');
        w.digest = digest_bytes(HashAlgorithm::kBlake3, std::span<const unsigned char>(chunk));
        w.data = PayloadWindow(std::move(chunk));
        VEZ_TRY(answer, ask(w));
        offset += n;
      }
      if (!failure(answer)) {
        req::FinalizeFile fin;
        fin.path = path(1);
        fin.copy_id = prepare.copy_id;
        fin.meta.mode = 0644;
        VEZ_TRY(answer, ask(fin));
      }
    } else if (kind == "listen") {
      req::TcpListen l;
      l.key = std::vector<uint8_t>(32, 7);
      l.token = std::vector<uint8_t>(16, 8);
      VEZ_TRY(answer, ask(l));
    } else if (kind == "wait") {
      const std::string file = text.substr(5);
      while (::access(file.c_str(), F_OK) != 0) ::usleep(20'000);
      return {};
    } else if (kind == "mapping") {
      const std::string file = parts.size() > 1 ? parts[1] : o_.mapping_file.value_or("");
      VEZ_TRY(std::string bytes, read_mapping_manifest_bytes(file, true));
      return admit_mapping_manifest(bytes, [this](req::AdmitMapping chunk) {
        return ask(std::move(chunk));
      });
    } else if (kind == "receipt") {
      return receipt();
    } else if (kind == "cp") {
      return copy(text.size() > 3 ? text.substr(3) : std::string());
    } else {
      return fail("unknown step " + kind);
    }
    if (auto f = failure(answer)) return fail(*f);
    return {};
  }

  // `vez cp` as the coordinator of the copy the grant was signed for.
  Status copy(const std::string& extra) {
    auto b64 = [](const std::string& s) { return encode_base64(s, Base64Padding::kForbidden); };
    platform::SpawnOptions spawn;
    spawn.argv = {o_.vez, "cp", "--delegated-operands-b64"};
    // (Before the operands: some options must precede the destination.)
    for (size_t start = 0; start < extra.size();) {
      size_t space = extra.find(' ', start);
      if (space == std::string::npos) space = extra.size();
      if (space > start) spawn.argv.push_back(extra.substr(start, space - start));
      start = space + 1;
    }
    // A copy that follows a mapping names its sources there, below the
    // working directory.
    if (!o_.mapping_file) {
      for (const std::string& source : o_.sources) spawn.argv.push_back(b64(source));
    }
    for (const char* word : {"--to", o_.host.c_str(), "--into"}) spawn.argv.push_back(word);
    spawn.argv.push_back(b64(grant_->destination));
    spawn.env = platform::current_environment();
    spawn.env.push_back("VEZ_INTERNAL_NATIVE_RESTRICTED_GRANT=" + grant_->envelope_text);
    spawn.stdout_mode = platform::StdioMode::kPipe;
    VEZ_TRY(platform::ChildProcess child, platform::spawn_process(spawn));
    std::string out;
    {
      FdReader reader(child.stdout_pipe.release(), true);
      std::vector<uint8_t> buffer(65'536);
      for (;;) {
        VEZ_TRY(size_t n, reader.read_some(buffer));
        if (n == 0) break;
        out.append(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
      }
    }
    VEZ_TRY(int status, child.wait());
    std::vector<std::string> frames;
    for (size_t start = 0; start < out.size();) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      std::string_view line(out.data() + start, end - start);
      if (line.starts_with("vez-receipt:")) {
        VEZ_TRY(std::string frame, decode_base64(line.substr(12), Base64Padding::kForbidden));
        frames.push_back(std::move(frame));
      }
      start = end + 1;
    }
    if (!frames.empty()) VEZ_TRY(verify_receipt(frames));
    const std::optional<int> code = platform::exit_code_of(status);
    if (!code) return fail(platform::describe_wait_status(status));
    if (*code != 0) return fail("exit " + std::to_string(*code));
    return {};
  }

  Status receipt() {
    VEZ_TRY(writer_->write_request(req::IssueReceipt{}));
    std::vector<std::string> frames;
    for (;;) {
      VEZ_TRY(ReceivedResponse got, reader_->read_response());
      if (auto f = failure(got.decoded.message)) return fail(*f);
      auto* r = std::get_if<resp::Receipt>(&got.decoded.message);
      if (!r) return fail("unexpected response " + response_text(got.decoded.message));
      frames.emplace_back(r->bytes.begin(), r->bytes.end());
      VEZ_TRY(bool last, attest::is_receipt_frame_terminal(frames.back()));
      if (last) break;
    }
    return verify_receipt(frames);
  }

  Status verify_receipt(const std::vector<std::string>& frames) {
    if (o_.frames_file) {
      std::ofstream out(*o_.frames_file);
      for (const std::string& f : frames) out << "vez-receipt:" << encode_base64(f, Base64Padding::kForbidden) << "\n";
    }
    size_t next = 0;
    attest::ReceiptFrameSource source = [&]() -> Result<std::optional<std::string>> {
      if (next == frames.size()) return std::optional<std::string>();
      return std::optional<std::string>(frames[next++]);
    };
    const attest::TransferGrant& g = grant_->record.grant;
    VEZ_TRY(attest::VerifiedReceipt verified,
            attest::read_verified_receipt(source, *grant_->receipt_secret,
                                          grant_->enrollment.receipt_public_key, g.enrollment_id,
                                          g.request_id, grant_->digest, grant_->receipt_policy));
    static constexpr const char* kStatus[] = {"clean", "failed", "incomplete"};
    std::printf("receipt %s\n", kStatus[static_cast<int>(verified.terminal.status)]);
    for (uint64_t i = 0; i < verified.terminal.record_count; ++i) {
      VEZ_TRY(attest::ReceiptRecord record, attest::read_receipt_record(verified.spool.get()));
      std::printf("%s\n", describe(record).c_str());
    }
    return {};
  }

  static std::string describe(const attest::ReceiptRecord& record) {
    static constexpr const char* kOps[] = {"publish",   "ensure-directory", "symlink",
                                           "special",   "metadata",         "delete-file",
                                           "delete-dir", "observe-hash"};
    static constexpr const char* kCodes[] = {"",
                                             "execution_failed",
                                             "authorization_refused",
                                             "file_lifecycle_incomplete",
                                             "observation_failed"};
    if (auto* o = std::get_if<attest::OperationRecord>(&record)) {
      return fmt::format("op {} {} {}{}", kOps[o->operation.index()], o->path,
                         o->code == attest::ReceiptFailureCode::kNone
                             ? "succeeded"
                             : kCodes[static_cast<int>(o->code)],
                         o->message ? ": " + *o->message : "");
    }
    if (auto* f = std::get_if<attest::RefusalRecord>(&record)) {
      return fmt::format("{}: {}", kCodes[static_cast<int>(f->code)], f->message.value_or(""));
    }
    const auto& s = std::get<attest::FinalStateRecord>(record);
    if (std::holds_alternative<attest::FinalAbsent>(s.state)) {
      return fmt::format("final {} absent", s.path);
    }
    if (auto* obj = std::get_if<attest::FinalObject>(&s.state)) {
      std::string hash;
      if (obj->hash) {
        static constexpr char kHex[] = "0123456789abcdef";
        for (uint8_t b : *obj->hash) {
          hash += kHex[b >> 4];
          hash += kHex[b & 15];
        }
        hash = " blake3 " + hash;
      }
      return fmt::format("final {} kind {} size {}{}", s.path, static_cast<int>(obj->kind),
                         obj->size, hash);
    }
    return fmt::format("final {} observation_failed", s.path);
  }

  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (int i = 0; i < 2; ++i) {
      size_t colon = text.find(':', start);
      if (colon == std::string::npos) break;
      parts.push_back(text.substr(start, colon - start));
      start = colon + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
  }

  int run() {
    if (Status prepared = prepare(); !prepared) {
      std::printf("grant error: %s\n", prepared.error().to_string().c_str());
      return 1;
    }
    std::printf("grant ok\n");
    std::fflush(stdout);
    int status = 0;
    for (const std::string& s : o_.steps) {
      Status done = step(s);
      if (done) {
        std::printf("%s ok\n", s.c_str());
      } else {
        std::printf("%s error: %s\n", s.c_str(), done.error().to_string().c_str());
        status = 1;
      }
      std::fflush(stdout);
    }
    disconnect();
    return status;
  }

 private:
  Options o_;
  std::optional<restricted::RestrictedCopyGrant> grant_;
  platform::ChildProcess child_;
  std::unique_ptr<FrameWriter> writer_;
  std::unique_ptr<FrameReader> reader_;
};

}  // namespace
}  // namespace vez

int main(int argc, char** argv) {
  using namespace vez;
  // A receiver that a revocation killed closes the pipe under a request.
  std::signal(SIGPIPE, SIG_IGN);
  Options o;
  o.settings.recursive = true;
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  for (; i < args.size() && args[i] != "--"; ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "restricted_driver: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return args[++i];
    };
    if (a == "--host") o.host = value();
    else if (a == "--login") o.login = value();
    else if (a == "--dest") o.dest = value();
    else if (a == "--frames") o.frames_file = value();
    else if (a == "--vez") o.vez = value();
    else if (a == "--compress") o.settings.compress = true;
    else if (a == "--links") o.settings.preserve_symlinks = true;
    else if (a == "--times") o.settings.preserve_times = true;
    else if (a == "--no-integrity") o.settings.hash_policy.transfer_integrity = false;
    else if (a == "--max-bytes") o.settings.receiver_max_bytes = std::stoull(value());
    else if (a == "--max-delete") o.settings.max_delete = std::stoull(value());
    else if (a == "--delete") o.settings.delete_requested = true;
    else if (a == "--only-new") o.settings.only_new = true;
    else if (a == "--ignore") o.settings.ignore.push_back(value());
    else if (a == "--hashes") o.settings.receipt_hashes = true;
    else if (a == "--source") o.sources.push_back(value());
    else if (a == "--tcp-plain") o.settings.tcp_plain = true;
    else if (a == "--tcp-ports") o.settings.tcp_ports = value();
    else if (a == "--mapping") o.mapping_file = value();
    else if (a == "--bwlimit") o.settings.bandwidth_bytes_per_second = std::stoull(value());
    else if (a == "--files-from") o.settings.file_list = true;
    else if (a == "--finish-in") o.finish_in = std::stoll(value());
    else {
      std::fprintf(stderr, "restricted_driver: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  for (++i; i < args.size(); ++i) o.steps.push_back(args[i]);
  if (o.sources.empty()) o.sources.push_back("t/");
  return Driver(std::move(o)).run();
}
