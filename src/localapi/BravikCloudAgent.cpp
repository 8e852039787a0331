/*
 * Serves the routes of the local API. start gives the loopback transport a handler that holds this
 * server only weakly and passes each request to handle, which refuses foreign callers and then
 * dispatches on method and path. Package and state routes read the offline store, sending compact
 * text it already keeps without encoding it again. Console routes go through the shared agent
 * state for the configured target and query or write the console on the pool executor within the
 * exchange timeout. Health bodies are cached under a mutex, keyed by target and connection.
 */
#include "localapi/BravikCloudAgent.hpp"

#include "localapi/LoopbackHttpTransport.hpp"
#include "mixer/BravikAgentPEQ.hpp"
#include "mixer/X32OSCExchange.hpp"
#include "model/OfflineShowStore.hpp"
#include "support/DottedIPv4.hpp"
#include "support/SystemErrorText.hpp"

#include <algorithm>
#include <cassert>
#include <string_view>
#include <variant>

namespace vorne {

namespace {

// Health and /read both query this path; any reply at all counts as the console answering.
constexpr std::string_view kConsoleProbePath = "/main/st/eq/on";
// Buses run 1 to 16 and input channels 1 to 32; both ranges are checked before the console is
// touched.
constexpr int kMonitorBuses = 16;
constexpr int kInputChannels = 32;

BravikAgentResponse failureWithDetail(int status, std::string error, std::string detail) {
    auto response = agentFailure(status, std::move(error));
    response.payload["detail"] = std::move(detail);
    return response;
}

// The body's text field, or none when the body or the field is missing or not a text.
std::optional<std::string> textField(const std::optional<Json>& body, const char* key) {
    // A field holding a number, null or an object reads as missing, the same as no body.
    if (!body) return std::nullopt;
    const auto found = body->find(key);
    if (found == body->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// How a route's body names the console, and the errors of its checks.
struct ConsoleFields {
    const char* modelKey;
    const char* hostKey;
    std::string_view verifiedModel;
    const char* missingError;
    const char* unverifiedError;
};

// The two routes spell the keys and the verified model differently: the configuration route
// compares against the lowercase model text and the connect route against the uppercase one, with
// no case folding.
constexpr ConsoleFields kConfigFields{"mixerType", "ipAddress", "x32", "mixer_type_and_ip_required",
                                      "direct_monitor_control_is_currently_verified_for_x32_only"};
constexpr ConsoleFields kConnectFields{"model", "host", "X32", "model_and_host_required",
                                       "ormi_direct_console_write_is_verified_for_x32_only"};

struct NamedConsole {
    std::string model;
    std::string host;
};

// The console a body names, checked in this order: both fields, the one verified model, then a
// dotted IPv4 host; or the refusal.
std::variant<NamedConsole, BravikAgentResponse> namedConsole(const BravikAgentRequest& request,
                                                             const ConsoleFields& fields) {
    // The checks run in a fixed order, so a body with the wrong model and a malformed host gets
    // 422 for the model, never invalid_mixer_ip.
    auto model = textField(request.json, fields.modelKey);
    auto host = textField(request.json, fields.hostKey);
    if (!model || !host) return agentFailure(400, fields.missingError);
    if (*model != fields.verifiedModel) return agentFailure(422, fields.unverifiedError);
    if (!parseDottedIPv4(*host)) return agentFailure(400, "invalid_mixer_ip");
    return NamedConsole{std::move(*model), std::move(*host)};
}

// The model is fixed here, whatever type the stored target holds.
Json targetJson(std::string_view host, std::uint16_t port) {
    return Json{{"model", "X32"}, {"host", host}, {"port", port}};
}

// A reply around text the store keeps in its compact form: it goes out as it is, since reading it
// back and writing it again would give the same bytes.
BravikAgentResponse keptTextReply(std::string_view member, const std::string& text) {
    // With member "packages" and text "[]", the body is {"ok":true,"packages":[]}. The 3 extra
    // bytes reserved are the closing quote, the colon and the final brace.
    constexpr std::string_view opening = R"({"ok":true,")";
    std::string body;
    body.reserve(opening.size() + member.size() + text.size() + 3);
    body += opening;
    body += member;
    body += "\":";
    body += text;
    body += '}';
    BravikAgentResponse response;
    response.encodedPayload = std::make_shared<const std::string>(std::move(body));
    return response;
}

} // namespace

// state_ reads the members poolExecutor_ and options_, not the moved-from parameters, so it needs
// those members declared before it, because members are set in declaration order.
BravikCloudAgent::BravikCloudAgent(std::shared_ptr<OfflineShowStore> store, ServiceStatusHandler onStatus,
                                   asio::any_io_executor poolExecutor, BravikCloudAgentOptions options)
    : store_(std::move(store)), poolExecutor_(std::move(poolExecutor)), options_(std::move(options)),
      state_(std::make_shared<BravikCloudAgentState>(poolExecutor_, options_.exchangeTimeout, options_.clock)),
      transport_(std::make_shared<LoopbackHttpTransport>(std::move(onStatus), options_.connectionDeadline)) {}

BravikCloudAgent::~BravikCloudAgent() = default;

void BravikCloudAgent::start(std::uint16_t port) {
    // weak_from_this is empty unless a shared_ptr already owns the server, and the handler below
    // depends on it to reach the server.
    assert(!weak_from_this().expired() && "make the server with std::make_shared");
    transport_->start(port,
                      [weak = weak_from_this()](BravikAgentRequest request) -> asio::awaitable<BravikAgentResponse> {
                          // The request's task keeps the server until it has its answer.
                          auto self = weak.lock();
                          // A request that arrives after the server is destroyed fails with an
                          // exception instead of touching freed members.
                          if (!self) throw std::runtime_error("the local API server is gone");
                          co_return co_await self->handle(std::move(request));
                      });
}

void BravikCloudAgent::stop() { transport_->stop(); }

std::size_t BravikCloudAgent::connectionCount() { return transport_->connectionCount(); }

asio::awaitable<BravikAgentResponse> BravikCloudAgent::handle(BravikAgentRequest request) {
    // Checked before anything else, so a foreign page touches neither the store nor the console.
    if (!isAllowedAgentCaller(request)) co_return agentFailure(403, "forbidden_origin");

    const auto& method = request.method;
    const auto& path = request.path;
    // Any OPTIONS request, whatever its path, is answered 204 with no body; the cross-origin
    // headers make this the preflight reply.
    if (method == "OPTIONS") co_return BravikAgentResponse{204, Json::object()};
    if (method == "GET" && path == "/health") co_return co_await health();
    if (method == "GET" && path == "/v1/show-packages") co_return co_await packageIndex();
    // A package path is tried before a state path; a GET matching neither falls through to the
    // console routes.
    if (method == "GET") {
        if (const auto showID = showPackageID(path)) co_return co_await package(*showID);
        if (const auto showID = showStateID(path)) co_return co_await liveState(*showID);
    }
    if (method == "PUT" && path == "/v1/config") co_return co_await configure(request);
    if (method == "POST" && path == "/connect") co_return co_await connect(request);
    if (method == "POST" && path == "/read") co_return co_await readCheck();
    if (method == "POST" && path == "/arm-peq") co_return co_await armPEQ(request);
    if (method == "POST" && path == "/apply-peq") co_return co_await applyPEQ(request);
    // Every request not matched above ends here, so an unknown path gets 503 while no console is
    // configured and 404 only once one is.
    co_return co_await monitorMix(request);
}

asio::awaitable<BravikAgentResponse> BravikCloudAgent::health() {
    // The probe runs only when a target is configured, and connected means that the probe drew a
    // reply.
    const auto target = co_await state_->target();
    std::optional<double> reply;
    if (target) {
        reply =
            co_await X32OSC::query(poolExecutor_, std::string{kConsoleProbePath}, *target, options_.exchangeTimeout);
    }
    BravikAgentResponse response;
    response.encodedPayload = healthBody(target, reply.has_value());
    co_return response;
}

std::shared_ptr<const std::string> BravikCloudAgent::healthBody(const std::optional<BravikAgentMixerTarget>& target,
                                                                bool connected) {
    std::lock_guard lock{healthMutex_};
    // A cached body is reused while both target and connected match, so a steady state hands every
    // caller the same shared string; any change rebuilds and replaces it under the lock.
    if (keptHealth_ && keptHealth_->target == target && keptHealth_->connected == connected) return keptHealth_->body;
    const Json body{{"ok", true},
                    {"service", "bravik-cloud-server"},
                    {"version", 1},
                    {"mixerType", target ? Json(target->type) : Json(nullptr)},
                    {"mixerHost", target ? Json(target->host) : Json(nullptr)},
                    {"configured", target.has_value()},
                    {"connected", connected},
                    {"capabilities", Json::array({"local_show_packages", "x32_monitor_mix", "ormi_peq_bridge"})}};
    keptHealth_ = KeptHealth{target, connected, std::make_shared<const std::string>(body.dump())};
    return keptHealth_->body;
}

asio::awaitable<BravikAgentResponse> BravikCloudAgent::packageIndex() {
    // What the store keeps is tried here on the socket's thread; only what must be read goes to the
    // store's strand.
    auto index = store_->keptPackageIndex();
    try {
        // Only a missing kept index is loaded, and a failure of that load becomes 500 with its
        // description as detail.
        if (!index) index = co_await store_->packageIndex();
    } catch (const std::exception& error) {
        co_return failureWithDetail(500, "show_package_index_failed", describeFailure(error));
    }
    co_return keptTextReply("packages", *index);
}

asio::awaitable<BravikAgentResponse> BravikCloudAgent::package(std::int64_t showID) {
    auto package = store_->keptCompactBundle(showID);
    try {
        if (!package) package = co_await store_->compactBundle(showID);
    } catch (const OfflineStoreError& error) {
        // Only no package at all is "not found"; one that is there but cannot be had says why.
        if (error.kind() == OfflineStoreError::Kind::missingBundle)
            co_return agentFailure(404, "show_package_not_found");
        co_return failureWithDetail(500, "show_package_load_failed", describeFailure(error));
    } catch (const std::exception& error) {
        co_return failureWithDetail(500, "show_package_load_failed", describeFailure(error));
    }
    co_return keptTextReply("package", *package);
}

asio::awaitable<BravikAgentResponse> BravikCloudAgent::liveState(std::int64_t showID) {
    try {
        // The state is not kept, so every call reads the store; any failure becomes a 500.
        const auto state = co_await store_->loadLiveState(showID);
        co_return BravikAgentResponse{200, Json{{"ok", true}, {"state", jsonObject(state)}}};
    } catch (const std::exception& error) {
        co_return failureWithDetail(500, "show_state_load_failed", describeFailure(error));
    }
}

asio::awaitable<BravikAgentResponse> BravikCloudAgent::configure(const BravikAgentRequest& request) {
    auto named = namedConsole(request, kConfigFields);
    if (auto* refused = std::get_if<BravikAgentResponse>(&named)) co_return std::move(*refused);
    const auto& console = std::get<NamedConsole>(named);
    // The model is stored as the body gave it, which the check has already pinned to the verified
    // text, together with the console's fixed OSC port.
    co_await state_->configure(console.model, console.host, kX32OSCPort);
    co_return BravikAgentResponse{200, Json{{"ok", true}, {"mixerType", console.model}, {"mixerHost", console.host}}};
}

asio::awaitable<BravikAgentResponse> BravikCloudAgent::connect(const BravikAgentRequest& request) {
    auto named = namedConsole(request, kConnectFields);
    if (auto* refused = std::get_if<BravikAgentResponse>(&named)) co_return std::move(*refused);
    const auto& host = std::get<NamedConsole>(named).host;
    // The stored model is the lowercase text even though this route demands the uppercase one, so
    // both routes leave the same target type.
    co_await state_->configure("x32", host, kX32OSCPort);
    co_return BravikAgentResponse{
        200, Json{{"ok", true}, {"target", targetJson(host, kX32OSCPort)}, {"mode", "read-only"}, {"xremote", true}}};
}

asio::awaitable<BravikAgentResponse> BravikCloudAgent::readCheck() {
    const auto target = co_await state_->target();
    // Without a target this answers 409; a probe that gets no reply still answers 200, with
    // replies 0.
    if (!target) co_return agentFailure(409, "connect_to_a_mixer_first");
    const auto reply =
        co_await X32OSC::query(poolExecutor_, std::string{kConsoleProbePath}, *target, options_.exchangeTimeout);
    co_return BravikAgentResponse{
        200, Json{{"ok", true},
                  {"target", targetJson(target->host, target->port)},
                  {"lastRead", Json{{"at", formatIso8601(options_.clock())}, {"replies", reply ? 1 : 0}}}}};
}

asio::awaitable<BravikAgentResponse> BravikCloudAgent::monitorMix(const BravikAgentRequest& request) {
    // The rest of the request works with this copy, whatever configuration lands meanwhile.
    const auto target = co_await state_->target();
    if (!target) co_return agentFailure(503, "mixer_host_not_configured");

    const auto& method = request.method;
    const auto& path = request.path;
    if (method == "GET" && path == "/v1/groups") {
        // The list is fixed and built without asking the console: one entry per bus, for example
        // id "bus-3", bus 3, label "Bus 3".
        auto groups = Json::array();
        for (int n = 1; n <= kMonitorBuses; ++n) {
            const auto number = std::to_string(n);
            groups.push_back(Json{{"id", "bus-" + number},
                                  {"bus", n},
                                  {"label", "Bus " + number},
                                  {"detail", "X32 monitor mix " + number}});
        }
        co_return BravikAgentResponse{200, Json{{"ok", true}, {"groups", std::move(groups)}}};
    }
    if (method == "GET") {
        if (const auto bus = this->bus(path, "/channels")) {
            // The bus in the path may be any number, for example 0 or 17, so the range is checked
            // here.
            if (*bus < 1 || *bus > kMonitorBuses) co_return agentFailure(400, "invalid_bus");
            const auto rows = co_await state_->channels(static_cast<int>(*bus), *target);
            auto channels = Json::array();
            for (const auto& row : rows) channels.push_back(Json(toJson(row)));
            co_return BravikAgentResponse{200, Json{{"ok", true}, {"bus", *bus}, {"channels", std::move(channels)}}};
        }
    }
    if (method == "PUT") {
        // A PUT whose path is not a channel address falls through to the 404 below.
        if (const auto address = channelAddress(path)) co_return co_await writeChannel(request, *address, *target);
    }
    co_return agentFailure(404, "not_found");
}

asio::awaitable<BravikAgentResponse> BravikCloudAgent::writeChannel(const BravikAgentRequest& request,
                                                                    ChannelAddress address,
                                                                    BravikAgentMixerTarget target) {
    // Both numbers are checked before the body, so a request with a bad address and a bad body
    // reports the address.
    if (address.bus < 1 || address.bus > kMonitorBuses || address.channel < 1 || address.channel > kInputChannels) {
        co_return agentFailure(400, "invalid_channel_or_bus");
    }
    if (!request.json) co_return agentFailure(400, "invalid_json_body");
    const auto& body = *request.json;
    const auto bus = static_cast<int>(address.bus);
    const auto channel = static_cast<int>(address.channel);

    // Only genuine JSON numbers count as a level and only genuine booleans as a switch.
    if (const auto level = body.find("level"); level != body.end() && level->is_number()) {
        // Levels are clamped to 0 to 1, so 1.7 writes 1.0 and -0.2 writes 0.0.
        const double clamped = std::max(std::min(level->get<double>(), 1.0), 0.0);
        try {
            // The level is written before the switch; if the level write fails, the route answers
            // 502 and the switch is not tried.
            co_await state_->setLevel(clamped, channel, bus, target);
        } catch (const std::exception& error) {
            co_return agentFailure(502, describeFailure(error));
        }
    }
    if (const auto on = body.find("on"); on != body.end() && on->is_boolean()) {
        try {
            co_await state_->setOn(on->get<bool>(), channel, bus, target);
        } catch (const std::exception& error) {
            co_return agentFailure(502, describeFailure(error));
        }
    }
    // A body with neither a usable level nor a usable on field still answers 200 with nothing
    // written.
    co_return BravikAgentResponse{200, Json{{"ok", true}, {"bus", address.bus}, {"channel", address.channel}}};
}

asio::awaitable<BravikAgentResponse> BravikCloudAgent::armPEQ(const BravikAgentRequest& request) {
    // A missing body or confirmation compares as none and fails, like a wrong text.
    if (textField(request.json, "confirmation") != kOrmiPEQConfirmation) {
        co_return agentFailure(400, "type_apply_peq_to_arm_a_console_write");
    }
    if (!co_await state_->target()) co_return agentFailure(409, "connect_to_a_mixer_first");
    // The arm's token and expiry go back to the caller, who must present the token to /apply-peq.
    const auto arm = co_await state_->armOrmiPEQ();
    const double expiresAtMs = static_cast<double>(arm.expiresAt.time_since_epoch().count()) / 1000.0;
    co_return BravikAgentResponse{200, Json{{"ok", true}, {"token", arm.token}, {"expiresAt", expiresAtMs}}};
}

asio::awaitable<BravikAgentResponse> BravikCloudAgent::applyPEQ(const BravikAgentRequest& request) {
    // The shape is checked before the arm, so a malformed request leaves the arm in place.
    const Json* body = request.json ? &*request.json : nullptr;
    // Without a body both iterators stay default-constructed; the check below tests body first, so
    // they are never compared or read.
    const auto token = body ? body->find("token") : Json::const_iterator{};
    const auto commands = body ? body->find("commands") : Json::const_iterator{};
    if (!body || token == body->end() || !token->is_string() || commands == body->end() || !commands->is_array() ||
        !std::all_of(commands->begin(), commands->end(), [](const Json& command) { return command.is_object(); })) {
        co_return agentFailure(400, "reviewed_peq_commands_required");
    }

    // From here on the arm is gone, whatever the outcome.
    if (!co_await state_->consumeOrmiPEQArm(token->get<std::string>())) {
        co_return agentFailure(403, "peq_write_is_not_armed");
    }
    const auto target = co_await state_->target();
    // These checks come after the arm is spent, so an over-long list or a missing target costs the
    // caller the arm.
    if (!target || commands->size() > kOrmiPEQMaxCommands) co_return agentFailure(400, "invalid_peq_command_list");

    std::vector<ReviewedPEQCommand> reviewed;
    try {
        // A review failure answers 400 with its description, and nothing has been written yet.
        reviewed = BravikAgentPEQ::reviewCommands(*commands);
    } catch (const BravikAgentPEQError& error) {
        co_return agentFailure(400, describeFailure(error));
    }

    const auto count = reviewed.size();
    // An empty reviewed list sends nothing, yet the route still answers 200 with applied 0.
    if (count > 0) {
        const BravikAgentPEQ console{poolExecutor_, *target, options_.exchangeTimeout};
        try {
            co_await console.apply(std::move(reviewed));
        } catch (const BravikAgentPEQError& error) {
            co_return agentFailure(502, describeFailure(error));
        }
    }
    // applied and verified both report the reviewed count; the reply takes apply returning without
    // throwing as verification.
    co_return BravikAgentResponse{200, Json{{"ok", true},
                                            {"applied", count},
                                            {"verified", count},
                                            {"target", targetJson(target->host, target->port)}}};
}

} // namespace vorne
