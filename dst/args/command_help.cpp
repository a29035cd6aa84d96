// Help is rendered the same way whatever the terminal: no line is wrapped
// (texts keep the line breaks they were written with), and the width used
// to decide whether help texts start beside their options or on the next
// line is fixed at 100 columns. Both forms list, in this order, the
// subcommands, the positional arguments and options without a heading, and
// then one section per heading in the order the argument list first
// mentions it. The full form puts every help text on its own lines, one
// blank line between options, and lists the possible values of an option
// with their own help texts.
#include <algorithm>

#include "args/command.h"
#include "base/text.h"

namespace vez {
namespace {

constexpr size_t kWidth = 100;
constexpr size_t kNextLineIndent = 10;

// Returns the width of the widest line, counted in code points and not display columns: "ab\ncde"
// gives 3, and an empty text gives 0.
size_t width_of(std::string_view text) {
  size_t widest = 0, current = 0;
  for_each_code_point(text, [&](char32_t c) {
    if (c == '\n') {
      current = 0;
    } else {
      widest = std::max(widest, ++current);
    }
  });
  return widest;
}

std::string spaces(size_t n) { return std::string(n, ' '); }

// Adds `indent` spaces after each newline, so further lines line up under the first line, which
// the caller has already placed.
std::string indent_lines(std::string_view text, size_t indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += spaces(indent);
  }
  return out;
}

// Falls back to the id when no value names are given. Optional positionals get square brackets and
// all else gets angle brackets. "..." means more values are accepted than names are listed: names
// {FILE} with max_values 3 give "<FILE>...".
std::string value_names_text(const Arg& arg, bool required) {
  std::vector<std::string> names = arg.value_names;
  if (names.empty()) names.push_back(arg.id);
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    if (arg.is_positional() && !required) {
      out += "[" + names[i] + "]";
    } else {
      out += "<" + names[i] + ">";
    }
  }
  if (arg.max_values > names.size()) out += "...";
  return out;
}

// The switches of an option as its help row shows them.
std::string switch_text(const Arg& arg) {
  if (arg.is_positional()) return value_names_text(arg, arg.required);
  std::string out;
  if (arg.short_letter && arg.long_name) {
    out = std::string("-") + *arg.short_letter + ", --" + *arg.long_name;
  } else if (arg.short_letter) {
    out = std::string("-") + *arg.short_letter;
  } else {
    // Four spaces stand in for the "-x, " of rows that have a short letter, so long names line up
    // in one column.
    out = "    --" + *arg.long_name;
  }
  if (arg.takes_value()) {
    out += ' ';
    out += value_names_text(arg, true);
  }
  if (arg.kind == ArgKind::kCount) out += "...";
  return out;
}

bool shown_in(const Arg& arg, bool full) {
  if (arg.hidden) return false;
  return full || !arg.hidden_in_short_help;
}

// True only in the full form, for a choice argument with at least one visible value that has its
// own help. Such values are then listed on lines of their own instead of inline.
bool lists_possible_values_with_help(const Arg& arg, bool full) {
  if (!full || arg.value_type != ValueType::kChoice) return false;
  for (const PossibleValue& v : arg.possible_values) {
    if (!v.hidden && !v.help.empty()) return true;
  }
  return false;
}

// Builds the notes in this order: default, visible aliases, then possible values unless they are
// listed separately. A default containing a space, tab or newline is quoted, so "a b" goes through
// debug_quote. The full form joins notes with newlines, the short form with spaces.
std::string special_values(const Arg& arg, bool full) {
  std::vector<std::string> parts;
  if (arg.takes_value() && arg.default_text) {
    const std::string& d = *arg.default_text;
    const bool blank = d.find_first_of(" \t\n") != std::string::npos;
    std::string part = "[default: ";
    part += blank ? debug_quote(d) : d;
    part += ']';
    parts.push_back(std::move(part));
  }
  std::string aliases;
  for (const ArgAlias& alias : arg.aliases) {
    if (!alias.visible) continue;
    if (!aliases.empty()) aliases += ", ";
    aliases += "--" + alias.name;
  }
  if (!aliases.empty()) parts.push_back("[aliases: " + aliases + "]");
  if (arg.value_type == ValueType::kChoice && !lists_possible_values_with_help(arg, full)) {
    std::string names;
    for (const PossibleValue& v : arg.possible_values) {
      if (v.hidden) continue;
      if (!names.empty()) names += ", ";
      names += v.name;
    }
    parts.push_back("[possible values: " + names + "]");
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += full ? "\n" : " ";
    out += parts[i];
  }
  return out;
}

// A short letter gives its lowercase form followed by 0 for lowercase or 1 for uppercase, so -v
// ("v0") comes before -V ("v1"). Otherwise the key is the long name. The "{" prefix sorts after
// lowercase ASCII letters, so id-only arguments come late.
std::string sort_key(const Arg& arg) {
  if (arg.short_letter) {
    const char c = *arg.short_letter;
    const bool lower = c >= 'a' && c <= 'z';
    std::string key(1, static_cast<char>(lower ? c : (c | 0x20)));
    key += lower ? '0' : '1';
    return key;
  }
  if (arg.long_name) return *arg.long_name;
  return "{" + arg.id;
}

// Moves from the end of a row's switches (`width` wide, in a column
// `longest` wide) to where its help text starts; returns the indentation of
// the text's further lines.
size_t start_help_text(std::string& out, bool next_line, size_t longest, size_t width) {
  if (next_line) {
    out += '\n';
    out += spaces(kNextLineIndent);
    return kNextLineIndent;
  }
  // The row began with two spaces, so padding by longest + 2 - width puts the text at column
  // longest + 4, where its further lines are indented too. For example, longest 10 and width 6
  // give 6 spaces and column 14.
  out += spaces(longest + 2 - width);
  return longest + 4;
}

// Whether help texts of a section start on the line after their switches.
bool help_on_next_line(size_t taken, size_t widest_help) {
  // `taken` is the switch column, longest + 4. Texts move below only when that column fits the
  // width, takes over 40% of it and leaves too little room. So taken 44 with a 60-wide text gives
  // true, while taken 30 keeps texts beside their switches at any width.
  return taken <= kWidth && taken * 100 > 40 * kWidth && widest_help > kWidth - taken;
}

void write_rows(std::string& out, std::vector<const Arg*> args, bool full) {
  // Rows with a display position come first, in position order, and the rest (SIZE_MAX) follow.
  // Ties go by sort_key, and the stable sort keeps declaration order for equal keys.
  std::stable_sort(args.begin(), args.end(), [](const Arg* a, const Arg* b) {
    const size_t pa = a->display_position.value_or(SIZE_MAX);
    const size_t pb = b->display_position.value_or(SIZE_MAX);
    if (pa != pb) return pa < pb;
    return sort_key(*a) < sort_key(*b);
  });
  size_t longest = 2;
  for (const Arg* arg : args) longest = std::max(longest, width_of(switch_text(*arg)));
  bool next_line = full;
  if (!next_line) {
    size_t widest = 0;
    for (const Arg* arg : args) {
      const std::string& h = arg->help_text ? *arg->help_text : arg->long_help_text.value_or("");
      widest = std::max(widest, width_of(h) + width_of(special_values(*arg, false)));
    }
    next_line = help_on_next_line(longest + 4, widest);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const Arg& arg = *args[i];
    if (i) out += next_line && full ? "\n\n" : "\n";
    const std::string sw = switch_text(arg);
    out += "  " + sw;
    std::string body;
    if (full) {
      // The full form prefers the long help and the short form the short help, each falling back
      // to the other.
      body = arg.long_help_text ? *arg.long_help_text : arg.help_text.value_or("");
    } else {
      body = arg.help_text ? *arg.help_text : arg.long_help_text.value_or("");
    }
    const std::string special = special_values(arg, full);
    if (!special.empty()) {
      if (!body.empty()) body += full ? "\n\n" : " ";
      body += special;
    }
    const size_t indent = start_help_text(out, next_line, longest, width_of(sw));
    out += indent_lines(body, indent);
    if (lists_possible_values_with_help(arg, full)) {
      if (!body.empty()) {
        out += "\n\n";
        out += spaces(indent);
      }
      out += "Possible values:";
      size_t widest_name = 0;
      for (const PossibleValue& v : arg.possible_values) {
        if (!v.hidden) widest_name = std::max(widest_name, width_of(v.name));
      }
      for (const PossibleValue& v : arg.possible_values) {
        if (v.hidden) continue;
        out += '\n';
        out += spaces(indent);
        out += "- ";
        out += v.name;
        if (!v.help.empty()) {
          out += ": ";
          // Padding after the colon aligns the value helps. Their further lines are indented 2
          // more, to the column where the names start after "- ".
          out += spaces(widest_name - width_of(v.name));
          out += indent_lines(v.help, indent + 2);
        }
      }
    }
  }
}

bool visible(const Command& sub) { return !sub.hidden && !sub.hidden_propagated; }

// Lists visible subcommands, choosing beside or below by the same rule as option rows but never
// using the full form. Each shows its short about, else the long one, followed by its visible name
// aliases.
void write_subcommands(std::string& out, const Command& command) {
  std::vector<const Command*> subs;
  size_t longest = 2;
  size_t widest = 0;
  for (const Command& sub : command.subcommands) {
    if (!visible(sub)) continue;
    subs.push_back(&sub);
    longest = std::max(longest, width_of(sub.name));
  }
  auto about_of = [](const Command& sub) {
    std::string about = sub.about ? *sub.about : sub.long_about.value_or("");
    std::string aliases;
    for (const ArgAlias& alias : sub.name_aliases) {
      if (!alias.visible) continue;
      if (!aliases.empty()) aliases += ", ";
      aliases += alias.name;
    }
    if (!aliases.empty()) {
      if (!about.empty()) about += ' ';
      about += "[aliases: ";
      about += aliases;
      about += ']';
    }
    return about;
  };
  for (const Command* sub : subs) widest = std::max(widest, width_of(about_of(*sub)));
  const bool next_line = help_on_next_line(longest + 4, widest);
  for (size_t i = 0; i < subs.size(); ++i) {
    if (i) out += "\n";
    out += "  " + subs[i]->name;
    const size_t indent = start_help_text(out, next_line, longest, width_of(subs[i]->name));
    out += indent_lines(about_of(*subs[i]), indent);
  }
}

// Each section after the first is preceded by a blank line. Arguments with a heading stay out of
// Arguments and Options. Headings are collected in first-mention order, even from arguments that
// are not shown. A heading whose members are all filtered out gets no section.
void write_sections(std::string& out, const Command& command, bool full) {
  bool first = true;
  auto begin = [&](std::string_view title) {
    if (!first) out += "\n\n";
    first = false;
    out += title;
    out += ":\n";
  };
  if (std::any_of(command.subcommands.begin(), command.subcommands.end(), visible)) {
    begin("Commands");
    write_subcommands(out, command);
  }
  std::vector<const Arg*> positionals, options;
  std::vector<std::string> headings;
  for (const Arg& arg : command.args) {
    if (arg.help_heading) {
      if (std::find(headings.begin(), headings.end(), *arg.help_heading) == headings.end()) {
        headings.push_back(*arg.help_heading);
      }
      continue;
    }
    if (!shown_in(arg, full)) continue;
    (arg.is_positional() ? positionals : options).push_back(&arg);
  }
  if (!positionals.empty()) {
    begin("Arguments");
    write_rows(out, positionals, full);
  }
  if (!options.empty()) {
    begin("Options");
    write_rows(out, options, full);
  }
  for (const std::string& heading : headings) {
    std::vector<const Arg*> members;
    for (const Arg& arg : command.args) {
      if (arg.help_heading == heading && shown_in(arg, full)) members.push_back(&arg);
    }
    if (members.empty()) continue;
    begin(heading);
    write_rows(out, members, full);
  }
}

// Drops leading empty lines and trailing blanks of every line and of the
// whole text, and ends the text with one newline.
std::string tidy(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start < text.size() && text[start] == '\n') ++start;
  // The `<=` lets a line start at the very end, so a text ending in a newline is handled as one
  // ending in an empty line. An empty text comes out as a single newline.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    out += line;
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  out += '\n';
  return out;
}

}  // namespace

// Builds the form used in the usage line: the long name alone when there is one, else the short
// letter, so "-o, --out <FILE>" shows as "--out <FILE>". A non-positional argument is expected to
// have one of the two.
std::string arg_display(const Arg& arg) {
  if (arg.is_positional()) return value_names_text(arg, arg.required);
  std::string out = arg.long_name ? "--" + *arg.long_name : std::string("-") + *arg.short_letter;
  if (arg.takes_value()) {
    out += ' ';
    out += value_names_text(arg, true);
  }
  if (arg.kind == ArgKind::kCount) out += "...";
  return out;
}

// An override is returned as it is. Otherwise the line holds the name, then "[OPTIONS]" if any
// visible optional non-action option exists, then each visible required option and each visible
// positional in declaration order. It ends with <COMMAND> or [COMMAND].
std::string render_usage(const Command& command) {
  if (command.usage_override) return *command.usage_override;
  std::string out = command.shown_name();
  const bool options_tag = std::any_of(command.args.begin(), command.args.end(), [](const Arg& a) {
    return !a.is_positional() && !a.is_action() && !a.hidden && !a.required;
  });
  if (options_tag) out += " [OPTIONS]";
  for (const Arg& arg : command.args) {
    if (arg.hidden || arg.is_positional() || !arg.required) continue;
    out += ' ';
    out += arg_display(arg);
  }
  for (const Arg& arg : command.args) {
    if (arg.hidden || !arg.is_positional()) continue;
    out += ' ';
    out += value_names_text(arg, arg.required);
  }
  if (std::any_of(command.subcommands.begin(), command.subcommands.end(), visible)) {
    out += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  }
  return out;
}

// Full help prefers long_about and after_long_help, falling back to the short forms. tidy then
// strips trailing blanks and leaves one final newline.
std::string render_help(const Command& command, bool full) {
  std::string out;
  if (command.before_help) out += *command.before_help + "\n\n";
  const std::optional<std::string>& about =
      full && command.long_about ? command.long_about : command.about;
  if (about) out += *about + "\n";
  out += "\nUsage: ";
  out += render_usage(command);
  out += "\n\n";
  write_sections(out, command, full);
  const std::optional<std::string>& after =
      full && command.after_long_help ? command.after_long_help : command.after_help;
  if (after) out += "\n\n" + *after;
  return tidy(out);
}

}  // namespace vez
