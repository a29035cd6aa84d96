// The one error type of the program.
//
// An Error carries a kind (callers test for marker kinds such as
// ErrorKind::kTcpCongestion), the operating-system error number when the
// failure came from a system call, and a chain of messages, outermost context
// first. It prints as "context: context: cause", where an operating-system
// cause reads "{description} (os error {code})".
//
// Result<T> is std::expected<T, Error>. Build the error where the failure
// happens, with the path or value it concerns, and add context on the way up:
//
//   VEZ_TRY(fd, open_root(path));                       // propagate
//   return with_context(read_all(fd), "reading {}", p); // add context
//
// Errors are plain values; any thread may create, copy or print them.
#pragma once

#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vez {

// What a caller may test for. The first group mirrors the I/O error kinds that
// decide a failure's class; the second group are marker kinds that callers
// test for explicitly. New kinds are appended.
enum class ErrorKind : unsigned char {
  kOther = 0,
  kNotFound,
  kPermissionDenied,
  kAlreadyExists,
  kInvalidInput,
  kNoSpace,
  kQuotaExceeded,
  kReadOnly,
  // Markers.
  kUsage,                  // the command line or its environment was refused (exit 2)
  kTcpCongestion,          // never falls back to data over SSH
  kWorkerInitialization,   // a worker session could not be started
  kMultiplexedSshSession,  // a multiplexed SSH session failed
  kDecodeBudget,           // the decode memory budget is exhausted
  kInterrupted,            // stopped by a signal or a stop request
  kTimedOut,
  kUnsupported,  // the file system or peer cannot do this
  kChanged,      // something changed under us between check and use
  kNotBuilt,     // this build does not contain the entry point yet
  // I/O kinds of program-made errors (Error::io).
  kUnexpectedEof,  // the peer or file ended before the expected bytes
  kWriteZero,      // a write could not place all of its bytes
  kInvalidData,    // bytes received do not have the expected form
  // Markers appended later.
  kRangeReplyMismatch,  // a source block does not cover the requested range
  kOpenSshVersion,      // the local OpenSSH client is too old for a requested feature
  kSourceChanged,       // a source kept changing while it was copied; a later run may succeed
};

// The class of a failure as results records and the wire report it; the
// wire carries the index.
enum class ErrorClass : unsigned char {
  kNotFound = 0,
  kPermissionDenied = 1,
  kAlreadyExists = 2,
  kInvalidInput = 3,
  kNoSpace = 4,
  kQuotaExceeded = 5,
  kReadOnly = 6,
  kOther = 7,
};
inline constexpr int kErrorClassCount = 8;
// "not_found", "permission_denied", ... "other".
std::string_view error_class_name(ErrorClass c);

// One link of an error chain: a message and, for an I/O error, what kind of
// I/O error it is. An operating-system error carries its errno; a
// program-made I/O error (say, "failed to fill whole buffer") carries only a
// kind; an error record received from a peer keeps the class and code it
// arrived with.
struct ErrorCause {
  enum class Type : unsigned char { kMessage, kOs, kIo, kPeer };
  std::string message;
  Type type = Type::kMessage;
  int os_code = 0;                       // kOs: errno; kPeer: raw code if has_os_code
  bool has_os_code = false;              // kPeer only
  ErrorKind io_kind = ErrorKind::kOther;  // kOs, kIo
  bool has_class = false;                // kPeer only
  ErrorClass peer_class = ErrorClass::kOther;  // kPeer only
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther);

  // An error from a failed system call. `code` is an errno value; the kind is
  // derived from it. `context` (may be empty) is placed before the cause,
  // which reads "{description} (os error {code})".
  static Error os(int code, std::string context = {});
  // Same, with the current errno.
  static Error last_os(std::string context = {});
  // A program-made I/O error of the given kind (no errno).
  static Error io(ErrorKind kind, std::string message);
  // A program-made error of kind kInvalidData: malformed input.
  static Error invalid_data(std::string message);
  // An error record received from a peer, keeping its class and code.
  static Error peer(std::string message, std::optional<ErrorClass> cls,
                    std::optional<int> raw_os_error);

  // The marker or I/O kind of the whole error, as set by whoever made it.
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }
  // The errno of the first operating-system error in the chain, or 0.
  int os_code() const;

  // Adds an outer context message. Returns *this for chaining.
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;
  // Places every link of `outer` before this error's links (outer's kind
  // wins when it is not kOther).
  Error& wrap(Error outer) &;
  Error&& wrap(Error outer) &&;
  Error& set_kind(ErrorKind kind) &;
  Error&& set_kind(ErrorKind kind) &&;

  // The links, outermost first.
  const std::vector<ErrorCause>& chain() const { return chain_; }
  // The innermost message (the cause).
  std::string_view cause() const;
  // "context: context: cause".
  std::string to_string() const;

 private:
  ErrorKind kind_ = ErrorKind::kOther;
  std::vector<ErrorCause> chain_;  // outermost first
};

// The kind an errno value maps to (ENOENT -> kNotFound, ...).
ErrorKind error_kind_for_errno(int code);
// "{strerror} (os error {code})".
std::string describe_os_error(int code);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message,
                                   ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}
inline std::unexpected<Error> fail_os(int code, std::string context = {}) {
  return std::unexpected(Error::os(code, std::move(context)));
}
inline std::unexpected<Error> fail_last_os(std::string context = {}) {
  return std::unexpected(Error::last_os(std::move(context)));
}

// Adds a context message to the error of `result`, if it holds one.
template <typename T>
Result<T> with_context(Result<T> result, std::string_view message) {
  if (!result) result.error().context(std::string(message));
  return result;
}

}  // namespace vez

// Propagates the error of an expression yielding a Result. With two arguments
// the value is moved into a new variable:
//   VEZ_TRY(auto x, make_x());  or  VEZ_TRY(make_status());
#define VEZ_TRY_CONCAT_INNER(a, b) a##b
#define VEZ_TRY_CONCAT(a, b) VEZ_TRY_CONCAT_INNER(a, b)
#define VEZ_TRY_1(expr)                                           \
  do {                                                            \
    auto&& vez_try_result_ = (expr);                              \
    if (!vez_try_result_)                                         \
      return ::std::unexpected(std::move(vez_try_result_).error()); \
  } while (0)
#define VEZ_TRY_2_IMPL(tmp, decl, expr)                       \
  auto&& tmp = (expr);                                        \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define VEZ_TRY_2(decl, expr) \
  VEZ_TRY_2_IMPL(VEZ_TRY_CONCAT(vez_try_tmp_, __LINE__), decl, expr)
#define VEZ_TRY_PICK(_1, _2, name, ...) name
#define VEZ_TRY(...) VEZ_TRY_PICK(__VA_ARGS__, VEZ_TRY_2, VEZ_TRY_1, unused)(__VA_ARGS__)

// Like VEZ_TRY, adding a context message to the error on the way up; the
// message is built only when there is an error, and prints before the cause
// ("message: cause"):
//   VEZ_TRY_CTX(auto fd, open_root(path), "open " + path);  or
//   VEZ_TRY_CTX(sync_file(fd), "sync " + path);
#define VEZ_TRY_CTX_2(expr, message)                                 \
  do {                                                              \
    auto&& vez_try_result_ = (expr);                                \
    if (!vez_try_result_)                                           \
      return ::std::unexpected(                                     \
          std::move(vez_try_result_).error().context(message));     \
  } while (0)
#define VEZ_TRY_CTX_3_IMPL(tmp, decl, expr, message)                          \
  auto&& tmp = (expr);                                                        \
  if (!tmp) return ::std::unexpected(std::move(tmp).error().context(message)); \
  decl = std::move(*tmp)
#define VEZ_TRY_CTX_3(decl, expr, message) \
  VEZ_TRY_CTX_3_IMPL(VEZ_TRY_CONCAT(vez_try_ctx_tmp_, __LINE__), decl, expr, message)
#define VEZ_TRY_CTX_PICK(_1, _2, _3, name, ...) name
#define VEZ_TRY_CTX(...) \
  VEZ_TRY_CTX_PICK(__VA_ARGS__, VEZ_TRY_CTX_3, VEZ_TRY_CTX_2, unused)(__VA_ARGS__)
