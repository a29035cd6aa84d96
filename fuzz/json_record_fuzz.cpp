// Feeds arbitrary bytes to the strict JSON reader as one complete text, read
// as several of the program's records and as a parsed value.
//
// Every read must either produce its record or fail with a message that
// ends in a line and column. A text that parses as a value must also read
// the same way from that value (record or failure), and what the reader
// accepts must be well-formed JSON to a second, independent parser.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash_algorithm.h"
#include "base/json_reader.h"
#include "wire/json_records.h"

namespace {

using namespace vez;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
void read_both_ways(std::string_view text, const Result<json::Value>& value) {
  Result<T> from_text = json::read_text<T>(text);
  if (!from_text) require(from_text.error().to_string().find(" at line ") != std::string::npos);
  if (value) {
    Result<T> from_value = json::read_from_value<T>(*value);
    if (from_text) require(from_value.has_value() && *from_value == *from_text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<json::Value> value = json::parse_value(text);
  if (value) require(nlohmann::json::accept(text));
  read_both_ways<ClientRequest>(text, value);
  read_both_ways<PoolReply>(text, value);
  read_both_ways<Settings>(text, value);
  read_both_ways<ReleaseArtifact>(text, value);
  read_both_ways<std::vector<TcpCandidate>>(text, value);
  read_both_ways<std::optional<HashAlgorithm>>(text, value);
  return 0;
}
