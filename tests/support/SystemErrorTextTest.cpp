/*
 * Checks that system errors are shown in the product's own words. describeSystemError picks a
 * phrase from an error code together with what the call was doing (file or network), and falls
 * back to a phrase carrying the bare number. describeFailure turns a caught exception into a whole
 * sentence, dropping the library's English message and any path. Exceptions of the program's own
 * keep their text unchanged.
 */
#include "support/SystemErrorText.hpp"

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <new>
#include <stdexcept>

namespace vorne {
namespace {

TEST(SystemErrorText, NamesTheErrorForWhatTheCallWasDoing) {
    struct Case {
        std::error_code code;
        ErrorSubject subject;
        std::string text;
    };
    // EACCES gives different phrases for the two subjects, and is read the same in the generic and
    // the system category. Only errors of those two categories get a phrase; anything else falls
    // back to the numbered text.
    const Case cases[] = {
        {{EACCES, std::generic_category()}, ErrorSubject::file, "kirjoitusoikeus puuttuu"},
        {{EACCES, std::system_category()}, ErrorSubject::network, "portin avaamiseen ei ole oikeutta"},
        {{ENOSPC, std::generic_category()}, ErrorSubject::file, "levy on täynnä"},
        {asio::error::address_in_use, ErrorSubject::network, "portti on jo toisen ohjelman käytössä"},
        {asio::error::no_memory, ErrorSubject::network, "muisti ei riitä"},
        {asio::error::connection_refused, ErrorSubject::network, "vastapää ei ota yhteyttä vastaan"},
        {asio::error::network_unreachable, ErrorSubject::network, "verkkoon ei ole yhteyttä"},
        // Words for one subject are not borrowed by the other.
        {{ENOSPC, std::generic_category()},
         ErrorSubject::network,
         "järjestelmä ilmoitti virheen " + std::to_string(ENOSPC)},
        // Another category's number is no operating-system error, whatever its value; the
        // category's own English message is not shown.
        {std::make_error_code(std::future_errc::broken_promise), ErrorSubject::file,
         "järjestelmä ilmoitti virheen " + std::to_string(static_cast<int>(std::future_errc::broken_promise))},
    };
    for (const auto& c : cases) {
        // The category name and value identify the failing row, since several rows share a value.
        SCOPED_TRACE(c.code.category().name() + std::string(" ") + std::to_string(c.code.value()));
        EXPECT_EQ(describeSystemError(c.code, c.subject), c.text);
    }
}

// What the system or a library raised reads in the product's words, without its English or a path;
// our own errors keep their text.
TEST(SystemErrorText, AFailureOfTheSystemReadsWithoutItsEnglishOrItsPath) {
    // The file name holds "show-5" so the final check can tell whether the path leaked into the
    // text.
    const std::filesystem::path file = "/srv/vorne/show-bundles/show-5.json";
    const struct {
        std::exception_ptr failure;
        std::string text;
    } cases[] = {
        {std::make_exception_ptr(std::filesystem::filesystem_error("cannot write file", file,
                                                                   std::error_code{ENOSPC, std::generic_category()})),
         "Tiedostoa ei voitu käsitellä, koska levy on täynnä."},
        {std::make_exception_ptr(std::filesystem::filesystem_error("cannot create temporary file", file,
                                                                   std::error_code{EROFS, std::system_category()})),
         "Tiedostoa ei voitu käsitellä, koska levy on vain luettavissa."},
        {std::make_exception_ptr(std::system_error(asio::error::address_in_use, "bind")),
         "Toiminto ei onnistunut, koska portti on jo toisen ohjelman käytössä."},
        {std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)),
         "Toiminto ei onnistunut, koska järjestelmä ilmoitti virheen " +
             std::to_string(static_cast<int>(std::future_errc::broken_promise)) + "."},
        {std::make_exception_ptr(std::bad_alloc()), "Muisti loppui kesken."},
        {std::make_exception_ptr(std::runtime_error("Oma virhe.")), "Oma virhe."},
    };
    for (const auto& c : cases) {
        try {
            // Rethrowing recovers the exception as a std::exception reference, so describeFailure
            // has to work from its dynamic type to tell the kinds apart.
            std::rethrow_exception(c.failure);
        } catch (const std::exception& error) {
            // The raw what(), with its English and path, appears only in the test's own failure
            // output.
            SCOPED_TRACE(error.what());
            const auto text = describeFailure(error);
            EXPECT_EQ(text, c.text);
            // The path must not appear even inside a sentence that otherwise reads correctly.
            EXPECT_EQ(text.find("show-5"), std::string::npos);
        }
    }
}

} // namespace
} // namespace vorne
