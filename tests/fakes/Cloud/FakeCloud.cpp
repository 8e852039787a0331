/*
 * Builds a per-instance folder and writes a self-signed certificate and key into it. It serves
 * them over HTTPS through a FakeHttpServer, and prefixes every route with the script path, as
 * baseURL does.
 */
#include "fakes/Cloud/FakeCloud.hpp"

#include "support/Uuid.hpp"

namespace vorne::testing {

FakeCloud::FakeCloud() : folder_(std::filesystem::temp_directory_path() / ("vorne-cloud-" + Uuid::random().text())) {
    std::filesystem::create_directories(folder_);
    tls_ = makeSelfSignedCertificate(folder_);
    server_ = std::make_unique<FakeHttpServer>(tls_);
}

FakeCloud::~FakeCloud() {
    // The server is stopped before its certificate files are deleted.
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string FakeCloud::baseURL() const { return "https://localhost:" + std::to_string(server_->port()) + scriptPath; }

void FakeCloud::answer(const std::string& route, CannedReply reply) {
    server_->answer(scriptPath + route, std::move(reply));
}

} // namespace vorne::testing
