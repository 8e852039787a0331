#pragma once

#include <string>
#include <system_error>

namespace vorne {

// What the failed call was doing: the same error reads differently for a file and for a socket.
enum class ErrorSubject { file, network };

// The operating-system error in Finnish, without a full stop, for the end of a sentence. An error
// without words of its own reads "järjestelmän virhe <number> (<the system's message>)".
std::string describeSystemError(std::error_code code, ErrorSubject subject);

// Whether `code` is an errno value, in whichever of the categories the standard library and Asio
// report those in.
bool isSystemError(std::error_code code);

} // namespace vorne
