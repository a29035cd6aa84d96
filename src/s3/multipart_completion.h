// Completing a multipart upload when an answer may have been lost.
//
// A CompleteMultipartUpload that gets no answer in time is sent again; when
// the first one did reach the service, the object is already stored and the
// upload gone, so the repeat fails (NoSuchUpload, or a server's internal
// error) although the copy succeeded. send_s3_multipart_completion tells the
// two apart: a completion that fails after more than one attempt went out
// HEADs the key, and an object there whose ETag is the one the completed
// parts give was stored by this upload. The ETag match is the proof, so a
// create-only completion stays correct: an object of another writer has
// another ETag. Under a storage authorization the HEAD goes out only when
// its signed URL is at hand (a failed HEAD of any kind keeps the original
// failure). Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3/s3_client.h"
#include "s3/s3_errors.h"

namespace vez {

// The ETag a service gives an object completed from parts with these ETags:
// the quoted hex MD5 of their binary MD5s in order, then "-N". Nothing when
// there is no part or a part ETag is not a 32-digit hex MD5 (quoted or not),
// as with encrypted parts whose ETag is no MD5.
std::optional<std::string> s3_multipart_etag(const std::vector<std::string>& part_etags);

// True when two ETags name the same value: quotes around either and the case
// of hex digits do not count.
bool s3_etags_equal(std::string_view a, std::string_view b);

// Sends `call` (a CompleteMultipartUpload). Success is a 2xx answer without
// an error document. A failure after more than one attempt was sent becomes
// success when a HEAD of the key finds an object whose ETag is
// `expected_etag`; otherwise (no expected ETag, absent object, another ETag,
// a failed HEAD) the completion's own failure is returned.
S3Status send_s3_multipart_completion(const S3Client& client, S3Call call,
                                      const std::optional<std::string>& expected_etag);

}  // namespace vez
