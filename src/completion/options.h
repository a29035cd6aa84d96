// Reading the typed words of a command line against its definition: which
// options are present, which one still waits for a value, how many operands
// were typed and whether "--" ended the options; option names to offer and
// whether an option is still worth offering; the small readers of the typed
// line the other completion rules use.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "args/command.h"
#include "completion/paths.h"
#include "completion/records.h"

namespace vez {

struct OptionScanState {
  // One entry per occurrence and value, in order: "FLAG=VALUE", or the bare
  // flag of an option that takes no value.
  std::vector<std::string> values;
  std::set<std::string> seen_ids;
  const Arg* pending = nullptr;
  size_t pending_values = 0;
  size_t operand_count = 0;
  size_t source_count = 0;
  bool after_double_dash = false;
};

struct AttachedOptionValue {
  const Arg* option = nullptr;
  std::string value;
  std::string front;  // the part of the word in front of the value
};

// "--" and the long name, else "-" and the letter.
std::string option_flag(const Arg& arg);
bool option_takes_value(const Arg& arg);

OptionScanState scan_option_words(const Command& command, std::span<const std::string> words);
std::optional<AttachedOptionValue> split_attached_option_value(const Command& command,
                                                               std::string_view word);
const Arg* find_option_by_flag_text(const Command& command, std::string_view text);
Candidates option_name_candidates(const Command& command, std::string_view typed);
bool option_is_applicable(const OptionScanState& state, std::string_view subcommand,
                          const Command& command, const Arg& option);
bool operands_are_completed(const OptionScanState& state, std::string_view subcommand);
bool is_source_path_option(std::string_view id);

// The last value given to `flag` ("FLAG VALUE" or "FLAG=VALUE") before any
// "--" word.
std::optional<std::string> last_option_value(std::span<const std::string> words,
                                             std::string_view flag);
// The --pscope value (--vez-pscope for rsync) when it is valid UTF-8.
std::optional<std::string> persistence_scope_argument(std::string_view subcommand,
                                                      std::span<const std::string> words);
FollowMode symlink_follow_mode(std::string_view subcommand, std::span<const std::string> words,
                               bool source);
// Whether a remote-shell option (--rsh; for rsync also -e and short
// clusters holding "e" before any "B") stands before any "--".
bool remote_shell_option_present(std::string_view subcommand, std::span<const std::string> words);

}  // namespace vez
