/*
 * Builds the frame source as a closure over the session and a shared end flag. Each call reads one
 * reply. The flag is held by a shared pointer, so every copy of the closure sees it. Once the
 * terminal frame, an error or an unexpected reply sets it, later calls answer an empty optional
 * without reading the session.
 */
#include "session/receipt_source.h"

#include <memory>

#include "attest/receipt_frame.h"
#include "session/remote_session.h"

namespace vez {

attest::ReceiptFrameSource receipt_frame_source(RemoteSession& session) {
  auto ended = std::make_shared<bool>(false);
  return [&session, ended]() -> Result<std::optional<std::string>> {
    if (*ended) return std::optional<std::string>();
    auto reply = session.read_response();
    if (!reply) {
      *ended = true;
      return fail(std::move(reply.error()));
    }
    if (auto* receipt = std::get_if<resp::Receipt>(&*reply)) {
      std::string bytes(receipt->bytes.begin(), receipt->bytes.end());
      auto terminal = attest::is_receipt_frame_terminal(bytes);
      if (!terminal) {
        *ended = true;
        return fail(std::move(terminal.error()));
      }
      if (*terminal) *ended = true;
      return std::optional<std::string>(std::move(bytes));
    }
    *ended = true;
    if (const auto* err = std::get_if<resp::Err>(&*reply)) return fail(err->message);
    return fail("unexpected receipt response");
  };
}

}  // namespace vez
