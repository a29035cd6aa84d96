// Drives the stream-mapping control channel for the end-to-end tests, whose
// Python peer holds the other end of the socket. The arguments are steps:
//   open FD                 adopt FD as the channel (hello both ways)
//   send-size N             send one message whose body is N bytes long
//   start ENTRY DIRECTION PUBLISH
//                           open an entry's pipe ("produce" or "consume");
//                           a producer's bytes are counted to end of stream,
//                           a consumer gets the bytes "consumed bytes\n";
//                           the entry then ends as finish_stream_entry
//                           orders it, its publication succeeding ("ok") or
//                           failing with "publication refused" ("refuse")
//   transferred ENTRY TEXT  report the entry with TEXT as its error ("-":
//                           none), twice: only the first may be sent
//   end                     send "end"
//   wait                    read standard input to its end
// Every step prints one line on standard output: "ok ...", or "error: "
// and the error. The first error ends the program with status 1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mapping/stream_channel.h"

namespace {

using namespace vez;
using namespace vez::mapping;

int report(const Status& status, const std::string& ok) {
  if (!status) {
    std::printf("error: %s\n", status.error().to_string().c_str());
    std::fflush(stdout);
    return 1;
  }
  std::printf("ok %s\n", ok.c_str());
  std::fflush(stdout);
  return 0;
}

Status run_entry(StreamEntryHandle& handle, StreamEntryDirection direction,
                 const std::string& publish, std::string& line) {
  StreamCancelFlag cancel = new_stream_cancel_flag();
  VEZ_TRY(StreamEntryPipe pipe, open_stream_mapping_pipe(handle, direction, cancel));
  const auto publication = [&]() -> Status {
    if (publish == "refuse") return fail("publication refused");
    return {};
  };
  Status moved;
  if (direction == StreamEntryDirection::kProduce) {
    uint64_t total = 0;
    std::vector<unsigned char> part;
    moved = [&]() -> Status {
      for (;;) {
        VEZ_TRY(pipe.data.read_part(part, 65536, StreamReadMode::kAvailable));
        if (part.empty()) return {};
        total += part.size();
      }
    }();
    line = "produced " + std::to_string(total) + " committed";
  } else {
    static constexpr std::string_view kBytes = "consumed bytes\n";
    moved = pipe.data.write_chunk(
        std::span(reinterpret_cast<const unsigned char*>(kBytes.data()), kBytes.size()));
    { StreamEndpoint closing = std::move(pipe.data); }
    line = "consumed committed";
  }
  return finish_stream_entry(handle, pipe, direction, std::move(moved), publication);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::shared_ptr<StreamMappingChannel> channel;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& step = args[i];
    if (step == "open") {
      auto opened = open_stream_mapping_channel(std::atoi(args.at(++i).c_str()));
      if (!opened) return report(fail(std::move(opened.error())), "");
      channel = *opened;
      report({}, "open");
    } else if (step == "send-size") {
      const size_t size = std::strtoull(args.at(++i).c_str(), nullptr, 10);
      std::string body = R"({"type":"padding","pad":")";
      body.append(size > body.size() + 2 ? size - body.size() - 2 : 0, 'a');
      body += "\"}";
      if (int failed = report(channel->send(body), "sent " + std::to_string(body.size())))
        return failed;
    } else if (step == "start") {
      StreamEntryHandle handle(channel, std::strtoull(args.at(++i).c_str(), nullptr, 10));
      const bool produce = args.at(++i) == "produce";
      const std::string publish = args.at(++i);
      std::string line;
      Status ran = run_entry(
          handle, produce ? StreamEntryDirection::kProduce : StreamEntryDirection::kConsume,
          publish, line);
      // An entry that failed before its "start" still gets its one report.
      if (!ran) (void)report_stream_entry_transferred(handle, ran.error().to_string());
      if (int failed = report(ran, line)) return failed;
    } else if (step == "transferred") {
      StreamEntryHandle handle(channel, std::strtoull(args.at(++i).c_str(), nullptr, 10));
      const std::string text = args.at(++i);
      std::optional<std::string> error;
      if (text != "-") error = text;
      if (int failed = report(report_stream_entry_transferred(handle, error), "transferred"))
        return failed;
      if (int failed = report(report_stream_entry_transferred(handle, "second report"), "again"))
        return failed;
    } else if (step == "end") {
      if (int failed = report(channel->send(stream_control_end_body()), "end")) return failed;
    } else if (step == "wait") {
      char buffer[256];
      while (::read(0, buffer, sizeof buffer) > 0) {
      }
      report({}, "waited");
    } else {
      std::printf("error: unknown step %s\n", step.c_str());
      return 2;
    }
  }
  return 0;
}
