// Downloads from the release server. Every file the program takes from it
// (manifests, archives) comes through download_release_file, which names
// the purpose and the platform of the downloading program in its request
// headers, bounds time and size, and retries transient failures of
// interactive downloads.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vez {

class ReleaseTempFile;

// Why a download is made: a user waits for it (no overall limit, 10 s to
// connect, 3 attempts), or the background update check (5 s overall, 2 s
// to connect, 1 attempt).
enum class DownloadPurpose : unsigned char { kInteractive, kCheck };

// "interactive" or "check": the value of the x-vez-purpose header.
std::string_view download_purpose_name(DownloadPurpose purpose);

// GETs `url` into `temp` (emptied before every attempt), reading at most
// `cap` + 1 bytes of body. An HTTP status of 400 or above, no answer in
// time, a broken exchange, or a body over the cap fails the attempt;
// attempts after the first wait 250 ms times their number, and none
// follows a body over the cap or a status below 500 other than 408 and
// 429. The error is "download {url}" over the last attempt's failure
// ("request {url}: …", "response exceeds the expected {cap} bytes"). The
// file is not synced. Blocks the calling thread.
Status download_release_file(const std::string& url, const ReleaseTempFile& temp,
                             DownloadPurpose purpose, uint64_t cap);

}  // namespace vez
