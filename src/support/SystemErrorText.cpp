/*
 * Gives errno values fixed texts chosen by what the failing call was doing, and turns a caught
 * exception into one sentence for the user. describeFailure sorts the exception by type, chooses
 * file or network as the subject, and passes the code to describeSystemError. That function
 * searches the table only for codes in a system category.
 */
#include "support/SystemErrorText.hpp"

#include <asio/error.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <future>
#include <new>
#include <string_view>

namespace vorne {

namespace {

struct ErrorWords {
    int number;
    ErrorSubject subject;
    std::string_view text;
};

// A number can appear under both subjects, as EACCES does, so a lookup matches number and subject
// together; the first matching row wins.
constexpr std::array<ErrorWords, 20> errorWords{{
    {ENOSPC, ErrorSubject::file, "levy on täynnä"},
    {EDQUOT, ErrorSubject::file, "levytila on käytetty loppuun"},
    {EACCES, ErrorSubject::file, "kirjoitusoikeus puuttuu"},
    {EPERM, ErrorSubject::file, "kirjoitusoikeus puuttuu"},
    {EROFS, ErrorSubject::file, "levy on vain luettavissa"},
    {EISDIR, ErrorSubject::file, "tiedoston paikalla on kansio"},
    {ENOTDIR, ErrorSubject::file, "kansion paikalla on tiedosto"},
    {EEXIST, ErrorSubject::file, "kansion paikalla on tiedosto"},
    {EFBIG, ErrorSubject::file, "tiedosto kasvaisi liian suureksi"},
    {EIO, ErrorSubject::file, "levyn luku tai kirjoitus epäonnistui"},
    {EADDRINUSE, ErrorSubject::network, "portti on jo toisen ohjelman käytössä"},
    {EACCES, ErrorSubject::network, "portin avaamiseen ei ole oikeutta"},
    {EADDRNOTAVAIL, ErrorSubject::network, "osoite ei ole käytettävissä"},
    {EMFILE, ErrorSubject::network, "avoimia yhteyksiä on liikaa"},
    {ENFILE, ErrorSubject::network, "avoimia yhteyksiä on liikaa"},
    {ENOBUFS, ErrorSubject::network, "muisti ei riitä"},
    {ENOMEM, ErrorSubject::network, "muisti ei riitä"},
    {ECONNREFUSED, ErrorSubject::network, "vastapää ei ota yhteyttä vastaan"},
    {EHOSTUNREACH, ErrorSubject::network, "laitetta ei tavoiteta"},
    {ENETUNREACH, ErrorSubject::network, "verkkoon ei ole yhteyttä"},
}};

} // namespace

// Asio reports operating-system errors in a category of its own.
bool isSystemError(std::error_code code) {
    // A code from any other category skips the table, even when its number equals an errno.
    return code.category() == std::generic_category() || code.category() == std::system_category() ||
           code.category() == asio::system_category();
}

std::string describeSystemError(std::error_code code, ErrorSubject subject) {
    if (isSystemError(code)) {
        const auto found = std::find_if(errorWords.begin(), errorWords.end(), [&](const ErrorWords& words) {
            return words.number == code.value() && words.subject == subject;
        });
        if (found != errorWords.end()) return std::string{found->text};
    }
    // Non-system codes also land here, so the number shown may belong to another category.
    return "järjestelmä ilmoitti virheen " + std::to_string(code.value());
}

std::string describeFailure(const std::exception& failure) {
    // filesystem_error derives from system_error, so it is tested first; otherwise it would get
    // the general wording.
    if (const auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&failure)) {
        return "Tiedostoa ei voitu käsitellä, koska " + describeSystemError(file->code(), ErrorSubject::file) + ".";
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
        // Only Asio's category marks a network failure; generic and system codes are read as file
        // errors.
        const auto subject =
            system->code().category() == asio::system_category() ? ErrorSubject::network : ErrorSubject::file;
        return "Toiminto ei onnistunut, koska " + describeSystemError(system->code(), subject) + ".";
    }
    // A broken promise is the standard library's, with its own English words.
    if (const auto* future = dynamic_cast<const std::future_error*>(&failure)) {
        // A future_error code is never in a system category, so it always gets the numbered
        // fallback.
        return "Toiminto ei onnistunut, koska " + describeSystemError(future->code(), ErrorSubject::file) + ".";
    }
    if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) return "Muisti loppui kesken.";
    // Any other exception, the program's own included, passes its what() through unchanged.
    return failure.what();
}

} // namespace vorne
