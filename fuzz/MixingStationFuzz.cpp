// One reply body from Mixing Station, given to each of the probe's three readers. A body that
// does not read is a DecodingError and nothing else.
#include "FuzzInput.hpp"
#include "mixer/MixingStationClient.hpp"
#include "support/Json.hpp"

using namespace vorne;

namespace {

template <class Read>
void attempt(Read read) {
    try {
        static_cast<void>(read());
    } catch (const DecodingError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body = fuzzing::text(data, size);
    attempt([&] { return MixingStationClient::readMixerReply(body); });
    attempt([&] { return MixingStationClient::readAppStateReply(body); });
    attempt([&] { return MixingStationClient::readConsoleReply(body); });
    return 0;
}
