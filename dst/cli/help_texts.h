// The fixed texts of the command-line help that more than one definition
// or the help layout uses: the top-level and lifecycle commands, the help
// options, the labels of advanced commands, the copy-family short help
// variants, the --preserve features and the long help of the copy controls.
#pragma once

#include <string_view>

namespace vez {

extern const std::string_view kTopLevelAbout;
extern const std::string_view kTopLevelUsage;
extern const std::string_view kTopLevelBeforeHelp;
extern const std::string_view kTopLevelVersionHelp;
extern const std::string_view kTopLevelSelfUpdateHelp;

extern const std::string_view kLifecycleAbout;
extern const std::string_view kLifecycleUsage;
extern const std::string_view kLifecycleBeforeHelp;
extern const std::string_view kLifecycleAfterHelp;
extern const std::string_view kLifecycleSelfUpdateHelp;

extern const std::string_view kHelpOptionHelp;
extern const std::string_view kVersionOptionHelp;
extern const std::string_view kHelpAllOptionHelp;
extern const std::string_view kHelpAndVersionHeading;
extern const std::string_view kLabelWithCommands;
extern const std::string_view kLabelWithoutCommands;

extern const std::string_view kRsyncIgnoreShortHelp;
extern const std::string_view kRsyncDeleteShortHelp;
extern const std::string_view kRemovalVerboseShortHelp;
extern const std::string_view kRemovalVezPathShortHelp;
extern const std::string_view kCopyVerboseShortHelp;

// Long help of --performance-tuning, --resource-limits and
// --integrity-checking, the same in every copy-family command.
extern const std::string_view kPerformanceTuningLongHelp;
extern const std::string_view kResourceLimitsLongHelp;
extern const std::string_view kIntegrityCheckingLongHelp;

// The subcommand entries of the top-level command, in listing order.
struct TopLevelEntry {
  std::string_view name;
  std::string_view about;
  bool hidden;
};
inline constexpr int kTopLevelEntryCount = 12;
extern const TopLevelEntry kTopLevelEntries[kTopLevelEntryCount];

// Expert commands by full path, with the summary shown after "Advanced: ".
struct AdvancedCommand {
  std::string_view path;
  std::string_view summary;
};
inline constexpr int kAdvancedCommandCount = 7;
extern const AdvancedCommand kAdvancedCommands[kAdvancedCommandCount];

struct NamedHelp {
  std::string_view name;
  std::string_view help;
};
inline constexpr int kPreserveFeatureHelpCount = 4;
extern const NamedHelp kPreserveFeatureHelp[kPreserveFeatureHelpCount];

}  // namespace vez
