// The one help layout every command definition gets before it is parsed
// against or printed: the help options (-h/--help for the short help,
// --help-all for the full help, -V/--version where the command has a
// version), the choice of options shown in the short help, an "Advanced:"
// label on expert subcommands, a closing line in the short help that points
// to the full help, and a footer in the full help (advanced commands, the
// default-option variable, the documentation address). The copy-family
// commands (cp, rsync, rm, map, clean-partials) first get their own
// placement: which options are primary, their headings, a few short help
// texts that differ by command, and for cp the order of the sections.
//
// Every builder of a definition outside the copy family ends with
// render_command_help; the copy-family definitions are passed through
// apply_copy_family_help by whoever parses or prints them.
#pragma once

#include <optional>
#include <string_view>

#include "args/command.h"

namespace vez {

// The web address shown after "Documentation: " in every full help.
extern const std::string_view kDocumentationAddress;

// apply_help_layout with the definition's own name as its command path.
Command render_command_help(Command command);

// Lays out `command`, whose full command path (such as "vez persist
// receive") is `path`, and every subcommand beneath it.
Command apply_help_layout(Command command, std::string_view path);

// The "Advanced: " summary of an expert command, by exact full path.
std::optional<std::string_view> advanced_command_summary(std::string_view path);

enum class CopyFamilyKind : unsigned char { kCp, kRsync, kRm, kMap, kCleanPartials };

// The kind named by a definition name ("vez cp", ...), or nullopt.
std::optional<CopyFamilyKind> copy_family_kind(std::string_view name);

// Places every option of a copy-family definition, sorts the sections of
// "vez cp", then applies render_command_help.
Command apply_copy_family_help(Command command);

// Places one option: a hidden option is left alone; any other is shown in
// the short help exactly when it is primary for the command, gets the
// command's heading for its identifier, and, for a few identifiers, the
// command's own short help text.
void place_copy_family_option(Arg& arg, CopyFamilyKind kind);

// The help section of an option of "vez cp" by identifier, with its order
// number ("Other options", 10, for identifiers not listed).
struct CopySection {
  std::string_view heading;
  int order;
};
CopySection copy_option_section(std::string_view id);

}  // namespace vez
