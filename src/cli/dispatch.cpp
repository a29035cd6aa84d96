#include "cli/dispatch.h"

#include "cli/cli.h"
#include "cli/output.h"

namespace vez {

int run_copy_family_command(std::span<const std::string> args) {
  if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) {
    (void)write_stdout_line("vez 0.7.0");
    return 0;
  }
  std::string what = args.empty() ? std::string("the command-line front end")
                                   : "the " + args[0] + " command";
  print_error_line("vez: ", not_built(what));
  return 1;
}

}  // namespace vez
