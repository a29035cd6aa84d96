// An in-memory S3 answering through a replaceable HTTP transport, for the
// unit tests of the request, listing and client layers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "s3/cancel_state.h"
#include "s3/http_transport.h"
#include "s3/s3_client.h"

namespace vez::testing {

struct SeenRequest {
  std::string method;
  std::string url;
  std::map<std::string, std::string> query;  // decoded
  std::vector<HttpHeader> headers;
};

class FakeTransport final : public HttpTransport {
 public:
  // Answers a request; the default serves ListObjectsV2 from `keys`.
  std::function<HttpResult(const HttpRequest&, const SeenRequest&)> answer;
  std::map<std::string, uint64_t> keys;  // key -> size

  HttpResult perform(const HttpRequest& request) override;
  std::vector<SeenRequest> seen() const;
  HttpResult list(const SeenRequest& r) const;

 private:
  mutable Mutex mutex_;
  std::vector<SeenRequest> seen_ GUARDED_BY(mutex_);
};

// A client on `transport` for endpoint http://s3.test with fixed
// credentials, no pauses between attempts; its cleanup client answers
// through `transport` too.
std::shared_ptr<S3Client> fake_client(std::shared_ptr<FakeTransport> transport, uint32_t retries = 2);

HttpResponse xml_response(int status, std::string body);

// A 200 answer with `headers` and no body, as to a HEAD.
HttpResponse head_response(std::vector<HttpHeader> headers);

}  // namespace vez::testing
