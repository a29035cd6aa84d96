// The validated S3 settings of one command, as the parsed invocation
// carries them to the S3 commands and the client construction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vez {

// One extra S3 request header: the lower-case name and the value bytes.
struct S3Header {
  std::string name;
  std::string value;

  friend bool operator==(const S3Header&, const S3Header&) = default;
};

// The S3 option group of a command line as read back, before validation.
struct S3Flags {
  std::optional<std::string> s3_endpoint;
  std::optional<std::string> s3_region;
  std::optional<std::string> s3_profile;
  std::vector<S3Header> s3_header;  // in the order given
};

// Which side of a command is an S3 bucket. A removal's bucket is a source.
struct S3Route {
  enum class Kind : unsigned char { kToS3, kFromS3, kS3ToS3 };
  Kind kind = Kind::kToS3;
  std::string source_bucket;  // kS3ToS3

  friend bool operator==(const S3Route&, const S3Route&) = default;
};

// The validated S3 settings of a command with an S3 side.
struct S3Options {
  std::string bucket;  // the destination's bucket when it is S3, else the source's
  std::vector<S3Header> headers;
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  std::optional<std::string> profile;
  S3Route route;
  uint64_t part_workers = 64;
  uint64_t part_size = 16777216;
  uint32_t retries = 10;
  bool part_workers_automatic = true;
  bool part_size_automatic = true;

  friend bool operator==(const S3Options&, const S3Options&) = default;
};

}  // namespace vez
