/*
 * Runs typed requests through the worker dispatcher for tests. send wraps each request in a
 * WireRequest, passes it to handle_worker_request against a caller-owned WorkerSessionState, and
 * boxes the answer in a Reply that tests probe by variant type. The registration helpers drive the
 * same dispatch path, so a state gains its roots exactly as a real session would. File helpers
 * read, write and identify real paths so tests can compare results with the filesystem.
 */
#include "worker_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "mapping/descriptor_session.h"
#include "testing/test_util.h"
#include "worker/worker_dispatch.h"

namespace vez::testing {

// Defining these out of line keeps the WireResponse variant's destructor and moves in this file.
Reply::Reply(std::unique_ptr<WireResponse> response) : response_(std::move(response)) {}
Reply::~Reply() = default;
Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&&) noexcept = default;

// An Err reply gives "<name>: <message>" and an EndpointError reply gives "<name>: <error
// message>"; every other variant gives only its name.
std::string Reply::describe() const {
  std::string out(response_name(*response_));
  if (auto e = err()) out += ": " + *e;
  if (auto* e = endpoint_error()) out += ": " + e->message;
  return out;
}

std::optional<std::string> Reply::err() const {
  if (auto* e = as<resp::Err>()) return e->message;
  return std::nullopt;
}

const WireError* Reply::endpoint_error() const {
  if (auto* e = as<resp::EndpointError>()) return &e->error;
  return nullptr;
}

// Only the request types instantiated below link, so a new request type must be added to the
// VEZ_SEND list.
template <class R>
Reply send(WorkerSessionState& state, R request) {
  WireRequest wire(std::move(request));
  return Reply(std::make_unique<WireResponse>(handle_worker_request(state, wire)));
}

#define VEZ_SEND(T) template Reply send<req::T>(WorkerSessionState&, req::T);
VEZ_SEND(Hello)
VEZ_SEND(Scan)
VEZ_SEND(CompleteDirectory)
VEZ_SEND(Stat)
VEZ_SEND(SelectDirectory)
VEZ_SEND(InspectDirectoryRelations)
VEZ_SEND(RegisterSourceRoots)
VEZ_SEND(CreateDestinationDirectory)
VEZ_SEND(RegisterDestination)
VEZ_SEND(InspectDestinationFilesystem)
VEZ_SEND(CheckPaths)
VEZ_SEND(ApplyMutations)
VEZ_SEND(PlanBatch)
VEZ_SEND(QueryPartialSize)
VEZ_SEND(PrepareFile)
VEZ_SEND(HoldBasis)
VEZ_SEND(CommitBasis)
VEZ_SEND(SeedBasis)
VEZ_SEND(CopyLocal)
VEZ_SEND(HashBlocks)
VEZ_SEND(ReadBlock)
VEZ_SEND(ReadSmallBlocks)
VEZ_SEND(WriteRange)
VEZ_SEND(FinalizeFile)
VEZ_SEND(WriteSmallFiles)
VEZ_SEND(HashFile)
VEZ_SEND(Canonicalize)
VEZ_SEND(GetTransportStats)
VEZ_SEND(Shutdown)
VEZ_SEND(SmallCopy)
VEZ_SEND(StatGuarded)
VEZ_SEND(SetHashPolicy)
VEZ_SEND(ExpectFileHash)
VEZ_SEND(DescriptorStream)
VEZ_SEND(BindStreamEntry)
#undef VEZ_SEND

WorkerSessionState new_worker_state() {
  mapping::DescriptorSessionOptions options;
  options.signal_cleanup = false;
  return register_filesystem_observer(mapping::new_descriptor_session(options));
}

void register_destination_root(WorkerSessionState& state, const std::string& directory) {
  // The selection's anchor supplies the device and inode that RegisterDestination checks against
  // the directory's path text.
  Reply selected = send(state, req::SelectDirectory{directory, false, SymlinkPolicy::kRefuse});
  auto* selection = selected.as<resp::DirectorySelection>();
  ASSERT_NE(selection, nullptr) << selected.describe();
  // A failed ASSERT returns from this helper only, so a selection without an anchor never reaches
  // RegisterDestination.
  ASSERT_TRUE(selection->anchor.has_value());
  Reply registered = send(
      state, req::RegisterDestination{selection->anchor->dev, selection->anchor->ino, directory});
  ASSERT_NE(registered.as<resp::DestinationRegistered>(), nullptr) << registered.describe();
}

std::vector<RegisteredSourceRoot> register_sources(WorkerSessionState& state,
                                                   const std::vector<std::string>& selectors,
                                                   std::optional<std::string> base) {
  req::RegisterSourceRoots request;
  request.base.path = std::move(base);
  for (const auto& s : selectors) request.selections.push_back(SourceSelection{s, false});
  Reply reply = send(state, std::move(request));
  auto* roots = reply.as<resp::SourceRootsRegistered>();
  // EXPECT rather than ASSERT lets the helper still return a value: an empty vector when
  // registration failed.
  EXPECT_NE(roots, nullptr) << reply.describe();
  return roots ? roots->roots : std::vector<RegisteredSourceRoot>{};
}

Identity identity_of(const std::string& path) {
  struct stat st {};
  // If lstat fails, the zero-initialized stat yields an identity of 0:0 alongside the recorded
  // failure.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string read_file(const std::string& path) {
  // A path that cannot be opened yields an empty string rather than an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // A path that cannot be opened for writing fails here.
  ASSERT_TRUE(out.good()) << path;
}

}  // namespace vez::testing
