/*
 * Streams a gzip file from a descriptor through zlib into the caller's sink, 8 KiB of input and
 * output at a time. It stops at the decoded byte limit or at the end of the gzip member.
 */
#include "update/gzip_reader.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>

#include "platform/fs.h"

namespace vez {
namespace {

constexpr size_t kBuffer = 8192;

// Makes inflateEnd run on every return after a successful inflateInit2, and never before one.
struct Inflater {
  z_stream stream{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
};

}  // namespace

Status gunzip_into(int in, uint64_t limit, const std::function<Status(std::string_view)>& sink) {
  Inflater z;
  // 16 + MAX_WBITS: a gzip header and trailer, nothing else.
  if (inflateInit2(&z.stream, 16 + MAX_WBITS) != Z_OK) return fail("initialize gzip decoding");
  z.ready = true;
  std::string input(kBuffer, '\0');
  std::string output(kBuffer, '\0');
  uint64_t produced = 0;
  bool need_input = true;
  while (produced < limit) {
    if (need_input && z.stream.avail_in == 0) {
      ssize_t n = platform::retry_eintr([&] { return ::read(in, input.data(), input.size()); });
      if (n < 0) return fail_last_os("read gzip stream");
      if (n == 0) return fail("gzip stream ends early");
      z.stream.next_in = reinterpret_cast<Bytef*>(input.data());
      z.stream.avail_in = static_cast<uInt>(n);
    }
    // Capping the output room at limit - produced keeps the total handed to sink at most limit. A
    // limit of 0 returns success without reading anything.
    const uint64_t room = std::min<uint64_t>(output.size(), limit - produced);
    z.stream.next_out = reinterpret_cast<Bytef*>(output.data());
    z.stream.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z.stream, Z_NO_FLUSH);
    const size_t got = static_cast<size_t>(room - z.stream.avail_out);
    if (got > 0) {
      VEZ_TRY(sink(std::string_view(output.data(), got)));
      produced += got;
    }
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only means no progress was possible, and is taken as a request for more input.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return fail(std::string("corrupt gzip stream: ") + (z.stream.msg ? z.stream.msg : "error"));
    }
    // A full output buffer may hide more output; otherwise zlib used all
    // the input it could and needs more.
    need_input = z.stream.avail_out != 0;
  }
  return {};
}

}  // namespace vez
