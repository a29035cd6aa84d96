/*
 * Turns the shell's words and a cursor index into ordered candidates. complete_words skips leading
 * NAME=value words, offers a fixed list for the first argument, and then sends the subcommand to
 * one of three paths: the copy commands, help topics, or management commands whose subcommand
 * trees are walked word by word. The copy and management paths both end in decide_current_word.
 * That function scans the option words and then completes an option value, an option name or an
 * operand. Option values go through complete_option_value, which uses the definition's choice
 * lists or else value_rule, the table that maps a flag to paths, hosts, destination names or
 * receiving profiles.
 */
#include "completion/engine.h"

#include <algorithm>
#include <functional>

#include "base/text.h"
#include "completion/hosts.h"
#include "completion/paths.h"
#include "completion/remote.h"
#include "destination/registry.h"
#include "persist/receive_command.h"

namespace vez {
namespace {

// For the word right after the program, these are offered in this order when they start with what
// was typed; no definition is consulted.
constexpr std::string_view kTopEntries[] = {
    "cp",         "exec",     "rm",   "clean-partials", "map",        "rsync",     "persist",
    "completion", "receiver", "help", "--help",         "--help-all", "--version", "--self-update"};

// Only NAME=... with NAME made of letters, digits and underscores and not starting with a digit
// counts: "FOO_1=x" is an assignment, "1A=x", "=x" and "FOO" are not.
bool is_assignment(std::string_view word) {
  const size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const auto letter = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  if (!letter(word[0])) return false;
  for (size_t i = 1; i < eq; ++i) {
    if (!letter(word[i]) && !(word[i] >= '0' && word[i] <= '9')) return false;
  }
  return true;
}

// Keeps list order; the third field of each candidate is left value-initialized.
Candidates finals(std::initializer_list<std::string_view> names, std::string_view typed) {
  Candidates out;
  for (std::string_view name : names) {
    if (name.starts_with(typed)) out.push_back({std::string(name), std::nullopt, {}});
  }
  return out;
}

void append(Candidates& to, Candidates more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// A subcommand hidden directly or through propagation is never offered or followed.
bool visible(const Command& command) { return !command.hidden && !command.hidden_propagated; }

Candidates subcommand_candidates(const Command& command, std::string_view typed) {
  Candidates out;
  for (const Command& sub : command.subcommands) {
    if (!visible(sub) || !std::string_view(sub.name).starts_with(typed)) continue;
    out.push_back({sub.name, std::nullopt, {}});
  }
  return out;
}

// The subcommand named (or aliased) by `word`, when it is visible.
const Command* find_visible_subcommand(const Command& command, std::string_view word) {
  // A non-UTF-8 word matches no name.
  if (!is_valid_utf8(word)) return nullptr;
  for (const Command& sub : command.subcommands) {
    bool named = sub.name == word;
    for (const ArgAlias& alias : sub.name_aliases) named = named || alias.name == word;
    // The first subcommand matching by name or alias decides; if that one is hidden the result is
    // null, and later subcommands are not searched.
    if (named) return visible(sub) ? &sub : nullptr;
  }
  return nullptr;
}

std::optional<Command> management_definition(const CompletionServices& services,
                                             std::string_view name) {
  // Without a definition service every lookup yields nothing, and each caller treats that case in
  // its own way.
  if (!services.definition) return std::nullopt;
  return services.definition(name);
}

// Names are offered with an "@" in front, and the typed text is compared against that prefixed
// form, so "@pr" matches a registered "prod".
Candidates destination_name_candidates(const std::vector<std::string>& names,
                                       std::string_view typed) {
  Candidates out;
  for (const std::string& name : names) {
    std::string value = "@" + name;
    if (std::string_view(value).starts_with(typed)) out.push_back({std::move(value), {}, {}});
  }
  return out;
}

Candidates prefix_filter_candidates(const std::vector<std::string>& names, std::string_view typed) {
  Candidates out;
  for (const std::string& name : names) {
    if (std::string_view(name).starts_with(typed)) out.push_back({name, {}, {}});
  }
  return out;
}

// With no topic words it offers the visible top-level subcommands except "help", plus
// "--self-update". Otherwise the first word picks a definition and each later word must name a
// visible subcommand one level down. An unknown word, or more words than there are levels, yields
// nothing.
Candidates complete_help_topic(const CompletionServices& services,
                               std::span<const std::string> words, std::string_view current) {
  if (words.empty()) {
    Candidates out;
    if (services.top_level) {
      for (CompletionCandidate& c : subcommand_candidates(services.top_level(), current)) {
        if (c.value != "help") out.push_back(std::move(c));
      }
    }
    append(out, finals({"--self-update"}, current));
    return out;
  }
  if (!is_valid_utf8(words[0])) return {};
  std::optional<Command> definition = management_definition(services, words[0]);
  if (!definition) return {};
  const Command* command = &*definition;
  for (size_t i = 1; i < words.size(); ++i) {
    if (command->subcommands.empty()) return {};
    command = find_visible_subcommand(*command, words[i]);
    if (!command) return {};
  }
  Candidates out = subcommand_candidates(*command, current);
  append(out, finals({"--help", "--help-all"}, current));
  return out;
}

using OperandRule = std::function<Result<Candidates>(const OptionScanState&)>;

// Steps 1 to 6 of deciding the current word once the command and the
// words between its word and the cursor are known.
Result<Candidates> decide_current_word(const CompletionServices& services,
                                       std::string_view subcommand, const Command& command,
                                       std::span<const std::string> words, std::string_view current,
                                       const OperandRule& operands) {
  const OptionScanState state = scan_option_words(command, words);
  // After "--", every word is an operand, even one that starts with '-'.
  if (state.after_double_dash) return operands(state);
  if (state.pending) {
    const bool hyphen = state.pending->hyphen_values;
    // A word that starts with '-' still counts as the pending option's value when that option
    // takes hyphen values; otherwise the word falls through to option-name completion.
    if (current.empty() || current[0] != '-' || hyphen) {
      return complete_option_value(services, subcommand, state, command, *state.pending, current);
    }
  }
  // The word carries its own value. Each value candidate gets the front part put back, so it
  // replaces the whole word.
  if (auto attached = split_attached_option_value(command, current)) {
    VEZ_TRY(Candidates values, complete_option_value(services, subcommand, state, command,
                                                     *attached->option, attached->value));
    for (CompletionCandidate& c : values) c.value = attached->front + c.value;
    return values;
  }
  if (!current.empty() && current[0] == '-') {
    Candidates out;
    // Names are kept only when the option is still applicable given what the scan has already
    // seen.
    for (CompletionCandidate& c : option_name_candidates(command, current)) {
      const Arg* option = find_option_by_flag_text(command, c.value);
      if (option && option_is_applicable(state, subcommand, command, *option)) {
        out.push_back(std::move(c));
      }
    }
    return out;
  }
  return operands(state);
}

Result<std::optional<CompletionEndpoint>> parse_endpoint(const CompletionServices& services,
                                                         std::string_view text) {
  // Without an endpoint parser the result is "no endpoint", not an error, and callers fall back on
  // local or empty completion; a parser error does propagate.
  if (!services.parse_endpoint) return std::optional<CompletionEndpoint>();
  VEZ_TRY(CompletionEndpoint endpoint, services.parse_endpoint(text));
  return std::optional<CompletionEndpoint>(std::move(endpoint));
}

Result<Candidates> complete_placement_value(const CompletionServices& services,
                                            std::span<const std::string> values,
                                            std::string_view typed) {
  // The last --to wins. A non-UTF-8 value counts as absent, which makes the placement a local
  // path.
  std::optional<std::string> destination = last_option_value(values, "--to");
  if (destination && !is_valid_utf8(*destination)) destination.reset();
  if (!destination) {
    // With no destination, placement values are local paths, following symlinks as cp's options
    // decide.
    const FollowMode follow = symlink_follow_mode("cp", values, false);
    return complete_local_path(typed, false, {}, true, follow);
  }
  if (destination->starts_with("s3://")) return Candidates{};
  VEZ_TRY(std::optional<CompletionEndpoint> endpoint, parse_endpoint(services, *destination));
  if (!endpoint) return Candidates{};
  bool consult_registry = true;
  if (auto auth = last_option_value(values, "--auth-from"); auth && is_valid_utf8(*auth)) {
    // Any --auth-from other than auto or ssh completes nothing; ssh skips the registry check
    // below.
    if (*auth != "auto" && *auth != "ssh") return Candidates{};
    if (*auth == "ssh") consult_registry = false;
  }
  // A registered name (an owner record alone does not count) takes the
  // remote completion away: the destination may be that machine.
  if (consult_registry && !destination::list_registered_destination_names(false).empty()) {
    return Candidates{};
  }
  // Named endpoints and "@" destinations are never completed remotely.
  if (endpoint->named || destination->starts_with("@")) return Candidates{};
  return complete_remote_path("cp", values, *endpoint, typed, "", {}, true,
                              symlink_follow_mode("cp", values, false));
}

// Maps a subcommand and a flag to a completion source. Copy-family flags are checked first, then
// the per-subcommand branches. Any flag without a rule gives no candidates, and that is not an
// error.
Result<Candidates> value_rule(const CompletionServices& services, std::string_view subcommand,
                              const OptionScanState& state, const std::string& flag,
                              std::string_view typed) {
  const auto is = [&](std::initializer_list<std::string_view> flags) {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
  };
  const std::span<const std::string> values = state.values;
  const auto local_paths = [&] {
    return complete_local_path(typed, false, {}, true, FollowMode::kFollow);
  };
  const auto local_directories = [&] {
    return complete_local_path(typed, true, {}, true, FollowMode::kFollow);
  };
  const auto hosts = [&] {
    return complete_ssh_hosts(services, typed, false,
                              persistence_scope_argument(subcommand, values));
  };
  const bool copy_family = subcommand == "cp" || subcommand == "rm" ||
                           subcommand == "clean-partials" || subcommand == "map";
  // The base directories themselves are completed with is_source false, so no earlier --root or
  // --cwd is applied to them.
  if (copy_family && is({"-C", "--cwd", "--root"})) {
    return complete_source_path(services, subcommand, values, typed, false);
  }
  if (copy_family && is({"--src", "--srcs", "--src-dir", "--srcs-in", "--src-dirs", "--src-non-dir",
                         "--src-non-dirs"})) {
    return complete_source_path(services, subcommand, values, typed, true);
  }
  if (subcommand == "cp") {
    if (is({"--from"})) return hosts();
    if (is({"--to"})) {
      Candidates out = hosts();
      append(out, destination_name_candidates(destination::list_registered_destination_names(true),
                                              typed));
      return out;
    }
    if (is({"--as", "--as-new", "--as-existing", "--into", "--into-new", "--into-existing"})) {
      return complete_placement_value(services, values, typed);
    }
    if (is({"--pscope"})) return local_directories();
    if (is({"--mapping", "--results", "--ignore-from"})) return local_paths();
    if (is({"--auth-from"})) {
      Candidates out = finals({"auto", "ssh"}, typed);
      append(out, destination_name_candidates(destination::list_registered_destination_names(true),
                                              typed));
      return out;
    }
  } else if (subcommand == "rm" || subcommand == "clean-partials") {
    if (is({"--on"})) return hosts();
    if (is({"--pscope"})) return local_directories();
    if (is({"--results"})) return local_paths();
  } else if (subcommand == "map") {
    if (is({"--as"})) return local_paths();
  } else if (subcommand == "exec") {
    if (is({"--on"}))
      return destination_name_candidates(destination::list_registered_destination_names(true),
                                         typed);
  } else if (subcommand == "rsync") {
    if (is({"--vez-pscope"})) return local_directories();
    if (is({"--files-from", "--vez-ignore-from"})) return local_paths();
  } else if (subcommand == "persist") {
    if (is({"-C", "--cwd", "--root", "--pscope"})) return local_directories();
    if (is({"--name"})) return prefix_filter_candidates(receiving_profile_names(), typed);
  } else if (subcommand == "receiver") {
    if (is({"--via"})) return hosts();
  }
  return Candidates{};
}

// Treats an empty word, or one starting with "/", "./" or "../", as local: local paths plus
// "host:" prefixes. Otherwise the separator is the first ':' or, for a bracketed address, the ':'
// right after ']'. For example, "box:dir/f" completes "dir/f" on box and keeps "box:" in front;
// "[::1]:x" uses the ':' after ']'.
Result<Candidates> complete_rsync_operand(const CompletionServices& services,
                                          std::span<const std::string> words,
                                          std::string_view current) {
  const auto local = [&]() -> Result<Candidates> {
    Candidates out = complete_local_path(current, false, {}, true, FollowMode::kRsyncRules);
    append(out,
           complete_ssh_hosts(services, current, true, persistence_scope_argument("rsync", words)));
    return out;
  };
  if (current.empty() || current.starts_with("/") || current.starts_with("./") ||
      current.starts_with("../")) {
    return local();
  }
  size_t separator = std::string_view::npos;
  if (const size_t open = current.find('['); open != std::string_view::npos) {
    // A '[' with nothing after it, no ']', or a ']' not followed by ':' means the word is local.
    if (open + 1 >= current.size()) return local();
    const size_t close = current.find(']', open + 1);
    if (close == std::string_view::npos || close + 1 >= current.size() ||
        current[close + 1] != ':') {
      return local();
    }
    separator = close + 1;
  } else {
    separator = current.find(':');
    if (separator == std::string_view::npos) return local();
  }
  const size_t slash = current.find('/');
  // The word stays local when the separator is at position 0, when a '/' comes before it
  // ("a/b:c"), or when it is doubled ("host::mod").
  if (separator == 0 || (slash != std::string_view::npos && separator > slash) ||
      (separator + 1 < current.size() && current[separator + 1] == ':')) {
    return local();
  }
  const std::string_view endpoint_text = current.substr(0, separator);
  // Unlike the other checks, a non-UTF-8 endpoint is an error, not an empty result.
  if (!is_valid_utf8(endpoint_text)) return fail("remote endpoint is not UTF-8");
  VEZ_TRY(std::optional<CompletionEndpoint> endpoint, parse_endpoint(services, endpoint_text));
  if (!endpoint) return Candidates{};
  return complete_remote_path("rsync", words, *endpoint, current.substr(separator + 1),
                              current.substr(0, separator + 1), {}, true, FollowMode::kRsyncRules);
}

// Unlike management commands, a copy command without a definition is an error.
Result<Candidates> complete_native_command(const CompletionServices& services,
                                           std::string_view subcommand,
                                           std::span<const std::string> words,
                                           std::string_view current) {
  std::optional<Command> definition = management_definition(services, subcommand);
  if (!definition) return fail("missing completion metadata for " + std::string(subcommand));
  return decide_current_word(services, subcommand, *definition, words, current,
                             [&](const OptionScanState& state) -> Result<Candidates> {
                               if (subcommand == "rsync")
                                 return complete_rsync_operand(services, words, current);
                               // cp and map operands are offered only once operands_are_completed
                               // agrees; before that nothing is offered.
                               if ((subcommand == "cp" || subcommand == "map") &&
                                   !operands_are_completed(state, subcommand)) {
                                 return Candidates{};
                               }
                               // rm and clean-partials operands, and cp and map once allowed, are
                               // source paths, with the base and machine taken from the scanned
                               // option values.
                               return complete_source_path(services, subcommand, state.values,
                                                           current, true);
                             });
}

// Walks the words as long as each names a visible subcommand; the first word that does not stops
// the walk, and the rest are scanned as options and operands of the deepest command reached.
Result<Candidates> complete_management_command(const CompletionServices& services,
                                               std::string_view top,
                                               std::span<const std::string> words,
                                               std::string_view current) {
  std::optional<Command> definition = management_definition(services, top);
  // A command this build does not define completes nothing.
  if (!definition) return Candidates{};
  const Command* command = &*definition;
  size_t consumed = 0;
  while (consumed < words.size() && !command->subcommands.empty()) {
    const Command* sub = find_visible_subcommand(*command, words[consumed]);
    if (!sub) break;
    command = sub;
    ++consumed;
    // A "help" subcommand is rewritten as a help topic. For "persist destinations help forget" the
    // topic becomes persist, destinations, forget, which drops the "help" word.
    if (sub->name == "help") {
      std::vector<std::string> topic{std::string(top)};
      topic.insert(topic.end(), words.begin(), words.begin() + consumed - 1);
      topic.insert(topic.end(), words.begin() + consumed, words.end());
      return complete_help_topic(services, topic, current);
    }
  }
  const std::span<const std::string> rest = words.subspan(consumed);
  return decide_current_word(
      services, top, *command, rest, current,
      [&](const OptionScanState& state) -> Result<Candidates> {
        // Only the first operand is completed. A command that has visible subcommands offers them;
        // otherwise a few named commands complete hosts, destinations or profiles.
        if (state.operand_count > 0) return Candidates{};
        if (std::any_of(command->subcommands.begin(), command->subcommands.end(), visible)) {
          return subcommand_candidates(*command, current);
        }
        const std::string_view name = command->name;
        const auto ends_with_word = [&](std::string_view word) {
          // Command names may hold several words, so a match is either the whole name or its last
          // space-separated word.
          return name == word || name.ends_with(" " + std::string(word));
        };
        // The first word after the top-level command tells "persist destinations forget" apart
        // from other "forget" commands.
        const std::string_view first = words.empty() ? std::string_view() : words[0];
        if (top == "receiver" && ends_with_word("enroll")) {
          return complete_ssh_hosts(services, current, true, std::nullopt);
        }
        if (top == "completion" && ends_with_word("forget")) {
          return complete_ssh_hosts(services, current, false, std::nullopt);
        }
        if (top == "persist" && ends_with_word("connect")) {
          return complete_ssh_hosts(services, current, false,
                                    persistence_scope_argument("persist", words));
        }
        if (top == "persist" && first == "destinations" &&
            (ends_with_word("forget") || ends_with_word("wait"))) {
          return prefix_filter_candidates(destination::list_registered_destination_names(true),
                                          current);
        }
        if (top == "persist" && first == "receive" && ends_with_word("remove")) {
          return prefix_filter_candidates(receiving_profile_names(), current);
        }
        return Candidates{};
      });
}

}  // namespace

Result<Candidates> complete_option_value(const CompletionServices& services,
                                         std::string_view subcommand, const OptionScanState& state,
                                         const Command& command, const Arg& option,
                                         std::string_view typed) {
  // An option that is no longer applicable gets no value candidates at all.
  if (!option_is_applicable(state, subcommand, command, option)) return Candidates{};
  if (option.value_type == ValueType::kChoice) {
    const std::vector<PossibleValue>& listed = option.possible_values;
    std::string_view front;
    std::string_view rest = typed;
    // For a delimited list only the part after the last delimiter is matched. With ',' and
    // "a,b,c", the part "a,b," is kept and "c" is matched against the listed values.
    if (option.value_delimiter) {
      if (const size_t cut = typed.rfind(*option.value_delimiter); cut != std::string_view::npos) {
        front = typed.substr(0, cut + 1);
        rest = typed.substr(cut + 1);
      }
    }
    Candidates out;
    for (const PossibleValue& value : listed) {
      // Hidden possible values are never offered.
      if (value.hidden || !std::string_view(value.name).starts_with(rest)) continue;
      out.push_back({std::string(front) + value.name, std::nullopt, {}});
    }
    return out;
  }
  VEZ_TRY(Candidates candidates,
          value_rule(services, subcommand, state, option_flag(option), typed));
  static constexpr std::string_view kDirectoryIds[] = {
      "cwd", "root", "into", "into_new", "into_existing", "srcs_in", "src_dir", "src_dirs"};
  // For these directory-valued options, only candidates ending in '/' survive, whatever value_rule
  // returned.
  if (std::find(std::begin(kDirectoryIds), std::end(kDirectoryIds), option.id) !=
      std::end(kDirectoryIds)) {
    std::erase_if(candidates, [](const CompletionCandidate& c) { return !c.value.ends_with('/'); });
  }
  return candidates;
}

Result<Candidates> complete_source_path(const CompletionServices& services,
                                        std::string_view subcommand,
                                        std::span<const std::string> option_words,
                                        std::string_view word, bool is_source) {
  // Sources of rm and clean-partials do not descend into directories through symlinks; everything
  // else does.
  const bool directories_through_symlinks =
      !(is_source && (subcommand == "rm" || subcommand == "clean-partials"));
  const FollowMode follow = symlink_follow_mode(subcommand, option_words, true);
  CompletionBase base;
  // Only sources use a base: --root (confined) beats --cwd, which beats -C, whatever their order
  // on the line.
  if (is_source) {
    if (auto root = last_option_value(option_words, "--root")) {
      base = {CompletionBase::Kind::kConfined, std::move(*root)};
    } else if (auto cwd = last_option_value(option_words, "--cwd")) {
      base = {CompletionBase::Kind::kPlain, std::move(*cwd)};
    } else if (auto c = last_option_value(option_words, "-C")) {
      base = {CompletionBase::Kind::kPlain, std::move(*c)};
    }
  }
  const auto local = [&] {
    return complete_local_path(word, false, base, directories_through_symlinks, follow);
  };
  if (subcommand == "map") return local();
  std::optional<std::string> machine =
      last_option_value(option_words, subcommand == "cp" ? "--from" : "--on");
  if (!machine || !is_valid_utf8(*machine)) return local();
  // S3 locations complete nothing.
  if (machine->size() > 4 && machine->starts_with("s3://")) return Candidates{};
  VEZ_TRY(std::optional<CompletionEndpoint> endpoint, parse_endpoint(services, *machine));
  if (!endpoint) return local();
  return complete_remote_path(subcommand, option_words, *endpoint, word, "", base,
                              directories_through_symlinks, follow);
}

Result<Candidates> complete_words(const CompletionServices& services, size_t cursor,
                                  std::vector<std::string> words) {
  // A cursor past the end gives nothing. A cursor just past the last word completes a new empty
  // word.
  if (cursor > words.size()) return Candidates{};
  if (cursor == words.size()) words.emplace_back();
  size_t program = 0;
  while (program <= cursor && is_assignment(words[program])) ++program;
  // If every word up to the cursor is an assignment, nothing is offered.
  if (program > cursor) return Candidates{};
  const std::string_view current = words[cursor];
  // For example, with words "FOO=1 vez c" and cursor 2, the program is word 1, so the top entries
  // starting with "c" are offered: cp, clean-partials, completion.
  if (cursor <= program + 1) {
    Candidates out;
    for (std::string_view entry : kTopEntries) {
      if (entry.starts_with(current)) out.push_back({std::string(entry), std::nullopt, {}});
    }
    return out;
  }
  const std::string& sub = words[program + 1];
  if (!is_valid_utf8(sub)) return Candidates{};
  // Only the words between the subcommand and the cursor are scanned; words after the cursor are
  // ignored.
  const std::span<const std::string> between(words.begin() + program + 2, words.begin() + cursor);
  if (sub == "cp" || sub == "rm" || sub == "map" || sub == "rsync" || sub == "clean-partials") {
    return complete_native_command(services, sub, between, current);
  }
  if (sub == "help") return complete_help_topic(services, between, current);
  if (sub == "exec" || sub == "_ls" || sub == "persist" || sub == "receiver" ||
      sub == "completion" || sub == "tuning-cache") {
    return complete_management_command(services, sub, between, current);
  }
  // Unknown subcommands complete nothing.
  return Candidates{};
}

}  // namespace vez
