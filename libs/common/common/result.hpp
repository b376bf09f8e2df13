#pragma once
// Results and the unwrap macros.
//
// Every fallible function returns Result<T, E>: a value, or the module's error.
// HV_TRY(expr) evaluates to the value of a Result or returns its error from the
// enclosing function; HV_CO_TRY does the same from a coroutine (co_return).
// Both keep the error as it is; add context with map_error() first when needed.
#include <expected>
#include <type_traits>
#include <utility>

namespace hv {

template <class T, class E>
using Result = std::expected<T, E>;

// Maps the error of a result (this libstdc++ has no monadic members).
template <class T, class E, class F>
auto map_error(std::expected<T, E>&& r, F&& f) -> std::expected<T, std::invoke_result_t<F, E&&>> {
  using R = std::expected<T, std::invoke_result_t<F, E&&>>;
  if (!r) return R(std::unexpect, std::forward<F>(f)(std::move(r).error()));
  if constexpr (std::is_void_v<T>) {
    return R();
  } else {
    return R(std::in_place, std::move(r).value());
  }
}

namespace detail {
template <class R>
decltype(auto) take_value(R&& r) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return;
  } else {
    return std::move(r).value();
  }
}
}  // namespace detail

}  // namespace hv

#define HV_TRY(...)                                                          \
  ({                                                                         \
    auto&& hv_try_result_ = (__VA_ARGS__);                                   \
    if (!hv_try_result_) return std::unexpected(std::move(hv_try_result_).error()); \
    ::hv::detail::take_value(std::move(hv_try_result_));                     \
  })

#define HV_CO_TRY(...)                                                       \
  ({                                                                         \
    auto&& hv_try_result_ = (__VA_ARGS__);                                   \
    if (!hv_try_result_) co_return std::unexpected(std::move(hv_try_result_).error()); \
    ::hv::detail::take_value(std::move(hv_try_result_));                     \
  })
