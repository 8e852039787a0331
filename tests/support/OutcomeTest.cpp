/*
 * Checks that outcomeOf turns an awaited operation into an Outcome that holds either the
 * operation's value or the exception it threw. A coroutine can then look at a failure and go on
 * awaiting instead of unwinding. Each test runs a coroutine to its end through
 * testing::awaitResult. summary flattens an Outcome into a string so that a whole sequence of
 * results can be compared in one expectation.
 */
#include "support/Outcome.hpp"
#include "common/Await.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace vorne {
namespace {

// Longer than any short-string buffer, so the value and the failure text live on the heap and must
// survive being moved through the Outcome.
const std::string longText = "a text well past the short-string buffer of the library";

asio::awaitable<std::string> giving(std::string text) { co_return text; }
// The unreachable co_return is what makes this a coroutine, so the throw happens while outcomeOf
// awaits it, not when the call builds the argument.
asio::awaitable<std::string> throwing(std::string text) {
    throw std::runtime_error(text);
    co_return std::string{};
}
asio::awaitable<void> finishing() { co_return; }
asio::awaitable<void> throwingAnInt() {
    // An int carries no what() text, so the expected summary below is "failed: " with nothing
    // after it.
    throw 7;
    co_return;
}

// What an outcome held, in a form the test can compare.
template <class T>
std::string summary(Outcome<T>& outcome) {
    // The failure is checked first, so value() is only read from an outcome that holds one.
    if (outcome.failed()) return "failed: " + outcome.failureText();
    // The if constexpr keeps void outcomes from instantiating value().
    if constexpr (std::is_void_v<T>) {
        return "done";
    } else {
        return "value: " + outcome.value();
    }
}

TEST(Outcome, KeepsTheValueOrTheException) {
    const auto summaries = testing::awaitResult([]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto given = co_await outcomeOf(giving(longText));
        seen.push_back(summary(given));
        auto thrown = co_await outcomeOf(throwing(longText));
        seen.push_back(summary(thrown));
        if (thrown.failed()) {
            try {
                std::rethrow_exception(thrown.failure());
            } catch (const std::runtime_error& error) {
                seen.push_back(std::string{"kept: "} + error.what());
            }
        }
        auto finished = co_await outcomeOf(finishing());
        seen.push_back(summary(finished));
        // An exception without a text still counts as a failure.
        auto foreign = co_await outcomeOf(throwingAnInt());
        seen.push_back(summary(foreign));
        co_return seen;
    }());
    EXPECT_EQ(summaries, (std::vector<std::string>{"value: " + longText, "failed: " + longText, "kept: " + longText,
                                                   "done", "failed: "}));
    // Describing a null failure gives an empty text.
    EXPECT_EQ(describe(nullptr), "");
}

// The point of the helper: after a failure the coroutine goes on and awaits again.
TEST(Outcome, TheCallerAwaitsAgainAfterAFailure) {
    const auto text = testing::awaitResult([]() -> asio::awaitable<std::string> {
        auto first = co_await outcomeOf(throwing("first"));
        // Without this guard, second would be built from the text of a failure that never
        // happened.
        if (!first.failed()) co_return std::string{"no failure"};
        auto second = co_await outcomeOf(giving(first.failureText() + " " + longText));
        co_return second.value();
    }());
    EXPECT_EQ(text, "first " + longText);
}

} // namespace
} // namespace vorne
