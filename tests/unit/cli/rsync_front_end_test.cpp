/*
 * Unit tests for the rsync-style front end, where parse_rsync turns the words after `vez rsync`
 * into a NativeInvocation record, a front-end refusal, or a parser exit. Accepted lines are
 * checked against a record built from plain_record and then edited per case, so each case names
 * only the fields it changes. Refusals are compared as exact text through refusal_text, and parser
 * exits through parser_exit. Files-from lists are read directly from a pipe or file, and also
 * through parse_rsync with standard input swapped by StdinFrom. One test changes a symlink's owner
 * with lchown, which the process must be permitted to do.
 */
#include "cli/rsync_front_end.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "cli/front_ends.h"
#include "cli/rsync_texts.h"
#include "front_end_results.h"
#include "testing/as_user.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"
#include "tune/transfer_tuning.h"

namespace vez {
namespace {

using testing::parser_exit;
using testing::refusal_text;
using testing::TempDir;
using testing::words;
using namespace std::string_literals;

// A command line and the front end's own refusal of it.
struct RefusalCase {
  // Words passed to parse_rsync; `text` must equal refusal_text of the result exactly.
  std::vector<std::string> args;
  std::string text;
};

// What `vez rsync SRC DEST` with no option gives the copy driver.
NativeInvocation plain_record(std::vector<std::string> operands) {
  // Clears recursive, links and times, whatever the default record holds for them, since a line
  // without -a or -rlt sets none of them.
  NativeInvocation inv;
  inv.recursive = inv.links = inv.times = false;
  // Every case in AcceptedCommandLinesAndTheirRecords starts from the operands {"a", "b"} and
  // overrides them only when its line differs.
  inv.rsync_operands = std::move(operands);
  return inv;
}

// Standard input replaced by a pipe holding `content` while it lives (the
// test may start with standard input closed).
class StdinFrom {
 public:
  // Restored by the destructor, so each block in StandardInputThroughTheFrontEnd sees only its own
  // content.
  explicit StdinFrom(const std::string& content) {
    // The lowest free descriptor at or above 3 is used, so the saved copy never lands on 0, 1 or
    // 2. If standard input is closed the call fails and -1 is kept, which tells the destructor to
    // close rather than restore.
    saved_ = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The whole content is written before anything reads, so it must fit in the pipe's buffer or
    // this write blocks; RecordsSpanningReads uses a file for that reason.
    EXPECT_EQ(::write(fds[1], content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    ::close(fds[1]);
    // With standard input closed, pipe2 may already have returned 0 as the read end; dup2 and
    // close would then close the pipe itself.
    if (fds[0] != STDIN_FILENO) {
      ::dup2(fds[0], STDIN_FILENO);
      ::close(fds[0]);
    }
  }
  // Returns descriptor 0 to the state found at construction: the saved copy when there was one,
  // closed otherwise.
  ~StdinFrom() {
    if (saved_ < 0) {
      ::close(STDIN_FILENO);
      return;
    }
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  // -1 means standard input was closed when the object was built.
  int saved_ = -1;
};

// Feeds `content` through a pipe to read_files_from_list and returns its entries or its error
// unchanged; like StdinFrom, the content must fit in the pipe's buffer.
Result<std::vector<std::string>> list_of(const std::string& content, bool from0) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(::write(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fds[1]);
  auto entries = read_files_from_list(fds[0], from0, std::nullopt);
  ::close(fds[0]);
  return entries;
}

// Pins the starting record, so plain_record's edits and each case's edits are all relative to
// NativeInvocation{}.
TEST(RsyncFrontEnd, InternalDefaultsAreTheDefaultRecord) {
  EXPECT_EQ(internal_defaults(), NativeInvocation{});
}

// Each case pairs a command line with an edit of the expected record; the loop builds
// plain_record({"a", "b"}), applies the edit and compares whole records.
TEST(RsyncFrontEnd, AcceptedCommandLinesAndTheirRecords) {
  const struct {
    std::vector<std::string> args;
    std::function<void(NativeInvocation&)> expect;
  } cases[] = {
      {words({"a", "b"}), [](NativeInvocation&) {}},
      {words({"a"}), [](NativeInvocation& e) { e.rsync_operands = {"a"}; }},
      {words({"-avz", "a", "b"}),
       [](NativeInvocation& e) {
         // -a sets only archive; recursive, links and times stay as plain_record left them. -z
         // here leaves no field changed, compared with the explicit --no-compress case below.
         e.archive = true;
         e.verbose = 1;
       }},
      {words({"-vvv", "a", "b"}), [](NativeInvocation& e) { e.verbose = 3; }},
      {words({"-rlptgoD", "a", "b"}),
       [](NativeInvocation& e) {
         // Unlike -a, each letter of -rlptgoD sets its own field.
         e.recursive = e.links = e.perms = e.times = e.group = e.owner = e.devices = true;
       }},
      {words({"-vvP", "--partial", "a", "b"}),
       [](NativeInvocation& e) {
         // -vv counts to 2; -P is kept as p_flag, and partial is true here with --partial also
         // given.
         e.verbose = 2;
         e.p_flag = e.partial = true;
       }},
      {words({"-h", "--numeric-ids", "--insecure-links", "a", "b"}),
       [](NativeInvocation& e) { e.human_readable = e.numeric_ids = e.insecure_links = true; }},
      {words({"-cnq", "--stats", "--inplace", "a", "b"}),
       [](NativeInvocation& e) { e.checksum = e.dry_run = e.quiet = e.stats = e.inplace = true; }},
      {words({"-z", "--no-compress", "--progress", "--no-progress", "a", "b"}),
       [](NativeInvocation& e) {
         // Later words win: --no-compress after -z leaves kUncompressed, and --progress followed
         // by --no-progress leaves only no_progress.
         e.compression = Compression::kUncompressed;
         e.no_progress = true;
       }},
      {words({"-u", "--existing", "a", "b"}),
       [](NativeInvocation& e) { e.update = e.existing = true; }},
      {words({"--ignore-existing", "a", "b"}),
       [](NativeInvocation& e) { e.ignore_existing = true; }},
      {words({"-B", "64K", "a", "b"}), [](NativeInvocation& e) { e.block_size = 65536; }},
      {words({"--max-delete", "-1", "--delete", "a/", "b/"}),
       [](NativeInvocation& e) {
         // "-1" is taken as the value of --max-delete, not as an option, and is recorded as
         // max_delete 0 plus max_delete_minus_one. Trailing slashes on operands are kept as typed.
         e.max_delete = 0;
         e.max_delete_minus_one = true;
         e.delete_extraneous = true;
         e.rsync_operands = {"a/", "b/"};
       }},
      {words({"--delete-after", "--delete-excluded", "--max-delete=+7", "a", "b"}),
       [](NativeInvocation& e) {
         // --delete-after, like --delete-delay below, only sets delete_extraneous; the leading "+"
         // in "+7" still parses to 7.
         e.delete_extraneous = e.delete_excluded = true;
         e.max_delete = 7;
       }},
      {words({"--delete-delay", "a", "b"}),
       [](NativeInvocation& e) { e.delete_extraneous = true; }},
      {words({"--max-size", "100M", "--min-size", "1k", "a", "b"}),
       [](NativeInvocation& e) {
         // Size limits stay as the typed strings, suffix included.
         e.max_size = "100M";
         e.min_size = "1k";
       }},
      {words({"-e", "ssh -x", "--rsync-path", "/opt/vez", "--vez-no-bootstrap", "--vez-tcp-plain",
              "--vez-tcp-ports", "5000-5010", "--vez-tcp-congestion", "bbr", "a", "u@h:b"}),
       [](NativeInvocation& e) {
         // One remote operand (u@h:b) is allowed, and each vez-specific option fills its own
         // field.
         e.rsh = "ssh -x";
         e.vez_path = "/opt/vez";
         e.no_bootstrap = e.tcp_plain = true;
         e.tcp_ports = "5000-5010";
         e.tcp_congestion = "bbr";
         e.rsync_operands = {"a", "u@h:b"};
       }},
      {words({"--vez-no-tcp", "--vez-pscope", "/run/p", "h:a", "b"}),
       [](NativeInvocation& e) {
         e.no_tcp = true;
         e.pscope = "/run/p";
         e.rsync_operands = {"h:a", "b"};
       }},
      {words({"--vez-ignore", "-tmp", "a", "b"}),
       [](NativeInvocation& e) { e.ignore = e.ignore_patterns = {"-tmp"}; }},
      {words({"--bwlimit", "100", "a", "b"}),
       [](NativeInvocation& e) {
         // A bare number is read in units of 1024 bytes: 100 × 1024 = 102400.
         e.bwlimit = "100";
         e.bwlimit_bytes = 102400;
       }},
      {words({"--resource-limits", "bandwidth=5M", "a", "b"}),
       [](NativeInvocation& e) {
         // A bandwidth resource limit also fills bwlimit and bwlimit_bytes: "5M" gives 5 × 1024 ×
         // 1024 = 5242880.
         e.resource_limits = {"bandwidth=5M"};
         e.limits = ResourceLimits{};
         e.limits->bandwidth = "5M";
         e.bwlimit = "5M";
         e.bwlimit_bytes = 5242880;
       }},
      {words({"--performance-tuning", "workers=2", "--performance-tuning",
              "comparison-block-size=128K", "a", "b"}),
       [](NativeInvocation& e) {
         // Repeated --performance-tuning values keep their order and parse as if joined with a
         // comma. comparison-block-size=128K becomes block_size 131072 (128 × 1024), and workers=2
         // fills workers and worker_count and clears workers_automatic.
         e.performance_tuning = {"workers=2", "comparison-block-size=128K"};
         e.tuning = *parse_performance_tuning("workers=2,comparison-block-size=128K");
         e.block_size = 131072;
         e.workers = 2;
         e.worker_count = 2;
         e.workers_automatic = false;
       }},
      {words({"--integrity-checking", "transfer=sha256", "a", "b"}),
       [](NativeInvocation& e) {
         e.integrity_checking = {"transfer=sha256"};
         // Only the transfer key is given, so compare stays kKeyAbsent and transfer_hash mirrors
         // the transfer choice.
         e.integrity = IntegrityChecking{IntegrityChoice::kKeyAbsent, IntegrityChoice::kSha256};
         e.transfer_hash = HashAlgorithm::kSha256;
       }},
      {words({"-e", "ssh -x", "a", "b"}), [](NativeInvocation& e) { e.rsh = "ssh -x"; }},
      {words({"-ex", "a", "b"}), [](NativeInvocation& e) { e.rsh = "x"; }},
      {words({"a", "b", "--", "--acls"}),
       [](NativeInvocation& e) {
         // After "--" every word is an operand, so "--acls" is neither parsed nor refused.
         e.rsync_operands = {"a", "b", "--acls"};
       }},
      {words({"host::module", "b"}),
       [](NativeInvocation& e) {
         // Daemon syntax is accepted as a source when the destination is local; OperandChecks
         // shows the forms that are refused.
         e.rsync_operands = {"host::module", "b"};
       }},
      {words({"h:a", "h:b", "c"}),
       [](NativeInvocation& e) {
         // Two sources on the same remote host with a local destination are accepted.
         e.rsync_operands = {"h:a", "h:b", "c"};
       }},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rsync(c.args);
    // ASSERT stops at the first refused line and prints its first word with the refusal.
    ASSERT_TRUE(parsed.has_value()) << c.args.front() << ": " << refusal_text(parsed);
    NativeInvocation expected = plain_record({"a", "b"});
    c.expect(expected);
    EXPECT_EQ(*parsed, expected) << c.args.front();
    // Every accepted line here is dispatched to the copy handler.
    EXPECT_EQ(select_handler(*parsed), CopyFamilyHandler::kCopy);
  }
}

// Texts taken from kRsyncRefusals by index follow the table's wording, and the rest are spelled
// out. The last cases show the scan running before option parsing: the first refused word wins
// even after an unknown option.
TEST(RsyncFrontEnd, RefusalScan) {
  // A single table entry covers every include, exclude and filter form, long or short, with "=" or
  // a separate value.
  const std::string exclude = std::string(kRsyncRefusals[6].text);
  const std::string dirlinks = std::string(kRsyncRefusals[10].text);
  const std::string links = std::string(kRsyncRefusals[11].text);
  const RefusalCase cases[] = {
      {words({"-avz", "--exclude=x", "a", "b"}), exclude},
      {words({"--include", "x", "a", "b"}), exclude},
      {words({"--filter=- x", "a", "b"}), exclude},
      {words({"--exclude-from", "f", "a", "b"}), exclude},
      {words({"--include-from=f", "a", "b"}), exclude},
      {words({"-vx", "a", "b"}), "vez does not implement -x/--one-file-system."},
      {words({"-A", "a", "b"}), "vez does not preserve ACLs (-A/--acls)."},
      {words({"--acls", "a", "b"}), "vez does not preserve ACLs (-A/--acls)."},
      {words({"-aX", "a", "b"}), "vez does not preserve extended attributes (-X/--xattrs)."},
      {words({"-H", "a", "b"}), "vez does not preserve hard links (-H/--hard-links)."},
      {words({"-S", "a", "b"}), "vez does not implement -S/--sparse."},
      {words({"-i", "a", "b"}), std::string(kRsyncRefusals[5].text)},
      {words({"-K", "a", "b"}), dirlinks},
      {words({"-L", "a", "b"}), links},
      {words({"-k", "a", "b"}), links},
      {words({"--copy-unsafe-links", "a", "b"}), links},
      {words({"--link-dest=/x", "a", "b"}),
       "vez does not implement --link-dest/--compare-dest/--copy-dest."},
      {words({"--compare-dest", "/x", "a", "b"}),
       "vez does not implement --link-dest/--compare-dest/--copy-dest."},
      {words({"--munge-links", "a", "b"}), std::string(kRsyncRefusals[8].text)},
      {words({"--safe-links", "a", "b"}), std::string(kRsyncRefusals[9].text)},
      {words({"--delete-before", "a", "b"}), std::string(kRsyncDeleteModeRefusal)},
      {words({"--delete-during", "a", "b"}), std::string(kRsyncDeleteModeRefusal)},
      {words({"--delete-missing-args", "a", "b"}), std::string(kRsyncDeleteModeRefusal)},
      {words({"--force", "a", "b"}), std::string(kRsyncDeleteModeRefusal)},
      // The first refusal typed is the one given, before any parsing.
      {words({"--bogus", "-H", "--acls"}), "vez does not preserve hard links (-H/--hard-links)."},
      {words({"-B", "64K", "-x"}), "vez does not implement -x/--one-file-system."},
      // Lifecycle words are refused anywhere, even after "--".
      {words({"--self-update"}),
       "installation lifecycle options are top-level vez options, not rsync options"},
      {words({"--acls", "a", "--", "--register-standalone-install"}),
       "installation lifecycle options are top-level vez options, not rsync options"},
  };
  for (const auto& c : cases) {
    // The first word of each line is printed to identify a failing case.
    EXPECT_EQ(refusal_text(parse_rsync(c.args)), c.text) << c.args.front();
  }
  // rsync_refusal takes an option name without dashes. The accepted names show the lookup is
  // exact: "Acls" differs in case, "acl" is a shorter form, and the empty string matches nothing.
  EXPECT_EQ(rsync_refusal("exclude"), kRsyncRefusals[6].text);
  for (const char* accepted :
       {"delete", "delete-after", "delete-delay", "delete-excluded", "Acls", "acl", "links", ""}) {
    EXPECT_EQ(rsync_refusal(accepted), std::nullopt) << accepted;
  }
}

// Lines may parse or end with a parser exit, but none may produce a front-end refusal. "-Bx" gives
// x to -B, and in "-aeAX" the -e takes "AX" as its value.
TEST(RsyncFrontEnd, ValuesAreNotScanned) {
  // Each refused-looking word is the value of the option before it.
  const std::vector<std::vector<std::string>> lines = {
      words({"--vez-ignore", "-x", "a", "b"}),
      words({"--max-delete", "-1", "a", "b"}),
      words({"-e", "ssh -x", "a", "b"}),
      words({"-e", "-A", "a", "b"}),
      words({"-Bx", "a", "b"}),
      words({"-aeAX", "a", "b"}),
      words({"--rsync-path", "--acls", "a", "b"}),
  };
  for (const auto& line : lines) {
    auto parsed = parse_rsync(line);
    // Any failure must be a ParserExit, for example an invalid block size, never a refusal.
    if (parsed) continue;
    EXPECT_TRUE(std::holds_alternative<ParserExit>(parsed.error().what))
        << line.front() << " " << line[1] << ": " << refusal_text(parsed);
  }
}

// Remote sides are judged over all operands: two hosts, a remote source mixed with a remote
// destination, or a "@name:" form all count as two remote sides. Daemon syntax is refused as a
// destination or beside a remote operand, and a "./" prefix makes "./h1:a" a local path.
TEST(RsyncFrontEnd, OperandChecks) {
  EXPECT_EQ(refusal_text(parse_rsync(words({"h1:a", "h2:b"}))),
            "The source and destination cannot both be remote.");
  EXPECT_EQ(refusal_text(parse_rsync(words({"a", "h1:a", "h1:b"}))),
            "The source and destination cannot both be remote.");
  EXPECT_EQ(refusal_text(parse_rsync(words({"@nas:a", "h:b"}))),
            "The source and destination cannot both be remote.");
  EXPECT_EQ(refusal_text(parse_rsync(words({"a", "host::module"}))),
            "rsync daemon syntax (host::module) is not supported");
  EXPECT_EQ(refusal_text(parse_rsync(words({"x::y", "h:b"}))),
            "rsync daemon syntax (x::y) is not supported");
  EXPECT_TRUE(parse_rsync(words({"./h1:a", "h2:b"})).has_value());
}

// Each line passes the rsync option scan but fails a check on shared option values or on a
// conflict between two option families.
TEST(RsyncFrontEnd, SharedOptionChecks) {
  const RefusalCase cases[] = {
      {words({"--performance-tuning", "s3-requests=8", "a", "b"}),
       "S3 performance tuning requires an S3 endpoint"},
      {words({"--performance-tuning", "workers=x", "a", "b"}),
       "invalid --performance-tuning: workers must be an integer"},
      {words({"--resource-limits", "nope=1", "a", "b"}),
       "invalid --resource-limits: unknown resource limit nope"},
      {words({"--bwlimit", "10M", "--resource-limits", "bandwidth=5M", "a", "b"}),
       "--bwlimit conflicts with --resource-limits bandwidth"},
      {words({"-c", "--integrity-checking", "compare=md5", "a", "b"}),
       "--hash/--checksum conflicts with integrity-checking compare"},
      {words({"-B", "64K", "--performance-tuning", "comparison-block-size=128K", "a", "b"}),
       "--block-size/-B conflicts with performance-tuning comparison-block-size"},
      {words({"--bwlimit", "10x", "a", "b"}), "bad bandwidth suffix in \"10x\""},
  };
  for (const auto& c : cases) {
    // args[1] is the first option's value, which tells the cases apart.
    EXPECT_EQ(refusal_text(parse_rsync(c.args)), c.text) << c.args[1];
  }
}

// Parser endings pass through unchanged: a repeated -a ends with status 2 and an error message,
// and --help ends with status 0.
TEST(RsyncFrontEnd, ParserEndingsPassThrough) {
  const ParserExit twice = parser_exit(parse_rsync(words({"-a", "-a", "a", "b"})));
  EXPECT_EQ(twice.status, 2);
  // rfind from position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(twice.text.rfind("error: the argument '--archive' cannot be used multiple times\n", 0),
            0u);
  EXPECT_NE(twice.text.find("\nFor more information, try '--help'.\n"), std::string::npos);
  const ParserExit help = parser_exit(parse_rsync(words({"--help"})));
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.text.ends_with("\nAll options and details: vez rsync --help-all\n"));
}

// Patterns from --vez-ignore and --vez-ignore-from are merged in the order the options appear,
// with each file expanded in place. Empty lines become "" patterns, and ignore_sources stays
// empty.
TEST(RsyncFrontEnd, IgnoreRulesLoadInCommandLineOrder) {
  TempDir dir;
  // Leading bytes, CR LF endings, a doubled CR and a missing final newline all give the same lines
  // as the plain "lf" file.
  dir.write("crlf", "\xEF\xBB\xBFone\r\ntwo\r\r\n\r\nthree");
  dir.write("lf", "one\ntwo\n\nthree\n");
  auto parsed = parse_rsync(
      words({"--vez-ignore", "a", "--vez-ignore-from", dir.join("crlf").c_str(), "--vez-ignore",
             "b", "--vez-ignore-from", dir.join("lf").c_str(), "x", "y"}));
  ASSERT_TRUE(parsed.has_value()) << refusal_text(parsed);
  EXPECT_EQ(parsed->ignore, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parsed->ignore_from, (std::vector<std::string>{dir.join("crlf"), dir.join("lf")}));
  EXPECT_EQ(parsed->ignore_patterns, (std::vector<std::string>{"a", "one", "two", "", "three", "b",
                                                               "one", "two", "", "three"}));
  EXPECT_TRUE(parsed->ignore_sources.empty());

  // A missing rules file is refused with the option and path prefixed to the OS error text.
  EXPECT_EQ(refusal_text(
                parse_rsync(words({"--vez-ignore-from", dir.join("missing").c_str(), "x", "y"}))),
            "--vez-ignore-from " + dir.join("missing") +
                ": inspect operator path component: No such file or directory (os error 2)");
}

// Operator files named through a link that another user owns are read only
// with --insecure-links.
TEST(RsyncFrontEnd, InsecureLinksDecideWhoseLinksAreFollowed) {
  // Without --insecure-links, both --vez-ignore-from and --files-from refuse a link owned by
  // another user. With it, both read the target's contents.
  TempDir dir;
  dir.write("rules", "r\n");
  dir.write("list", "l\n");
  for (const char* name : {"rules", "list"}) {
    const std::string link = dir.join(std::string(name) + "-link");
    ASSERT_EQ(::symlink(dir.join(name).c_str(), link.c_str()), 0);
    // lchown changes the owner of the link itself, not of the file it names.
    ASSERT_EQ(::lchown(link.c_str(), testing::kNobodyUid, testing::kNobodyGid), 0);
  }
  const std::string refused_prefix = "refusing symlink component ";
  const std::string ignore_refusal = refusal_text(
      parse_rsync(words({"--vez-ignore-from", dir.join("rules-link").c_str(), "s", "d"})));
  // Only the prefix is fixed; the rest names the refused component.
  EXPECT_EQ(ignore_refusal.rfind(
                "--vez-ignore-from " + dir.join("rules-link") + ": " + refused_prefix, 0),
            0u)
      << ignore_refusal;
  const std::string list_refusal =
      refusal_text(parse_rsync(words({"--files-from", dir.join("list-link").c_str(), "s", "d"})));
  EXPECT_EQ(list_refusal.rfind("--files-from " + dir.join("list-link") + ": " + refused_prefix, 0),
            0u)
      << list_refusal;

  auto ignore = parse_rsync(
      words({"--insecure-links", "--vez-ignore-from", dir.join("rules-link").c_str(), "s", "d"}));
  ASSERT_TRUE(ignore.has_value()) << refusal_text(ignore);
  EXPECT_EQ(ignore->ignore_patterns, (std::vector<std::string>{"r"}));
  auto list = parse_rsync(
      words({"--insecure-links", "--files-from", dir.join("list-link").c_str(), "s", "d"}));
  ASSERT_TRUE(list.has_value()) << refusal_text(list);
  EXPECT_EQ(list->files_from_entries, (std::vector<std::string>{"l"}));
}

// Newline lists drop "./", doubled slashes, "/." and a trailing or leading "/"; lines starting
// with "#" or ";" and blank lines are skipped. CR LF is trimmed and a last line without a newline
// is kept. In from0 lists "#" entries and empty records are also skipped, but newline and CR
// belong to the name. The "s" suffix keeps embedded NUL bytes in the literal.
TEST(FilesFrom, Records) {
  const struct {
    std::string content;
    bool from0;
    std::vector<std::string> entries;
  } cases[] = {
      {"./a//b/.\n#c\n;d\n\n/e/f/\n", false, {"a/b", "e/f"}},
      {"a\r\nb\r\n", false, {"a", "b"}},
      {"a\nlast", false, {"a", "last"}},
      {"a\r\n", false, {"a"}},
      {"a\0#b\0\0c/./d\0"s, true, {"a", "c/d"}},
      {"a\nb\0"s, true, {"a\nb"}},
      {"with\rcr\0"s, true, {"with\rcr"}},
      {"#only a comment\n", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    // An empty list or one holding only comments is no error: it gives no entries.
    auto entries = list_of(c.content, c.from0);
    ASSERT_OK(entries);
    EXPECT_EQ(*entries, c.entries) << c.content;
  }
}

// Three lines of over 20000 bytes each are read from a file path, so records that span several
// reads must be joined back together.
TEST(FilesFrom, RecordsSpanningReads) {
  const std::string long_name(20000, 'n');
  std::string content;
  for (int i = 0; i < 3; ++i) content += long_name + "/" + std::to_string(i) + "\n";
  // Written through a file: larger than a pipe holds.
  TempDir dir;
  dir.write("list", content);
  auto entries = read_files_from(dir.join("list"), false, SymlinkPolicy::kTrustedOwner);
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[2], long_name + "/2");
}

// The first bad entry stops the list even after valid lines. ".", "/" and "./" name the source
// root, and a NUL in a newline list is shown as the escape \0 with a hint. "..\xff" is not exactly
// "..", so only the later entry is refused. A missing file under kRefuse names its path.
TEST(FilesFrom, Refusals) {
  EXPECT_ERROR_TEXT(list_of("./a//b/.\n#c\n;d\n\nx/../y\nz\n", false),
                    "--files-from: \"x/../y\" contains a `..` component");
  EXPECT_ERROR_TEXT(list_of(".\n", false), "--files-from: \".\" names the source root itself");
  EXPECT_ERROR_TEXT(list_of("/\n", false), "--files-from: \"/\" names the source root itself");
  EXPECT_ERROR_TEXT(list_of("./\0"s, true), "--files-from: \"./\" names the source root itself");
  EXPECT_ERROR_TEXT(list_of("a\0b\n"s, false),
                    "--files-from: \"a\\0b\" contains a NUL byte (is this a --from0 list?)");
  EXPECT_ERROR_TEXT(list_of("..\xff\n\xff/../a\n", false),
                    "--files-from: \"\xEF\xBF\xBD/../a\" contains a `..` component");
  EXPECT_ERROR_TEXT(read_files_from("/nonexistent/list", false, SymlinkPolicy::kRefuse),
                    "--files-from /nonexistent/list: inspect operator path component: No such "
                    "file or directory (os error 2)");
}

// "-" reads the list from standard input through parse_rsync: the record keeps files_from as "-"
// with normalised entries, --from0 switches to NUL records, and a bad entry becomes the front
// end's refusal text.
TEST(FilesFrom, StandardInputThroughTheFrontEnd) {
  {
    StdinFrom input("a\n./b/c\n");
    auto parsed = parse_rsync(words({"--files-from=-", "s/", "d/"}));
    ASSERT_TRUE(parsed.has_value()) << refusal_text(parsed);
    NativeInvocation expected = plain_record({"s/", "d/"});
    expected.files_from = "-";
    expected.files_from_entries = {"a", "b/c"};
    EXPECT_EQ(*parsed, expected);
  }
  {
    StdinFrom input("a\0b\0"s);
    auto parsed = parse_rsync(words({"--from0", "--files-from", "-", "s/", "d/"}));
    ASSERT_TRUE(parsed.has_value()) << refusal_text(parsed);
    EXPECT_TRUE(parsed->from0);
    EXPECT_EQ(parsed->files_from_entries, (std::vector<std::string>{"a", "b"}));
  }
  {
    StdinFrom input("a\nx/../y\n");
    EXPECT_EQ(refusal_text(parse_rsync(words({"--files-from=-", "s/", "d/"}))),
              "--files-from: \"x/../y\" contains a `..` component");
  }
}

}  // namespace
}  // namespace vez
