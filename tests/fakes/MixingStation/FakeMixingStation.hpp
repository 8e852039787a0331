#pragma once

#include "fakes/HttpServer/FakeHttpServer.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorne::testing {

// Mixing Station's REST interface on loopback. Out of the box it reports a connected
// Behringer X32 with 32 channels and three analyser bands.
class FakeMixingStation {
public:
    static constexpr const char* mixerRoute = "/app/mixers/current";
    static constexpr const char* appStateRoute = "/app/state";
    static constexpr const char* consoleRoute = "/console/information";

    // Port 0 lets the system choose; the product's own 8080 is for whole-product runs.
    explicit FakeMixingStation(std::uint16_t port = 0);

    std::uint16_t port() const { return server_.port(); }

    void answer(const std::string& route, CannedReply reply) { server_.answer(route, std::move(reply)); }
    // A 200 reply with this JSON text.
    void answerJson(const std::string& route, std::string json) { answer(route, CannedReply{200, std::move(json)}); }

    const FakeHttpServer& server() const { return server_; }

    // `bytes` of JSON arrays nested in one another, as deep as that length allows: valid JSON that
    // costs a naive parser far more memory than its length.
    static std::string nestedArrays(std::size_t bytes);

private:
    FakeHttpServer server_;
};

} // namespace vorne::testing
