#include "persist/receiving.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "session/persistence_scope.h"

namespace vez {
namespace {

Status remove_entry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail_last_os("inspect " + path);
  }
  if (S_ISDIR(st.st_mode)) return fail("refusing to remove unexpected directory " + path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_last_os("remove " + path);
  return {};
}

}  // namespace

Result<ReceivingProfiles> load_receiving_profiles() { return ReceivingProfiles{}; }

std::optional<ReceiverAnswer> query_background_receiving(std::string_view) { return std::nullopt; }

Result<destination::ReceiveStatus> query_background_receiver(std::string_view base,
                                                             const destination::LocalRequest&) {
  return fail("no background receiver answers at " + std::string(base) + ".recv");
}

Result<std::vector<std::string>> list_persistence_endpoint_bases() {
  const std::string scope = global_persistence_scope_path();
  struct stat st;
  if (::lstat(scope.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return fail_last_os("inspect global scope " + scope);
  }
  VEZ_TRY_CTX(std::vector<ScopeEndpoint> endpoints, read_scope_endpoint_records(scope),
              "inspect global scope " + scope);
  std::vector<std::string> bases;
  for (const ScopeEndpoint& endpoint : endpoints) bases.push_back(scope + "/" + endpoint.key);
  return bases;
}

Result<ReceivingReadiness> wait_for_background_receiving(std::string_view, std::string_view, bool,
                                                         uint64_t) {
  return ReceivingReadiness{};
}

Status stop_background_receiving(std::string_view base, bool remove_files) {
  const std::string b(base);
  VEZ_TRY(remove_entry(b + ".recv"));
  if (remove_files) {
    VEZ_TRY(remove_entry(b + ".recv-lock"));
    VEZ_TRY(remove_entry(b + ".recv-json"));
  }
  return {};
}

}  // namespace vez
