/*
 * Serves the three completion listing requests through one shared routine. Each entry point turns
 * its request into ListingArgs, which differ only in whether links are followed. list_directory
 * checks the texts and the directory, then reads the matching names through a directory stream and
 * sorts them. The detailed variants pass the sorted names and the home-expanded directory text to
 * the detail row formatter. Once fdopendir succeeds the stream owns the opened descriptor, and
 * DirCloser closes it on every return path.
 */
#include "worker/completion_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fsops/directory_relation.h"
#include "fsops/path_text.h"
#include "platform/fs.h"
#include "worker/detail_rows.h"

namespace vez {
namespace {

struct ListingArgs {
  std::string_view directory;
  // A reference into the request, so a ListingArgs must not outlive the request it was built from.
  const std::optional<std::string>& root;
  std::string_view prefix;
  uint16_t limit;
  SymlinkPolicy policy;
  bool follow_directory_links;
};

struct Listing {
  std::vector<CompletionEntry> entries;
  bool truncated = false;
  std::string expanded;  // the directory text with "~" expanded
};

// Owns the stream from fdopendir; closing it also closes the descriptor the stream took over.
class DirCloser {
 public:
  explicit DirCloser(DIR* d) : d_(d) {}
  ~DirCloser() {
    if (d_) ::closedir(d_);
  }
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;

 private:
  DIR* d_;
};

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::optional<std::string_view> root_view(const std::optional<std::string>& root) {
  if (!root) return std::nullopt;
  return std::string_view(*root);
}

// The file type of one entry: from the directory entry, or from a no-follow
// stat when the file system does not say.
Result<unsigned char> entry_type(int dir_fd, const struct dirent* entry) {
  // Some file systems leave d_type unknown; only then is the no-follow fstatat relative to the
  // open directory paid.
  if (entry->d_type != DT_UNKNOWN) return entry->d_type;
  struct stat st {};
  if (platform::retry_eintr([&] {
        return ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW);
      }) == -1) {
    return fail_os(errno);
  }
  if (S_ISDIR(st.st_mode)) return static_cast<unsigned char>(DT_DIR);
  if (S_ISLNK(st.st_mode)) return static_cast<unsigned char>(DT_LNK);
  // Every type other than directory and link, such as fifos and devices, is reported as a regular
  // file, so it never counts as a directory.
  return static_cast<unsigned char>(DT_REG);
}

Result<Listing> list_directory(const ListingArgs& args) {
  // A NUL byte would cut the text short at the C calls, and a "/" in the prefix could never match
  // a single name.
  if (has_nul(args.directory) || (args.root && has_nul(*args.root)) || has_nul(args.prefix) ||
      args.prefix.find('/') != std::string_view::npos) {
    return fail("invalid completion directory or prefix");
  }
  VEZ_TRY(check_completion_directory(args.directory, root_view(args.root), args.policy));
  Listing listing;
  listing.expanded = expand_home_path(args.directory);
  // A zero limit still runs the directory check above and answers an empty, untruncated listing
  // without opening anything.
  if (args.limit == 0) return listing;

  int fd = ::open(listing.expanded.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return fail_os(errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // errno is saved before close, which may overwrite it.
    int code = errno;
    ::close(fd);
    return fail_os(code);
  }
  DirCloser closer(dir);
  size_t limit = std::min<size_t>(args.limit, kCompletionListingLimit);
  bool show_hidden = args.prefix.starts_with('.');
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first and tested
    // afterwards to tell them apart.
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return fail_os(errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!name.starts_with(args.prefix)) continue;
    if (!show_hidden && name.starts_with('.')) continue;
    // Truncation is noticed only when one more matching name turns up. With limit 2 and exactly
    // two matches, truncated stays false; a third match sets it and stops the read.
    if (listing.entries.size() == limit) {
      listing.truncated = true;
      break;
    }
    // A failing type lookup of any one entry ends the whole listing, so the answer is never
    // partial.
    VEZ_TRY(unsigned char type, entry_type(::dirfd(dir), entry));
    bool directory = type == DT_DIR;
    if (type == DT_LNK && args.follow_directory_links) {
      std::string joined = join_path_text(args.directory, name);
      // Any error of the check simply makes the link a non-directory instead of failing the
      // listing.
      directory = check_completion_directory(joined, root_view(args.root), args.policy).has_value();
    }
    listing.entries.push_back(CompletionEntry{std::string(name), directory});
  }
  // Sorting happens after the limit cut, so a truncated listing holds the first names in readdir
  // order, sorted, not the smallest names.
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const CompletionEntry& a, const CompletionEntry& b) { return a.name < b.name; });
  return listing;
}

std::vector<std::string> detail_rows(const Listing& listing) {
  std::vector<std::string> names;
  names.reserve(listing.entries.size());
  for (const auto& e : listing.entries) names.push_back(e.name);
  return format_completion_detail_rows(listing.expanded, names);
}

template <class Request>
ListingArgs args_of(const Request& r, bool follow) {
  return ListingArgs{r.directory, r.root, r.prefix, r.limit, r.root_mode, follow};
}

}  // namespace

Result<resp::DirectoryEntries> list_completion_directory(const req::CompleteDirectory& request) {
  VEZ_TRY(Listing listing, list_directory(args_of(request, true)));
  return resp::DirectoryEntries{std::move(listing.entries), listing.truncated};
}

Result<resp::DetailedDirectoryEntries> list_completion_directory_detailed(
    const req::CompleteDirectoryDetails& request) {
  VEZ_TRY(Listing listing, list_directory(args_of(request, true)));
  std::vector<std::string> details = detail_rows(listing);
  return resp::DetailedDirectoryEntries{std::move(listing.entries), std::move(details),
                                        listing.truncated};
}

Result<WireResponse> list_completion_directory_no_follow(
    const req::CompleteDirectoryFiltered& request) {
  VEZ_TRY(Listing listing, list_directory(args_of(request, false)));
  if (!request.details) {
    return WireResponse(resp::DirectoryEntries{std::move(listing.entries), listing.truncated});
  }
  std::vector<std::string> details = detail_rows(listing);
  return WireResponse(resp::DetailedDirectoryEntries{std::move(listing.entries),
                                                     std::move(details), listing.truncated});
}

}  // namespace vez
