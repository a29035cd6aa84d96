/*
 * Builds command definitions through chained setters on Arg, ArgGroup and Command, answers lookups
 * by identifier, and checks a finished definition for declaration mistakes. Each setter stores its
 * value on the object and returns the object so calls chain. The relation setters append, so
 * several calls add up their identifiers. Command::add stamps each argument from a per-command
 * display counter and from the current heading, so set_heading must come before the adds it should
 * cover. check_command_definition walks a command and then each subcommand, and reports the first
 * mistake prefixed by the path of command names that leads to it.
 */
#include "args/command.h"

#include <algorithm>
#include <set>

namespace vez {
namespace {

std::vector<std::string> to_ids(std::initializer_list<std::string_view> ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

// Appends rather than replaces, so calling a relation setter again adds to the identifiers it
// already holds.
void append_ids(std::vector<std::string>& to, std::initializer_list<std::string_view> ids) {
  for (std::string_view id : ids) to.emplace_back(id);
}

// Every other field keeps its declared default: no names, text values, one value per occurrence,
// not required, not hidden.
Arg make(std::string id, ArgKind kind) {
  Arg arg;
  arg.id = std::move(id);
  arg.kind = kind;
  return arg;
}

// Checks one command, then recurses into its subcommands. `path` is the chain of command names,
// e.g. "root sub", and it opens every message so the mistake can be located. Returns at the first
// failure found.
Status check_one(const Command& command, const std::string& path) {
  const auto where = [&](const std::string& what) {
    return fail("definition of " + path + ": " + what);
  };
  // Declared groups are collected first so that an argument whose identifier equals a group's
  // identifier can be refused.
  std::set<std::string> ids, longs, group_ids;
  std::set<char> letters;
  for (const ArgGroup& group : command.groups) {
    if (!group_ids.insert(group.id).second) return where("group " + group.id + " declared twice");
  }
  for (const Arg& arg : command.args) {
    if (arg.id.empty()) return where("an argument without identifier");
    if (!ids.insert(arg.id).second) return where("identifier " + arg.id + " used twice");
    if (group_ids.count(arg.id)) return where("identifier " + arg.id + " is also a group");
    // Long names and aliases share one set, so an alias that equals another argument's long name
    // is refused as a duplicate too.
    if (arg.long_name && !longs.insert(*arg.long_name).second) {
      return where("long name --" + *arg.long_name + " used twice");
    }
    for (const ArgAlias& alias : arg.aliases) {
      if (!longs.insert(alias.name).second)
        return where("long name --" + alias.name + " used twice");
    }
    if (arg.short_letter && !letters.insert(*arg.short_letter).second) {
      return where(std::string("letter -") + *arg.short_letter + " used twice");
    }
    // An argument with neither long name nor letter is positional, and only the value-taking kinds
    // can fill one. For example, an Arg::flag given no names is refused here.
    if (arg.is_positional() && !arg.takes_value()) {
      return where("positional " + arg.id + " takes no value");
    }
    if (arg.value_type == ValueType::kChoice && arg.possible_values.empty()) {
      return where(arg.id + " has no possible values");
    }
    if (arg.value_type == ValueType::kCustom && arg.custom_parser == nullptr) {
      return where(arg.id + " has no value parser");
    }
  }
  // A relation may name an argument or a group. The group set also grows with the in_group names
  // of the arguments this loop has already visited.
  for (const Arg& arg : command.args) {
    for (const auto* list :
         {&arg.conflicts, &arg.requirements, &arg.overridden, &arg.required_unless_ids}) {
      for (const std::string& other : *list) {
        if (!ids.count(other) && !group_ids.count(other)) {
          return where(arg.id + " names unknown argument " + other);
        }
      }
    }
    for (const std::string& group : arg.groups) {
      if (!group_ids.count(group)) group_ids.insert(group);
    }
  }
  // Declared members must be argument identifiers. A group listed as a member of another group is
  // refused.
  for (const ArgGroup& group : command.groups) {
    for (const std::string& member : group.members) {
      if (!ids.count(member)) return where("group " + group.id + " names unknown " + member);
    }
  }
  // A positional taking unlimited values takes every remaining word, so no positional may be
  // declared after it. For example, "files" with multiple_values followed by "dest" is refused.
  bool saw_multiple_positional = false;
  for (const Arg& arg : command.args) {
    if (!arg.is_positional()) continue;
    if (saw_multiple_positional) return where("positional " + arg.id + " follows one taking all");
    if (arg.max_values > 1) saw_multiple_positional = true;
  }
  // Subcommand names and aliases share one set, so an alias equal to a sibling's name is refused.
  std::set<std::string> sub_names;
  for (const Command& sub : command.subcommands) {
    if (!sub_names.insert(sub.name).second) return where("subcommand " + sub.name + " twice");
    for (const ArgAlias& alias : sub.name_aliases) {
      if (!sub_names.insert(alias.name).second) return where("subcommand alias " + alias.name);
    }
    // The child's messages carry the extended path, e.g. "root sub" becomes "root sub leaf" one
    // level down.
    VEZ_TRY(check_one(sub, path + " " + sub.name));
  }
  return {};
}

}  // namespace

Arg Arg::flag(std::string id) { return make(std::move(id), ArgKind::kFlag); }
Arg Arg::count(std::string id) { return make(std::move(id), ArgKind::kCount); }
Arg Arg::value(std::string id) { return make(std::move(id), ArgKind::kValue); }
Arg Arg::repeatable(std::string id) { return make(std::move(id), ArgKind::kRepeatable); }
// Same kind as Arg::value. What makes it positional is that no long name or letter is set on it
// (see is_positional).
Arg Arg::positional(std::string id) { return make(std::move(id), ArgKind::kValue); }
Arg Arg::action(std::string id, ArgKind kind) { return make(std::move(id), kind); }

// Only the help and version kinds count as actions. Flags, counts and the value kinds do not.
bool Arg::is_action() const {
  return kind == ArgKind::kShortHelp || kind == ArgKind::kFullHelp || kind == ArgKind::kVersion;
}

Arg& Arg::long_option(std::string name) {
  long_name = std::move(name);
  return *this;
}
Arg& Arg::letter(char c) {
  short_letter = c;
  return *this;
}
Arg& Arg::alias(std::string name, bool visible) {
  aliases.push_back({std::move(name), visible});
  return *this;
}
// Replaces any earlier value names with this single one.
Arg& Arg::value_name(std::string name) {
  value_names = {std::move(name)};
  return *this;
}
Arg& Arg::text() {
  value_type = ValueType::kText;
  return *this;
}
Arg& Arg::raw() {
  value_type = ValueType::kRaw;
  return *this;
}
// Both bounds are inclusive: the parser accepts min..=max and refuses anything outside.
Arg& Arg::signed_range(int64_t min, int64_t max) {
  value_type = ValueType::kSigned;
  signed_min = min;
  signed_max = max;
  return *this;
}
Arg& Arg::unsigned_range(uint64_t min, uint64_t max) {
  value_type = ValueType::kUnsigned;
  unsigned_min = min;
  unsigned_max = max;
  return *this;
}
Arg& Arg::choices(std::vector<PossibleValue> values) {
  value_type = ValueType::kChoice;
  possible_values = std::move(values);
  return *this;
}
Arg& Arg::parser(CustomValueParser parse) {
  value_type = ValueType::kCustom;
  custom_parser = parse;
  return *this;
}
// Values per occurrence become unlimited. An option then keeps taking following words until one
// looks like an option, and a positional takes every remaining word.
Arg& Arg::multiple_values() {
  max_values = kUnlimitedValues;
  return *this;
}
Arg& Arg::delimiter(char c) {
  value_delimiter = c;
  return *this;
}
Arg& Arg::allow_hyphen_values() {
  hyphen_values = true;
  return *this;
}
// Kept as text. The parser converts it only when the argument was not given. For a flag,
// ArgMatches::flag reads the text "true" as true.
Arg& Arg::default_value(std::string text) {
  default_text = std::move(text);
  return *this;
}
Arg& Arg::help(std::string text) {
  help_text = std::move(text);
  return *this;
}
Arg& Arg::long_help(std::string text) {
  long_help_text = std::move(text);
  return *this;
}
Arg& Arg::heading(std::string name) {
  help_heading = std::move(name);
  return *this;
}
Arg& Arg::hide() {
  hidden = true;
  return *this;
}
Arg& Arg::hide_in_short_help(bool hide) {
  hidden_in_short_help = hide;
  return *this;
}
Arg& Arg::require() {
  required = true;
  return *this;
}
// Also marks the argument required. Any one of the named identifiers being given excuses it.
Arg& Arg::required_unless(std::initializer_list<std::string_view> ids) {
  append_ids(required_unless_ids, ids);
  required = true;
  return *this;
}
Arg& Arg::conflicts_with(std::initializer_list<std::string_view> ids) {
  append_ids(conflicts, ids);
  return *this;
}
Arg& Arg::requires_args(std::initializer_list<std::string_view> ids) {
  append_ids(requirements, ids);
  return *this;
}
Arg& Arg::overrides(std::initializer_list<std::string_view> ids) {
  append_ids(overridden, ids);
  return *this;
}
Arg& Arg::exclusive() {
  is_exclusive = true;
  return *this;
}
// The group need not be declared. An undeclared group allows at most one of its members.
Arg& Arg::in_group(std::string group_id) {
  groups.push_back(std::move(group_id));
  return *this;
}

// Replaces the member list rather than appending to it.
ArgGroup& ArgGroup::with_members(std::initializer_list<std::string_view> ids) {
  members = to_ids(ids);
  return *this;
}
ArgGroup& ArgGroup::allow_multiple(bool allow) {
  multiple = allow;
  return *this;
}
ArgGroup& ArgGroup::require(bool req) {
  required = req;
  return *this;
}

// The counter advances only when a position is assigned. Three plain adds get 0, 1 and 2, while an
// Arg that already carries a display_position leaves the counter untouched.
Command& Command::add(Arg arg) {
  if (!arg.display_position) arg.display_position = next_display_position++;
  if (!arg.help_heading && current_heading) arg.help_heading = current_heading;
  args.push_back(std::move(arg));
  return *this;
}

// No position and no heading, so the help layout lists it after the positioned arguments of its
// section.
Command& Command::add_unpositioned(Arg arg) {
  args.push_back(std::move(arg));
  return *this;
}

Command& Command::add_group(ArgGroup group) {
  groups.push_back(std::move(group));
  return *this;
}

Command& Command::add_subcommand(Command sub) {
  subcommands.push_back(std::move(sub));
  return *this;
}

Command& Command::set_heading(std::optional<std::string> heading) {
  current_heading = std::move(heading);
  return *this;
}

// Linear search returning the first argument with this identifier. The const overload reuses it.
Arg* Command::find_arg(std::string_view arg_id) {
  for (Arg& arg : args) {
    if (arg.id == arg_id) return &arg;
  }
  return nullptr;
}

const Arg* Command::find_arg(std::string_view arg_id) const {
  return const_cast<Command*>(this)->find_arg(arg_id);
}

// Removes only the first match. The command's display counter is not rewound.
bool Command::remove_arg(std::string_view arg_id) {
  auto it = std::find_if(args.begin(), args.end(), [&](const Arg& a) { return a.id == arg_id; });
  if (it == args.end()) return false;
  args.erase(it);
  return true;
}

// Matches the primary name only, not name_aliases.
Command* Command::find_subcommand(std::string_view sub_name) {
  for (Command& sub : subcommands) {
    if (sub.name == sub_name) return &sub;
  }
  return nullptr;
}

const ArgGroup* Command::find_group(std::string_view group_id) const {
  for (const ArgGroup& group : groups) {
    if (group.id == group_id) return &group;
  }
  return nullptr;
}

// Declared members come first, then each argument that names the group through in_group and is not
// yet listed. For example, group g declaring {a}, with arguments b and a both in g, yields {a, b}.
std::vector<std::string> Command::group_members(std::string_view group_id) const {
  std::vector<std::string> members;
  if (const ArgGroup* group = find_group(group_id)) members = group->members;
  for (const Arg& arg : args) {
    if (std::find(arg.groups.begin(), arg.groups.end(), group_id) != arg.groups.end() &&
        std::find(members.begin(), members.end(), arg.id) == members.end()) {
      members.push_back(arg.id);
    }
  }
  return members;
}

// The root command's own name starts the path used in messages.
Status check_command_definition(const Command& command) { return check_one(command, command.name); }

}  // namespace vez
