/*
 * Probes Mixing Station's local REST interface and folds three GET replies into one snapshot.
 * probe moves onto the strand, and probeOnStrand starts the three requests as separate Flight
 * coroutines that are in flight together. The results are then taken in a fixed order. At the
 * first failure the requests still running are cancelled and awaited, and the probe returns an
 * unavailable snapshot. Each Flight is shared between its request's completion handler and the
 * waiting probe, only on the strand. Its timer acts as a wake-up event that the handler cancels
 * when the request ends. User-facing texts are in Finnish.
 */
#include "mixer/MixingStationClient.hpp"

#include "support/Json.hpp"
#include "support/Outcome.hpp"
#include "support/Text.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vorne {

namespace {

// The separator used in labels and details: a middle dot with a space on each side.
constexpr const char* middleDot = " \u00b7 ";

// One of the probe's requests, run as a coroutine of its own so that it can be cancelled alone.
// Touched only on the client's strand.
template <class T>
struct Flight {
    // The expiry lies at the far end of time, so the timer never fires by itself; only cancel() in
    // the completion handler wakes a waiter.
    explicit Flight(const Strand& strand) : finished(strand, asio::steady_timer::time_point::max()) {}

    asio::steady_timer finished; // cancelled when the request has ended
    // Bound to the request coroutine's cancellation slot; abandon emits a terminal cancellation
    // through it.
    asio::cancellation_signal cancel;
    std::optional<T> value;
    std::exception_ptr error;
    // Needed beside the timer because cancel() only wakes waits that are already pending; a settle
    // that starts after the request has ended sees done and does not wait.
    bool done = false;
};

// The handler captures the shared_ptr, so the Flight outlives the probe's own handle until the
// request ends. On an exception the handler ignores its default-constructed value, so `value`
// stays empty.
template <class T>
std::shared_ptr<Flight<T>> launch(const Strand& strand, asio::awaitable<T> request) {
    auto flight = std::make_shared<Flight<T>>(strand);
    asio::co_spawn(strand, std::move(request),
                   asio::bind_cancellation_slot(flight->cancel.slot(), [flight](std::exception_ptr error, T value) {
                       flight->error = error;
                       if (!error) flight->value = std::move(value);
                       flight->done = true;
                       flight->finished.cancel();
                   }));
    return flight;
}

// The wait's error code is dropped on purpose: operation_aborted from cancel() is the normal
// wake-up, and the loop re-checks done.
template <class T>
asio::awaitable<void> settle(Flight<T>& flight) {
    while (!flight.done) {
        asio::error_code ignored;
        co_await flight.finished.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

// Cancels the requests still running and waits until they have ended.
template <class... Flights>
asio::awaitable<void> abandon(Flights&... flights) {
    ((flights.done ? void() : flights.cancel.emit(asio::cancellation_type::terminal)), ...);
    (co_await settle(flights), ...);
}

} // namespace

// "Behringer" and "X32" give "Behringer · X32"; when only one is set, that one alone is returned.
std::string MixingStationSnapshot::mixerLabel() const {
    if (manufacturer.empty()) return model;
    if (model.empty()) return manufacturer;
    return manufacturer + middleDot + model;
}

std::string MixingStationSnapshot::endpointLabel() const {
    return "REST " + host + ":" + std::to_string(restPort) + middleDot + "OSC UDP " + std::to_string(oscPort);
}

// Every kind gets the same message.
MixingStationClientError::MixingStationClientError(Kind kind)
    : std::runtime_error("Mixing Stationin rajapinta ei vastannut kelvollisesti."), kind_(kind) {}

MixingStationClient::MixingStationClient(asio::any_io_executor poolExecutor, std::string host, int restPort,
                                         HttpClient session, std::chrono::milliseconds timeout,
                                         std::chrono::milliseconds deadline, std::size_t largestBody)
    : strand_(asio::make_strand(std::move(poolExecutor))),
      endpoint_("http://" + host + ":" + std::to_string(restPort), std::move(session), timeout, deadline, largestBody) {
    if (!parseUrl(baseURL())) throw std::invalid_argument("Mixing Stationin osoite ei ole kelvollinen: " + baseURL());
}

// Missing fields become empty strings; a body that does not parse throws from parseJson, and
// inside a flight that becomes the flight's error.
MixingStationMixerReply MixingStationClient::readMixerReply(std::string_view body) {
    const Json document = parseJson(body);
    const JsonReader r{document};
    return {r.getOr<std::string>("manufacturer", {}), r.getOr<std::string>("name", {}),
            r.getOr<std::string>("currentModel", {})};
}

MixingStationAppStateReply MixingStationClient::readAppStateReply(std::string_view body) {
    const Json document = parseJson(body);
    return {JsonReader{document}.getOr<std::string>("state", {})};
}

// A missing channel count reads as 0; only the length of the frequency list is used later, as the
// band count.
MixingStationConsoleReply MixingStationClient::readConsoleReply(std::string_view body) {
    const Json document = parseJson(body);
    const JsonReader r{document};
    return {r.getOr<std::int64_t>("totalChannels", 0), r.getOr<std::vector<double>>("rtaFrequencies", {})};
}

asio::awaitable<MixingStationSnapshot> MixingStationClient::probe() {
    co_return co_await asio::co_spawn(strand_, probeOnStrand(), asio::use_awaitable);
}

// Any status outside 200–299 counts as a failure regardless of the body; only successful bodies go
// to the reader.
template <class Reply>
asio::awaitable<Reply> MixingStationClient::get(std::string route, Reply (*read)(std::string_view)) {
    HttpRequest request = endpoint_.request("GET", route);
    const HttpResponse response = co_await endpoint_.perform(std::move(request));
    if (response.status < 200 || response.status > 299) throw MixingStationClientError{};
    co_return read(response.body);
}

asio::awaitable<MixingStationSnapshot> MixingStationClient::probeOnStrand() {
    auto mixer = launch(strand_, get<MixingStationMixerReply>("/app/mixers/current", &readMixerReply));
    auto appState = launch(strand_, get<MixingStationAppStateReply>("/app/state", &readAppStateReply));
    auto console = launch(strand_, get<MixingStationConsoleReply>("/console/information", &readConsoleReply));

    // Taken in this order whatever order they end in; the first failure ends the probe.
    co_await settle(*mixer);
    // Abandoning before returning means no request outlives the probe or touches its flights
    // afterwards.
    if (mixer->error) {
        co_await abandon(*appState, *console);
        co_return unavailable(mixer->error);
    }
    co_await settle(*appState);
    if (appState->error) {
        co_await abandon(*console);
        co_return unavailable(appState->error);
    }
    co_await settle(*console);
    // The console reply is the last one, so there is nothing left to abandon.
    if (console->error) co_return unavailable(console->error);

    // Safe to dereference because every flight has ended without an error by this point.
    const auto& reply = *mixer->value;
    const std::string manufacturer = trimmedWhitespace(reply.manufacturer);
    // The reported current model is preferred, with the mixer's name as the fallback when it is
    // empty.
    const std::string model = trimmedWhitespace(reply.currentModel.empty() ? reply.name : reply.currentModel);
    const std::string state = trimmedWhitespace(appState->value->state);
    const auto channels = console->value->totalChannels;
    const auto bands = static_cast<std::int64_t>(console->value->rtaFrequencies.size());

    // "Behringer" and "X32" give "Behringer X32"; a single non-empty part stands alone; with both
    // empty the product name is used.
    std::string mixerName = manufacturer;
    if (!model.empty()) mixerName += (mixerName.empty() ? "" : " ") + model;
    if (mixerName.empty()) mixerName = "Mixing Station";

    MixingStationSnapshot snapshot = endpointSnapshot();
    // Compared in lower case, so "Connected" and "CONNECTED" both count as connected.
    if (lowercased(state) == "connected") {
        snapshot.state = MixingStationSnapshot::ConnectionState::connected;
        snapshot.detail = mixerName + " on yhteydessä mikseriin \u00b7 " + std::to_string(channels) + " kanavaa" +
                          middleDot + std::to_string(bands) + " RTA-kaistaa";
    } else {
        snapshot.state = MixingStationSnapshot::ConnectionState::available;
        // Mixing Station's own state word is English ("Disconnected"): the text says what it means.
        snapshot.detail = mixerName + " on auki, mutta se ei ole yhteydessä mikseriin.";
    }
    snapshot.manufacturer = manufacturer;
    snapshot.model = model;
    snapshot.mixerState = state;
    snapshot.channelCount = channels;
    snapshot.rtaBandCount = bands;
    co_return snapshot;
}

// The host and REST port come from the parsed base URL, with the defaults used where the URL has
// none.
MixingStationSnapshot MixingStationClient::endpointSnapshot() const {
    const auto parts = parseUrl(baseURL());
    MixingStationSnapshot snapshot;
    snapshot.host = parts && !parts->host.empty() ? parts->host : defaultHost;
    snapshot.restPort = parts && parts->port ? *parts->port : defaultRestPort;
    snapshot.oscPort = oscPort;
    return snapshot;
}

// The failure's own description is appended to the fixed text.
MixingStationSnapshot MixingStationClient::unavailable(const std::exception_ptr& failure) const {
    MixingStationSnapshot snapshot = endpointSnapshot();
    snapshot.state = MixingStationSnapshot::ConnectionState::unavailable;
    // The text names the product's own port, whatever this client was built with.
    snapshot.detail = "Mixing Stationia ei löytynyt portista 8080 tällä tietokoneella. " + describe(failure);
    return snapshot;
}

} // namespace vorne
