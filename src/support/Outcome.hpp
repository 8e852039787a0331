#pragma once

#include <asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vorne {

// The what() of a caught exception; empty for one that is not a std::exception.
std::string describe(const std::exception_ptr& failure);

// What an awaited operation ended with: its value, or the exception it threw. A coroutine cannot
// co_await inside a catch block, so code that must await again after a failure (post, publish,
// retry) takes the outcome and handles the failure after the fact.
template <class T>
class Outcome {
public:
    explicit Outcome(T value) : value_(std::move(value)) {}
    explicit Outcome(std::exception_ptr failure) : failure_(std::move(failure)) {}

    bool failed() const { return failure_ != nullptr; }
    const std::exception_ptr& failure() const { return failure_; }
    std::string failureText() const { return describe(failure_); }

    // Only after !failed().
    T& value() { return *value_; }

private:
    std::optional<T> value_;
    std::exception_ptr failure_;
};

template <>
class Outcome<void> {
public:
    Outcome() = default;
    explicit Outcome(std::exception_ptr failure) : failure_(std::move(failure)) {}

    bool failed() const { return failure_ != nullptr; }
    const std::exception_ptr& failure() const { return failure_; }
    std::string failureText() const { return describe(failure_); }

private:
    std::exception_ptr failure_;
};

// Awaits `operation` and keeps its value or its exception: `auto got = co_await outcomeOf(op());`.
// The operation is taken by value, so the temporary left in the caller's co_await expression is an
// empty awaitable (g++ 12 may destroy that temporary twice; an empty one owns nothing).
template <class T>
asio::awaitable<Outcome<T>> outcomeOf(asio::awaitable<T> operation) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            co_return Outcome<void>{};
        } else {
            co_return Outcome<T>(co_await std::move(operation));
        }
    } catch (...) {
        co_return Outcome<T>(std::current_exception());
    }
}

} // namespace vorne
