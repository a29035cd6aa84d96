// `vez --install-remote-command`: the freshly cached helper on a server
// copies itself to ~/.local/bin/vez and registers that copy as a standalone
// install, unless something (even a dangling link) is there already or an
// earlier receipt shows the user removed it. It never fails: every outcome
// is a notice line on standard error for the bootstrap to show.
#pragma once

#include <string_view>

namespace vez {

void install_helper_for_interactive_use();

// Writes each line of `text` as an empty line and
// "vez-remote-install-notice:LINE" on standard error.
void print_install_notice(std::string_view text);

}  // namespace vez
