// The start of every vez process. The first steps change process-wide state
// (environment, open-file limit, signal dispositions) and run while the
// process has one thread; everything after is run_main's.
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/startup.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  auto defaults = vez::capture_default_option_variables();
  vez::raise_open_file_limit();
  vez::platform::init_file_creation_mask();
  vez::platform::ignore_sigpipe();
  return vez::run_main(std::vector<std::string>(argv, argv + argc), defaults);
}
