/*
 * Reads the words after "cat" into a CatRequest and hands it to run_cat, refusing option-like
 * words that come before "--".
 */
#include "cli/cat_front_end.h"

#include "base/text.h"

namespace vez {

Result<CatRequest> read_cat_command(std::span<const std::string> args) {
  CatRequest request;
  bool options_done = false;
  for (const std::string& arg : args) {
    if (!options_done && arg == "--") {
      options_done = true;
      continue;
    }
    // A lone "-" is one byte long, so it passes as an operand; after "--", even "-x" is taken as
    // an operand.
    if (!options_done && arg.size() >= 2 && arg[0] == '-') {
      return fail("unsupported option " + debug_quote(arg) + "; this cat is not very capable");
    }
    request.operands.push_back(arg);
  }
  // With no operands, "-" is used as the only one.
  if (request.operands.empty()) request.operands.push_back("-");
  return request;
}

Result<int> run_cat_command(std::span<const std::string> args) {
  VEZ_TRY(CatRequest request, read_cat_command(args));
  return run_cat(request);
}

}  // namespace vez
