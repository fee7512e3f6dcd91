#pragma once
// Value-or-named-error. The part of std::expected's interface this code base uses;
// our own because clang 14 on this libstdc++ has no std::expected.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/errors.h"

namespace lm {

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>);

 public:
  Result(Error e) : v_(std::in_place_index<1>, e) {}  // NOLINT: implicit by design
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  Error error() const {
    assert(!has_value());
    return std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : ok_(false), e_(e) {}  // NOLINT: implicit by design
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  Error error() const {
    assert(!ok_);
    return e_;
  }
  void value() const {}

 private:
  bool ok_ = true;
  Error e_ = Error::Unexpected;
};

using Status = Result<void>;

}  // namespace lm

// Evaluates a Result; on error returns that error from the enclosing function,
// otherwise yields the value (GNU statement expression: both g++ and clang have it).
#define LM_TRY(expr)                                       \
  ({                                                       \
    auto&& lm_try_result_ = (expr);                        \
    if (!lm_try_result_.has_value()) return lm_try_result_.error(); \
    std::move(lm_try_result_).value();                     \
  })
