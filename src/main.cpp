// The start of every vez process. The first steps change process-wide state
// (standard descriptors, environment, open-file limit, signal dispositions
// and masks) and run while the process has one thread; everything after is
// run_main's.
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "cli/startup.h"
#include "output/output.h"
#include "persist/receiving.h"
#include "session/helper_start.h"
#include "platform/platform.h"
#include "platform/signal_dispatcher.h"
#include "platform/threads.h"
#include "server/descriptor_streams.h"
#include "update/helper_bootstrap.h"

int main(int argc, char** argv) {
  // Before any descriptor is opened: a closed standard descriptor would
  // otherwise be taken by the first one (the signal dispatcher's), and the
  // server mode speaks the wire on 0 and 1.
  if (auto opened = vez::platform::open_closed_standard_descriptors(); !opened) {
    vez::print_error_line("vez: ", opened.error());
    return 1;
  }
  // Helper probes ask every connection for the build: nothing below is
  // needed to answer. The answer goes out with write(2) and no stream
  // buffers anything, so the process ends without the exit handlers: the
  // libraries' destructors would only fault in pages to undo nothing.
  if (argc >= 2 && std::string_view(argv[1]) == "--build-identity") {
    ::_exit(vez::run_build_identity_mode());
  }
  vez::platform::set_panic_reporter(&vez::print_stderr_line);
  auto defaults = vez::capture_default_option_variables();
  vez::raise_open_file_limit();
  vez::platform::init_file_creation_mask();
  vez::platform::ignore_sigpipe();
  vez::install_descriptor_streams();
  vez::install_remote_helper_bootstrap();
  vez::install_background_receiving_hook(&vez::warn_background_receiving_unavailable);
  // The background receiver takes SIGINT and SIGTERM as a stop request and
  // keeps no descriptor it does not need: no signal dispatcher.
  if (argc >= 2 && std::string_view(argv[1]) == "--receive-service") {
    return vez::run_receive_service_front_end(std::vector<std::string>(argv + 2, argv + argc));
  }
  // Blocks SIGINT and SIGTERM before any other thread starts, so that every
  // thread inherits the block and only the signal thread receives them.
  if (auto started = vez::platform::start_signal_dispatcher(); !started) {
    vez::print_error_line("vez: warning: ", started.error());
  }
  return vez::run_main(std::vector<std::string>(argv, argv + argc), defaults);
}
