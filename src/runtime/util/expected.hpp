// A small value-or-error type: every fallible operation of the engine
// returns Expected<T, E>, where E is the error enum of its area.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarv {

template <class E>
struct Unexpected {
  E error;
};

// fail(e) builds the error side of any Expected<T, E>.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(const T& v) : v_(std::in_place_index<0>, v) {}
  Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Expected> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : err_(std::move(u.error)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  E& error() & { assert(failed_); return err_; }
  const E& error() const& { assert(failed_); return err_; }
  E&& error() && { assert(failed_); return std::move(err_); }

 private:
  E err_{};
  bool failed_ = false;
};

}  // namespace tarv

// TARV_TRY(expr): evaluates an Expected; on error returns it from the
// enclosing function (whose error type must be constructible from it),
// otherwise yields the value. Not for coroutines: use TARV_CO_TRY there.
#define TARV_TRY(...)                                              \
  __extension__({                                                               \
    auto&& tarv_try_r_ = (__VA_ARGS__);                            \
    if (!tarv_try_r_) return ::tarv::fail(std::move(tarv_try_r_).error()); \
    std::move(tarv_try_r_).value();                                \
  })

#define TARV_CO_TRY(var, ...)                                      \
  auto tarv_co_try_##var = (__VA_ARGS__);                          \
  if (!tarv_co_try_##var) co_return ::tarv::fail(std::move(tarv_co_try_##var).error()); \
  auto var = std::move(tarv_co_try_##var).value()
