/*
 * Checks that classifyAcceptFailure sorts accept errors into retryLater, retryNow or fatal by the
 * errno value they carry, whichever category holds it.
 */
#include "support/AcceptFailure.hpp"

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <system_error>

namespace vorne {
namespace {

TEST(AcceptFailure, SortsAnErrnoValueAlikeInEveryCategoryThatCarriesOne) {
    struct Case {
        std::error_code error;
        AcceptFailure expected;
    };
    // Running out of descriptors appears three ways, through asio, the system category and the
    // generic one, and all three must sort alike.
    const Case cases[] = {
        {asio::error::no_descriptors, AcceptFailure::retryLater},
        {std::error_code(EMFILE, std::system_category()), AcceptFailure::retryLater},
        {std::make_error_code(std::errc::too_many_files_open), AcceptFailure::retryLater},
        {std::make_error_code(std::errc::not_enough_memory), AcceptFailure::retryLater},
        {asio::error::connection_aborted, AcceptFailure::retryNow},
        {std::make_error_code(std::errc::interrupted), AcceptFailure::retryNow},
        {asio::error::bad_descriptor, AcceptFailure::fatal},
        {std::make_error_code(std::future_errc::broken_promise), AcceptFailure::fatal},
    };
    for (const auto& c : cases) {
        // The category name and value in the message tell which case failed.
        EXPECT_EQ(classifyAcceptFailure(c.error), c.expected) << c.error.category().name() << " " << c.error.value();
    }
}

} // namespace
} // namespace vorne
