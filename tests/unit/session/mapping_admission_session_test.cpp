// A manifest sent for admission to a worker that is not a restricted
// receiver: the first chunk's refusal ends the sending, named as the
// receiver gave it.
#include <gtest/gtest.h>

#include <string>

#include "mapping/signed_mapping.h"
#include "session_fixture.h"
#include "testing/test_util.h"

namespace vez {
namespace {

TEST(MappingAdmissionSession, OnlyARestrictedReceiverAdmitsAMapping) {
  struct Case {
    std::unique_ptr<testing::WorkerEndpoint> endpoint;
    std::string message;
  };
  Case cases[] = {
      {testing::helper_endpoint(),
       "admit mapping manifest: mapping admission requires a restricted receiver"},
      {testing::in_process_endpoint(), "admit mapping manifest: unexpected request"},
  };
  // Three chunks' worth: the refusal of the first stops the rest.
  const std::string manifest(2 * kMappingChunkBytes + 1, '\n');
  for (Case& c : cases) {
    SCOPED_TRACE(c.endpoint->name());
    std::unique_ptr<RemoteSession> control = c.endpoint->open(ControlRole{});
    ASSERT_TRUE(control);
    int sent = 0;
    EXPECT_ERROR_TEXT(admit_mapping_manifest(manifest,
                                             [&](req::AdmitMapping chunk) {
                                               ++sent;
                                               return control->round_trip(std::move(chunk));
                                             }),
                      c.message);
    EXPECT_EQ(sent, 1);
    // The session stays in step: the next request gets its own reply.
    auto reply = control->round_trip(req::Stat{{"."}});
    ASSERT_OK(reply);
    EXPECT_TRUE(std::holds_alternative<resp::Stats>(*reply)) << testing::describe(*reply);
  }
}

}  // namespace
}  // namespace vez
