// Seal + open throughput of the TCP record layer on one core, for records of
// the sizes a copy produces. Compare with the library's own figure:
//   bench/tcp_records.sh
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "crypto/aead.h"
#include "platform/threads.h"
#include "wire/tcp_records.h"

namespace {

using vez::crypto::Aes256Gcm;

// The cipher work alone: seal one record in place, then open it.
void BM_SealOpen(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const vez::wire::TcpRecordKey key = vez::wire::random_tcp_record_key();
  Aes256Gcm sealer(key, Aes256Gcm::Direction::kSeal);
  Aes256Gcm opener(key, Aes256Gcm::Direction::kOpen);
  std::vector<unsigned char> record(size, 0x5A);
  std::array<unsigned char, 16> tag{};
  uint64_t counter = 0;
  for (auto _ : state) {
    const auto nonce = vez::wire::tcp_record_nonce(vez::wire::kClientRole, 1, counter++);
    sealer.seal(nonce, record, tag);
    if (!opener.open(nonce, record, tag)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(record.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_SealOpen)->Arg(16384)->Arg(65536)->Arg(262144);

// Writer and reader over a socket pair, the reader on a second thread: the
// record layer as a data connection uses it.
void BM_RecordStream(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const vez::wire::TcpRecordKey key = vez::wire::random_tcp_record_key();
  constexpr size_t kChunk = 1 << 20;
  auto reader_thread = vez::platform::start_thread("vez-bench-read", [&] {
    vez::wire::TcpRecordReader reader(
        vez::wire::TcpRecordCipher::sealed(key, 1, vez::wire::kClientRole,
                                           Aes256Gcm::Direction::kOpen),
        vez::platform::UniqueFd(fds[1]));
    std::vector<unsigned char> buf(262144);
    for (;;) {
      auto n = reader.read_some(buf);
      if (!n || *n == 0) break;
    }
  });
  {
    vez::wire::TcpRecordWriter writer(
        vez::wire::TcpRecordCipher::sealed(key, 1, vez::wire::kClientRole,
                                           Aes256Gcm::Direction::kSeal),
        vez::platform::UniqueFd(fds[0]));
    std::vector<unsigned char> chunk(kChunk, 0x33);
    for (auto _ : state) {
      if (!writer.write_all(chunk)) state.SkipWithError("write failed");
    }
    (void)writer.flush();
  }
  if (reader_thread) reader_thread->join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
}
BENCHMARK(BM_RecordStream)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
