// `vez cat`: copies files, or standard input, to standard output slowly and
// in uneven chunks, flushing after each chunk and pausing between them. It is
// a test aid for the program's own stream handling, not a fast cat.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vez {

// The operands of `vez cat` in order; "-" is standard input.
struct CatRequest {
  std::vector<std::string> operands;
};

// Copies every operand to standard output in turn, the rhythm running
// across them. Returns 0 when every operand was read to its end, 1 when
// one could not be opened or read (each reported on its own line), or the
// error of a failed write to standard output ("writing standard output:
// {}").
Result<int> run_cat(const CatRequest& request);

// Test hooks: where output goes and how pauses are taken (milliseconds).
// Pass -1 / an empty function to restore the defaults.
void set_cat_output_for_testing(int fd, std::function<void(unsigned)> sleep_ms);

}  // namespace vez
