/*
 * Implements `vez completion`: it prints the shell adapters, lists and edits the endpoint
 * suggestion cache, and serves the two hidden entry points the adapters call on each request.
 * run_completion_command first matches the adapters' exact argument forms as raw bytes and answers
 * them without the parser. Any other form is parsed against the services' definition or the
 * built-in one. A completion request gets words, either passed in or split from the bash line, and
 * asks complete_words for candidates. It writes them as shell records and, unless
 * VEZ_COMPLETION_DEBUG is set, turns any error into an empty answer.
 */
#include "completion/command.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "completion/adapters.h"
#include "completion/engine.h"
#include "output/output.h"
#include "platform/fd_io.h"
#include "session/completion_cache.h"
#include "session/endpoint_text.h"

namespace vez {
namespace {

// Only the variable's presence matters.
bool completion_debug() { return std::getenv("VEZ_COMPLETION_DEBUG") != nullptr; }

// A failure to find candidates becomes an empty list, so the shell shows no matches; the error is
// printed only in debug mode.
Result<Candidates> quiet_candidates(Result<Candidates> result) {
  if (result) return result;
  if (completion_debug()) print_error_line("vez completion: ", result.error());
  return Candidates{};
}

Status write_stdout(std::string_view text) { return platform::write_all(STDOUT_FILENO, text); }

// The stored user is passed on as a view only when it is present.
std::string shown_endpoint(const std::optional<std::string>& user, std::string_view host,
                           std::optional<uint16_t> port) {
  return format_endpoint_text(false, user ? std::optional<std::string_view>(*user) : std::nullopt,
                              host, port);
}

Result<int> run_complete(const CompletionServices& services, CompletionShell shell, size_t index,
                         std::vector<std::string> words) {
  // Unless debug mode is on, diagnostics are silenced before any work, and a failure to silence
  // them fails the request.
  if (!completion_debug()) VEZ_TRY(silence_completion_diagnostics());
  VEZ_TRY(Candidates candidates,
          quiet_candidates(complete_words(services, index, std::move(words))));
  VEZ_TRY(write_completion_records(shell, candidates));
  return 0;
}

std::optional<CompletionShell> shell_named(std::string_view name) {
  if (name == "bash") return CompletionShell::kBash;
  if (name == "zsh") return CompletionShell::kZsh;
  if (name == "fish") return CompletionShell::kFish;
  return std::nullopt;
}

// A decimal INDEX the parser would take (digits only, at most UINT32_MAX).
std::optional<size_t> index_named(std::string_view text) {
  // More than ten digits always exceeds UINT32_MAX, and ten digits reach at most 9999999999, far
  // below uint64 overflow.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<size_t>(value);
}

Result<int> run_complete_bash(const CompletionServices& services, std::string_view replacement,
                              std::string_view line) {
  if (!completion_debug()) VEZ_TRY(silence_completion_diagnostics());
  // The cursor's word is copied before the words are moved into complete_words, because stripping
  // needs it afterwards.
  SplitLine split = split_completion_line(line);
  const std::string current = split.words[split.index];
  VEZ_TRY(Candidates candidates,
          quiet_candidates(complete_words(services, split.index, std::move(split.words))));
  // Trims from each candidate the part of the word that Readline keeps and does not replace.
  strip_replacement_prefix(current, replacement, candidates);
  VEZ_TRY(write_completion_records(CompletionShell::kBash, candidates));
  return 0;
}

}  // namespace

Command completion_command_definition() {
  Command cmd("vez completion");
  cmd.about = "Generate shell completion and manage its disposable local cache";
  cmd.long_about =
      "Generate dynamic shell completion and manage its disposable local endpoint cache. Path "
      "completion includes permissions, ownership, size and modification time in match lists. "
      "The cache contains suggestions learned from successful SSH connections. It is safe to "
      "clear and never contains paths, credentials, or transfer history.";
  cmd.subcommand_required = true;
  cmd.help_on_missing_subcommand = true;

  for (const auto& [name, about] :
       {std::pair<std::string_view, std::string_view>{"bash", "Print the Bash completion adapter"},
        {"zsh", "Print the Zsh completion adapter"},
        {"fish", "Print the fish completion adapter"}}) {
    Command shell{std::string(name)};
    shell.about = std::string(about);
    cmd.add_subcommand(std::move(shell));
  }

  Command cache("cache");
  cache.about = "Inspect or clear disposable local endpoint suggestions";
  cache.subcommand_required = true;
  cache.help_on_missing_subcommand = true;
  Command list("list");
  list.about = "List learned endpoint suggestions, most recently used first";
  cache.add_subcommand(std::move(list));
  Command forget("forget");
  forget.about = "Forget one exact native endpoint spelling";
  forget.add(Arg::positional("endpoint")
                 .value_name("ENDPOINT")
                 .require()
                 .help("Endpoint to forget: [USER@]HOST[:PORT], e.g. deploy@build.example:2222"));
  cache.add_subcommand(std::move(forget));
  Command clear("clear");
  clear.about = "Remove all learned endpoint suggestions";
  cache.add_subcommand(std::move(clear));
  cmd.add_subcommand(std::move(cache));

  Command complete("__complete");
  complete.about = "Internal dynamic-completion entry point";
  complete.hidden = true;
  complete.add(Arg::positional("shell").value_name("SHELL").require().choices(
      {{"bash", "", false}, {"zsh", "", false}, {"fish", "", false}}));
  complete.add(Arg::positional("index")
                   .value_name("INDEX")
                   .require()
                   .unsigned_range(0, UINT32_MAX)
                   .help("Zero-based index of the word containing the cursor"));
  complete.add(
      Arg::positional("words").value_name("WORDS").multiple_values().allow_hyphen_values().help(
          "Dequoted command words, including argv[0]"));
  cmd.add_subcommand(std::move(complete));

  Command complete_bash("__complete-bash");
  complete_bash.about = "Internal Bash entry point that preserves SSH word-break characters";
  complete_bash.hidden = true;
  complete_bash.add(Arg::positional("replacement")
                        .value_name("REPLACEMENT")
                        .require()
                        .allow_hyphen_values()
                        .help("Current fragment that Readline will replace"));
  complete_bash.add(Arg::positional("line").value_name("LINE").require().allow_hyphen_values().help(
      "Command line through the cursor, already sliced by Bash"));
  cmd.add_subcommand(std::move(complete_bash));
  return cmd;
}

Result<int> run_completion_command(const CompletionServices& services,
                                   std::span<const std::string> args) {
  // Exactly four arguments with "--" third is the bash adapter's form. It is taken as bytes,
  // skipping the parser.
  if (args.size() == 4 && args[0] == "__complete-bash" && args[2] == "--") {
    return run_complete_bash(services, args[1], args[3]);
  }
  // The adapters' form of `__complete` is taken as bytes too: the words are
  // what the user typed, names that are not UTF-8 included, which the
  // parser would refuse on a terminal the request must keep quiet.
  if (args.size() >= 4 && args[0] == "__complete" && args[3] == "--") {
    const std::optional<CompletionShell> shell = shell_named(args[1]);
    const std::optional<size_t> index = index_named(args[2]);
    // A shell name or index that the fast path cannot read falls through to the parser, which
    // reports it.
    if (shell && index) {
      return run_complete(services, *shell, *index,
                          std::vector<std::string>(args.begin() + 4, args.end()));
    }
  }
  // The services may supply the definition; without the hook or without a result, the built-in
  // definition is used.
  std::optional<Command> definition =
      services.definition ? services.definition("completion") : std::nullopt;
  if (!definition) definition = completion_command_definition();
  auto parsed = parse_command_line(*definition, args);
  if (!parsed) return print_parser_exit(parsed.error());
  const ArgMatches* sub = parsed->subcommand();
  const std::string_view name = parsed->subcommand_name();
  if (sub == nullptr) return fail("a subcommand is required");

  // Each adapter is written unchanged, and exactly one name can match.
  if (name == "bash") VEZ_TRY(write_stdout(kBashCompletionAdapter));
  if (name == "zsh") VEZ_TRY(write_stdout(kZshCompletionAdapter));
  if (name == "fish") VEZ_TRY(write_stdout(kFishCompletionAdapter));
  if (name == "bash" || name == "zsh" || name == "fish") return 0;

  if (name == "cache") {
    const ArgMatches* action = sub->subcommand();
    const std::string_view verb = sub->subcommand_name();
    if (action == nullptr) return fail("a subcommand is required");
    if (verb == "list") {
      VEZ_TRY(std::vector<CachedEndpoint> entries, read_completion_cache());
      // An empty cache prints one notice line, and the loop below then writes nothing.
      if (entries.empty()) {
        VEZ_TRY(write_stdout_line("completion endpoint cache is empty"));
      }
      for (const CachedEndpoint& entry : entries) {
        // Every cached endpoint goes through render_terminal_safe_text before it reaches the
        // terminal.
        VEZ_TRY(write_stdout_line(
            render_terminal_safe_text(shown_endpoint(entry.user, entry.host, entry.port))));
      }
      return 0;
    }
    if (verb == "forget") {
      const std::string text = action->one("endpoint").value_or("");
      // The endpoint text is parsed by the services' parser; without one, the command fails.
      if (!services.parse_endpoint) return fail("no endpoint parser");
      VEZ_TRY(CompletionEndpoint endpoint, services.parse_endpoint(text));
      const std::string shown = shown_endpoint(endpoint.user, endpoint.host, endpoint.port);
      bool removed = false;
      // A named endpoint is not looked up in the cache, so removed stays false and it is reported
      // as not cached.
      if (!endpoint.named) {
        // The entry is matched by user, host and port, with the fourth field given as 0.
        VEZ_TRY(removed, forget_completion_endpoint(
                             CachedEndpoint{endpoint.user, endpoint.host, endpoint.port, 0}));
      }
      VEZ_TRY(write_stdout_line(
          render_terminal_safe_text(removed ? "forgot " + shown : shown + " was not cached")));
      return 0;
    }
    if (verb == "clear") {
      VEZ_TRY(bool cleared, clear_completion_cache());
      VEZ_TRY(write_stdout_line(cleared ? "completion endpoint cache cleared"
                                        : "completion endpoint cache was already empty"));
      return 0;
    }
    return fail("a subcommand is required");
  }

  if (name == "__complete") {
    // An absent or unknown shell falls back to bash, and an absent index falls back to 0.
    const CompletionShell shell =
        shell_named(sub->one("shell").value_or("")).value_or(CompletionShell::kBash);
    const uint64_t index = sub->one_unsigned("index").value_or(0);
    std::vector<std::string> words = sub->all("words");
    return run_complete(services, shell, static_cast<size_t>(index), std::move(words));
  }
  if (name == "__complete-bash") {
    return run_complete_bash(services, sub->one("replacement").value_or(""),
                             sub->one("line").value_or(""));
  }
  return fail("a subcommand is required");
}

// Splits the bash line up to the cursor the way the shell would. Blanks end words, quotes group
// text, and backslashes escape. A newline, "&", "(", ")", ";" or "|" drops every earlier word, so
// only the last command is completed.
SplitLine split_completion_line(std::string_view line) {
  enum class Quote { kNone, kSingle, kDouble };
  SplitLine out;
  std::string word;
  bool started = false;
  Quote quote = Quote::kNone;
  const auto end_word = [&] {
    if (started) out.words.push_back(std::move(word));
    word.clear();
    started = false;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const bool has_next = i + 1 < line.size();
    switch (quote) {
      case Quote::kNone:
        if (c == ' ' || c == '\t') {
          end_word();
        } else if (c == '\n' || c == '&' || c == '(' || c == ')' || c == ';' || c == '|') {
          end_word();
          // Words before a separator belong to an earlier command: "a; vez co" gives ["vez",
          // "co"].
          out.words.clear();
        } else if (c == '\'') {
          quote = Quote::kSingle;
          // An opening quote starts a word even if nothing follows, so '' yields an empty word.
          started = true;
        } else if (c == '"') {
          quote = Quote::kDouble;
          started = true;
        } else if (c == '\\') {
          // A trailing backslash is kept literally, and a backslash before a newline is a line
          // continuation that drops both characters.
          if (!has_next) {
            word += '\\';
            started = true;
          } else if (line[i + 1] == '\n') {
            ++i;
          } else {
            word += line[++i];
            started = true;
          }
        } else {
          word += c;
          started = true;
        }
        break;
      case Quote::kSingle:
        // Inside single quotes, everything up to the closing quote is literal.
        if (c == '\'') {
          quote = Quote::kNone;
        } else {
          word += c;
        }
        break;
      case Quote::kDouble:
        if (c == '"') {
          quote = Quote::kNone;
        } else if (c == '\\' && has_next &&
                   (line[i + 1] == '"' || line[i + 1] == '$' || line[i + 1] == '\\' ||
                    line[i + 1] == '`')) {
          word += line[++i];
        } else if (c == '\\' && has_next && line[i + 1] == '\n') {
          ++i;
        } else {
          word += c;
        }
        break;
    }
  }
  // An unclosed quote still yields its word. A line ending in a blank or separator gets an empty
  // word, so the cursor's word is always last: "vez " gives ["vez", ""] with index 1.
  if (started) {
    out.words.push_back(std::move(word));
  } else {
    out.words.emplace_back();
  }
  out.index = out.words.size() - 1;
  return out;
}

void strip_replacement_prefix(std::string_view current, std::string_view replacement,
                              Candidates& candidates) {
  // Acts only when the replacement is a proper suffix of the current word. For example, current
  // "host:/tm" with replacement "/tm" gives cut "host:", and "host:/tmp/" becomes "/tmp/".
  if (current.size() <= replacement.size() || !current.ends_with(replacement)) return;
  size_t k = current.size() - replacement.size();
  // If an "@" sits just before the replaced part, it stays in each value: current "me@ho" with
  // replacement "ho" gives cut "me", and "me@host" becomes "@host".
  if (current[k - 1] == '@') --k;
  const std::string_view cut = current.substr(0, k);
  for (CompletionCandidate& candidate : candidates) {
    // Candidates that do not start with the cut are left whole.
    if (std::string_view(candidate.value).starts_with(cut)) candidate.value.erase(0, k);
  }
}

}  // namespace vez
