#pragma once

#include "fakes/HttpServer/FakeHttpServer.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vorne::testing {

// The cloud API over HTTPS on loopback, with a self-signed certificate made for this instance.
// Hand certificateFile() to the client under test as its trusted bundle.
class FakeCloud {
public:
    static constexpr const char* scriptPath = "/lumbra/api/index.php";

    FakeCloud();
    ~FakeCloud();

    // "https://localhost:<port>/lumbra/api/index.php"
    std::string baseURL() const;
    const std::filesystem::path& certificateFile() const { return tls_.certificateFile; }

    // `route` follows the script path, as in "/api/auth/login".
    void answer(const std::string& route, CannedReply reply);
    void answerJson(const std::string& route, std::string json) { answer(route, CannedReply{200, std::move(json)}); }

    std::vector<ReceivedRequest> received() const { return server_->received(); }

private:
    std::filesystem::path folder_;
    FakeHttpServer::Tls tls_;
    std::unique_ptr<FakeHttpServer> server_;
};

} // namespace vorne::testing
