// The one source that holds the release settings. CMake compiles it twice:
// with the configured values for vez, and with the throwaway test key for
// vez-release-test, whose release server is a local one on the port that
// the test harness names.
#include "update/release_settings.h"

#ifdef VEZ_RELEASE_TEST_SETTINGS
#include <cstdlib>
#endif

namespace vez {
namespace {

ReleaseSettings configured() {
  ReleaseSettings s;
  s.repository_url = VEZ_RELEASE_REPOSITORY_URL;
  s.verification_key = VEZ_RELEASE_VERIFICATION_KEY;
#ifdef VEZ_RELEASE_TEST_SETTINGS
  // Only in the test program: the port of the harness's release server.
  std::string port = "1";
  if (const char* given = std::getenv("VEZ_RELEASE_TEST_PORT")) {
    std::string text = given;
    if (!text.empty() && text.size() <= 5 &&
        text.find_first_not_of("0123456789") == std::string::npos) {
      port = text;
    }
  }
  s.server_url = "https://127.0.0.1:" + port;
#else
  s.server_url = VEZ_RELEASE_SERVER_URL;
#endif
  while (s.server_url.ends_with('/')) s.server_url.pop_back();
  return s;
}

}  // namespace

const ReleaseSettings& release_settings() {
  static const ReleaseSettings settings = configured();
  return settings;
}

}  // namespace vez
