/*
 * Wraps a loopback HTTP fake that comes preloaded with JSON replies for three routes.
 */
#include "fakes/MixingStation/FakeMixingStation.hpp"

namespace vorne::testing {

FakeMixingStation::FakeMixingStation(std::uint16_t port) : server_(port) {
    answerJson(mixerRoute, R"({"manufacturer":"Behringer","name":"X32","currentModel":"X32 Rack","serial":"S1"})");
    answerJson(appStateRoute, R"({"state":"connected","connectionType":"network"})");
    answerJson(consoleRoute, R"({"totalChannels":32,"rtaFrequencies":[100.0,1000.0,10000.0]})");
}

std::string FakeMixingStation::nestedArrays(std::size_t bytes) {
    // Odd counts round down: 7 gives three of each, 6 bytes in all.
    return std::string(bytes / 2, '[') + std::string(bytes / 2, ']');
}

} // namespace vorne::testing
