// Feeds arbitrary bytes to the receipt decoders a sender runs on what a
// receiver or a relay sends back. The first byte chooses the decoder (its
// value modulo 4): a receipt record, a receipt frame, a terminal record, or
// a terminal envelope checked against a fixed public key (which never
// verifies, so only the structure and the armor are exercised). A frame or
// terminal that decodes must encode again to exactly the input; a record,
// whose readers compare for themselves, to bytes that decode to it again.
#include <cstdint>
#include <string>
#include <string_view>

#include "attest/receipt_frame.h"
#include "attest/receipt_record.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::string_view kPublicKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vez::attest;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto record = decode_receipt_record(input);
      if (!record) return 0;
      std::string again;
      encode_receipt_record(*record, again);
      // The decoder takes overlong varints and leaves trailing bytes to
      // its callers' canonical comparison, so the encoding is never longer
      // than the input, and it decodes to the same record.
      require(again.size() <= input.size());
      auto second = decode_receipt_record(again);
      require(second.has_value() && *second == *record);
      std::string third;
      encode_receipt_record(*second, third);
      require(third == again);
      (void)check_receipt_record_rules(*record, (data[0] & 4) != 0);
      return 0;
    }
    case 1: {
      auto frame = decode_receipt_frame(input);
      if (!frame) return 0;
      auto again = encode_receipt_frame(*frame);
      require(again.has_value() && *again == input);
      auto terminal = is_receipt_frame_terminal(input);
      require(terminal.has_value() &&
              *terminal == std::holds_alternative<ReceiptTerminalFrame>(*frame));
      return 0;
    }
    case 2: {
      auto terminal = decode_receipt_terminal(input);
      if (!terminal) return 0;
      std::string again;
      encode_receipt_terminal(*terminal, again);
      require(again == input);
      require(receipt_terminal_length(*terminal) == input.size());
      return 0;
    }
    default:
      require(!verify_receipt_terminal(input, kPublicKey).has_value());
      return 0;
  }
}
