// A receipt at the largest size a grant allows: records 4,000,000 final
// states (about 512 MiB of spool), signs the terminal, seals the receipt
// into frames written to a file, then reads the frames back, opens them
// and checks the spool against the terminal, as a sender does. Reports the
// time of each phase and the process's peak resident memory. Recording,
// sealing and opening hold one 64 KiB piece and one record at a time
// whatever the receipt's size (spools and frames live in files); the check
// keeps a 16-byte digest per final-state location to refuse repeats.
//
//   receipt_bench [records]     (default 4,000,000)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "attest/receipt_delivery.h"
#include "attest/receipt_frame.h"
#include "attest/receipt_io.h"
#include "attest/receipt_recorder.h"
#include "crypto/openssh_key.h"
#include "platform/fd_io.h"

namespace {

using namespace vez;
using namespace vez::attest;
using Clock = std::chrono::steady_clock;

long peak_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const Error& e) {
  std::fprintf(stderr, "receipt_bench: %s\n", e.to_string().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4'000'000;
  crypto::OpenSshPrivateKey key;
  key.ed25519.emplace(crypto::Ed25519PrivateKey::generate());
  key.public_key = crypto::ssh_public_key(key.ed25519->public_key());
  const std::string public_line = crypto::format_ssh_public_key_line(key.public_key, "");
  const crypto::X25519KeyPair local = generate_receipt_hpke_keypair();
  const ReceiptPolicy policy{true, false, 4'000'000, 536'870'912,
                             AttachedEncrypted{local.public_key}};
  const EnrollmentId enrollment{0, 0, 0, 0, 0, 0, 0x40, 0, 0x80};
  const RequestId request{1};
  const Digest32 grant_digest{2};
  const long start_kib = peak_kib();

  // Record: 134-byte records (with their length prefix) fill the spool to
  // just below the policy's byte limit at 4,000,000 records.
  auto t = Clock::now();
  auto recorder = create_receiver_receipt_spool(policy);
  if (!recorder) die(recorder.error());
  char name[128];
  for (uint64_t i = 0; i < records; ++i) {
    std::snprintf(name, sizeof name, "dir-%03llu/%0114llu",
                  static_cast<unsigned long long>(i % 1000), static_cast<unsigned long long>(i));
    append_receipt_record(*recorder, FinalStateRecord{i, 0, name, FinalAbsent{}});
  }
  if (recorder->state()) {
    std::fprintf(stderr, "receipt_bench: recording stopped after %llu records\n",
                 static_cast<unsigned long long>(recorder->record_count()));
    return 1;
  }
  const uint64_t spool_bytes = recorder->plaintext_bytes();
  ReceiptTerminalInputs in;
  in.signing_key = &key;
  in.enrollment_id = enrollment;
  in.request_id = request;
  in.grant_digest = grant_digest;
  in.issued_at = 1'700'000'000;
  in.touched_paths = records;
  in.policy = policy;
  auto signed_receipt = sign_receipt_terminal(std::move(*recorder), in);
  if (!signed_receipt) die(signed_receipt.error());
  const double record_s = seconds_since(t);

  // Seal into frames, each written to a file after its u32 length.
  t = Clock::now();
  auto frames_fd = create_anonymous_spool();
  if (!frames_fd) die(frames_fd.error());
  platform::UniqueFd frames(*frames_fd);
  uint64_t frame_count = 0;
  auto sent =
      send_encrypted_receipt_stream(std::move(*signed_receipt), [&](std::string f) -> Status {
        const uint32_t n = static_cast<uint32_t>(f.size());
        const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                static_cast<char>(n >> 8), static_cast<char>(n)};
        ++frame_count;
        VEZ_TRY(platform::write_all(frames.get(), std::string_view(prefix, 4)));
        return platform::write_all(frames.get(), f);
      });
  if (!sent) die(sent.error());
  const double seal_s = seconds_since(t);
  const long sender_side_kib = peak_kib();

  // Open and check, reading the frames back one at a time.
  t = Clock::now();
  ::lseek(frames.get(), 0, SEEK_SET);
  std::string frame;
  ReceiptFrameSource source = [&]() -> Result<std::optional<std::string>> {
    unsigned char prefix[4];
    ssize_t got = ::read(frames.get(), prefix, 4);
    if (got == 0) return std::optional<std::string>();
    if (got != 4) return fail("short frame prefix");
    const uint32_t n = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                       (uint32_t{prefix[2]} << 8) | prefix[3];
    frame.assign(n, '\0');
    VEZ_TRY(read_exact(frames.get(), frame.data(), n));
    return std::optional<std::string>(frame);
  };
  auto verified = read_verified_receipt(source, local.private_key, public_line, enrollment, request,
                                        grant_digest, policy);
  if (!verified) die(verified.error());
  const double open_s = seconds_since(t);

  const double mib = static_cast<double>(spool_bytes) / (1 << 20);
  std::printf("records            %llu\n", static_cast<unsigned long long>(records));
  std::printf("spool              %.1f MiB in %llu frames\n", mib,
              static_cast<unsigned long long>(frame_count));
  std::printf("record + sign      %.2f s (%.0f MiB/s)\n", record_s, mib / record_s);
  std::printf("seal               %.2f s (%.0f MiB/s)\n", seal_s, mib / seal_s);
  std::printf("open + check       %.2f s (%.0f MiB/s)\n", open_s, mib / open_s);
  std::printf("peak memory        %ld KiB above the start after record and seal\n",
              sender_side_kib - start_kib);
  std::printf(
      "                   %ld KiB above the start after open and check (the set of\n"
      "                   final-state locations, 16 bytes each, is the only part\n"
      "                   that grows with the receipt)\n",
      peak_kib() - start_kib);
  return 0;
}
