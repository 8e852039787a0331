// The bytes gathered on one connection of the local API. The reader never throws; a request it
// reads has an upper-case method, a path without its query and only an object as JSON body.
#include "FuzzInput.hpp"
#include "localapi/BravikAgentRequest.hpp"

#include <algorithm>
#include <cctype>

using namespace vorne;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto request = BravikAgentRequest::parse(fuzzing::text(data, size));
    if (!request) return 0;
    fuzzing::require(std::none_of(request->method.begin(), request->method.end(),
                                  [](unsigned char c) { return std::islower(c) != 0; }));
    fuzzing::require(request->path.find('?') == std::string::npos);
    fuzzing::require(!request->json || request->json->is_object());
    return 0;
}
