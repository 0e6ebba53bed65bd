// What a decoder of outside bytes gives: the decoded value, or the reason it
// refused the bytes (a constant text of the decoder's, for tests and for the
// caller's decision; the caller's log line says what the system does about
// it). A value type; no state beyond it.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace ot {

template <class T>
class Decoded {
 public:
  Decoded(T value) : value_(std::move(value)) {}  // NOLINT: a value converts
  static Decoded refused(std::string_view why) { return Decoded(why); }

  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // "" for a decoded value.
  std::string_view why() const { return why_; }

 private:
  explicit Decoded(std::string_view why) : why_(why) {}

  std::optional<T> value_;
  std::string_view why_;
};

}  // namespace ot
