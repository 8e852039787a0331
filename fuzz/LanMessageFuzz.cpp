// One received line of the LAN protocol. Besides its two documented failures the decoder may
// throw nothing, and a record it reads must read back the same after being written again.
#include "FuzzInput.hpp"
#include "lanagent/LANProtocol.hpp"

using namespace vorne;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    LANMessage message;
    try {
        message = LANMessageDecoder::decode(fuzzing::text(data, size));
    } catch (const LANProtocolError&) {
        return 0;
    } catch (const DecodingError&) {
        return 0;
    }
    std::visit(
        [](const auto& record) {
            std::string line = encodeLine(record);
            line.pop_back();
            const LANMessage again = LANMessageDecoder::decode(line);
            fuzzing::require(std::holds_alternative<std::decay_t<decltype(record)>>(again));
            fuzzing::require(std::get<std::decay_t<decltype(record)>>(again) == record);
        },
        message);
    return 0;
}
