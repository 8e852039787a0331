/*
 * Runs a loopback HTTP or HTTPS server on a background thread driven by an asio io_context. Each
 * connection carries one request, answered from a table of canned replies keyed by the exact
 * request target. Every parsed request is recorded under a mutex before its reply is chosen, so
 * tests can call answer(), received() and abandoned() from their own thread while coroutines run.
 * A reply can be delayed, held back until a number of requests have arrived, stalled until the
 * client goes away, sent in timed pieces, or streamed without end. makeSelfSignedCertificate
 * writes the certificate and key files that the TLS constructor loads.
 */
#include "fakes/HttpServer/FakeHttpServer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vorne::testing {

namespace {

// Goes through unsigned char so that bytes above 127 never pass a negative value to tolower.
std::string lowered(std::string_view text) {
    std::string out{text};
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string{text};
}

// Statuses other than the four listed are sent with the reason word "Status".
const char* reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// Splits a request head into its request line and headers; false when it is no HTTP request.
bool parseHead(std::string_view head, ReceivedRequest& request) {
    std::vector<std::string_view> lines;
    // Empty lines are dropped, and the last line needs no CRLF. "GET / HTTP/1.1\r\nHost: x" gives
    // two lines.
    while (!head.empty()) {
        const auto end = head.find("\r\n");
        const auto line = head.substr(0, end);
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        head.remove_prefix(end + 2);
    }
    if (lines.empty()) return false;
    const auto first = lines.front();
    const auto space = first.find(' ');
    // The request line needs two spaces. "GET /a HTTP/1.1" gives method "GET" and target "/a", and
    // the text after the second space is not checked.
    const auto second = first.find(' ', space + 1);
    if (space == std::string_view::npos || second == std::string_view::npos) return false;
    request.method = std::string{first.substr(0, space)};
    request.target = std::string{first.substr(space + 1, second - space - 1)};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) return false;
        // Header names keep their case and values lose surrounding spaces and tabs.
        // ReceivedRequest::header compares names without regard to case.
        request.headers.emplace_back(std::string{lines[i].substr(0, colon)}, trimmed(lines[i].substr(colon + 1)));
    }
    return true;
}

} // namespace

// Status 200 with the body written trickleChunk bytes at a time and a pause after each piece.
// Content-Length still declares the full size.
CannedReply trickledReply(std::string body, std::size_t chunk, std::chrono::milliseconds pause) {
    CannedReply reply{200, std::move(body)};
    reply.trickleChunk = chunk;
    reply.tricklePause = pause;
    return reply;
}

// The body is one chunk of spaces starting with '[', written again and again after a head that has
// no Content-Length. chunk must be at least 1, since front() needs a non-empty string.
CannedReply endlessReply(std::size_t chunk, std::chrono::milliseconds pause) {
    CannedReply reply{200, std::string(chunk, ' ')};
    reply.body.front() = '[';
    reply.streamForever = true;
    reply.streamPause = pause;
    return reply;
}

// Returns the first header whose name matches regardless of case, so "content-length" finds
// "Content-Length".
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    const auto wanted = lowered(name);
    for (const auto& [key, value] : headers) {
        if (lowered(key) == wanted) return value;
    }
    return std::nullopt;
}

// The shared state of one server. replies, received and abandoned are guarded by mutex because the
// test thread reaches them through answer(), received() and abandoned() while coroutines on the io
// thread update them.
struct FakeHttpServer::State {
    // Declared first so that it goes last: the connections it still holds refer to the rest.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
    std::thread thread;

    mutable std::mutex mutex;
    std::map<std::string, CannedReply> replies;
    std::vector<ReceivedRequest> received;
    int abandoned = 0;

    // The request is recorded before the reply is chosen, so it counts toward its own
    // afterRequests. Unknown targets get 404 with a JSON error body. The reply is returned by
    // copy, so a later answer() does not change a reply already under way.
    CannedReply replyFor(const ReceivedRequest& request) {
        std::lock_guard lock{mutex};
        received.push_back(request);
        const auto found = replies.find(request.target);
        if (found != replies.end()) return found->second;
        return CannedReply{404, R"({"error":"not_found"})"};
    }

    std::size_t receivedCount() const {
        std::lock_guard lock{mutex};
        return received.size();
    }

    // Polls every 5 ms for at most 2000 rounds, about ten seconds, and then goes on even if count
    // was not reached. A count already met returns without waiting.
    asio::awaitable<void> untilReceived(std::size_t count) {
        asio::steady_timer timer{co_await asio::this_coro::executor};
        for (int i = 0; i < 2000 && receivedCount() < count; ++i) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    template <class Stream>
    asio::awaitable<void> exchange(Stream& stream) {
        asio::error_code ec;
        std::string buffer;
        // headEnd is the offset just past the blank line, and buffer may already hold body bytes
        // beyond it; those become the start of the body.
        const auto headEnd = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                             asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        ReceivedRequest request;
        if (!parseHead(std::string_view{buffer}.substr(0, headEnd), request)) co_return;
        std::size_t length = 0;
        // Without Content-Length, length stays 0 and the body is whatever arrived with the head.
        // Otherwise only the missing bytes are read, and extra bytes already received are kept.
        if (auto declared = request.header("Content-Length")) length = std::stoul(*declared);
        request.body = buffer.substr(headEnd);
        if (request.body.size() < length) {
            const auto missing = length - request.body.size();
            co_await asio::async_read(stream, asio::dynamic_buffer(request.body), asio::transfer_exactly(missing),
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
        const auto reply = replyFor(request);
        co_await untilReceived(reply.afterRequests);
        if (reply.delay.count() > 0) {
            asio::steady_timer timer{co_await asio::this_coro::executor, reply.delay};
            co_await timer.async_wait(asio::use_awaitable);
        }
        // A stalled reply sends nothing and waits for one read to finish, which happens when the
        // client sends a byte, closes or resets. The connection then counts as abandoned.
        if (reply.stall) {
            char byte = 0;
            co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
            std::lock_guard lock{mutex};
            ++abandoned;
            co_return;
        }
        if (reply.streamForever) {
            co_await streamForever(stream, reply);
            co_return;
        }
        // Every such reply declares the full body's Content-Length and Connection: close, even
        // when headersOnly leaves the body out.
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
        out += "Content-Type: " + reply.contentType + "\r\n";
        for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        // headersOnly wins over trickling. Without trickling the body goes out in the same write
        // as the head.
        const bool trickle = reply.trickleChunk > 0 && !reply.headersOnly;
        if (!reply.headersOnly && !trickle) out += reply.body;
        co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (trickle) co_await trickleBody(stream, reply);
    }

    template <class Stream>
    asio::awaitable<void> trickleBody(Stream& stream, const CannedReply& reply) {
        asio::error_code ec;
        asio::steady_timer pause{co_await asio::this_coro::executor};
        // For a 10-byte body with chunk 4, the pieces are 4, 4 and 2 bytes, and each is followed
        // by a pause, the last one included.
        for (std::size_t sent = 0; sent < reply.body.size() && !ec; sent += reply.trickleChunk) {
            const auto piece = std::string_view{reply.body}.substr(sent, reply.trickleChunk);
            co_await asio::async_write(stream, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            pause.expires_after(reply.tricklePause);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    template <class Stream>
    asio::awaitable<void> streamForever(Stream& stream, const CannedReply& reply) {
        const std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) +
                                 "\r\nContent-Type: " + reply.contentType + "\r\nConnection: close\r\n\r\n";
        asio::error_code ec;
        co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        asio::steady_timer pause{co_await asio::this_coro::executor};
        // Runs until a write or a pause fails, as when the client closes. With streamPause 0 the
        // writes follow each other without waiting.
        while (!ec) {
            co_await asio::async_write(stream, asio::buffer(reply.body), asio::redirect_error(asio::use_awaitable, ec));
            if (ec || reply.streamPause.count() == 0) continue;
            pause.expires_after(reply.streamPause);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        // A failed handshake ends the connection before any request is recorded. After the
        // exchange, TLS sends its close notification, while plain TCP half-closes the sending side
        // so the client reads end of stream.
        if (tls) {
            asio::ssl::stream<asio::ip::tcp::socket> stream{std::move(socket), *tls};
            asio::error_code ec;
            co_await stream.async_handshake(asio::ssl::stream_base::server,
                                            asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            co_await exchange(stream);
            co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
        } else {
            co_await exchange(socket);
            asio::error_code ignored;
            socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        }
    }

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            asio::error_code ec;
            auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            // An accept error ends the loop, and no further connections are accepted.
            if (ec) co_return;
            // Each connection runs as its own detached coroutine on the single io thread, so
            // connections interleave but never run at the same moment.
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    void start(std::uint16_t port = 0) {
        // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
        const asio::ip::tcp::endpoint endpoint{asio::ip::make_address_v4("127.0.0.1"), port};
        acceptor.open(endpoint.protocol());
        // A fixed port is taken again right after an earlier fake on it closed.
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        asio::co_spawn(io, acceptLoop(), asio::detached);
        // run() keeps going while the accept loop waits for connections, so the thread lasts until
        // the destructor stops the io_context.
        thread = std::thread([this] { io.run(); });
    }
};

FakeHttpServer::FakeHttpServer() : state_(std::make_unique<State>()) { state_->start(); }

FakeHttpServer::FakeHttpServer(std::uint16_t port) : state_(std::make_unique<State>()) { state_->start(port); }

// The TLS context is filled before start(), so every accepted connection goes through the
// handshake in serve().
FakeHttpServer::FakeHttpServer(Tls tls) : state_(std::make_unique<State>()) {
    auto& context = state_->tls.emplace(asio::ssl::context::tls_server);
    context.use_certificate_chain_file(tls.certificateFile.string());
    context.use_private_key_file(tls.privateKeyFile.string(), asio::ssl::context::pem);
    state_->start();
}

FakeHttpServer::~FakeHttpServer() {
    // Stopping makes run() return so the thread can be joined. Coroutines still pending are
    // destroyed later, together with State's io_context.
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t FakeHttpServer::port() const { return state_->acceptor.local_endpoint().port(); }

// A replaced reply affects only requests whose replyFor runs afterwards.
void FakeHttpServer::answer(std::string target, CannedReply reply) {
    std::lock_guard lock{state_->mutex};
    state_->replies.insert_or_assign(std::move(target), std::move(reply));
}

// Returns a copy taken under the lock, so the caller can read it while connections keep arriving.
std::vector<ReceivedRequest> FakeHttpServer::received() const {
    std::lock_guard lock{state_->mutex};
    return state_->received;
}

int FakeHttpServer::abandoned() const {
    std::lock_guard lock{state_->mutex};
    return state_->abandoned;
}

FakeHttpServer::Tls makeSelfSignedCertificate(const std::filesystem::path& folder) {
    // The certificate has a P-256 key and serial 1. Version field 2 means X.509 v3, and it is
    // valid from one hour ago to one day ahead.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    if (key == nullptr || certificate == nullptr) throw std::runtime_error("OpenSSL: no key or certificate");
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // Issuer equals subject and the certificate signs itself, so a client that loads it as its
    // trusted bundle accepts it as its own CA.
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    const std::pair<int, const char*> extensions[] = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
        {NID_subject_key_identifier, "hash"},
        {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
    };
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (extension == nullptr) throw std::runtime_error("OpenSSL: bad extension");
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(certificate, key, EVP_sha256()) == 0) throw std::runtime_error("OpenSSL: signing failed");

    FakeHttpServer::Tls files{folder / "certificate.pem", folder / "key.pem"};
    FILE* out = std::fopen(files.certificateFile.c_str(), "w");
    if (out == nullptr || PEM_write_X509(out, certificate) == 0)
        throw std::runtime_error("cannot write the certificate");
    std::fclose(out);
    // The key is written in PEM without encryption, so use_private_key_file reads it without a
    // password.
    out = std::fopen(files.privateKeyFile.c_str(), "w");
    if (out == nullptr || PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 0) {
        throw std::runtime_error("cannot write the key");
    }
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return files;
}

} // namespace vorne::testing
