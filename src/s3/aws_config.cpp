/*
 * Builds the S3 client's profile, region, endpoint and credentials. load_shared_aws_config picks
 * the profile, then reads the credentials file and after it the config file through read_aws_ini
 * into one SharedAwsConfig, and finally lets the environment's region replace the file's.
 * resolve_aws_credentials walks the credential chain over that result. Its last resort is the
 * instance metadata service, reached through the caller's HttpTransport in three requests that
 * share one session token. Both files fill the same object, and file credentials are only taken
 * while none are set, so the credentials file wins over the config file.
 */
#include "s3/aws_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json_reader.h"
#include "base/text.h"
#include "platform/platform.h"
#include "s3/http_transport.h"

namespace vez {
namespace {

// Strips spaces, tabs and carriage returns from both ends, so lines of a file with CRLF endings
// compare like LF ones; other whitespace is kept.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file reads as empty text, so read_aws_ini then sets nothing.
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string home_file(const char* variable, const char* relative) {
  // A nonempty variable names the file outright; otherwise the path is HOME joined with
  // `relative`, and without HOME the empty path tells the caller to skip the file.
  if (const char* v = platform::nonempty_environment_value(variable)) return v;
  const char* home = platform::nonempty_environment_value("HOME");
  return home ? std::string(home) + "/" + relative : std::string();
}

// A minimal JSON field lookup for the metadata service's answer.
std::optional<std::string> json_string_field(const json::Value& v, std::string_view name) {
  const json::Value* field = v.kind == json::ValueKind::kObject ? v.find(name) : nullptr;
  if (!field || field->kind != json::ValueKind::kString) return std::nullopt;
  return field->string;
}

Result<SigningCredentials> instance_metadata_credentials(HttpTransport& transport) {
  std::string base = "http://169.254.169.254";
  // An endpoint from the environment replaces the default base; trailing slashes are dropped so
  // each appended path starts with exactly one.
  if (const char* v = platform::nonempty_environment_value("AWS_EC2_METADATA_SERVICE_ENDPOINT"))
    base = v;
  while (base.ends_with("/")) base.pop_back();
  // A PUT first obtains a session token, asked to last 21600 seconds; the role listing and the
  // credentials request both send it in their header.
  HttpRequest token;
  token.method = "PUT";
  token.url = base + "/latest/api/token";
  token.headers = {{"x-aws-ec2-metadata-token-ttl-seconds", "21600"}};
  auto t = transport.perform(token);
  if (!t || t->status != 200) return fail("no credentials in the instance metadata service");
  HttpRequest role;
  role.method = "GET";
  role.url = base + "/latest/meta-data/iam/security-credentials/";
  role.headers = {{"x-aws-ec2-metadata-token", t->body}};
  auto r = transport.perform(role);
  if (!r || r->status != 200 || trim(r->body).empty()) {
    return fail("no credentials in the instance metadata service");
  }
  // The role listing may hold several names, one per line; only the first line is used, trimmed.
  std::string name = trim(r->body.substr(0, r->body.find('\n')));
  // Copying the role request keeps its method and token header; only the role name is appended to
  // the listing URL.
  HttpRequest creds = role;
  creds.url += name;
  auto c = transport.perform(creds);
  if (!c || c->status != 200) return fail("no credentials in the instance metadata service");
  auto value = json::parse_value(c->body);
  if (!value) return fail("invalid answer of the instance metadata service");
  auto id = json_string_field(*value, "AccessKeyId");
  auto secret = json_string_field(*value, "SecretAccessKey");
  if (!id || !secret) return fail("invalid answer of the instance metadata service");
  // Token is optional: an answer without a string Token still yields credentials, with no session
  // token.
  return SigningCredentials{*id, *secret, json_string_field(*value, "Token")};
}

}  // namespace

void read_aws_ini(std::string_view text, bool config_file, const std::string& profile,
                  SharedAwsConfig& out) {
  // The config file names a profile's section "profile NAME" except for default, while the
  // credentials file uses the bare name: profile "dev" matches "[profile dev]" in one and "[dev]"
  // in the other.
  std::string wanted = config_file && profile != "default" ? "profile " + profile : profile;
  bool in_section = false;
  bool in_s3_block = false;
  std::optional<std::string> id, secret, token;
  std::istringstream lines{std::string(text)};
  std::string raw;
  while (std::getline(lines, raw)) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      // Every section header resets the s3 block; only a header equal to `wanted` after trimming
      // turns matching on, and the next header turns it off again.
      in_section = trim(std::string_view(line).substr(1, line.size() - 2)) == wanted;
      in_s3_block = false;
      continue;
    }
    if (!in_section) continue;
    // line is nonempty here, so raw has a first character; indentation is read from the untrimmed
    // line.
    bool indented = raw[0] == ' ' || raw[0] == '\t';
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = ascii_lower(trim(std::string_view(line).substr(0, eq)));
    std::string value = trim(std::string_view(line).substr(eq + 1));
    if (!indented) in_s3_block = false;
    // An unindented key with an empty value opens a nested block, as "s3 =" followed by an
    // indented "endpoint_url = X"; only a block named s3 is tracked, and any unindented line
    // closes it.
    if (!indented && value.empty()) {
      in_s3_block = key == "s3";
      continue;
    }
    // Inside the s3 block only endpoint_url counts, and it overwrites unconditionally, while the
    // top-level key is taken only when nothing is set yet; so the block wins in either order.
    if (in_s3_block) {
      if (key == "endpoint_url") out.endpoint_url = value;
      continue;
    }
    if (key == "aws_access_key_id") id = value;
    if (key == "aws_secret_access_key") secret = value;
    if (key == "aws_session_token") token = value;
    if (config_file && key == "region") out.region = value;
    if (config_file && key == "endpoint_url" && !out.endpoint_url) out.endpoint_url = value;
  }
  // Credentials need both id and secret from this one file; a lone token is ignored, and
  // credentials already set by the file read first are kept.
  if (id && secret && !out.file_credentials) out.file_credentials = SigningCredentials{*id, *secret, token};
}

SharedAwsConfig load_shared_aws_config(const std::optional<std::string>& profile) {
  SharedAwsConfig config;
  if (profile) {
    config.profile = *profile;
  } else if (const char* p = platform::nonempty_environment_value("AWS_PROFILE")) {
    config.profile = p;
  } else {
    config.profile = "default";
  }
  std::string credentials_path = home_file("AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials");
  if (!credentials_path.empty()) read_aws_ini(read_file(credentials_path), false, config.profile, config);
  std::string config_path = home_file("AWS_CONFIG_FILE", ".aws/config");
  if (!config_path.empty()) read_aws_ini(read_file(config_path), true, config.profile, config);
  // The environment's region is applied after both files, so it replaces the profile's region.
  if (const char* r = platform::nonempty_environment_value("AWS_REGION")) {
    config.region = r;
  } else if (const char* d = platform::nonempty_environment_value("AWS_DEFAULT_REGION")) {
    config.region = d;
  }
  return config;
}

Result<SigningCredentials> resolve_aws_credentials(const SharedAwsConfig& config,
                                                   HttpTransport& transport) {
  const char* id = platform::nonempty_environment_value("AWS_ACCESS_KEY_ID");
  const char* secret = platform::nonempty_environment_value("AWS_SECRET_ACCESS_KEY");
  // Both variables must be nonempty; either one alone falls through to the file credentials.
  if (id && secret) {
    SigningCredentials c{id, secret, std::nullopt};
    if (const char* t = platform::nonempty_environment_value("AWS_SESSION_TOKEN"))
      c.session_token = t;
    return c;
  }
  if (config.file_credentials) return *config.file_credentials;
  const char* disabled = platform::nonempty_environment_value("AWS_EC2_METADATA_DISABLED");
  if (disabled && ascii_lower(disabled) == "true") {
    return fail("no S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY or configure "
                "profile " + config.profile);
  }
  // The metadata service's own error is dropped: the caller gets the same message, naming the
  // profile, as when the service is disabled.
  auto imds = instance_metadata_credentials(transport);
  if (!imds) {
    return fail("no S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY or configure "
                "profile " + config.profile);
  }
  return imds;
}

}  // namespace vez
