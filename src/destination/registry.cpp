/*
 * Implements the destination registry under $HOME: name validation, the private-directory check,
 * listing, lookup of NAME.json and the two online checks. Lookup reads NAME.json through the
 * private-file reader, parses it and rejects unusable entries. A missing NAME.json becomes an
 * "offline" error when NAME.owner exists, and otherwise a hint built from the listing.
 * resolve_verified_destination and probe_destination_online both start from lookup_with_owner and
 * prove identity whenever an owner exists; only the probe pings ownerless names.
 */
#include "destination/registry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/json_reader.h"
#include "base/text.h"
#include "destination/frames.h"
#include "destination/identity.h"
#include "destination/state_files.h"
#include "fsops/private_state.h"

namespace vez::destination {
namespace {

// Time allowed for the identity proof in resolve_verified_destination.
constexpr std::chrono::seconds kVerifyTimeout{10};
// At most eight names appear in the unknown-name hint; longer lists end with ", ...".
constexpr size_t kHintedNames = 8;

bool is_private_directory(const struct stat& st) {
  // Permission bits must be exactly 0700, so an owned 0750 directory fails too.
  return S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700 && st.st_uid == ::geteuid();
}

// The stem a registry entry contributes to the list, if any.
std::optional<std::string> listed_stem(std::string_view file, bool include_owner) {
  if (!is_valid_utf8(file)) return std::nullopt;
  std::string_view stem;
  // "home-1.json" gives "home-1", and a bare ".json" gives an empty stem, which the name rule
  // rejects. Temporary and .lock files give nothing.
  if (file.size() > 4 && file.ends_with(".json")) {
    stem = file.substr(0, file.size() - 5);
  } else if (include_owner && file.ends_with(".owner")) {
    stem = file.substr(0, file.size() - 6);
  } else {
    return std::nullopt;
  }
  if (!validate_destination_name(stem)) return std::nullopt;
  return std::string(stem);
}

void sort_unique(std::vector<std::string>& names) {
  // unique only drops neighbours, so sorting comes first; a name with both NAME.json and
  // NAME.owner then appears once.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// Error for a name with neither NAME.json nor NAME.owner. Owned names are listed too, since
// include_owner is true; with none, it explains how to connect a receiving machine.
Error unknown_name(std::string_view name) {
  const std::vector<std::string> names = list_registered_destination_names(true);
  std::string hint;
  if (names.empty()) {
    hint =
        "On the receiving machine, run `vez persist connect SERVER`, using the SSH endpoint for "
        "this server account.";
  } else {
    std::string listed;
    // With ten names, the first eight are joined and ", ..." follows.
    for (size_t i = 0; i < names.size() && i < kHintedNames; ++i) {
      if (i != 0) listed += ", ";
      listed += "@" + names[i];
    }
    hint = "Registered names: " + listed + (names.size() > kHintedNames ? ", ..." : "") +
           ". Use one of these names, or connect another receiving machine with `vez persist "
           "connect SERVER`.";
  }
  return Error("no receiving machine named @" + std::string(name) +
               " is registered for this account.\n" + hint +
               "\nRun `vez persist destinations list` to see names and connection status.");
}

// Rejects entries a later connect could not use. These are a version other than
// kRegistrationVersion, an empty identity, or a program or socket path that is not absolute or
// holds a NUL, which would cut the path short when it is passed to the system.
Status check_usable(const Registration& r) {
  if (r.version != kRegistrationVersion) {
    return fail("unsupported destination registration; reconnect from the receiving machine");
  }
  const bool program_ok = r.program.starts_with('/') && r.program.find('\0') == std::string::npos;
  const bool socket_ok = r.socket.starts_with('/') && r.socket.find('\0') == std::string::npos;
  if (!program_ok || r.identity.empty() || !socket_ok) {
    return fail("invalid destination helper registration; reconnect from the receiving machine");
  }
  return {};
}

struct NamedRegistration {
  std::string registry;
  Registration registration;
  std::optional<std::string> owner;
};

// Fails as the lookup fails, so a missing NAME.json never reaches the owner read here.
Result<NamedRegistration> lookup_with_owner(std::string_view name) {
  VEZ_TRY(Registration registration, lookup_destination_registration(name));
  VEZ_TRY(std::string registry, ensure_private_home_directory(kRegistryDirectory));
  VEZ_TRY(std::optional<std::string> owner, read_destination_owner(registry, name));
  return NamedRegistration{std::move(registry), std::move(registration), std::move(owner)};
}

}  // namespace

Status validate_destination_name(std::string_view name) {
  // Tested byte by byte, so any non-ASCII byte fails and 64 counts bytes.
  const bool ok =
      !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
      });
  if (!ok) {
    return fail("destination name must contain 1–64 letters, digits, hyphens, or underscores",
                ErrorKind::kInvalidInput);
  }
  return {};
}

Result<std::string> ensure_private_home_directory(std::string_view name) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return fail("HOME is unset");
  const std::string path = join_path(home, name);
  // Only the last level is created. An existing path passes only through the check below, and
  // lstat makes a symlink fail it.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail_last_os();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_last_os();
  if (!is_private_directory(st)) {
    return fail("destination registry must be an owned directory with mode 0700");
  }
  return path;
}

std::vector<std::string> list_registered_destination_names(bool include_owner) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return {};
  const std::string path = join_path(home, kRegistryDirectory);
  struct stat st {};
  // lstat, so a symlinked or non-private registry counts as absent rather than as an error.
  if (::lstat(path.c_str(), &st) != 0 || !is_private_directory(st)) return {};
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return {};
  std::vector<std::string> names;
  for (;;) {
    // errno is reset before each readdir, because a null return means either the end or an error.
    // On error the partial list is dropped, so callers never see a truncated list.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) names.clear();
      break;
    }
    if (auto stem = listed_stem(entry->d_name, include_owner)) names.push_back(std::move(*stem));
  }
  ::closedir(dir);
  sort_unique(names);
  return names;
}

Result<Registration> lookup_destination_registration(std::string_view name) {
  VEZ_TRY(validate_destination_name(name));
  VEZ_TRY(std::string registry, ensure_private_home_directory(kRegistryDirectory));
  Result<std::string> text =
      read_private_file_by_path(join_path(registry, std::string(name) + ".json"),
                                "named destination", kRegistrationFileLimit);
  if (!text) {
    // Only a missing NAME.json chooses between the offline text (owner recorded, no helper) and
    // the unknown-name hint. Other read errors keep their cause and gain context.
    if (is_not_found(text.error())) {
      VEZ_TRY(std::optional<std::string> owner, read_destination_owner(registry, name));
      if (owner) {
        return fail("receiving machine @" + std::string(name) +
                    " is offline; reconnect its original receiver with `vez persist connect "
                    "SERVER`, or release the name on this server with `vez persist "
                    "destinations forget " +
                    std::string(name) + "`");
      }
      return fail(unknown_name(name));
    }
    return fail(std::move(text.error())
                    .context("cannot read the registration for @" + std::string(name) +
                             "; check its permissions or reconnect from the receiving machine"));
  }
  VEZ_TRY(Registration registration, json::read_text<Registration>(*text));
  VEZ_TRY(check_usable(registration));
  return registration;
}

Result<Registration> resolve_verified_destination(std::string_view name, const Clock& clock) {
  VEZ_TRY(NamedRegistration found, lookup_with_owner(name));
  // An ownerless name is returned without any contact with the receiving machine.
  if (found.owner) {
    VEZ_TRY(verify_receiver_identity(name, found.registration, found.owner, kVerifyTimeout, clock));
  }
  return std::move(found.registration);
}

Result<Registration> probe_destination_online(std::string_view name,
                                              std::chrono::nanoseconds timeout,
                                              const Clock& clock) {
  VEZ_TRY(NamedRegistration found, lookup_with_owner(name));
  if (found.owner) {
    VEZ_TRY(verify_receiver_identity(name, found.registration, found.owner, timeout, clock));
    return std::move(found.registration);
  }
  // Unlike resolve_verified_destination, an ownerless name must still answer Ping with Ready
  // within `timeout`.
  VEZ_TRY(ReturnExchange exchange,
          exchange_on_return_channel(found.registration, Message{Ping{}}, timeout, clock));
  if (!std::holds_alternative<Ready>(exchange.reply)) return fail("destination not ready");
  return std::move(found.registration);
}

}  // namespace vez::destination
