// Plays an authorizing machine for the end-to-end tests of storage
// authorization, until the receiving side of named destinations serves
// `Storage` itself. It registers NAME in $HOME's destination registry with
// this build's identity, a random secret and a return socket at SOCKET,
// prints "ready" and serves each connection: `Ping` is answered `Ready`;
// `Storage` is approved (`Ready`), or answered with an `Error` reply
// "storage access denied" under --deny, and then served with a signer made
// from this process's own S3 configuration. The log of what was asked goes
// to standard output, one line per message: "storage", "sign N" (requests in
// a batch), "finish", "ping". With --once the driver ends after the first
// storage session it served. With --hold the driver never answers `Storage`:
// it waits until the asking side closes the connection, then logs "held",
// like an owner who never decides.
//   storage_authorizer_driver NAME SOCKET [--once] [--deny] [--hold]
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/random.h"
#include "destination/frames.h"
#include "destination/registry.h"
#include "destination/storage_signing.h"
#include "s3/storage_authorization_json.h"

namespace {

using namespace vez;
using namespace vez::destination;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         crypto::constant_time_equal(
             {reinterpret_cast<const unsigned char*>(a.data()), a.size()},
             {reinterpret_cast<const unsigned char*>(b.data()), b.size()});
}

Status register_name(const std::string& name, const Registration& registration) {
  VEZ_TRY(std::string registry, ensure_private_home_directory(kRegistryDirectory));
  VEZ_TRY(std::string text, write_registration_json(registration));
  std::string path = registry + "/" + name + ".json";
  std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail_last_os(temporary);
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) return fail_last_os(path);
  return {};
}

// One connection; true when it was a storage session.
Result<bool> serve(int fd, const std::string& secret, bool deny, bool hold) {
  VEZ_TRY(Envelope envelope, read_json_frame<Envelope>(fd, kNamedMessageLimit, kNamedMessageLabel));
  if (!same_secret(envelope.secret, secret)) return fail("wrong secret");
  auto reply = [&](const DestinationReply& r) {
    return write_frame(fd, write_destination_reply(r), kNamedMessageLimit, kNamedMessageLabel);
  };
  if (std::holds_alternative<Ping>(envelope.message)) {
    say("ping");
    VEZ_TRY(reply(Ready{}));
    return false;
  }
  const auto* storage = std::get_if<StorageRequestText>(&envelope.message);
  if (storage == nullptr) return fail("unexpected message");
  say("storage " + storage->json);
  VEZ_TRY(StorageAuthorizationRequest request, decode_storage_authorization_request(storage->json));
  if (hold) {
    char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
    say("held");
    return true;
  }
  if (deny) {
    VEZ_TRY(reply(ReplyError{"storage access denied"}));
    return true;
  }
  VEZ_TRY(reply(Ready{}));
  Status served = serve_storage_signing(fd, build_storage_signer(request), {});
  say(served ? "finished" : "ended: " + served.error().to_string());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: storage_authorizer_driver NAME SOCKET [--once] [--deny] [--hold]\n");
    return 2;
  }
  std::string name = argv[1];
  std::string socket_path = argv[2];
  bool once = false, deny = false, hold = false;
  for (int i = 3; i < argc; ++i) {
    once = once || std::strcmp(argv[i], "--once") == 0;
    deny = deny || std::strcmp(argv[i], "--deny") == 0;
    hold = hold || std::strcmp(argv[i], "--hold") == 0;
  }
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (listener < 0 || socket_path.size() >= sizeof address.sun_path) return 1;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ::unlink(socket_path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  Registration registration;
  registration.identity = std::string(own_build_identity());
  registration.socket = socket_path;
  registration.secret = new_random_token();
  registration.program = "/bin/true";
  if (Status registered = register_name(name, registration); !registered) {
    std::fprintf(stderr, "register: %s\n", registered.error().to_string().c_str());
    return 1;
  }
  say("ready");
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Result<bool> served = serve(fd, registration.secret, deny, hold);
    ::close(fd);
    if (!served) say("refused: " + served.error().to_string());
    if (once && served && *served) return 0;
  }
}
