#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "internal/platform/errors/error.hpp"

namespace talvora {

// A value or the error that prevented it (the C++23 std::expected idea, for C++20).
template <typename T>
class Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}     // NOLINT
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {  // NOLINT
        assert(std::get<1>(state_).failed());
    }

    [[nodiscard]] bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    [[nodiscard]] T& value() & { return std::get<0>(state_); }
    [[nodiscard]] const T& value() const& { return std::get<0>(state_); }
    [[nodiscard]] T&& value() && { return std::get<0>(std::move(state_)); }
    [[nodiscard]] T* operator->() { return &value(); }
    [[nodiscard]] const T* operator->() const { return &value(); }
    [[nodiscard]] T& operator*() & { return value(); }
    [[nodiscard]] const T& operator*() const& { return value(); }

    // The error; empty when the result holds a value.
    [[nodiscard]] Error error() const { return ok() ? Error{} : std::get<1>(state_); }

  private:
    std::variant<T, Error> state_;
};

}  // namespace talvora
