// The parser reads the words once, left to right, the way people read a
// command line: an option takes its value from the same word or the next
// one, short letters cluster, "--" ends the options, and a word that is
// neither option nor value fills the next positional argument or names a
// subcommand. Whatever can be judged from one word (unknown option, missing
// value, bad value, repeated option) is refused where it is met, so the
// first mistake typed is the one reported; the rules between arguments
// (exclusive, conflicts, requirements) are judged once every word is read,
// on what was typed, never on defaults.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "args/command.h"
#include "base/text.h"
#include "output/output.h"

namespace vez {
namespace {

// A refusal before it is rendered. with_usage adds the usage block. invalid_value marks a value
// its option refused; such a refusal gets the usage block only when the command sets
// usage_on_invalid_value.
struct Refusal {
  std::string message;
  bool with_usage = true;
  bool invalid_value = false;  // a value its option refused
};

// The "--help" hint is offered only when the command has a short-help action whose long name is
// exactly "help".
bool has_help_option(const Command& command) {
  for (const Arg& arg : command.args) {
    if (arg.kind == ArgKind::kShortHelp && arg.long_name == "help") return true;
  }
  return false;
}

// Text shape: "error: MESSAGE", then optionally a blank line with "Usage: ...", then optionally
// the help hint. The status is always 2.
ParserExit render_refusal(const Command& command, const Refusal& refusal) {
  std::string text = "error: " + refusal.message + "\n";
  if (refusal.with_usage || (refusal.invalid_value && command.usage_on_invalid_value)) {
    text += "\nUsage: " + render_usage(command) + "\n";
  }
  if (has_help_option(command)) text += "\nFor more information, try '--help'.\n";
  return ParserExit{std::move(text), 2};
}

// Carries no usage by itself (with_usage false). The value is quoted through utf8_lossy because it
// may not be valid UTF-8.
Refusal invalid_value(const Arg& arg, std::string_view value, std::string_view why) {
  return Refusal{"invalid value '" + utf8_lossy(value) + "' for '" + arg_display(arg) +
                     "': " + std::string(why),
                 false, true};
}

// Decimal integers as people type them: an optional sign (a "-" only for
// signed values), then digits. Errors read as the standard library's.
std::expected<uint64_t, std::string> read_digits(std::string_view digits, uint64_t max,
                                                 std::string_view too_large) {
  // A lone "+" or "-" reaches this point as empty digits and gets the invalid-digit error.
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so value never passes max. With max 100 and value 10, digit 1
    // gives (100-1)/10 = 9 < 10 and is refused, while digit 0 gives 10 and 100 is accepted.
    if (value > (max - d) / 10) return std::unexpected(std::string(too_large));
    value = value * 10 + d;
  }
  return value;
}

std::expected<int64_t, std::string> read_signed(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  const bool negative = text.front() == '-';
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
  // Negative numbers may reach magnitude 2^63 and positive ones 2^63-1, which is exactly int64_t's
  // range.
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;
  auto magnitude =
      negative ? read_digits(text, kMaxMagnitude, "number too small to fit in target type")
               : read_digits(text, kMaxMagnitude - 1, "number too large to fit in target type");
  if (!magnitude) return std::unexpected(std::move(magnitude).error());
  if (!negative) return static_cast<int64_t>(*magnitude);
  // 2^63 has no positive int64_t, so "-9223372036854775808" maps straight to INT64_MIN instead of
  // being negated.
  return *magnitude == kMaxMagnitude ? INT64_MIN : -static_cast<int64_t>(*magnitude);
}

std::expected<uint64_t, std::string> read_unsigned(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // Only "+" is stripped. "-5" reaches read_digits and is refused as an invalid digit.
  if (text.front() == '+') text.remove_prefix(1);
  return read_digits(text, UINT64_MAX, "number too large to fit in target type");
}

// Hidden choices still parse but are left out of the list shown in refusals.
std::string possible_value_list(const Arg& arg) {
  std::string list;
  for (const PossibleValue& value : arg.possible_values) {
    if (value.hidden) continue;
    if (!list.empty()) list += ", ";
    list += value.name;
  }
  return list;
}

// Turns one value text into its typed form, or into a refusal.
std::expected<TypedValue, Refusal> convert(const Arg& arg, std::string_view text) {
  // Raw values skip this check. For every other type, invalid UTF-8 is refused before any type
  // rule runs, with the usage block and without the invalid-value marker. Custom parsers therefore
  // only see valid UTF-8.
  if (arg.value_type != ValueType::kRaw && !is_valid_utf8(text)) {
    return std::unexpected(Refusal{"invalid UTF-8 was detected in one or more arguments", true});
  }
  switch (arg.value_type) {
    case ValueType::kText:
    case ValueType::kRaw:
      return TypedValue{};
    case ValueType::kSigned: {
      auto n = read_signed(text);
      if (!n) return std::unexpected(invalid_value(arg, text, n.error()));
      // For example, "7" against 1..=5 yields "invalid value '7' for '...': 7 is not in 1..=5".
      if (*n < arg.signed_min || *n > arg.signed_max) {
        return std::unexpected(invalid_value(arg, text,
                                             std::string(text) + " is not in " +
                                                 std::to_string(arg.signed_min) +
                                                 "..=" + std::to_string(arg.signed_max)));
      }
      return TypedValue{*n};
    }
    case ValueType::kUnsigned: {
      auto n = read_unsigned(text);
      if (!n) return std::unexpected(invalid_value(arg, text, n.error()));
      if (*n < arg.unsigned_min || *n > arg.unsigned_max) {
        return std::unexpected(invalid_value(arg, text,
                                             std::string(text) + " is not in " +
                                                 std::to_string(arg.unsigned_min) +
                                                 "..=" + std::to_string(arg.unsigned_max)));
      }
      return TypedValue{*n};
    }
    // Exact, case-sensitive comparison. The stored number is the index among all possible values,
    // hidden ones included, and one_unsigned reads it back.
    case ValueType::kChoice: {
      for (size_t i = 0; i < arg.possible_values.size(); ++i) {
        if (arg.possible_values[i].name == text) return TypedValue{static_cast<uint64_t>(i)};
      }
      return std::unexpected(Refusal{"invalid value '" + utf8_lossy(text) + "' for '" +
                                         arg_display(arg) +
                                         "'\n  [possible values: " + possible_value_list(arg) + "]",
                                     false, true});
    }
    case ValueType::kCustom: {
      // Non-null whenever check_command_definition passed the definition. The parser's error text
      // becomes the reason in the refusal.
      auto typed = arg.custom_parser(text);
      if (!typed) return std::unexpected(invalid_value(arg, text, typed.error().to_string()));
      return *typed;
    }
  }
  return TypedValue{};
}
// True for declared groups and also for names that arguments join through in_group without any
// declaration.
bool is_group(const Command& command, std::string_view id) {
  if (command.find_group(id)) return true;
  for (const Arg& arg : command.args) {
    if (std::find(arg.groups.begin(), arg.groups.end(), id) != arg.groups.end()) return true;
  }
  return false;
}

// Parses one command's words into ArgMatches. A subcommand gets its own Parser, which shares the
// same position counter.
class Parser {
 public:
  // One entry per argument in declaration order, so lookups and given_ids follow the definition.
  // Positionals are filled in the order they were declared.
  Parser(const Command& command, size_t& counter) : cmd_(command), counter_(counter) {
    for (const Arg& arg : cmd_.args) {
      ArgMatches::Entry entry;
      entry.id = arg.id;
      entry.kind = arg.kind;
      entry.type = arg.value_type;
      if (arg.kind == ArgKind::kFlag) entry.flag_default = arg.default_text;
      m_.entries.push_back(std::move(entry));
      if (arg.is_positional()) positionals_.push_back(&arg);
    }
  }

  // Word-level stops (help, version, refusals) end the parse before validation. Relations are
  // validated before defaults are applied, so a default never satisfies a requirement or causes a
  // conflict.
  std::expected<ArgMatches, ParserExit> run(std::span<const std::string> args) {
    if (auto stop = read_words(args)) return std::unexpected(std::move(*stop));
    if (auto refusal = validate()) {
      // A missing subcommand under help_on_missing_subcommand answers with the short help and
      // status 2 instead of an error.
      if (help_instead_) return std::unexpected(ParserExit{render_help(cmd_, false), 2});
      return std::unexpected(render_refusal(cmd_, *refusal));
    }
    if (auto refusal = apply_defaults()) return std::unexpected(render_refusal(cmd_, *refusal));
    return std::move(m_);
  }

 private:
  std::optional<ParserExit> read_words(std::span<const std::string> args) {
    bool only_positionals = false;
    // After a multiple-values option takes its first value, later words that do not look like
    // options become more of its values. For example, "--in a b -x" gives --in the values a and b.
    const Arg* pending = nullptr;  // an option still taking following words
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& word = args[i];
      if (only_positionals) {
        if (auto r = add_positional(word)) return render_refusal(cmd_, *r);
        continue;
      }
      if (word == "--") {
        only_positionals = true;
        pending = nullptr;
        continue;
      }
      // A lone "-" does not look like an option, so it can be a value or fill a positional.
      const bool looks_like_option = word.size() > 1 && word[0] == '-';
      if (pending && !looks_like_option) {
        if (auto r = add_values(*pending, word)) return render_refusal(cmd_, *r);
        continue;
      }
      pending = nullptr;
      // Only the first '=' splits the word, so "--opt=a=b" hands "a=b" to the option as its
      // attached value.
      if (word.starts_with("--")) {
        const std::string_view body = std::string_view(word).substr(2);
        const size_t eq = body.find('=');
        const std::string_view name = body.substr(0, eq);
        std::optional<std::string_view> attached;
        if (eq != std::string_view::npos) attached = body.substr(eq + 1);
        const Arg* arg = find_long(name);
        if (!arg) {
          return render_refusal(cmd_, {"unexpected argument '--" + utf8_lossy(name) + "' found"});
        }
        if (auto stop = take_option(*arg, attached, args, i, pending)) return stop;
        continue;
      }
      // Letters in a cluster are read in turn. Flags and counts use one letter each; the first
      // value-taking letter takes the rest of the word (after an optional "="), or the next word
      // when nothing remains. For example, "-vvB64K" counts v twice and gives B "64K".
      if (looks_like_option) {
        size_t j = 1;
        while (j < word.size()) {
          const char c = word[j];
          const Arg* arg = find_short(c);
          if (!arg) {
            size_t len = 1;
            bool ok = true;
            // The unknown letter may begin a multi-byte character, so its length is measured and
            // the refusal quotes the whole character.
            text_detail::decode_one(word, j, len, ok);
            return render_refusal(
                cmd_, {"unexpected argument '-" + utf8_lossy(word.substr(j, len)) + "' found"});
          }
          if (arg->takes_value()) {
            std::string_view rest = std::string_view(word).substr(j + 1);
            if (rest.starts_with("=")) rest.remove_prefix(1);
            std::optional<std::string_view> attached;
            if (!rest.empty()) attached = rest;
            if (auto stop = take_option(*arg, attached, args, i, pending)) return stop;
            break;
          }
          if (auto stop = take_option(*arg, std::nullopt, args, i, pending)) return stop;
          ++j;
        }
        continue;
      }
      // A word names a subcommand only before any positional has been filled. If the command has
      // no positionals, an unknown word is refused as an unrecognized subcommand; otherwise it
      // falls through to fill a positional.
      if (positional_index_ == 0 && !used_positional_ && !cmd_.subcommands.empty()) {
        if (const Command* sub = find_subcommand(word)) {
          // Every word after the subcommand's name belongs to it, and the parent reads no further.
          return descend(*sub, args.subspan(i + 1));
        }
        if (positionals_.empty()) {
          return render_refusal(cmd_, {"unrecognized subcommand '" + utf8_lossy(word) + "'"});
        }
      }
      if (auto r = add_positional(word)) return render_refusal(cmd_, *r);
    }
    return std::nullopt;
  }

  // Parses a copy so the child's usage name can read "parent sub" without changing the definition.
  // The shared counter keeps positions rising across both levels, and any exit from the child
  // becomes the parent's exit.
  std::optional<ParserExit> descend(const Command& sub, std::span<const std::string> rest) {
    Command child = sub;
    if (!child.usage_name) child.usage_name = cmd_.shown_name() + " " + sub.name;
    Parser parser(child, counter_);
    auto matches = parser.run(rest);
    if (!matches) return std::move(matches).error();
    m_.subcommand_name_ = sub.name;
    m_.subcommand_ = std::make_shared<ArgMatches>(std::move(*matches));
    return std::nullopt;
  }

  // One occurrence of a named option, with the value attached to its word
  // if any; takes its value from the next word when it needs one.
  std::optional<ParserExit> take_option(const Arg& arg, std::optional<std::string_view> attached,
                                        std::span<const std::string> args, size_t& i,
                                        const Arg*& pending) {
    // Help and version end the parse at once with status 0, even when later words would be
    // refused.
    switch (arg.kind) {
      case ArgKind::kShortHelp:
      case ArgKind::kFullHelp:
        return ParserExit{render_help(cmd_, arg.kind == ArgKind::kFullHelp), 0};
      case ArgKind::kVersion:
        return ParserExit{cmd_.shown_name() + " " + cmd_.version.value_or("") + "\n", 0};
      case ArgKind::kFlag:
      case ArgKind::kCount:
        // Only a long option can carry an attached value here (e.g. "--verbose=x"); the short path
        // passes none for flags and counts.
        if (attached) {
          return render_refusal(cmd_, {"unexpected value '" + utf8_lossy(*attached) + "' for '" +
                                       arg_display(arg) + "' found; no more were expected"});
        }
        if (auto r = occur(arg)) return render_refusal(cmd_, *r);
        return std::nullopt;
      case ArgKind::kValue:
      case ArgKind::kRepeatable:
        break;
    }
    std::string_view value;
    if (attached) {
      value = *attached;
    } else if (i + 1 < args.size() && args[i + 1] != "--" &&
               (arg.hyphen_values || args[i + 1] == "-" || !args[i + 1].starts_with("-"))) {
      value = args[++i];
    } else {
      std::string message =
          "a value is required for '" + arg_display(arg) + "' but none was supplied";
      if (arg.value_type == ValueType::kChoice) {
        message += "\n  [possible values: " + possible_value_list(arg) + "]";
      }
      return render_refusal(cmd_, {std::move(message)});
    }
    // The occurrence is recorded before the values, so an occurrence's position is lower than the
    // positions of its own values.
    if (auto r = occur(arg)) return render_refusal(cmd_, *r);
    if (auto r = add_values(arg, value)) return render_refusal(cmd_, *r);
    if (arg.max_values > 1) pending = &arg;
    return std::nullopt;
  }

  // Records one occurrence of `arg` on the command line.
  std::optional<Refusal> occur(const Arg& arg) {
    // Flags and single-value options may not repeat. Counts and repeatables accumulate
    // occurrences.
    ArgMatches::Entry& e = *m_.entry(arg.id);
    if ((arg.kind == ArgKind::kFlag || arg.kind == ArgKind::kValue) &&
        e.source == ValueSource::kCommandLine) {
      return Refusal{"the argument '" + arg_display(arg) + "' cannot be used multiple times"};
    }
    // Overriding works in both directions: when either argument names the other, the partner
    // already given is reset to absent, so the one typed last wins. A partner not yet given is
    // left alone.
    for (const Arg& other : cmd_.args) {
      if (other.id == arg.id) continue;
      const bool related = std::find(arg.overridden.begin(), arg.overridden.end(), other.id) !=
                               arg.overridden.end() ||
                           std::find(other.overridden.begin(), other.overridden.end(), arg.id) !=
                               other.overridden.end();
      if (!related) continue;
      ArgMatches::Entry& o = *m_.entry(other.id);
      if (o.source != ValueSource::kCommandLine) continue;
      o.source = ValueSource::kAbsent;
      o.occurrences = 0;
      o.occurrence_positions.clear();
      o.values.clear();
    }
    e.source = ValueSource::kCommandLine;
    ++e.occurrences;
    // Positions come from the shared counter and start at 1; 0 is left for defaults.
    e.occurrence_positions.push_back(++counter_);
    return std::nullopt;
  }

  std::optional<Refusal> add_values(const Arg& arg, std::string_view text) {
    ArgMatches::Entry& e = *m_.entry(arg.id);
    auto add_one = [&](std::string_view piece) -> std::optional<Refusal> {
      auto typed = convert(arg, piece);
      if (!typed) return std::move(typed).error();
      e.values.push_back(MatchedValue{std::string(piece), *typed, ++counter_});
      return std::nullopt;
    };
    if (!arg.value_delimiter) return add_one(text);
    size_t start = 0;
    for (;;) {
      const size_t cut = text.find(*arg.value_delimiter, start);
      // With delimiter ',', the text "1,,2" yields "1", "" and "2". Each piece is converted and
      // positioned separately, and the first refused piece stops the rest.
      if (auto r = add_one(text.substr(start, cut == std::string_view::npos ? cut : cut - start))) {
        return r;
      }
      if (cut == std::string_view::npos) return std::nullopt;
      start = cut + 1;
    }
  }

  std::optional<Refusal> add_positional(std::string_view word) {
    if (positional_index_ >= positionals_.size()) {
      return Refusal{"unexpected argument '" + utf8_lossy(word) + "' found"};
    }
    const Arg& arg = *positionals_[positional_index_];
    used_positional_ = true;
    if (auto r = occur_positional(arg)) return r;
    if (auto r = add_values(arg, word)) return r;
    // A positional with multiple values never advances the index, so it takes every remaining
    // positional word.
    if (arg.max_values <= 1) ++positional_index_;
    return std::nullopt;
  }

  // Unlike occur, there is no repeat check and no override handling. Each word filling the
  // positional counts as one occurrence.
  std::optional<Refusal> occur_positional(const Arg& arg) {
    ArgMatches::Entry& e = *m_.entry(arg.id);
    e.source = ValueSource::kCommandLine;
    ++e.occurrences;
    e.occurrence_positions.push_back(++counter_);
    return std::nullopt;
  }

  // On colliding names the first declared argument wins; check_command_definition refuses such
  // collisions.
  const Arg* find_long(std::string_view name) const {
    for (const Arg& arg : cmd_.args) {
      if (arg.long_name == name) return &arg;
      for (const ArgAlias& alias : arg.aliases) {
        if (alias.name == name) return &arg;
      }
    }
    return nullptr;
  }

  const Arg* find_short(char c) const {
    for (const Arg& arg : cmd_.args) {
      if (arg.short_letter == c) return &arg;
    }
    return nullptr;
  }

  // Unlike Command::find_subcommand, this also matches name_aliases.
  const Command* find_subcommand(std::string_view word) const {
    for (const Command& sub : cmd_.subcommands) {
      if (sub.name == word) return &sub;
      for (const ArgAlias& alias : sub.name_aliases) {
        if (alias.name == word) return &sub;
      }
    }
    return nullptr;
  }

  bool given(std::string_view id) const { return m_.given(id); }

  bool any_member_given(std::string_view group_id, std::string_view except) const {
    for (const std::string& member : cmd_.group_members(group_id)) {
      if (member != except && given(member)) return true;
    }
    return false;
  }

  // Does giving `a` rule out `b` (both given)?
  bool excludes(const Arg& a, const Arg& b) const {
    // Only a's own conflict list is consulted, naming b directly or through a group containing b.
    // validate asks in both directions.
    for (const std::string& c : a.conflicts) {
      if (c == b.id) return true;
      if (is_group(cmd_, c)) {
        auto members = cmd_.group_members(c);
        if (std::find(members.begin(), members.end(), b.id) != members.end()) return true;
      }
    }
    return false;
  }

  // Two arguments clash when they share a group allowing one member. That is either a group a
  // joins via in_group that is undeclared or declared without multiple and that b also joins, or
  // any declared single-member group whose members (declared plus joined) include both.
  bool single_member_group_shared(const Arg& a, const Arg& b) const {
    for (const std::string& g : a.groups) {
      const ArgGroup* group = cmd_.find_group(g);
      if (group && group->multiple) continue;
      if (std::find(b.groups.begin(), b.groups.end(), g) != b.groups.end()) return true;
    }
    for (const ArgGroup& group : cmd_.groups) {
      if (group.multiple) continue;
      auto members = cmd_.group_members(group.id);
      if (std::find(members.begin(), members.end(), a.id) != members.end() &&
          std::find(members.begin(), members.end(), b.id) != members.end()) {
        return true;
      }
    }
    return false;
  }

  // Given arguments, earliest typed first.
  std::vector<const Arg*> given_in_typed_order() const {
    std::vector<const Arg*> out;
    for (const Arg& arg : cmd_.args) {
      if (given(arg.id)) out.push_back(&arg);
    }
    // Sorted by first occurrence; stable_sort keeps declaration order for ties. Every given
    // argument has at least one position, because occur records one.
    std::stable_sort(out.begin(), out.end(), [&](const Arg* a, const Arg* b) {
      return m_.occurrence_positions(a->id).front() < m_.occurrence_positions(b->id).front();
    });
    return out;
  }

  // Runs in a fixed order and stops at the first failing stage: required subcommand, exclusive
  // arguments, conflicts, then every missing requirement gathered into one message.
  std::optional<Refusal> validate() {
    if (cmd_.subcommand_required && !m_.subcommand_) {
      if (cmd_.help_on_missing_subcommand) {
        help_instead_ = true;
        // An empty refusal. run sees help_instead_ and renders the short help instead.
        return Refusal{};
      }
      std::string names;
      for (const Command& sub : cmd_.subcommands) {
        if (sub.hidden || sub.hidden_propagated) continue;
        if (!names.empty()) names += ", ";
        names += sub.name;
      }
      return Refusal{"'" + cmd_.shown_name() + "' requires a subcommand but one was not provided" +
                     (names.empty() ? std::string() : "\n  [subcommands: " + names + "]")};
    }
    const std::vector<const Arg*> typed = given_in_typed_order();
    for (const Arg* arg : typed) {
      // An exclusive argument is refused when anything else was typed alongside it.
      if (arg->is_exclusive && typed.size() > 1) {
        return Refusal{"the argument '" + arg_display(*arg) +
                       "' cannot be used with one or more of the other specified arguments"};
      }
    }
    // Only the earliest-typed argument with clashes is reported, listing every argument it clashes
    // with.
    for (const Arg* arg : typed) {
      std::vector<const Arg*> clashing;
      for (const Arg& other : cmd_.args) {
        if (&other == arg || !given(other.id)) continue;
        if (excludes(*arg, other) || excludes(other, *arg) ||
            single_member_group_shared(*arg, other)) {
          clashing.push_back(&other);
        }
      }
      if (clashing.empty()) continue;
      std::string message = "the argument '" + arg_display(*arg) + "' cannot be used with";
      if (clashing.size() == 1) {
        message += " '" + arg_display(*clashing.front()) + "'";
      } else {
        message += ":";
        for (const Arg* other : clashing) message += "\n  " + arg_display(*other);
      }
      return Refusal{std::move(message)};
    }
    std::vector<std::string> missing;
    // Deduplicated by shown text, so an argument that is both required and required by another
    // appears once.
    auto note_missing = [&](std::string shown_name) {
      if (std::find(missing.begin(), missing.end(), shown_name) == missing.end()) {
        missing.push_back(std::move(shown_name));
      }
    };
    for (const Arg& arg : cmd_.args) {
      if (!arg.required || given(arg.id)) continue;
      bool excused = false;
      for (const std::string& other : arg.required_unless_ids) excused = excused || given(other);
      if (!excused) note_missing(required_display(arg));
    }
    for (const Arg* arg : typed) {
      for (const std::string& needed : arg->requirements) {
        // A requirement naming an argument needs that argument. Otherwise it is treated as a
        // group, and any one member satisfies it.
        if (const Arg* other = cmd_.find_arg(needed)) {
          if (!given(needed)) note_missing(required_display(*other));
        } else if (!any_member_given(needed, "")) {
          note_missing(group_display(needed));
        }
      }
    }
    for (const ArgGroup& group : cmd_.groups) {
      if (group.required && !any_member_given(group.id, "")) note_missing(group_display(group.id));
    }
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      for (const std::string& name : missing) message += "\n  " + name;
      return Refusal{std::move(message)};
    }
    return std::nullopt;
  }

  // Sets required on a copy before asking arg_display, leaving the definition unchanged.
  std::string required_display(const Arg& arg) const {
    Arg copy = arg;
    copy.required = true;
    return arg_display(copy);
  }

  // For example, members a and b give "<" + display of a + "|" + display of b + ">". Every member
  // must be an argument of this command.
  std::string group_display(std::string_view group_id) const {
    std::string out = "<";
    for (const std::string& member : cmd_.group_members(group_id)) {
      if (out.size() > 1) out += "|";
      out += arg_display(*cmd_.find_arg(member));
    }
    return out + ">";
  }

  // Only value-taking arguments get default values here; flag defaults are read by
  // ArgMatches::flag. An argument reset by an override is absent again and gets its default. A
  // default that fails conversion is refused like typed input.
  std::optional<Refusal> apply_defaults() {
    for (const Arg& arg : cmd_.args) {
      if (!arg.takes_value() || !arg.default_text) continue;
      ArgMatches::Entry& e = *m_.entry(arg.id);
      if (e.source != ValueSource::kAbsent) continue;
      auto typed = convert(arg, *arg.default_text);
      if (!typed) return std::move(typed).error();
      e.source = ValueSource::kDefault;
      // Position 0 marks the value as a default.
      e.values.push_back(MatchedValue{*arg.default_text, *typed, 0});
    }
    return std::nullopt;
  }

 private:
  // For a subcommand this refers to the copy made in descend, which outlives this parser.
  const Command& cmd_;
  bool help_instead_ = false;
  // Shared by a parser and every child parser it starts.
  size_t& counter_;
  ArgMatches m_;
  // Pointers into cmd_.args, in declaration order.
  std::vector<const Arg*> positionals_;
  size_t positional_index_ = 0;
  // Set once any word fills a positional. After that, later words are never tried as subcommands.
  bool used_positional_ = false;
};

// Reports a reader asking for the wrong kind or type, then aborts the process.
[[noreturn]] void mismatch(std::string_view id, std::string_view detail) {
  std::string text =
      "Mismatch between definition and access of `" + std::string(id) + "`. " + std::string(detail);
  print_stderr_line(text);
  std::abort();
}

// Type names used only in mismatch messages.
const char* type_name(ValueType type) {
  switch (type) {
    case ValueType::kText:
      return "text";
    case ValueType::kRaw:
      return "raw string";
    case ValueType::kSigned:
      return "signed integer";
    case ValueType::kUnsigned:
      return "unsigned integer";
    case ValueType::kChoice:
      return "choice";
    case ValueType::kCustom:
      return "parsed value";
  }
  return "value";
}

}  // namespace

std::expected<ArgMatches, ParserExit> parse_command_line(const Command& command,
                                                         std::span<const std::string> args) {
  // Starts at 0, so the first recorded position is 1 and 0 stays free for defaults.
  size_t counter = 0;
  Parser parser(command, counter);
  return parser.run(args);
}

int print_parser_exit(const ParserExit& exit) {
  std::string_view text = exit.text;
  // One trailing newline is dropped before the text goes to the line printers. A nonzero status
  // goes to standard error and is returned as is.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (exit.status != 0) {
    print_stderr_line(text);
    return exit.status;
  }
  // A display goes to standard output. If the write fails, the error is reported with the "vez: "
  // prefix and the status becomes 1.
  if (auto written = write_stdout_line(text); !written) {
    print_error_line("vez: ", written.error());
    return 1;
  }
  return 0;
}

// Linear search by identifier. Entries exist only for arguments of the definition that was parsed.
ArgMatches::Entry* ArgMatches::entry(std::string_view id) {
  for (Entry& e : entries) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

const ArgMatches::Entry* ArgMatches::entry(std::string_view id) const {
  return const_cast<ArgMatches*>(this)->entry(id);
}

bool ArgMatches::defines(std::string_view id) const { return entry(id) != nullptr; }

ValueSource ArgMatches::source(std::string_view id) const {
  const Entry* e = entry(id);
  return e ? e->source : ValueSource::kAbsent;
}

// An unknown identifier is an error, and a wrong kind aborts. A given flag reads true. Otherwise
// the flag is true only when its default text is exactly "true", so a flag without a default reads
// false.
Result<bool> ArgMatches::flag(std::string_view id) const {
  const Entry* e = entry(id);
  if (!e) return fail("the following required argument was not provided: " + std::string(id));
  if (e->kind != ArgKind::kFlag) mismatch(id, "it is not a flag");
  if (e->source == ValueSource::kCommandLine) return true;
  return e->flag_default == "true";
}

Result<uint8_t> ArgMatches::count(std::string_view id) const {
  const Entry* e = entry(id);
  if (!e) return fail("the following required argument was not provided: " + std::string(id));
  if (e->kind != ArgKind::kCount) mismatch(id, "it is not a count");
  // Saturates: 300 occurrences read 255.
  return static_cast<uint8_t>(std::min(e->occurrences, 255u));
}

// Includes a default value, since defaults are stored as values too.
std::optional<std::string> ArgMatches::one(std::string_view id) const {
  const Entry* e = entry(id);
  if (!e || e->values.empty()) return std::nullopt;
  return e->values.front().text;
}

std::vector<std::string> ArgMatches::all(std::string_view id) const {
  std::vector<std::string> out;
  for (const MatchedValue& v : values(id)) out.push_back(v.text);
  return out;
}

std::optional<int64_t> ArgMatches::one_signed(std::string_view id) const {
  const Entry* e = entry(id);
  if (!e || e->values.empty()) return std::nullopt;
  // Checked against the stored variant, not the declared type. For example, a custom parser
  // returning an unsigned number makes this abort.
  const auto* n = std::get_if<int64_t>(&e->values.front().typed);
  if (!n)
    mismatch(id,
             std::string("its values are of type ") + type_name(e->type) + ", not signed integers");
  return *n;
}

// A choice reads back the index of the chosen value here.
std::optional<uint64_t> ArgMatches::one_unsigned(std::string_view id) const {
  const Entry* e = entry(id);
  if (!e || e->values.empty()) return std::nullopt;
  const auto* n = std::get_if<uint64_t>(&e->values.front().typed);
  if (!n)
    mismatch(id, std::string("its values are of type ") + type_name(e->type) +
                     ", not unsigned integers");
  return *n;
}

// Unknown identifiers give an empty list. Every stored value must hold an unsigned number, or the
// process aborts.
std::vector<uint64_t> ArgMatches::all_unsigned(std::string_view id) const {
  std::vector<uint64_t> out;
  const Entry* e = entry(id);
  if (!e) return out;
  for (const MatchedValue& v : e->values) {
    const auto* n = std::get_if<uint64_t>(&v.typed);
    if (!n)
      mismatch(id, std::string("its values are of type ") + type_name(e->type) +
                       ", not unsigned integers");
    out.push_back(*n);
  }
  return out;
}

// The span points into this ArgMatches and stays valid only while it is not modified.
std::span<const MatchedValue> ArgMatches::values(std::string_view id) const {
  const Entry* e = entry(id);
  if (!e) return {};
  return e->values;
}

std::span<const size_t> ArgMatches::occurrence_positions(std::string_view id) const {
  const Entry* e = entry(id);
  if (!e) return {};
  return e->occurrence_positions;
}

// Entries follow declaration order, so the identifiers do too. Defaults are not counted as given.
std::vector<std::string> ArgMatches::given_ids() const {
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    if (e.source == ValueSource::kCommandLine) out.push_back(e.id);
  }
  return out;
}

}  // namespace vez
