/*
 * Talks to the cloud over HTTP and turns each reply into a model value or into a BravikCloudError.
 * Each public call (login, workspaces, shows, synchronize) moves onto the client's strand, where
 * request builds the exchange with headers and an optional JSON body, awaits the endpoint, sorts
 * the status through replyFailure and hands the body to one of the static read*Reply functions.
 * Those readers parse through decodeBody, which turns any parse or decode exception into
 * payloadDecodingFailed, carrying the dotted path where decoding stopped. Redirects, 511 and
 * HTML-looking 2xx replies become networkSignInRequired, and a 401 becomes sessionExpired or
 * signInRefused depending on whether a token was sent.
 */
#include "app/BravikCloudClient.hpp"

#include "support/Time.hpp"
#include "support/Uuid.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <utility>

namespace vorne {

namespace {

// Envelope of the workspace list reply; ok is decoded, but readWorkspacesReply returns only the
// list and never checks the flag.
struct WorkspacesResponse {
    bool ok = false;
    std::vector<BandWorkspace> workspaces;
};

struct ShowsResponse {
    bool ok = false;
    std::vector<VorneShow> shows;
};

WorkspacesResponse decodeWorkspaces(const JsonReader& r) {
    return {r.get<bool>("ok"), r.get<std::vector<BandWorkspace>>("workspaces")};
}

ShowsResponse decodeShows(const JsonReader& r) { return {r.get<bool>("ok"), r.get<std::vector<VorneShow>>("shows")}; }

// The parts around the show are best effort: a part that does not read is left out, the show is not.
template <class T>
std::optional<T> tolerantly(const JsonReader& r, std::string_view key) {
    // A part that is present but malformed gives nullopt, just as an absent one does; an exception
    // that is not a DecodingError still reaches decodeBody and fails the whole reply.
    try {
        return r.getIfPresent<T>(key);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

// Only the show is required. If it fails to decode, the reply fails; setlists and integrations
// fall back to empty and the vask_plan part falls back to none.
OfflineShowBundle decodeShowResponse(const JsonReader& r) {
    OfflineShowBundle parts;
    // Not kept, but a flag of the wrong type still fails the reply.
    static_cast<void>(r.getOr<bool>("ok", false));
    parts.show = r.get<VorneShow>("show");
    parts.setlists = tolerantly<std::vector<VorneSetlist>>(r, "setlists").value_or(std::vector<VorneSetlist>{});
    parts.integrations = tolerantly<IntegrationsMap>(r, "integrations").value_or(IntegrationsMap{});
    parts.vaskPlan = tolerantly<VaskPlan>(r, "vask_plan");
    return parts;
}

// Catches any std::exception, not only DecodingError, so a syntax error from parseJson also
// becomes payloadDecodingFailed; decodingLocation gives its fallback text for failures that carry
// no coding path.
template <class Reply>
Reply decodeBody(std::string_view body, Reply (*decode)(const JsonReader&)) {
    try {
        const Json document = parseJson(body);
        return decode(JsonReader{document});
    } catch (const std::exception& failure) {
        throw BravikCloudError::payloadDecodingFailed(BravikCloudClient::decodingLocation(failure));
    }
}

// Runs the whole operation on the strand and resumes the caller with its result or its exception,
// so the request building and reply decoding of overlapping calls are serialized.
template <class T>
asio::awaitable<T> onStrand(const Strand& strand, asio::awaitable<T> operation) {
    co_return co_await asio::co_spawn(strand, std::move(operation), asio::use_awaitable);
}

} // namespace

// The three fields are taken as they are; ok and the token are checked by CloudSession::logIn, not
// here.
BravikSession JsonCoding<BravikSession>::decode(const JsonReader& r) {
    return {r.get<bool>("ok"), r.get<std::string>("token"), r.get<std::string>("expires_at")};
}

// status_ stays 0 and reason_ and location_ stay empty unless a factory below sets them.
BravikCloudError::BravikCloudError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}

namespace {

// Picks the user's sentence by status alone: 403, 404 and 429 each have their own, any 5xx shares
// one, and anything else (e.g. 418) gets the generic sentence with the number appended.
std::string statusSentence(int status) {
    if (status == 403) return "BRAVIK Cloud ei salli tätä pyyntöä tällä tilillä.";
    if (status == 404) return "Pyydettyä tietoa ei löytynyt BRAVIK Cloudista. Se on ehkä poistettu.";
    if (status == 429) return "BRAVIK Cloud saa juuri nyt liikaa pyyntöjä. Odota hetki ja yritä uudelleen.";
    if (status >= 500 && status <= 599) return "BRAVIK Cloudissa on häiriö. Yritä myöhemmin uudelleen.";
    return "BRAVIK Cloud ei hyväksynyt pyyntöä (HTTP-tila " + std::to_string(status) + ").";
}

// A portal's page, whatever it claims to be: an HTML type, or markup where JSON should start.
bool looksLikeHtml(const HttpResponse& response) {
    // The type is lower-cased first, so "text/HTML; charset=utf-8" matches. The body test skips
    // leading whitespace, so "\n  <!DOCTYPE" counts, while an empty or all-blank body does not.
    std::string type = response.contentType;
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    if (type.find("html") != std::string::npos) return true;
    const auto first = response.body.find_first_not_of(" \t\r\n");
    return first != std::string::npos && response.body[first] == '<';
}

} // namespace

// The server's reason is kept apart from the shown text, which depends on the status alone.
BravikCloudError BravikCloudError::requestFailed(int status, std::string reason) {
    BravikCloudError error{Kind::requestFailed, statusSentence(status)};
    error.status_ = status;
    error.reason_ = std::move(reason);
    return error;
}

BravikCloudError BravikCloudError::payloadDecodingFailed(std::string location) {
    BravikCloudError error{Kind::payloadDecodingFailed,
                           "BRAVIK Cloudin vastausta ei voitu tulkita kohdassa " + location + "."};
    error.location_ = std::move(location);
    return error;
}

BravikCloudError BravikCloudError::invalidResponse() {
    return {Kind::invalidResponse, "BRAVIK Cloud antoi virheellisen vastauksen."};
}

// Sets 401 itself, the only status for which replyFailure creates it; sessionExpired below does
// the same.
BravikCloudError BravikCloudError::signInRefused(std::string reason) {
    BravikCloudError error{Kind::signInRefused, "Käyttäjänimi tai salasana on väärä."};
    error.status_ = 401;
    error.reason_ = std::move(reason);
    return error;
}

BravikCloudError BravikCloudError::sessionExpired(std::string reason) {
    BravikCloudError error{Kind::sessionExpired, "Istunto on vanhentunut. Kirjaudu uudelleen."};
    error.status_ = 401;
    error.reason_ = std::move(reason);
    return error;
}

// Keeps the status that triggered it: a 3xx, a 511, or a 2xx whose body looked like HTML.
BravikCloudError BravikCloudError::networkSignInRequired(int status) {
    BravikCloudError error{Kind::networkSignInRequired,
                           "Verkko pyytää kirjautumista selaimessa (esimerkiksi tapahtumapaikan Wi-Fi). Avaa selain, "
                           "kirjaudu verkkoon ja yritä uudelleen."};
    error.status_ = status;
    return error;
}

const std::string& BravikCloudClient::productionBaseURL() {
    static const std::string url = "https://api.bravik-cloud.example/lumbra/api/index.php";
    return url;
}

BravikCloudClient::BravikCloudClient(asio::any_io_executor poolExecutor, std::string baseURL, HttpClient session,
                                     std::chrono::milliseconds timeout, std::chrono::milliseconds deadline,
                                     std::size_t largestBody)
    : strand_(asio::make_strand(std::move(poolExecutor))),
      endpoint_(std::move(baseURL), std::move(session), timeout, deadline, largestBody) {}

// Joins the non-empty path texts with dots. For example, the texts "workspaces", "" and "Index 1"
// give "workspaces.Index 1". An empty path, or one with only empty texts, gives the root text.
std::string BravikCloudClient::decodingLocation(const std::exception& failure) {
    const auto* decoding = dynamic_cast<const DecodingError*>(&failure);
    if (decoding == nullptr) return "tuntematon kenttä";
    std::string location;
    for (const auto& text : pathTexts(decoding->path())) {
        if (text.empty()) continue;
        if (!location.empty()) location += '.';
        location += text;
    }
    return location.empty() ? "vastauksen juuressa" : location;
}

// decodeBody takes a plain function pointer, so the reader is a captureless lambda, which converts
// to one.
BravikSession BravikCloudClient::readLoginReply(std::string_view body) {
    return decodeBody<BravikSession>(body, [](const JsonReader& r) { return r.as<BravikSession>(); });
}

std::vector<BandWorkspace> BravikCloudClient::readWorkspacesReply(std::string_view body) {
    return decodeBody(body, &decodeWorkspaces).workspaces;
}

std::vector<VorneShow> BravikCloudClient::readShowsReply(std::string_view body) {
    return decodeBody(body, &decodeShows).shows;
}

OfflineShowBundle BravikCloudClient::readShowReply(std::string_view body) {
    return decodeBody(body, &decodeShowResponse);
}

// Only a parse failure is caught here. A body that parses to a non-object, or whose error member
// is missing or not a string, also gives "request_failed"; an empty error string is returned as it
// is.
std::string BravikCloudClient::readFailureReason(std::string_view body) {
    Json document;
    try {
        document = parseJson(body);
    } catch (const DecodingError&) {
        return "request_failed";
    }
    if (document.is_object()) {
        const auto found = document.find("error");
        if (found != document.end() && found->is_string()) return found->get<std::string>();
    }
    return "request_failed";
}

// The checks run in a fixed order: status 0, then 3xx and 511, then 2xx, and only after that is
// the body read for a reason. For example, 200 with a text/html type gives
// networkSignInRequired(200), 401 with a token gives sessionExpired, and 500 gives
// requestFailed(500).
std::optional<BravikCloudError> BravikCloudClient::replyFailure(const HttpResponse& response, bool withSession) {
    const int status = response.status;
    if (status == 0) return BravikCloudError::invalidResponse();
    // Redirects are never followed, so a token never goes to another host; the cloud itself does not
    // redirect, a venue's portal does.
    if ((status >= 300 && status <= 399) || status == 511) return BravikCloudError::networkSignInRequired(status);
    if (status >= 200 && status <= 299) {
        if (looksLikeHtml(response)) return BravikCloudError::networkSignInRequired(status);
        return std::nullopt;
    }
    std::string reason = readFailureReason(response.body);
    if (status == 401) {
        return withSession ? BravikCloudError::sessionExpired(std::move(reason))
                           : BravikCloudError::signInRefused(std::move(reason));
    }
    return BravikCloudError::requestFailed(status, std::move(reason));
}

template <class Reply>
asio::awaitable<Reply> BravikCloudClient::request(std::string route, std::string method,
                                                  std::optional<std::string> token,
                                                  std::optional<std::map<std::string, std::string>> body,
                                                  Reply (*read)(std::string_view)) {
    // The URL is checked after the endpoint joins the base and the route; one that does not parse
    // is reported as invalidResponse before anything is sent.
    HttpRequest exchange = endpoint_.request(std::move(method), route);
    if (!parseUrl(exchange.url)) throw BravikCloudError::invalidResponse();
    exchange.headers.emplace_back("Accept", "application/json");
    // An empty token sends no auth headers, but withSession below still counts it as present, so a
    // 401 then reads as an expired session.
    if (token && !token->empty()) {
        exchange.headers.emplace_back("Authorization", "Bearer " + *token);
        exchange.headers.emplace_back("X-Velmor-Token", *token);
    }
    if (body) {
        exchange.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
        Json document = Json::object();
        // Every value goes out as a JSON string.
        for (const auto& [key, value] : *body) document[key] = value;
        // Strict: a text that is no UTF-8 fails here rather than going out altered.
        exchange.body = document.dump();
    }

    const bool withSession = token.has_value();
    // A transport failure thrown by perform passes through unchanged; only a completed response
    // reaches replyFailure.
    const HttpResponse response = co_await endpoint_.perform(std::move(exchange));
    if (auto failure = replyFailure(response, withSession)) throw std::move(*failure);
    co_return read(response.body);
}

// The single typed identifier is sent under both username and email; it is copied because it is
// used twice.
asio::awaitable<BravikSession> BravikCloudClient::login(std::string username, std::string password) {
    std::map<std::string, std::string> body{
        {"username", username}, {"email", username}, {"password", std::move(password)}};
    co_return co_await onStrand(
        strand_, request<BravikSession>("/api/auth/login", "POST", std::nullopt, std::move(body), &readLoginReply));
}

asio::awaitable<std::vector<BandWorkspace>> BravikCloudClient::workspaces(std::string token) {
    co_return co_await onStrand(strand_,
                                request<std::vector<BandWorkspace>>("/api/vorne/workspaces", "GET", std::move(token),
                                                                    std::nullopt, &readWorkspacesReply));
}

asio::awaitable<std::vector<VorneShow>> BravikCloudClient::shows(std::int64_t workspaceID, std::string token) {
    co_return co_await onStrand(
        strand_, request<std::vector<VorneShow>>("/api/vorne/shows?workspace_id=" + std::to_string(workspaceID), "GET",
                                                 std::move(token), std::nullopt, &readShowsReply));
}

// Hands the whole download and the stamping of the package to one coroutine, so all of it runs
// within a single move onto the strand.
asio::awaitable<OfflineShowBundle> BravikCloudClient::synchronize(std::int64_t showID, BandWorkspace workspace,
                                                                  std::string token) {
    co_return co_await onStrand(strand_, synchronizeOnStrand(showID, std::move(workspace), std::move(token)));
}

asio::awaitable<OfflineShowBundle> BravikCloudClient::synchronizeOnStrand(std::int64_t showID, BandWorkspace workspace,
                                                                          std::string token) {
    // Only the show parts come from the reply. The schema version, a fresh random bundle id, the
    // caller's workspace and the current time are set here, so two syncs of the same show give two
    // different bundle ids.
    auto bundle = co_await request<OfflineShowBundle>("/api/vorne/shows/" + std::to_string(showID), "GET",
                                                      std::move(token), std::nullopt, &readShowReply);
    bundle.schemaVersion = 1;
    bundle.bundleID = Uuid::random();
    bundle.workspace = std::move(workspace);
    bundle.synchronizedAt = currentTime();
    co_return bundle;
}

} // namespace vorne
