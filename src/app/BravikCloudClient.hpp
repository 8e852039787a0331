#pragma once

#include "model/CoreModels.hpp"
#include "support/HttpEndpoint.hpp"
#include "support/Json.hpp"
#include "support/Serialized.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorne {

// The sign-in reply, handed on unchanged: the client never looks at `ok` or an empty token.
struct BravikSession {
    bool ok = false;
    std::string token;
    std::string expiresAt; // the server's text, never read as a date

    friend bool operator==(const BravikSession&, const BravikSession&) = default;
};

template <>
struct JsonCoding<BravikSession> {
    static BravikSession decode(const JsonReader& r);
};

// What a failed exchange with the cloud means for the user. Every text is a Finnish sentence; the
// server's own code ("token_expired", "request_failed") is kept in reason() and never shown.
class BravikCloudError : public std::runtime_error {
public:
    enum class Kind {
        // A status the user can do nothing particular about; its text names the kind of trouble.
        requestFailed,
        payloadDecodingFailed,
        invalidResponse,
        // 401 at sign-in: the name or the password is wrong.
        signInRefused,
        // 401 on a route that carries the session: the session has ended on the server.
        sessionExpired,
        // A redirect or an HTML page instead of the cloud's JSON: a captive portal of the venue's
        // network answered in the cloud's place.
        networkSignInRequired,
    };

    static BravikCloudError requestFailed(int status, std::string reason);
    static BravikCloudError payloadDecodingFailed(std::string location);
    static BravikCloudError invalidResponse();
    static BravikCloudError signInRefused(std::string reason);
    static BravikCloudError sessionExpired(std::string reason);
    static BravikCloudError networkSignInRequired(int status);

    Kind kind() const noexcept { return kind_; }
    int status() const noexcept { return status_; }
    const std::string& reason() const noexcept { return reason_; }
    const std::string& location() const noexcept { return location_; }

private:
    BravikCloudError(Kind kind, const std::string& text);

    Kind kind_;
    int status_ = 0;
    std::string reason_;
    std::string location_;
};

// The only speaker to the cloud. Keeps no session, cache or retry of its own: the caller holds
// the token and passes it to every call. Every failure is a BravikCloudError or the transport's
// own HttpTransportError. A serialized object: each call builds its request and decodes its
// reply on the client's strand; calls may overlap while they wait for the network.
class BravikCloudClient {
public:
    static constexpr std::chrono::milliseconds requestTimeout = kHttpIdleTimeout;
    // A download that keeps moving faster than the lowest rate is let finish; this far bound and the
    // largest size are the last guards against a server that never stops sending.
    static constexpr std::chrono::milliseconds requestDeadline = kHttpRequestDeadline;
    static constexpr std::size_t largestReplyBody = kHttpLargestBody;

    // The application's cloud. The host is a placeholder under the reserved ".example" domain
    // until the service has its own name.
    static const std::string& productionBaseURL();

    // Routes are appended to the text of `baseURL`.
    BravikCloudClient(asio::any_io_executor poolExecutor, std::string baseURL, HttpClient session,
                      std::chrono::milliseconds timeout = requestTimeout,
                      std::chrono::milliseconds deadline = requestDeadline, std::size_t largestBody = largestReplyBody);

    const std::string& baseURL() const noexcept { return endpoint_.baseURL(); }

    // `username` is the one identifier the user typed, a user name or an e-mail address.
    asio::awaitable<BravikSession> login(std::string username, std::string password);
    asio::awaitable<std::vector<BandWorkspace>> workspaces(std::string token);
    asio::awaitable<std::vector<VorneShow>> shows(std::int64_t workspaceID, std::string token);
    // A new package of the show, with a new id and the time of this call; not stored here.
    asio::awaitable<OfflineShowBundle> synchronize(std::int64_t showID, BandWorkspace workspace, std::string token);

    // Where a reply failed to decode: the dotted coding path ("workspaces.Index 1"), "vastauksen
    // juuressa" at the top, "tuntematon kenttä" for a failure that is not the decoder's.
    static std::string decodingLocation(const std::exception& failure);

    // The readers of reply bodies, as the calls use them; each throws
    // BravikCloudError::payloadDecodingFailed for a body that does not read.
    static BravikSession readLoginReply(std::string_view body);
    static std::vector<BandWorkspace> readWorkspacesReply(std::string_view body);
    static std::vector<VorneShow> readShowsReply(std::string_view body);
    // The parts of a package a show reply carries: show, setlists, integrations and VASK plan.
    static OfflineShowBundle readShowReply(std::string_view body);
    // The JSON "error" text of a failed reply, even an empty one; "request_failed" otherwise.
    static std::string readFailureReason(std::string_view body);
    // What a reply that is not a success means; `withSession` tells whether the request carried the
    // session. None for a 2xx reply that may be read as JSON.
    static std::optional<BravikCloudError> replyFailure(const HttpResponse& response, bool withSession);

private:
    template <class Reply>
    asio::awaitable<Reply> request(std::string route, std::string method, std::optional<std::string> token,
                                   std::optional<std::map<std::string, std::string>> body,
                                   Reply (*read)(std::string_view));
    asio::awaitable<OfflineShowBundle> synchronizeOnStrand(std::int64_t showID, BandWorkspace workspace,
                                                           std::string token);

    Strand strand_;
    HttpEndpoint endpoint_;
};

} // namespace vorne
