// The fixed texts of `vez rsync`: its about text, examples and usage, the
// short help text of each of its options, and the explanations it gives
// for the rsync options it does not implement.
#pragma once

#include <string_view>

#include "cli/help_texts.h"

namespace vez {

extern const std::string_view kRsyncAbout;
extern const std::string_view kRsyncBeforeHelp;
extern const std::string_view kRsyncUsage;

// The short help text of every option, by identifier, in declaration order.
inline constexpr int kRsyncOptionCount = 52;
extern const NamedHelp kRsyncOptionHelp[kRsyncOptionCount];

// An explanation and the long option names (without "--") it answers.
struct RsyncRefusal {
  std::string_view names[5];
  std::string_view text;
};
inline constexpr int kRsyncRefusalCount = 12;
extern const RsyncRefusal kRsyncRefusals[kRsyncRefusalCount];

// The answer to --force and to every "delete-" mode other than
// --delete-after, --delete-delay and --delete-excluded.
extern const std::string_view kRsyncDeleteModeRefusal;

}  // namespace vez
