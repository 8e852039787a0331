#include "support/SystemErrorText.hpp"

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <future>

namespace vorne {
namespace {

TEST(SystemErrorText, NamesTheErrorForWhatTheCallWasDoing) {
    struct Case {
        std::error_code code;
        ErrorSubject subject;
        std::string text;
    };
    const Case cases[] = {
        {{EACCES, std::generic_category()}, ErrorSubject::file, "kirjoitusoikeus puuttuu"},
        {{EACCES, std::system_category()}, ErrorSubject::network, "portin avaamiseen ei ole oikeutta"},
        {{ENOSPC, std::generic_category()}, ErrorSubject::file, "levy on täynnä"},
        {asio::error::address_in_use, ErrorSubject::network, "portti on jo toisen ohjelman käytössä"},
        {asio::error::no_memory, ErrorSubject::network, "muisti ei riitä"},
        {asio::error::connection_refused, ErrorSubject::network, "vastapää ei ota yhteyttä vastaan"},
        {asio::error::network_unreachable, ErrorSubject::network, "verkkoon ei ole yhteyttä"},
        // Words for one subject are not borrowed by the other.
        {{ENOSPC, std::generic_category()}, ErrorSubject::network,
         "järjestelmän virhe " + std::to_string(ENOSPC) + " (" + std::generic_category().message(ENOSPC) + ")"},
        // Another category's number is no operating-system error, whatever its value.
        {std::make_error_code(std::future_errc::broken_promise), ErrorSubject::file,
         "järjestelmän virhe " + std::to_string(static_cast<int>(std::future_errc::broken_promise)) + " (" +
             std::make_error_code(std::future_errc::broken_promise).message() + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.category().name() + std::string(" ") + std::to_string(c.code.value()));
        EXPECT_EQ(describeSystemError(c.code, c.subject), c.text);
    }
}

} // namespace
} // namespace vorne
