// The requests descriptor copies and stream mappings get from parsed
// command lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli/front_ends.h"
#include "cli/stream_request_builder.h"
#include "front_end_results.h"
#include "mapping/mapping_manifest.h"
#include "testing/temp_dir.h"

namespace vez {
namespace {

// On a refusal, records a test failure and returns a default invocation, so the calling test goes
// on and fails on its expectations instead of using an empty result.
NativeInvocation parsed_cp(std::vector<std::string> words) {
  FrontEndResult result = parse_cp(words);
  if (!result) {
    ADD_FAILURE() << testing::refusal_text(result);
    return NativeInvocation{};
  }
  return std::move(*result);
}

DescriptorCopyRequest descriptor_request(std::vector<std::string> words) {
  const NativeInvocation invocation = parsed_cp(std::move(words));
  // Building a descriptor request is meaningful only when parse_cp marked the command line as a
  // descriptor copy.
  if (!invocation.descriptor_copy) {
    ADD_FAILURE() << "not a descriptor copy";
    return {};
  }
  Result<DescriptorCopyRequest> request = build_descriptor_copy_request(invocation);
  EXPECT_TRUE(request) << request.error().to_string();
  // A failed build yields a default request, so later expectations report the mismatch.
  return request ? std::move(*request) : DescriptorCopyRequest{};
}

TEST(StreamRequest, DescriptorCopyToAnSshHost) {
  const DescriptorCopyRequest r = descriptor_request({"--src-fd",
                                                      "0",
                                                      "--to",
                                                      "u@h",
                                                      "--as-new",
                                                      "t/",
                                                      "--stream-commit-fd",
                                                      "4",
                                                      "--results-fd",
                                                      "5",
                                                      "--performance-tuning",
                                                      "pipeline-depth=2,request-size=1M",
                                                      "--resource-limits",
                                                      "workers=8",
                                                      "--preserve",
                                                      "times",
                                                      "--follow-dst",
                                                      "--no-compress",
                                                      "--rsh",
                                                      "ssh -p 1",
                                                      "--tcp-ports",
                                                      "5000-5001",
                                                      "-v",
                                                      "--dry-run"});
  EXPECT_EQ(r.source, StreamSourceKind::kDescriptor);
  EXPECT_EQ(r.source_fd, 0);
  // The trailing slash of t/ is not kept in the target.
  EXPECT_EQ(r.target, "t");
  EXPECT_EQ(r.placement, PlacementKind::kAs);
  EXPECT_EQ(r.condition, PlacementCondition::kNew);
  // u@h splits into host h and user u, with no port.
  EXPECT_EQ(r.host, (CopyEndpoint{"h", "u", std::nullopt}));
  EXPECT_FALSE(r.s3);
  EXPECT_FALSE(r.output_fd);
  EXPECT_EQ(r.commit_fd, 4);
  EXPECT_EQ(r.results.fd, 5);
  const StreamCopySettings& s = r.settings;
  // Tuning keys are recorded in the order they appear in the text.
  EXPECT_EQ(s.tuning_keys, (std::vector<std::string>{"pipeline-depth", "request-size"}));
  ASSERT_TRUE(s.tuning);
  EXPECT_EQ(s.tuning->pipeline_depth, 2u);
  // The workers resource limit becomes the stream's worker limit.
  EXPECT_EQ(s.worker_limit, 8u);
  EXPECT_EQ(s.preserve,
            (Preservation{.permissions = false, .times = true, .owner = false, .group = false}));
  EXPECT_TRUE(s.follow_destination);
  EXPECT_FALSE(s.follow_source);
  EXPECT_FALSE(s.transport.compress);
  EXPECT_EQ(s.transport.rsh, "ssh -p 1");
  EXPECT_EQ(s.transport.tcp_ports, "5000-5001");
  // One -v gives verbosity 1.
  EXPECT_EQ(s.verbose, 1);
  EXPECT_TRUE(s.dry_run);
  EXPECT_FALSE(s.restricted_receiver);
}

TEST(StreamRequest, DescriptorCopyFromS3AndFromANamedPipe) {
  const DescriptorCopyRequest download =
      descriptor_request({"--from", "s3://b", "-C", "pre", "k", "--as-fd", "1", "--auth-from",
                          "@nas", "--integrity-checking", "transfer=off"});
  EXPECT_EQ(download.source, StreamSourceKind::kPath);
  // -C pre is joined with operand k to give the source path.
  EXPECT_EQ(download.source_path, "pre/k");
  EXPECT_EQ(download.output_fd, 1);
  ASSERT_TRUE(download.s3);
  EXPECT_EQ(download.s3->route.kind, S3Route::Kind::kFromS3);
  EXPECT_FALSE(download.host);
  // The @ is stripped from the machine name.
  EXPECT_EQ(download.authorizing_machine, "nas");
  // A file copy keeps the times; a stream only when asked.
  EXPECT_FALSE(download.settings.preserve.times);

  testing::TempDir dir;
  const std::string fifo = dir.join("pipe");
  // A real FIFO is needed, because the source kind comes from what the operand is on disk.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const DescriptorCopyRequest pipe = descriptor_request({fifo, "--into-existing", "d"});
  EXPECT_EQ(pipe.source, StreamSourceKind::kNamedPipe);
  EXPECT_EQ(pipe.source_path, fifo);
  // source_name is the last path component.
  EXPECT_EQ(pipe.source_name, "pipe");
  EXPECT_EQ(pipe.placement, PlacementKind::kInto);
  EXPECT_EQ(pipe.condition, PlacementCondition::kExisting);
  EXPECT_FALSE(pipe.host);
}

TEST(StreamRequest, StreamMappingOperandsAndUnhonouredOptions) {
  const StreamMappingRequest r = build_stream_mapping_request(parsed_cp({"--mapping",
                                                                         "m",
                                                                         "--stream-mapping-fd",
                                                                         "3",
                                                                         "-C",
                                                                         "src",
                                                                         "--to",
                                                                         "u@h",
                                                                         "--into-new",
                                                                         "d",
                                                                         "--inplace",
                                                                         "--integrity-checking",
                                                                         "compare=sha256",
                                                                         "--stream-concurrency",
                                                                         "2",
                                                                         "--preserve",
                                                                         "times",
                                                                         "--coordinate-at",
                                                                         "local",
                                                                         "--results-fd",
                                                                         "5"}));
  EXPECT_EQ(r.control_fd, 3);
  EXPECT_EQ(r.manifest, "m");
  EXPECT_FALSE(r.follow_manifest_links);
  EXPECT_EQ(r.destination.path, "d");
  EXPECT_EQ(r.destination.host, (CopyEndpoint{"h", "u", std::nullopt}));
  EXPECT_FALSE(r.destination.s3);
  EXPECT_EQ(r.cwd, "src");
  EXPECT_EQ(r.placement, PlacementKind::kInto);
  EXPECT_EQ(r.condition, PlacementCondition::kNew);
  // --coordinate-at local sets coordinate_here.
  EXPECT_TRUE(r.coordinate_here);
  EXPECT_TRUE(r.unhonoured.inplace);
  // The unhonoured flags record given options: --inplace sets inplace, and compare=sha256 sets
  // content_comparison.
  EXPECT_TRUE(r.unhonoured.content_comparison);
  EXPECT_FALSE(r.unhonoured.prune || r.unhonoured.tree_filters || r.unhonoured.size_filters ||
               r.unhonoured.named_destination || r.unhonoured.remote_coordinator);
  EXPECT_EQ(r.stream_concurrency, 2u);
  EXPECT_TRUE(r.settings.preserve.times);
  EXPECT_TRUE(r.results.stream_mapping_control);
  EXPECT_EQ(r.results.fd, 5);

  const StreamMappingRequest plain = build_stream_mapping_request(
      parsed_cp({"--mapping", "m", "--stream-mapping-fd", "3", "--into", "d", "--ignore", "x",
                 "--coordinate-at", "src"}));
  EXPECT_FALSE(plain.destination.host);
  EXPECT_FALSE(plain.operands_remote);
  // Times are a file copy's default, not a stream's.
  EXPECT_FALSE(plain.settings.preserve.times);
  // --ignore shows up as tree_filters, and --coordinate-at src as remote_coordinator.
  EXPECT_TRUE(plain.unhonoured.tree_filters && plain.unhonoured.remote_coordinator);
  EXPECT_FALSE(plain.unhonoured.inplace || plain.unhonoured.content_comparison ||
               plain.unhonoured.prune || plain.unhonoured.size_filters);
}

// The pathname copy asks the authorizing machine what the same command
// line would ask for its pathname lines; a container the run settled no
// longer makes its writes create-only.
TEST(StreamRequest, StreamMappingPathnameCopyAuthorization) {
  const StreamMappingRequest r = build_stream_mapping_request(
      parsed_cp({"--mapping", "m", "--stream-mapping-fd", "3", "-C", "src", "--to", "s3://b",
                 "--into-new", "pre", "--auth-from", "@nas", "--results-fd", "5"}));
  EXPECT_TRUE(r.destination.s3);
  EXPECT_EQ(r.authorizing_machine, "nas");
  PathnameCopyRun run;
  // The run needs a manifest, and it reuses the S3 settings of the request built above.
  run.manifest = std::make_shared<MappingManifest>();
  run.s3 = r.s3;
  for (const bool settled : {false, true}) {
    run.container_settled = settled;
    // The same request is asked for with the container first unsettled, then settled.
    Result<StorageAuthorizationRequest> asked = r.pathname.authorization_request(run);
    ASSERT_TRUE(asked) << asked.error().to_string();
    EXPECT_EQ(asked->bucket, "b");
    EXPECT_EQ(asked->scopes, (std::vector<StorageScope>{{"pre", true}}));
    EXPECT_TRUE(asked->upload);
    // create_only is true only while the container is not settled.
    EXPECT_EQ(asked->create_only, !settled);
  }
}

}  // namespace
}  // namespace vez
