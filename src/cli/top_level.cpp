/*
 * Defines the top-level and install-lifecycle command lines of vez and lays each out for help
 * through render_command_help. The top-level subcommands come from kTopLevelEntries.
 * top_level_help_command then adjusts which of them a brief or full listing shows.
 */
#include "cli/top_level.h"

#include "base/version.h"
#include "cli/help_layout.h"
#include "cli/help_texts.h"

namespace vez {

Command build_top_level_command() {
  Command cmd("vez");
  cmd.about = std::string(kTopLevelAbout);
  cmd.usage_override = std::string(kTopLevelUsage);
  cmd.before_help = std::string(kTopLevelBeforeHelp);
  cmd.version = std::string(kVezVersion);
  cmd.add(Arg::action("version", ArgKind::kVersion)
              .letter('V')
              .long_option("version")
              .help(std::string(kTopLevelVersionHelp)));
  cmd.add(Arg::flag("self_update")
              .long_option("self-update")
              .help(std::string(kTopLevelSelfUpdateHelp)));
  // Each entry yields a bare subcommand with only a name, about text and hidden flag, for the help
  // listing.
  for (const TopLevelEntry& entry : kTopLevelEntries) {
    Command sub{std::string(entry.name)};
    sub.about = std::string(entry.about);
    sub.hidden = entry.hidden;
    cmd.add_subcommand(std::move(sub));
  }
  return render_command_help(std::move(cmd));
}

Command define_install_lifecycle_args() {
  Command cmd("vez");
  cmd.about = std::string(kLifecycleAbout);
  cmd.usage_override = std::string(kLifecycleUsage);
  cmd.before_help = std::string(kLifecycleBeforeHelp);
  // Both lifecycle flags are exclusive; the register flag is also hidden from help.
  cmd.add(Arg::flag("self_update")
              .long_option("self-update")
              .exclusive()
              .help(std::string(kLifecycleSelfUpdateHelp)));
  cmd.add(Arg::flag("register_standalone_install")
              .long_option("register-standalone-install")
              .exclusive()
              .hide());
  cmd = render_command_help(std::move(cmd));
  // after_help is assigned after render_command_help returns, so the rendering step never sees it.
  cmd.after_help = std::string(kLifecycleAfterHelp);
  return cmd;
}

Command top_level_help_command(bool full) {
  Command cmd = build_top_level_command();
  for (Command& sub : cmd.subcommands) {
    // A full listing shows tuning-cache and _ls, and a brief one hides them, whatever hidden value
    // the entry table gave.
    if (sub.name == "tuning-cache" || sub.name == "_ls") sub.hidden = !full;
  }
  return cmd;
}

}  // namespace vez
