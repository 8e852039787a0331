// One reply body from the cloud, given to every reader the client has. A body that does not read
// is a BravikCloudError and nothing else.
#include "FuzzInput.hpp"
#include "app/BravikCloudClient.hpp"

using namespace vorne;

namespace {

template <class Read>
void attempt(Read read) {
    try {
        static_cast<void>(read());
    } catch (const BravikCloudError& error) {
        fuzzing::require(error.kind() == BravikCloudError::Kind::payloadDecodingFailed && !error.location().empty());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body = fuzzing::text(data, size);
    attempt([&] { return BravikCloudClient::readLoginReply(body); });
    attempt([&] { return BravikCloudClient::readWorkspacesReply(body); });
    attempt([&] { return BravikCloudClient::readShowsReply(body); });
    attempt([&] { return BravikCloudClient::readShowReply(body); });
    static_cast<void>(BravikCloudClient::readFailureReason(body));
    return 0;
}
