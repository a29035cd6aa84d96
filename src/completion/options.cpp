/*
 * Reads a typed command line against its Command definition and decides which options and operands
 * are still worth completing. scan_option_words walks the words once and builds an
 * OptionScanState: the ids seen, one "FLAG=VALUE" or bare-flag record per occurrence, the option
 * still waiting for values, and counts of operands and source paths. option_is_applicable and
 * operands_are_completed then judge candidates against that state, using groups, conflicts and
 * extra rules for the "cp" and "map" subcommands. The readers at the end (last_option_value,
 * persistence_scope_argument, symlink_follow_mode, remote_shell_option_present) look at the raw
 * words directly, without the definition, and stop at "--".
 */
#include "completion/options.h"

#include <algorithm>

#include "base/text.h"

namespace vez {
namespace {

bool is_option(const Arg& arg) { return !arg.is_positional(); }

// `count` is how many values this occurrence holds, including this one. A max_values of 0 is read
// as 1. With max_values 2, the first value (count 1) leaves the option pending so the next word
// can be its second value, and count 2 clears it. Each value of a source-path option also adds one
// to source_count.
void record_option_value(OptionScanState& state, const Arg& option, std::string_view value,
                         size_t count) {
  state.values.push_back(option_flag(option) + "=" + std::string(value));
  if (is_source_path_option(option.id)) ++state.source_count;
  const size_t maximum = option.max_values == 0 ? 1 : option.max_values;
  if (count < maximum) {
    state.pending = &option;
    state.pending_values = count;
  } else {
    state.pending = nullptr;
    state.pending_values = 0;
  }
}

// An attached value counts as the first value. A value-taking option typed bare becomes pending
// with no values yet, so the next word is read as its value. A flag that takes no value is
// recorded bare.
void take_option(OptionScanState& state, const Arg& option, std::optional<std::string_view> value) {
  state.seen_ids.insert(option.id);
  if (value) {
    record_option_value(state, option, *value, 1);
  } else if (option_takes_value(option)) {
    state.pending = &option;
    state.pending_values = 0;
  } else {
    state.values.push_back(option_flag(option));
  }
}

// Builds "-x" so short letters go through the same matching as typed flag text.
const Arg* find_short(const Command& command, char letter) {
  const char text[3] = {'-', letter, '\0'};
  return find_option_by_flag_text(command, text);
}
// The identifiers a relation entry stands for: a group's members, or itself.
std::vector<std::string> relation_ids(const Command& command, const std::string& id) {
  // An id that names an argument wins over a group with the same id, and a group with no members
  // falls back to the id itself.
  if (command.find_arg(id) == nullptr) {
    std::vector<std::string> members = command.group_members(id);
    if (!members.empty()) return members;
  }
  return {id};
}

bool any_seen(const OptionScanState& state, std::span<const std::string_view> ids) {
  for (std::string_view id : ids) {
    if (state.seen_ids.contains(std::string(id))) return true;
  }
  return false;
}

// For "cp", once any of these placement ids is seen, source-side options are no longer offered.
// The second list makes operands_are_completed refuse operand completion.
constexpr std::string_view kPlacementIds[] = {"as_fd",         "to", "into",   "into_new",
                                              "into_existing", "as", "as_new", "as_existing"};
constexpr std::string_view kUnplacedOperandIds[] = {
    "as_fd", "to",     "into",        "into_new", "into_existing",
    "as",    "as_new", "as_existing", "mapping",  "src_fd"};

}  // namespace

// Falls back to the bare id when the argument has neither a long name nor a short letter.
std::string option_flag(const Arg& arg) {
  if (arg.long_name) return "--" + *arg.long_name;
  if (arg.short_letter) return std::string("-") + *arg.short_letter;
  return arg.id;
}

bool option_takes_value(const Arg& arg) { return arg.takes_value(); }

// Values of these options add to source_count, just as plain operands do.
bool is_source_path_option(std::string_view id) {
  static constexpr std::string_view kIds[] = {"src",     "srcs",     "src_fd",      "srcs_in",
                                              "src_dir", "src_dirs", "src_non_dir", "src_non_dirs"};
  return std::find(std::begin(kIds), std::end(kIds), id) != std::end(kIds);
}

// Returns the first option in definition order that matches. Long text matches the long name or
// any alias. Short text must be exactly two characters, for example "-C".
const Arg* find_option_by_flag_text(const Command& command, std::string_view text) {
  for (const Arg& arg : command.args) {
    if (!is_option(arg)) continue;
    if (text.starts_with("--")) {
      const std::string_view name = text.substr(2);
      if (arg.long_name && *arg.long_name == name) return &arg;
      for (const ArgAlias& alias : arg.aliases) {
        if (alias.name == name) return &arg;
      }
    } else if (text.size() == 2 && text[0] == '-' && arg.short_letter &&
               *arg.short_letter == text[1]) {
      return &arg;
    }
  }
  return nullptr;
}

OptionScanState scan_option_words(const Command& command, std::span<const std::string> words) {
  OptionScanState state;
  for (const std::string& word : words) {
    // Taking pending out first means each word either feeds the pending option or is read from
    // scratch with nothing pending.
    const Arg* pending = std::exchange(state.pending, nullptr);
    // The pending option takes the word as a value unless it looks like an option. An empty word
    // and "-" always count as values, and hyphen_values lets any word through. For example,
    // "--srcs a b" with max_values 2 gives records for a and b.
    if (pending && (pending->hyphen_values || word.empty() || word[0] != '-' || word == "-")) {
      record_option_value(state, *pending, word, state.pending_values + 1);
      continue;
    }
    state.pending_values = 0;
    // Every operand is also counted as a source.
    auto operand = [&] {
      ++state.operand_count;
      ++state.source_count;
    };
    if (state.after_double_dash) {
      operand();
      continue;
    }
    if (word == "--") {
      state.after_double_dash = true;
      continue;
    }
    // A one-character word such as "x" or "-" can be neither a long nor a short option here.
    if (word.size() < 2) {
      operand();
      continue;
    }
    // Without '=', substr(0, npos) keeps the whole word as the flag. Unknown long options are
    // skipped and are not counted as operands.
    if (word.starts_with("--")) {
      const size_t eq = word.find('=');
      const std::string_view flag = std::string_view(word).substr(0, eq);
      const Arg* option = find_option_by_flag_text(command, flag);
      if (!option) continue;
      std::optional<std::string_view> value;
      if (eq != std::string::npos) value = std::string_view(word).substr(eq + 1);
      take_option(state, *option, value);
      continue;
    }
    if (word[0] == '-') {
      // In a cluster such as "-vC=lib", v is taken as a flag and C takes "lib" (a leading '=' is
      // stripped). The rest of the word belongs to the first value-taking letter. An unknown
      // letter ends the cluster, and a value-taking letter at the end stays pending.
      for (size_t i = 1; i < word.size(); ++i) {
        const Arg* option = find_short(command, word[i]);
        if (!option) break;
        if (!option_takes_value(*option)) {
          take_option(state, *option, std::nullopt);
          continue;
        }
        std::optional<std::string_view> value;
        if (i + 1 < word.size()) {
          std::string_view rest = std::string_view(word).substr(i + 1);
          if (rest.starts_with("=")) rest.remove_prefix(1);
          value = rest;
        }
        take_option(state, *option, value);
        break;
      }
      continue;
    }
    operand();
  }
  return state;
}

// Splits a word into the part in front of the value and the value being completed. "--src=a" gives
// front "--src=" and value "a". "-vC=li" gives front "-vC=" and value "li". Every letter before
// the value-taking one must be a known flag. A cluster of flags only, or a long flag without '=',
// gives nothing.
std::optional<AttachedOptionValue> split_attached_option_value(const Command& command,
                                                               std::string_view word) {
  const size_t eq = word.find('=');
  if (word.starts_with("--") && eq != std::string_view::npos && eq >= 2) {
    const Arg* option = find_option_by_flag_text(command, word.substr(0, eq));
    if (option && option_takes_value(*option)) {
      return AttachedOptionValue{option, std::string(word.substr(eq + 1)),
                                 std::string(word.substr(0, eq + 1))};
    }
    return std::nullopt;
  }
  if (word.starts_with("--") || !word.starts_with("-")) return std::nullopt;
  for (size_t i = 1; i < word.size(); ++i) {
    const Arg* option = find_short(command, word[i]);
    if (!option) return std::nullopt;
    if (!option_takes_value(*option)) continue;
    size_t start = i + 1;
    if (start < word.size() && word[start] == '=') ++start;
    return AttachedOptionValue{option, std::string(word.substr(start)),
                               std::string(word.substr(0, start))};
  }
  return std::nullopt;
}

// Hidden options are left out. Both forms of each option are offered, deduplicated and in byte
// order. An empty `typed` matches every name.
Candidates option_name_candidates(const Command& command, std::string_view typed) {
  std::vector<std::string> names;
  for (const Arg& arg : command.args) {
    if (!is_option(arg) || arg.hidden) continue;
    if (arg.short_letter) names.push_back(std::string("-") + *arg.short_letter);
    if (arg.long_name) names.push_back("--" + *arg.long_name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  Candidates out;
  for (std::string& name : names) {
    if (std::string_view(name).starts_with(typed)) out.push_back({std::move(name), {}, {}});
  }
  return out;
}

bool option_is_applicable(const OptionScanState& state, std::string_view subcommand,
                          const Command& command, const Arg& option) {
  // Collects the groups the option names itself plus every group that lists it as a member, each
  // only once.
  std::vector<std::string> groups = option.groups;
  for (const ArgGroup& group : command.groups) {
    if (std::find(group.members.begin(), group.members.end(), option.id) != group.members.end() &&
        std::find(groups.begin(), groups.end(), group.id) == groups.end()) {
      groups.push_back(group.id);
    }
  }
  for (const std::string& group_id : groups) {
    const ArgGroup* group = command.find_group(group_id);
    // A group that allows multiple members never excludes anything. In any other group, a seen
    // member other than this option rules it out.
    if (group && group->multiple) continue;
    for (const std::string& member : command.group_members(group_id)) {
      if (member != option.id && state.seen_ids.contains(member)) return false;
    }
  }
  // Conflicts are checked in both directions: the option's own list, and any seen argument whose
  // list names this option directly or through a group.
  for (const std::string& conflict : option.conflicts) {
    for (const std::string& id : relation_ids(command, conflict)) {
      if (id != option.id && state.seen_ids.contains(id)) return false;
    }
  }
  for (const Arg& other : command.args) {
    if (other.id == option.id || !state.seen_ids.contains(other.id)) continue;
    for (const std::string& conflict : other.conflicts) {
      const std::vector<std::string> ids = relation_ids(command, conflict);
      if (std::find(ids.begin(), ids.end(), option.id) != ids.end()) return false;
    }
  }
  if (subcommand == "cp") {
    static constexpr std::string_view kSourceSide[] = {
        "-C",         "--cwd",         "--src",         "--srcs",    "--root",
        "--from",     "--src-fd",      "--mapping",     "--src-dir", "--srcs-in",
        "--src-dirs", "--src-non-dir", "--src-non-dirs"};
    const std::string flag = option_flag(option);
    if (any_seen(state, kPlacementIds) &&
        std::find(std::begin(kSourceSide), std::end(kSourceSide), flag) != std::end(kSourceSide)) {
      return false;
    }
    if (state.seen_ids.contains("mapping") && is_source_path_option(option.id)) return false;
    if (option.id == "mapping" && state.source_count > 0) return false;
  } else if (subcommand == "map") {
    const bool as_seen = state.seen_ids.contains("as");
    if (state.seen_ids.contains("srcs_in") &&
        ((is_source_path_option(option.id) && option.id != "srcs_in") || option.id == "as")) {
      return false;
    }
    if (option.id == "srcs_in" && (state.source_count != 0 || as_seen)) return false;
    if (option.id == "as" && state.source_count >= 2) return false;
    if (as_seen && state.source_count > 0 && is_source_path_option(option.id)) return false;
  }
  return true;
}

// Subcommands without a rule here always allow operands. For "map" with "as" seen, operands are
// allowed only until the first source.
bool operands_are_completed(const OptionScanState& state, std::string_view subcommand) {
  if (subcommand == "cp") {
    return !any_seen(state, kUnplacedOperandIds);
  }
  if (subcommand == "map") {
    if (state.seen_ids.contains("srcs_in")) return false;
    if (state.seen_ids.contains("as")) return state.source_count == 0;
  }
  return true;
}

std::optional<std::string> last_option_value(std::span<const std::string> words,
                                             std::string_view flag) {
  std::optional<std::string> value;
  const std::string with_equals = std::string(flag) + "=";
  // Later occurrences replace earlier ones, so ["--pscope", "a", "--pscope=b"] gives "b". A flag
  // that is the last word, or is followed by "--", ends the scan and keeps the earlier value.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") break;
    if (word == flag) {
      if (i + 1 >= words.size()) break;
      if (words[i + 1] == "--") break;
      value = words[i + 1];
      // Skips the word just taken as a value, so it is never read as a flag.
      ++i;
    } else if (word.starts_with(with_equals)) {
      value = word.substr(with_equals.size());
    }
  }
  return value;
}

std::optional<std::string> persistence_scope_argument(std::string_view subcommand,
                                                      std::span<const std::string> words) {
  std::optional<std::string> value =
      last_option_value(words, subcommand == "rsync" ? "--vez-pscope" : "--pscope");
  // A scope that is not valid UTF-8 is treated as absent rather than passed on.
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

FollowMode symlink_follow_mode(std::string_view subcommand, std::span<const std::string> words,
                               bool source) {
  if (subcommand == "rsync") return FollowMode::kRsyncRules;
  const std::string_view side = source ? "--follow-src" : "--follow-dst";
  bool follow = false;
  for (const std::string& word : words) {
    if (word == "--") break;
    // Only exact words count: "--follow" covers both sides, and the side-specific flag covers one.
    if (word == "--follow" || word == side) follow = true;
  }
  return follow ? FollowMode::kFollow : FollowMode::kNoFollow;
}

bool remote_shell_option_present(std::string_view subcommand, std::span<const std::string> words) {
  const bool rsync = subcommand == "rsync";
  for (const std::string& word : words) {
    if (word == "--") return false;
    // For rsync short clusters, scanning stops at 'B', so "-ve" counts but "-Be" does not.
    if (rsync && word.size() >= 2 && word[0] == '-' && word[1] != '-') {
      for (size_t i = 1; i < word.size(); ++i) {
        if (word[i] == 'B') break;
        if (word[i] == 'e') return true;
      }
    }
    if (word == "--rsh" || word.starts_with("--rsh=")) return true;
  }
  return false;
}

}  // namespace vez
