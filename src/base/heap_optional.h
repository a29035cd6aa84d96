// An optional value kept on the heap: one pointer wide, where std::optional
// is as wide as its value. For rarely present fields of records that are
// kept by the million (a mapping manifest's lines). Reads like
// std::optional: test it, dereference it, compare it, assign a value, an
// optional or std::nullopt; copies copy the value.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace vez {

template <class T>
class HeapOptional {
 public:
  HeapOptional() = default;
  HeapOptional(std::nullopt_t) {}  // NOLINT(google-explicit-constructor)
  HeapOptional(T value)            // NOLINT(google-explicit-constructor)
      : value_(std::make_unique<T>(std::move(value))) {}
  HeapOptional(std::optional<T> value) {  // NOLINT(google-explicit-constructor)
    if (value) value_ = std::make_unique<T>(std::move(*value));
  }
  HeapOptional(const HeapOptional& other)
      : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  HeapOptional(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(const HeapOptional& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  HeapOptional& operator=(HeapOptional&&) noexcept = default;
  ~HeapOptional() = default;

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }
  void reset() { value_.reset(); }
  // The value as a std::optional (a copy).
  std::optional<T> optional() const { return value_ ? std::optional<T>(*value_) : std::nullopt; }

  friend bool operator==(const HeapOptional& a, const HeapOptional& b) {
    return a.has_value() ? b.has_value() && *a == *b : !b.has_value();
  }
  friend bool operator==(const HeapOptional& a, const std::optional<T>& b) {
    return a.has_value() ? b.has_value() && *a == *b : !b.has_value();
  }
  friend bool operator==(const HeapOptional& a, const T& b) { return a.has_value() && *a == b; }
  friend bool operator==(const HeapOptional& a, std::nullopt_t) { return !a.has_value(); }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace vez
