// The copy-family builders this build does not contain yet; each answers
// that it is missing, and its own module replaces it.
#include "cli/cli.h"
#include "cli/front_ends.h"

namespace vez {

FrontEndResult parse_cp(std::span<const std::string>) {
  return std::unexpected(not_built("the cp front end"));
}

FrontEndResult parse_rm(std::span<const std::string>) {
  return std::unexpected(not_built("the rm front end"));
}

FrontEndResult parse_map(std::span<const std::string>) {
  return std::unexpected(not_built("the map front end"));
}

FrontEndResult parse_clean_partials(std::span<const std::string>) {
  return std::unexpected(not_built("the clean-partials front end"));
}

}  // namespace vez
