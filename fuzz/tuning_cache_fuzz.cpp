// Feeds arbitrary bytes to the reader of the legacy tuning cache file, which
// any program of the user may have written.
//
// A document that reads must write back in the program's own form, and
// that form must read back to the same map; whatever the bytes, the reader
// neither crashes nor accepts text that is not JSON.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "tune/tuning_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<vez::TuningCache> cache = vez::parse_tuning_cache(text);
  if (!cache) return 0;
  if (!nlohmann::json::accept(text)) __builtin_trap();
  std::optional<vez::TuningCache> again =
      vez::parse_tuning_cache(vez::serialize_tuning_cache(*cache));
  if (!again || again->paths != cache->paths) __builtin_trap();
  return 0;
}
