/*
 * Builds the long-listing rows of a completion listing in two passes. The first pass lstats each
 * joined path into a DetailRow and caches user and group names per call in two maps, so each id is
 * looked up once. It also measures the widest owner, group and size text in characters. The second
 * pass pads those columns to those widths, with size right-aligned, and joins each row. The three
 * public format helpers supply the mode, size and time columns.
 */
#include "worker/detail_rows.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>

#include "base/text.h"

namespace vez {
namespace {

struct DetailRow {
  std::string mode;
  std::string owner;
  std::string group;
  std::string size;
  std::string modified;
  std::string link;
};

// The size column for anything but a regular file.
constexpr std::string_view kEmDash = "\xE2\x80\x94";
constexpr std::string_view kUnavailable = "[metadata unavailable]";

enum class AccountKind { kUser, kGroup };

// Tries buffers from 1 KiB doubling up to 1 MiB, eleven sizes in all, retrying only on ERANGE. Any
// other error, a missing account, or ERANGE at every size falls back to the decimal id.
std::string lookup_account_name(uint32_t id, AccountKind kind) {
  for (size_t size = 1024; size <= 1048576; size *= 2) {
    std::vector<char> buffer(size);
    int rc;
    const char* name = nullptr;
    if (kind == AccountKind::kUser) {
      struct passwd entry {};
      struct passwd* found = nullptr;
      rc = ::getpwuid_r(id, &entry, buffer.data(), buffer.size(), &found);
      if (rc == 0 && found) name = found->pw_name;
    } else {
      struct group entry {};
      struct group* found = nullptr;
      rc = ::getgrgid_r(id, &entry, buffer.data(), buffer.size(), &found);
      if (rc == 0 && found) name = found->gr_name;
    }
    if (rc == ERANGE) continue;
    if (rc == 0 && name) return escape_path_for_display(name);
    break;
  }
  return std::to_string(id);
}

// Characters (Unicode scalar values) of a valid UTF-8 text.
size_t char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string pad_right(const std::string& text, size_t width) {
  size_t n = char_count(text);
  return n >= width ? text : text + std::string(width - n, ' ');
}

std::string pad_left(const std::string& text, size_t width) {
  size_t n = char_count(text);
  return n >= width ? text : std::string(width - n, ' ') + text;
}

// A failed lstat yields nullopt, which the caller shows as the unavailable row.
std::optional<DetailRow> collect_row(const std::string& path,
                                     std::map<uint32_t, std::string>& users,
                                     std::map<uint32_t, std::string>& groups) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == -1) return std::nullopt;
  DetailRow row;
  row.mode = format_mode_string(st.st_mode);
  auto user = users.find(st.st_uid);
  if (user == users.end()) {
    user = users.emplace(st.st_uid, lookup_account_name(st.st_uid, AccountKind::kUser)).first;
  }
  row.owner = user->second;
  auto group = groups.find(st.st_gid);
  if (group == groups.end()) {
    group = groups.emplace(st.st_gid, lookup_account_name(st.st_gid, AccountKind::kGroup)).first;
  }
  row.group = group->second;
  row.size = S_ISREG(st.st_mode) ? format_size_text(static_cast<uint64_t>(st.st_size))
                                 : std::string(kEmDash);
  row.modified = format_utc_minute(st.st_mtim.tv_sec);
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n >= 0) {
      target.resize(static_cast<size_t>(n));
      row.link = " -> " + escape_path_for_display(target);
    } else {
      row.link = " -> [unavailable]";
    }
  }
  return row;
}

}  // namespace

// Bits 12 to 15 are the POSIX file type. For example, 0100755 gives type 0x8 and "-rwxr-xr-x".
std::string format_mode_string(uint32_t mode) {
  std::string out(10, '-');
  switch ((mode >> 12) & 0xF) {
    case 0x8: out[0] = '-'; break;
    case 0x4: out[0] = 'd'; break;
    case 0xA: out[0] = 'l'; break;
    case 0x1: out[0] = 'p'; break;
    case 0x2: out[0] = 'c'; break;
    case 0x6: out[0] = 'b'; break;
    case 0xC: out[0] = 's'; break;
    default: out[0] = '?'; break;
  }
  static constexpr char kLetters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    // Bit 0400 shifted right by i walks owner read down to other execute, and each set bit writes
    // its letter at position i+1.
    if (mode & (0400u >> i)) out[static_cast<size_t>(i) + 1] = kLetters[i];
  }
  // Setuid, setgid and sticky take over the matching execute slot: lowercase when that execute bit
  // is also set, uppercase when it is not.
  if (mode & 04000) out[3] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000) out[6] = (mode & 0010) ? 's' : 'S';
  if (mode & 01000) out[9] = (mode & 0001) ? 't' : 'T';
  return out;
}

std::string format_size_text(uint64_t size) {
  if (size < 1024) return std::to_string(size) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(size) / 1024.0;
  size_t unit = 0;
  // Divides by 1024 until below 1024 or at EiB. For example, 1536 gives "1.5 KiB" and 1048576
  // gives "1.0 MiB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string format_utc_minute(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (::gmtime_r(&t, &tm) == nullptr) return "[unknown time]";
  long long year = static_cast<long long>(tm.tm_year) + 1900;
  char text[64];
  // Years before year 0 print with a leading "-" and the absolute value padded to four digits.
  std::snprintf(text, sizeof text, "%s%04lld-%02d-%02d %02d:%02d UTC", year < 0 ? "-" : "",
                year < 0 ? -year : year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  return text;
}

std::vector<std::string> format_completion_detail_rows(std::string_view directory,
                                                        std::span<const std::string> names) {
  std::map<uint32_t, std::string> users;
  std::map<uint32_t, std::string> groups;
  std::vector<std::optional<DetailRow>> rows;
  rows.reserve(names.size());
  std::string base(directory);
  // An empty directory text gets no "/", so names are then joined as relative paths.
  if (!base.empty() && base.back() != '/') base += '/';
  size_t owner_width = 0, group_width = 0, size_width = 0;
  bool any = false;
  for (const auto& name : names) {
    rows.push_back(collect_row(base + name, users, groups));
    if (const auto& row = rows.back()) {
      any = true;
      owner_width = std::max(owner_width, char_count(row->owner));
      group_width = std::max(group_width, char_count(row->group));
      size_width = std::max(size_width, char_count(row->size));
    }
  }
  if (!any) owner_width = group_width = size_width = 1;
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if (!row) {
      out.emplace_back(kUnavailable);
      continue;
    }
    out.push_back(row->mode + " " + pad_right(row->owner, owner_width) + " " +
                  pad_right(row->group, group_width) + " " + pad_left(row->size, size_width) +
                  " " + row->modified + row->link);
  }
  return out;
}

}  // namespace vez
