#pragma once

#include <exception>
#include <string>
#include <system_error>

namespace vorne {

// What the failed call was doing: the same error reads differently for a file and for a socket.
enum class ErrorSubject { file, network };

// The operating-system error in Finnish, without a full stop, for the end of a sentence that reads
// "…, koska <words>". An error without words of its own reads "järjestelmä ilmoitti virheen
// <number>": the system's own message is English.
std::string describeSystemError(std::error_code code, ErrorSubject subject);

// The text a user reads for a caught failure: our own errors' what(), which is Finnish already; for
// what the system or a library raised (std::filesystem::filesystem_error and any other
// std::system_error, a failed allocation) the product's own words for it, never the library's
// English or a file's path.
std::string describeFailure(const std::exception& failure);

// Whether `code` is an errno value, in whichever of the categories the standard library and Asio
// report those in.
bool isSystemError(std::error_code code);

} // namespace vorne
