// Worker sessions under test: a state served through the dispatcher, with
// its answers held behind a small handle so that test files need not
// instantiate the whole message variant.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "wire/messages.h"
#include "worker/worker_state.h"

namespace vez::testing {

// One answer of the dispatcher.
class Reply {
 public:
  explicit Reply(std::unique_ptr<WireResponse> response);
  ~Reply();
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;

  template <class T>
  const T* as() const {
    return std::get_if<T>(response_.get());
  }
  // The variant's name, and for Err and EndpointError their message.
  std::string describe() const;
  // The message of an Err answer, or nullopt.
  std::optional<std::string> err() const;
  // The error of an EndpointError answer, or nullptr.
  const WireError* endpoint_error() const;

 private:
  std::unique_ptr<WireResponse> response_;
};

// Sends `request` through handle_worker_request.
template <class R>
Reply send(WorkerSessionState& state, R request);

// A state with its own descriptor session (no signal clean-up, so it also
// works in forked children).
WorkerSessionState new_worker_state();

// Registers `directory` as the state's destination root (SelectDirectory,
// RegisterDestination); the prefix is the directory's path text.
void register_destination_root(WorkerSessionState& state, const std::string& directory);

// Registers the selectors as source roots; returns the roots.
std::vector<RegisteredSourceRoot> register_sources(WorkerSessionState& state,
                                                   const std::vector<std::string>& selectors,
                                                   std::optional<std::string> base = std::nullopt);

// The device and inode of a path (no link followed).
struct Identity {
  uint64_t dev = 0;
  uint64_t ino = 0;
};
Identity identity_of(const std::string& path);

// Reads a whole file.
std::string read_file(const std::string& path);
// Writes a file (mode 0644).
void write_file(const std::string& path, const std::string& content);

}  // namespace vez::testing

#define EXPECT_ERR(reply, text)                                         \
  do {                                                                  \
    const auto& vez_reply_ = (reply);                                   \
    ASSERT_TRUE(vez_reply_.err().has_value()) << vez_reply_.describe(); \
    EXPECT_EQ(*vez_reply_.err(), (text));                               \
  } while (0)

#define EXPECT_ENDPOINT_ERROR(reply, text)                                    \
  do {                                                                        \
    const auto& vez_reply_ = (reply);                                         \
    ASSERT_NE(vez_reply_.endpoint_error(), nullptr) << vez_reply_.describe(); \
    EXPECT_EQ(vez_reply_.endpoint_error()->message, (text));                  \
  } while (0)
