/*
 * Runs HTTP requests through curl's multi interface on one worker thread and hands each result to
 * an awaiting asio coroutine. perform() initiates through StartTransfer, which wraps the handler
 * so it resumes on its own executor, takes a fresh id and queues a start command; the coroutine's
 * cancellation slot queues a cancel command under the same id. The worker loop takes queued
 * commands under the mutex, drives curl, finishes completed transfers, ends idle ones and then
 * polls until socket activity, a curl timer or a wakeup. A transfer in the map ends through
 * finish(), which erases it first, so a later cancel or completion for that id does nothing.
 * Transport failures reach the caller as HttpTransportError, with a fixed readable message and
 * curl's own detail.
 */
#include "support/HttpClient.hpp"

#include "support/Serialized.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vorne {

namespace {

// Maps the curl result codes a caller is likely to meet to fixed messages; any other code gets a
// general message that carries its number, so code 47 yields that text with 47 in it.
std::string readableText(int code) {
    switch (code) {
    case CURLE_COULDNT_CONNECT: return "Yhteyttä palvelimeen ei voitu muodostaa.";
    case CURLE_OPERATION_TIMEDOUT: return "Pyyntö aikakatkaistiin.";
    case CURLE_COULDNT_RESOLVE_HOST: return "Palvelinta ei löytynyt.";
    case CURLE_COULDNT_RESOLVE_PROXY: return "Välityspalvelinta ei löytynyt.";
    case CURLE_ABORTED_BY_CALLBACK: return "Pyyntö peruttiin.";
    case CURLE_PEER_FAILED_VERIFICATION: return "Palvelimen varmenne ei ole kelvollinen.";
    case CURLE_SSL_CONNECT_ERROR: return "Suojattua yhteyttä palvelimeen ei voitu muodostaa.";
    case CURLE_SSL_CACERT_BADFILE: return "Luotettujen varmenteiden tiedostoa ei voitu lukea.";
    case CURLE_GOT_NOTHING: return "Palvelin sulki yhteyden vastaamatta.";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return "Yhteys palvelimeen katkesi.";
    case CURLE_UNSUPPORTED_PROTOCOL: return "Osoitteen protokollaa ei tueta.";
    case CURLE_URL_MALFORMAT: return "Osoite ei ole kelvollinen.";
    case CURLE_WEIRD_SERVER_REPLY: return "Palvelimen vastaus ei ollut HTTP-vastaus.";
    case CURLE_OUT_OF_MEMORY: return "Muisti loppui kesken pyynnön.";
    case CURLE_FILESIZE_EXCEEDED: return "Vastaus oli liian suuri.";
    default: return "Verkkopyyntö epäonnistui (virhe " + std::to_string(code) + ").";
    }
}

// curl_global_init must run before other curl calls and is not thread-safe, so call_once has the
// first Session do it once per process, however many threads construct sessions.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

// what() gives the readable message for the code; curl's raw detail, such as its error buffer
// text, is kept apart in detail_.
HttpTransportError::HttpTransportError(int code, std::string detail)
    : std::runtime_error(readableText(code)), code_(code), detail_(std::move(detail)) {}

// Splits a URL with curl's own parser, so the parts match what a transfer would use; unsupported
// schemes are still accepted. A part curl cannot give keeps its default, and text curl rejects
// gives nothing.
std::optional<UrlParts> parseUrl(std::string_view text) {
    CURLU* url = curl_url();
    if (url == nullptr) return std::nullopt;
    // curl needs a null-terminated string, which a string_view does not promise.
    const std::string owned{text};
    std::optional<UrlParts> parts;
    if (curl_url_set(url, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        UrlParts out;
        char* piece = nullptr;
        if (curl_url_get(url, CURLUPART_SCHEME, &piece, 0) == CURLUE_OK) {
            out.scheme = piece;
            curl_free(piece);
        }
        if (curl_url_get(url, CURLUPART_HOST, &piece, 0) == CURLUE_OK) {
            out.host = piece;
            curl_free(piece);
            // curl gives an IPv6 host in brackets, e.g. "[::1]"; stripping them leaves the bare
            // address "::1".
            if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
                out.host = out.host.substr(1, out.host.size() - 2);
            }
        }
        // Without a default-port flag curl yields a port only when the URL names one, so port
        // otherwise keeps its default.
        if (curl_url_get(url, CURLUPART_PORT, &piece, 0) == CURLUE_OK) {
            out.port = std::stoi(piece);
            curl_free(piece);
        }
        parts = std::move(out);
    }
    // Freed on both paths; parts stays empty unless curl accepted the URL.
    curl_url_cleanup(url);
    return parts;
}

// Owns the multi handle and the thread that drives it. Only the worker touches curl handles;
// other threads hand it work through the inbox and wake it with curl_multi_wakeup.
class HttpClient::Session {
public:
    using Completion = std::function<void(std::exception_ptr, HttpResponse)>;

    // The multi handle is made before the worker starts, so run() never sees a null handle, and a
    // failure throws before any thread exists.
    explicit Session(Options options) : options_(std::move(options)) {
        initialiseCurlOnce();
        multi_ = curl_multi_init();
        if (multi_ == nullptr) throw HttpTransportError(CURLE_OUT_OF_MEMORY, "curl_multi_init");
        worker_ = std::thread([this] { run(); });
    }

    // stopping_ is set under the mutex so carryOutCommands() sees it, then the poll is woken; the
    // worker aborts every open transfer and returns, and the multi handle is freed only after the
    // join, since the worker is its sole user.
    ~Session() {
        {
            std::lock_guard lock{mutex_};
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        // Completions hand their handler over before the worker drops them, so the last copy
        // is never released on the worker itself.
        assert(worker_.get_id() != std::this_thread::get_id());
        worker_.join();
        curl_multi_cleanup(multi_);
    }

    // Ids start at 1 and fetch_add keeps them unique across threads, so a cancel matches at most
    // one transfer.
    std::uint64_t newId() { return nextId_.fetch_add(1); }

    // Callable from any thread: the command waits in the inbox until the woken worker takes it on
    // its next turn.
    void start(std::uint64_t id, HttpRequest request, Completion done) {
        {
            std::lock_guard lock{mutex_};
            inbox_.push_back(Command{id, std::move(request), std::move(done)});
        }
        curl_multi_wakeup(multi_);
    }

    // A command with no request is read as a cancel; one whose id is not in the map is ignored by
    // finish().
    void cancel(std::uint64_t id) {
        {
            std::lock_guard lock{mutex_};
            inbox_.push_back(Command{id, std::nullopt, nullptr});
        }
        curl_multi_wakeup(multi_);
    }

private:
    struct Command {
        std::uint64_t id;
        std::optional<HttpRequest> request; // none: cancel the transfer with this id
        Completion done;
    };

    // State of one transfer; curl's callbacks reach it through the raw pointers set in begin(), so
    // it must stay at one address, which the unique_ptr in the map ensures until finish().
    struct Transfer {
        std::uint64_t id = 0;
        CURL* easy = nullptr;
        curl_slist* headers = nullptr;
        std::string requestBody;
        std::string received;
        // curl writes its detailed failure message here; fail() prefers it over the generic text
        // for the code.
        char errorText[CURL_ERROR_SIZE] = {};
        Completion done;
        std::size_t largestBody = 0;
        bool tooLarge = false;
        // The worker ends the transfer once lastActivity is this long ago; each body chunk, header
        // or progress change moves lastActivity on.
        std::chrono::milliseconds idleTimeout{};
        std::chrono::steady_clock::time_point lastActivity;
        // The byte counts last seen by onProgress; only a change counts as activity, since curl
        // also calls it when nothing moves.
        curl_off_t seenDown = 0;
        curl_off_t seenUp = 0;

        ~Transfer() {
            if (easy != nullptr) curl_easy_cleanup(easy);
            curl_slist_free_all(headers);
        }
        void touch() { lastActivity = std::chrono::steady_clock::now(); }
        std::chrono::steady_clock::time_point deadline() const { return lastActivity + idleTimeout; }
    };

    // Appends a chunk while it fits in largestBody. The subtraction cannot underflow because
    // received never grows past largestBody. E.g. largestBody 100 with 90 received: a chunk of 11
    // is refused, tooLarge is set, and finish() reports it as too large.
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
        auto* transfer = static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        if (length > transfer->largestBody - transfer->received.size()) {
            // Anything but the full length makes curl end the transfer.
            transfer->tooLarge = true;
            return 0;
        }
        transfer->received.append(data, length);
        transfer->touch();
        return length;
    }

    // Headers are not kept, only counted as activity; returning the full length lets curl go on.
    static std::size_t onHeader(char*, std::size_t size, std::size_t count, void* user) {
        static_cast<Transfer*>(user)->touch();
        return size * count;
    }

    // Returning 0 lets the transfer continue.
    static int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        auto* transfer = static_cast<Transfer*>(user);
        if (down != transfer->seenDown || up != transfer->seenUp) {
            transfer->seenDown = down;
            transfer->seenUp = up;
            transfer->touch();
        }
        return 0;
    }

    // Each turn carries out queued commands, lets curl move every transfer, ends completed and
    // idle ones, then sleeps until the nearest idle deadline; when some were ended it turns again
    // at once without polling.
    void run() {
        while (carryOutCommands()) {
            int running = 0;
            curl_multi_perform(multi_, &running);
            finishCompleted();
            const auto waitMs = endIdleTransfers();
            if (!waitMs) continue;
            // Returns early on socket activity, on curl's own timers and on curl_multi_wakeup.
            curl_multi_poll(multi_, nullptr, 0, *waitMs, nullptr);
        }
        // Nobody can await these any more; end them so their callers resume.
        while (!transfers_.empty()) finish(transfers_.begin()->first, CURLE_ABORTED_BY_CALLBACK);
    }

    // Begins and cancels what callers asked for since the last turn; false once the session stops.
    bool carryOutCommands() {
        // The inbox is swapped out under the lock and worked through without it, so callers
        // queuing work are never blocked while transfers begin or end.
        std::deque<Command> commands;
        bool stopping = false;
        {
            std::lock_guard lock{mutex_};
            commands.swap(inbox_);
            // Commands taken in the same turn as the stop are still carried out; run() then ends
            // the transfers they began.
            stopping = stopping_;
        }
        for (auto& command : commands) {
            if (command.request) {
                begin(command.id, std::move(*command.request), std::move(command.done));
            } else {
                finish(command.id, CURLE_ABORTED_BY_CALLBACK);
            }
        }
        return !stopping;
    }

    // curl reports each finished easy handle once; its Transfer is found through the private
    // pointer set in begin().
    void finishCompleted() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            finish(transfer->id, message->data.result);
        }
    }

    // Ends the transfers that were idle for their whole time-out. Gives how long the loop may then
    // wait before the next one's time-out, or nothing when it ended some and should look again.
    std::optional<int> endIdleTransfers() {
        // With no transfers the wait may last a minute, since start and cancel wake the poll
        // anyway; otherwise at most a second, less when an idle deadline comes sooner.
        int waitMs = transfers_.empty() ? 60'000 : 1000;
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::uint64_t> idle;
        for (const auto& [id, transfer] : transfers_) {
            if (now >= transfer->deadline()) {
                idle.push_back(id);
            } else {
                // Rounded up so the wait does not end just short of the deadline and spin: 2.3 ms
                // left gives 3 ms.
                const auto rest = std::chrono::ceil<std::chrono::milliseconds>(transfer->deadline() - now);
                waitMs = std::min<int>(waitMs, static_cast<int>(rest.count()));
            }
        }
        // Ended after the loop, because finish() erases from the map being walked.
        for (const auto id : idle) finish(id, CURLE_OPERATION_TIMEDOUT);
        if (!idle.empty()) return std::nullopt;
        return waitMs;
    }

    // Builds the curl handle for one request and adds it to the multi handle. Everything curl
    // keeps a pointer to, the error buffer, body, header list and callback data, lives in the
    // Transfer, which the map keeps alive until finish(). A failure before the map takes it
    // completes the caller at once with an error.
    void begin(std::uint64_t id, HttpRequest request, Completion done) {
        auto transfer = std::make_unique<Transfer>();
        transfer->id = id;
        transfer->done = std::move(done);
        transfer->idleTimeout = request.idleTimeout;
        transfer->largestBody = request.largestBody;
        transfer->touch();
        transfer->easy = curl_easy_init();
        if (transfer->easy == nullptr) {
            fail(*transfer, CURLE_OUT_OF_MEMORY);
            return;
        }
        CURL* easy = transfer->easy;
        curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorText);
        // Needed when curl runs on a thread other than the main one, so it raises no signals.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        // Any other scheme is refused by curl with an unsupported-protocol error.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // Loopback hosts are reached directly even when the environment names a proxy.
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Session::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Session::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
        // A venue's link may be slow but still moving: what ends a download is a rate too low for
        // the whole idle window, not its total time.
        if (request.lowestRate > 0) {
            // curl counts this window in whole seconds: 1500 ms rounds up to 2 s, and a zero
            // time-out still gets 1 s.
            const auto window = std::chrono::ceil<std::chrono::seconds>(request.idleTimeout);
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, request.lowestRate);
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                             static_cast<long>(std::max<std::int64_t>(window.count(), 1)));
        }
        // A value of 0 would mean no limit to curl, so at least 1 ms is set.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::max<std::int64_t>(request.deadline.count(), 1)));
        // A declared length past the largest body fails before any of it is read.
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.largestBody));
        // Progress callbacks are off by default; onProgress needs them to count slow but moving
        // transfers as active.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Session::onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
        // A given certificate file replaces the system's set, and clearing the path leaves no
        // certificate folder trusted beside it.
        if (options_.trustedCertificatesFile) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, options_.trustedCertificatesFile->c_str());
            curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        }

        // Names are compared case-insensitively, as HTTP header names are, to see whether the
        // caller set a content type.
        bool hasContentType = false;
        for (const auto& [name, value] : request.headers) {
            const auto line = name + ": " + value;
            transfer->headers = curl_slist_append(transfer->headers, line.c_str());
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            hasContentType = hasContentType || lower == "content-type";
        }
        // Waiting for "100 Continue" only slows small bodies down, and curl's default form type
        // would claim a body that the caller did not describe.
        transfer->headers = curl_slist_append(transfer->headers, "Expect:");
        // An empty value drops curl's own header, so a body the caller did not describe carries no
        // content type.
        if (request.body && !hasContentType) transfer->headers = curl_slist_append(transfer->headers, "Content-Type:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);

        // The body is moved into the Transfer because CURLOPT_POSTFIELDS does not copy; the
        // explicit size lets the body hold zero bytes. A method other than POST, e.g. PUT, keeps
        // the body but sends its own name.
        if (request.body) {
            transfer->requestBody = std::move(*request.body);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->requestBody.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->requestBody.data());
            if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else if (request.method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            // Any other method without a body, e.g. DELETE, is sent as named.
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }

        // On refusal the caller is told, and the Transfer with its easy handle is freed as it
        // leaves scope.
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
            fail(*transfer, CURLE_FAILED_INIT);
            return;
        }
        transfers_.emplace(id, std::move(transfer));
    }

    // The handler is moved out before it is called, so the Transfer holds no copy afterwards; the
    // caller gets an empty response with the error.
    void fail(Transfer& transfer, CURLcode code) {
        const std::string detail = transfer.errorText[0] != '\0' ? transfer.errorText : curl_easy_strerror(code);
        auto done = std::move(transfer.done);
        done(std::make_exception_ptr(HttpTransportError(code, detail)), HttpResponse{});
    }

    void finish(std::uint64_t id, CURLcode code) {
        const auto found = transfers_.find(id);
        if (found == transfers_.end()) return; // already ended; a late cancellation
        // Taken out of the map and off the multi handle first; the Transfer is freed when this
        // function returns, after its handler has run.
        auto transfer = std::move(found->second);
        transfers_.erase(found);
        curl_multi_remove_handle(multi_, transfer->easy);
        // A body refused for size ends in curl as a write error; it is reported instead as too
        // large, with the limit in the detail, e.g. "reply body past 1048576 bytes".
        if (transfer->tooLarge) {
            const std::string detail = "reply body past " + std::to_string(transfer->largestBody) + " bytes";
            std::snprintf(transfer->errorText, sizeof transfer->errorText, "%s", detail.c_str());
            code = CURLE_FILESIZE_EXCEEDED;
        }
        if (code != CURLE_OK) {
            fail(*transfer, code);
            return;
        }
        // An HTTP error status such as 404 is not a failure here; the caller finds it in the
        // response.
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        char* contentType = nullptr;
        curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_TYPE, &contentType);
        auto done = std::move(transfer->done);
        // The content type is copied into the response because curl owns that string and frees it
        // with the handle.
        done(nullptr, HttpResponse{static_cast<int>(status), std::move(transfer->received),
                                   contentType != nullptr ? std::string{contentType} : std::string{}});
    }

    Options options_;
    CURLM* multi_ = nullptr;
    std::thread worker_;
    std::mutex mutex_;
    std::deque<Command> inbox_;
    bool stopping_ = false;
    std::atomic<std::uint64_t> nextId_{1};
    std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers_; // worker only
};

namespace {

// Cancelling the awaiting coroutine asks the worker to end the transfer.
struct CancelTransfer {
    // Weak, so a pending cancellation never keeps a closed client's session alive; once the
    // session is gone the cancel does nothing.
    std::weak_ptr<HttpClient::Session> session;
    std::uint64_t id;

    // Any type but none ends the transfer, whether terminal, partial or total.
    void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) return;
        if (auto live = session.lock()) live->cancel(id);
    }
};

// Hands the request to the session's worker and the handler to the completion the worker calls.
struct StartTransfer {
    std::weak_ptr<HttpClient::Session> session;

    template <class Handler>
    void operator()(Handler handler, HttpRequest request) const {
        // Read before the handler is moved into the completion.
        auto slot = asio::get_associated_cancellation_slot(handler);
        HttpClient::Session::Completion done = resumingOnItsExecutor(std::move(handler));
        auto live = session.lock();
        // With the session gone the handler completes at once with an aborted error instead of
        // waiting.
        if (!live) {
            done(std::make_exception_ptr(HttpTransportError(CURLE_ABORTED_BY_CALLBACK, "session closed")),
                 HttpResponse{});
            return;
        }
        const auto id = live->newId();
        // The cancel handler is in place before the request is queued, so a cancellation from then
        // on reaches the worker.
        if (slot.is_connected()) slot.template emplace<CancelTransfer>(CancelTransfer{session, id});
        live->start(id, std::move(request), std::move(done));
    }
};

} // namespace

HttpClient::HttpClient() : HttpClient(Options{}) {}

// Shared so initiation and cancel handlers can hold weak pointers; the worker stops when the last
// owner lets go.
HttpClient::HttpClient(Options options) : session_(std::make_shared<Session>(std::move(options))) {}

// Not a coroutine of its own: the initiation runs when the caller awaits the result.
asio::awaitable<HttpResponse> HttpClient::perform(HttpRequest request) const {
    // The completion signature matches what Session passes, so with use_awaitable a non-null
    // exception pointer is rethrown in the awaiting coroutine and the response is its result
    // otherwise.
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, HttpResponse)>(
        StartTransfer{session_}, asio::use_awaitable, std::move(request));
}

} // namespace vorne
