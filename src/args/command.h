// The option-table engine: command definitions are values, and one parser
// parses any command line against any definition, records where every value
// was typed, refuses in its own wording, and renders the short and the full
// help of a definition.
//
// Declaring a command
//   A definition is a `Command` holding `Arg`s in declaration order, argument
//   groups and subcommands. Builders take a definition and return it
//   extended, so an option group is declared once and reused:
//
//     Command define_native_results_args(Command cmd) {
//       cmd.add_group(ArgGroup("NativeResultsArgs").with_members({"results", "results_fd"}));
//       cmd.add(Arg::value("results").long_option("results").value_name("FILE").raw()
//                   .help("Write the machine-readable NDJSON result stream to FILE ..."));
//       cmd.add(Arg::value("results_fd").long_option("results-fd").value_name("FD")
//                   .signed_range(INT32_MIN, INT32_MAX).conflicts_with({"results"}).help("..."));
//       return cmd;
//     }
//
//   The identifier (`id`, lower snake case) names an argument everywhere:
//   relations, groups, the help layout and the readers use it, never the long
//   name. Every `add` gives the argument the command's next display position
//   and, when it declares no heading of its own, the command's current
//   heading (`set_heading`). The help layout rearranges headings and short
//   help by identifier afterwards (cli/help_layout.h); declarations state only
//   what the option tables give.
//
// Kinds (the factory names an argument's kind)
//   Arg::flag        no value, at most once; reads false when absent (or its
//                    default text "true"/"false").
//   Arg::count       no value, any number of times, saturating at 255.
//   Arg::value       one occurrence taking one value (or several with
//                    `multiple_values`, or split at `delimiter`).
//   Arg::repeatable  any number of occurrences, each taking its values; all
//                    values are kept in command-line order.
//   Arg::positional  the words that are neither options nor option values;
//                    one value, or all remaining ones with `multiple_values`.
//   Arg::action      kShortHelp, kFullHelp or kVersion: prints and ends the
//                    parse where it is met (used by the help layout).
//   Nothing overrides itself: a flag or value option given twice is refused.
//
// Values
//   Every value keeps its raw bytes (`MatchedValue::text`). The value type
//   decides what is accepted: `text()` (valid UTF-8, the default), `raw()`
//   (any bytes), `signed_range`/`unsigned_range` (decimal integers in
//   range), `choices` (exactly one of the named values; its index is kept),
//   `parser` (the program's own rule; a refusal becomes the parser's invalid-
//   value report). A value option takes its value from the next word, from
//   "=VALUE" after a long name, or from the rest of a short cluster ("-B64K",
//   "-B=64K"). A next word beginning with "-" is an option, not a value,
//   unless it is "-" itself or the argument `allow_hyphen_values`. Options
//   with `multiple_values` go on taking following words until one begins
//   with "-". Everything after "--" is positional.
//
// Relations (checked after all words are read; presence means given on the
//   command line, never a default)
//   conflicts_with   both ways: giving both is refused. May name a group.
//   requires_args    the requiring argument alone is refused. May name a
//                    group (then one of its members must be given).
//   overrides        both ways: of the two, the one given last is kept and
//                    the other counts as absent; neither is refused for it.
//   exclusive        refused when any other argument is given.
//   require          must be given; required_unless: unless one of the
//                    named arguments is given.
//   ArgGroup         members; `allow_multiple(false)` allows at most one
//                    member, `require()` demands one. A group named by
//                    `in_group` that was never declared has the defaults: at
//                    most one member, not required. Declared marker groups
//                    (with_members of their whole option set, or none) allow
//                    several and impose nothing.
//
// Help texts
//   `help` is the short help text, `long_help` the full help text (the full
//   help falls back to `help`). `hide` leaves an argument out of both forms,
//   `hide_in_short_help` out of the short form only. A `heading` files the
//   argument in a section of that name; sections come in the order the
//   argument list first mentions them. Command texts: `about` and
//   `long_about`, `before_help` (printed first, e.g. examples), `after_help`
//   and `after_long_help`, `usage_override`, `version`.
//
// Reading back
//   parse_command_line returns `ArgMatches` or a `ParserExit` (help, version
//   or a refusal, fully rendered; the caller prints it with
//   print_parser_exit and ends with its status: 0 for a display, 2 for a
//   refusal). ArgMatches answers by identifier: `flag`, `count` (errors
//   "the following required argument was not provided: {id}" when the
//   definition has no such argument), `one`, `all`, `one_signed`,
//   `one_unsigned`, `all_unsigned`, `given` (typed on the command line, as
//   opposed to a default), `defines`, `given_ids`, `values(id)` with the
//   position of every value and `occurrence_positions(id)` with the position
//   of every occurrence of an option. Positions increase in the order words
//   and values were typed; compare them, never interpret them. A custom
//   parser may turn a value into a number (read back with `one_unsigned` or
//   `one_signed`); a reader that needs a richer value parses the kept text
//   again (parsers are pure). A subcommand's matches hang below its
//   parent's (`subcommand_name`, `subcommand`).
//
// Definitions are plain values: copy them, change their fields (the help
// layout does), build them afresh for every parse. check_command_definition
// finds declaration mistakes; every builder's unit test should call it.
// Where a definition plugs in: cli/front_ends.h (the copy-family builders),
// cli/command_registry.h (definitions the help command and completion look
// up), cli/help_layout.h (the layout every definition gets), and
// cli/help_texts.h (long help texts shared by several commands).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace vez {

// What a value parser made of one value: nothing beyond the text itself, a
// signed number, or an unsigned number (also the index of a choice).
using TypedValue = std::variant<std::monostate, int64_t, uint64_t>;

// The program's own rule for a value. It receives valid UTF-8 and returns
// the typed value or an error whose text becomes the parser's refusal.
using CustomValueParser = Result<TypedValue> (*)(std::string_view text);

// One value of a `choices` argument, with the text the full help lists.
struct PossibleValue {
  std::string name;
  std::string help;  // empty: none
  bool hidden = false;
};

enum class ArgKind : unsigned char {
  kFlag,
  kCount,
  kValue,
  kRepeatable,
  kShortHelp,
  kFullHelp,
  kVersion,
};

enum class ValueType : unsigned char { kText, kRaw, kSigned, kUnsigned, kChoice, kCustom };

inline constexpr size_t kUnlimitedValues = SIZE_MAX;

struct ArgAlias {
  std::string name;  // a long name, without "--"
  bool visible = false;
};

struct Arg {
  static Arg flag(std::string id);
  static Arg count(std::string id);
  static Arg value(std::string id);
  static Arg repeatable(std::string id);
  static Arg positional(std::string id);
  static Arg action(std::string id, ArgKind kind);

  // Declaration setters, for chaining.
  Arg& long_option(std::string name);
  Arg& letter(char c);
  Arg& alias(std::string name, bool visible = false);
  Arg& value_name(std::string name);
  Arg& text();
  Arg& raw();
  Arg& signed_range(int64_t min, int64_t max);
  Arg& unsigned_range(uint64_t min, uint64_t max);
  Arg& choices(std::vector<PossibleValue> values);
  Arg& parser(CustomValueParser parse);
  Arg& multiple_values();
  Arg& delimiter(char c);
  Arg& allow_hyphen_values();
  Arg& default_value(std::string text);
  Arg& help(std::string text);
  Arg& long_help(std::string text);
  Arg& heading(std::string name);
  Arg& hide();
  Arg& hide_in_short_help(bool hide = true);
  Arg& require();
  Arg& required_unless(std::initializer_list<std::string_view> ids);
  Arg& conflicts_with(std::initializer_list<std::string_view> ids);
  Arg& requires_args(std::initializer_list<std::string_view> ids);
  Arg& overrides(std::initializer_list<std::string_view> ids);
  Arg& exclusive();
  Arg& in_group(std::string group_id);

  bool is_positional() const { return !long_name && !short_letter; }
  bool takes_value() const { return kind == ArgKind::kValue || kind == ArgKind::kRepeatable; }
  bool is_action() const;

  std::string id;
  ArgKind kind = ArgKind::kFlag;
  std::optional<std::string> long_name;
  std::optional<char> short_letter;
  std::vector<ArgAlias> aliases;
  std::vector<std::string> value_names;  // empty: the identifier stands in
  ValueType value_type = ValueType::kText;
  int64_t signed_min = 0, signed_max = 0;
  uint64_t unsigned_min = 0, unsigned_max = 0;
  std::vector<PossibleValue> possible_values;
  CustomValueParser custom_parser = nullptr;
  size_t max_values = 1;  // per occurrence
  std::optional<char> value_delimiter;
  bool hyphen_values = false;
  std::optional<std::string> default_text;
  std::optional<std::string> help_text;
  std::optional<std::string> long_help_text;
  std::optional<std::string> help_heading;
  bool hidden = false;
  bool hidden_in_short_help = false;
  bool required = false;
  bool is_exclusive = false;
  std::vector<std::string> required_unless_ids;
  std::vector<std::string> conflicts;
  std::vector<std::string> requirements;
  std::vector<std::string> overridden;
  std::vector<std::string> groups;
  // Order within a help section; nullopt lists the argument after every
  // positioned argument of its section.
  std::optional<size_t> display_position;
};

struct ArgGroup {
  explicit ArgGroup(std::string group_id) : id(std::move(group_id)) {}
  ArgGroup& with_members(std::initializer_list<std::string_view> ids);
  ArgGroup& allow_multiple(bool allow = true);
  ArgGroup& require(bool req = true);

  std::string id;
  std::vector<std::string> members;
  bool multiple = true;
  bool required = false;
};

struct Command {
  Command() = default;
  explicit Command(std::string command_name) : name(std::move(command_name)) {}

  // Appends `arg` with the next display position and, when it has no
  // heading, the current heading.
  Command& add(Arg arg);
  // Appends `arg` as is: no display position, no current heading.
  Command& add_unpositioned(Arg arg);
  // Declares a group; members named later by Arg::in_group join it.
  Command& add_group(ArgGroup group);
  Command& add_subcommand(Command sub);
  // The heading given to arguments added from now on (nullopt: none).
  Command& set_heading(std::optional<std::string> heading);

  Arg* find_arg(std::string_view arg_id);
  const Arg* find_arg(std::string_view arg_id) const;
  // Removes the argument; true when there was one.
  bool remove_arg(std::string_view arg_id);
  Command* find_subcommand(std::string_view sub_name);
  const ArgGroup* find_group(std::string_view group_id) const;
  // The ids of a group's members: those it declares, then those that name
  // it in their own groups.
  std::vector<std::string> group_members(std::string_view group_id) const;
  // The name shown in usage lines: usage_name, else name.
  const std::string& shown_name() const { return usage_name ? *usage_name : name; }

  std::string name;
  std::optional<std::string> usage_name;
  std::vector<ArgAlias> name_aliases;  // names a parent also accepts for it
  std::optional<std::string> version;
  std::optional<std::string> about;
  std::optional<std::string> long_about;
  std::optional<std::string> before_help;
  std::optional<std::string> after_help;
  std::optional<std::string> after_long_help;
  std::optional<std::string> usage_override;
  bool hidden = false;             // left out of the parent's list
  bool hidden_propagated = false;  // hidden, as set for a whole subtree
  // A subcommand must follow; without one the parse is refused, or, with
  // help_on_missing_subcommand, answered with the short help on standard
  // error (status 2).
  bool subcommand_required = false;
  bool help_on_missing_subcommand = false;
  // A refused option value is reported with the usage block as well (other
  // refusals always carry it).
  bool usage_on_invalid_value = false;
  std::vector<Arg> args;
  std::vector<ArgGroup> groups;
  std::vector<Command> subcommands;
  std::optional<std::string> current_heading;
  size_t next_display_position = 0;
};

// A declaration mistake (duplicate identifier, long name, alias or letter; a
// relation or group member naming nothing; a positional taking all remaining
// words that is not the last one), or success. Checks subcommands too.
Status check_command_definition(const Command& command);

// How a value came to be in the matches.
enum class ValueSource : unsigned char { kAbsent, kDefault, kCommandLine };

struct MatchedValue {
  std::string text;  // the bytes as typed (or the default text)
  TypedValue typed;
  size_t position = 0;  // 0 for a default
};

class ArgMatches {
 public:
  struct Entry {
    std::string id;
    ArgKind kind = ArgKind::kFlag;
    ValueType type = ValueType::kText;
    ValueSource source = ValueSource::kAbsent;
    unsigned occurrences = 0;
    std::vector<size_t> occurrence_positions;
    std::vector<MatchedValue> values;
    std::optional<std::string> flag_default;
  };

  // True when the definition parsed against has the argument.
  bool defines(std::string_view id) const;
  ValueSource source(std::string_view id) const;
  bool given(std::string_view id) const { return source(id) == ValueSource::kCommandLine; }
  // A flag's value; errors when the definition has no such argument.
  Result<bool> flag(std::string_view id) const;
  // A count's value (0-255); errors when the definition has no such argument.
  Result<uint8_t> count(std::string_view id) const;
  // The text of the first value, if any.
  std::optional<std::string> one(std::string_view id) const;
  // The texts of every value, in command-line order.
  std::vector<std::string> all(std::string_view id) const;
  // Typed values. Asking for a type other than the declared one is a defect
  // of the program: the process stops.
  std::optional<int64_t> one_signed(std::string_view id) const;
  std::optional<uint64_t> one_unsigned(std::string_view id) const;
  std::vector<uint64_t> all_unsigned(std::string_view id) const;
  // Every value with its position; empty when absent or undefined.
  std::span<const MatchedValue> values(std::string_view id) const;
  // Where each occurrence of the argument was typed.
  std::span<const size_t> occurrence_positions(std::string_view id) const;
  // The identifiers given on the command line, in declaration order.
  std::vector<std::string> given_ids() const;

  std::string_view subcommand_name() const { return subcommand_name_; }
  const ArgMatches* subcommand() const { return subcommand_.get(); }

  // For the parser.
  Entry* entry(std::string_view id);
  const Entry* entry(std::string_view id) const;
  std::vector<Entry> entries;
  std::string subcommand_name_;
  std::shared_ptr<ArgMatches> subcommand_;
};

// The parser ending a command line itself: a help or version display
// (status 0, standard output) or a refusal (status 2, standard error). The
// text is complete and ends with a newline.
struct ParserExit {
  std::string text;
  int status = 2;
};

// Parses `args` (the words after the command's name) against `command`.
std::expected<ArgMatches, ParserExit> parse_command_line(const Command& command,
                                                         std::span<const std::string> args);

// Writes the text of `exit` to its stream. Returns the status to end with:
// the exit's own, or 1 when a display could not be written (after printing
// "vez: " and the write error on standard error).
int print_parser_exit(const ParserExit& exit);

// The short (`full` false) or full help of `command`, ending with a newline.
std::string render_help(const Command& command, bool full);
// The usage text: the override, or one generated from the arguments.
std::string render_usage(const Command& command);
// How the parser names an argument in refusals: "--into <DIR>", "-D",
// "[PATH]...".
std::string arg_display(const Arg& arg);

}  // namespace vez
