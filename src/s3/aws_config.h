// Where the S3 client's credentials, region and configured endpoint come
// from: the environment, the shared configuration and credentials files
// with their profiles, and the instance metadata service.
//
// Profile: the one named by --s3-profile, else AWS_PROFILE, else "default".
// Files: AWS_CONFIG_FILE (else ~/.aws/config, sections "[default]" and
// "[profile NAME]") and AWS_SHARED_CREDENTIALS_FILE (else
// ~/.aws/credentials, sections "[NAME]"); a missing file is empty.
// Credentials, first found wins: AWS_ACCESS_KEY_ID with
// AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN); the profile in the
// credentials file; the profile in the config file; the instance metadata
// service (IMDSv2), unless AWS_EC2_METADATA_DISABLED is "true" in any
// letter case. Region: AWS_REGION, AWS_DEFAULT_REGION, the profile's
// "region". Endpoint: the profile's "endpoint_url", or "endpoint_url" in
// its nested "s3 =" block, which wins.
//
// Nothing here fails the client construction: a source that cannot be read
// is skipped, and a client without credentials fails its first request with
// the reason. Reading the metadata service blocks for at most about two
// seconds. Any thread may call these functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "s3/sigv4.h"

namespace vez {

class HttpTransport;

struct SharedAwsConfig {
  std::string profile;
  std::optional<std::string> region;
  std::optional<std::string> endpoint_url;
  std::optional<SigningCredentials> file_credentials;  // from the two files
};

// Reads the two files for `profile` (or the default profile).
SharedAwsConfig load_shared_aws_config(const std::optional<std::string>& profile);

// Parses one INI-style file as the configuration (`config_file` true) or
// the credentials file, filling the values of `profile` into `out`.
void read_aws_ini(std::string_view text, bool config_file, const std::string& profile,
                  SharedAwsConfig& out);

// The credential chain; `transport` serves the metadata service. An error
// names why no credentials were found.
Result<SigningCredentials> resolve_aws_credentials(const SharedAwsConfig& config,
                                                   HttpTransport& transport);

}  // namespace vez
