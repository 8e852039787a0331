#include "app/VORNEAppModel.hpp"

#include "app/BravikCloudClient.hpp"
#include "app/CredentialsVault.hpp"
#include "app/UserDefaults.hpp"
#include "lanagent/LANShowAgent.hpp"
#include "lanagent/LiveShowPipeline.hpp"
#include "localserver/BravikCloudAgent.hpp"
#include "localserver/MixingStationClient.hpp"
#include "model/LocalShowEngine.hpp"
#include "model/OfflineShowStore.hpp"
#include "support/HttpClient.hpp"
#include "support/Text.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace vorne {

namespace {

constexpr const char* serverStartFailedPrefix = "BRAVIK Cloud Serveriä ei voitu käynnistää. ";
constexpr const char* noPackageForLinkNotice =
    "BRAVIK Cloud Server on valmis tämän Macin mikseri- ja selainyhteyksille. Avaa VORNE-show, kun "
    "haluat parittaa TOLVn ja VASKn Gignetiin.";
constexpr const char* linkAlreadyRunningNotice = "BRAVIK Cloud Server on jo käynnissä tällä Macilla.";
constexpr const char* linkStartingNotice =
    "BRAVIK Cloud Server käynnistyy. TOLV ja VASK käyttävät paritettua Gignetiä; paikallinen ORMI ja "
    "mikserisilta käyttävät tämän Macin HTTP-rajapintaa.";
constexpr const char* linkStartFailedPrefix = "BRAVIK Cloud Serverin show-ohjausta ei voitu käynnistää. ";
constexpr const char* serverStoppedNotice = "BRAVIK Cloud Server pysäytettiin.";
constexpr const char* rotatedNotice =
    "Gignet katkaistiin. TOLV ja VASK on paritettava uudelleen uudella koodilla.";
constexpr const char* envelopeSaveFailedPrefix = "Lähiverkon tilaviestiä ei voitu tallentaa. ";
constexpr const char* envelopeReceivedPrefix = "BRAVIK Cloud Server vastaanotti tilan laitteelta ";
constexpr const char* packageOpenedNotice = "Paikallinen show-paketti avattu.";

constexpr const char* firstSyncNotice = "Kirjaudu verkossa ja synkkaa ensimmäinen keikka tälle Macille.";
constexpr const char* packagesReadyNotice = "Paikalliset show-paketit ovat valmiina ilman internetiä.";

constexpr const char* emptyFieldsNotice = "Anna sähköposti tai käyttäjänimi sekä salasana.";
constexpr const char* signingInNotice = "Kirjaudutaan BRAVIK Cloudiin…";
constexpr const char* noWorkspacesNotice = "Tilillä ei ole VORNE-käyttöön oikeutettua bändityötilaa.";
constexpr const char* chooseWorkspaceNotice = "Valitse työtila ja synkkaa keikat paikallisiksi show-paketeiksi.";
constexpr const char* workspacesFailedPrefix = "Pilvisynkka ei onnistunut. ";
constexpr const char* offlineWithoutPackagesNotice = "Tällä Macilla ei ole vielä synkattua show-pakettia.";
constexpr const char* offlineNotice = "Offline-tila käytössä. VORNE ei tarvitse internetyhteyttä.";
constexpr const char* noWorkspaceForShowsNotice = "Valitse ensin bändityötila.";
constexpr const char* loadingShowsPrefix = "Haetaan keikat työtilasta ";
constexpr const char* noShowsNotice = "Työtilassa ei ole synkattavia keikkoja.";
constexpr const char* chooseShowNotice = "Valitse keikka paikalliseksi show-paketiksi.";
constexpr const char* showsFailedPrefix = "Keikkojen haku ei onnistunut. ";
constexpr const char* noWorkspaceForSyncNotice = "Valitse työtila ennen synkkausta.";
constexpr const char* synchronizingPrefix = "Synkataan ";
constexpr const char* packageSavedNotice = "Show-paketti tallennettu tälle Macille. Se toimii ilman internetiä.";
constexpr const char* syncFailedPrefix = "Synkkaus ei onnistunut. ";

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

// A pairing code is exactly 32 lower-case hexadecimal characters; nothing around them.
bool isValidPairingToken(std::string_view text) {
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string newPairingToken() {
    std::string code;
    for (char c : Uuid::random().text()) {
        if (c == '-') continue;
        code.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return code;
}

// The code still serves this run when it cannot be written, but the next launch makes a new one and
// every peer has to pair again: the user is told. Gives the notice, or nothing when it was written.
std::optional<std::string> storePairingToken(UserDefaults& defaults, const std::string& code) {
    try {
        defaults.set(pairingTokenDefaultsKey, code);
        return std::nullopt;
    } catch (const UserDefaultsError& error) {
        return std::string{"Parituskoodia ei voitu tallentaa: "} + error.what();
    }
}

MixingStationSnapshot checkingPlaceholder(const VORNEAppModelOptions& options) {
    MixingStationSnapshot snapshot;
    snapshot.state = MixingStationSnapshot::ConnectionState::checking;
    snapshot.detail = "Tarkistetaan tämän Macin Mixing Station -rajapinta…";
    snapshot.host = options.mixingStationHost;
    snapshot.restPort = options.mixingStationRESTPort;
    snapshot.oscPort = 3000;
    return snapshot;
}

// The polling loop's handle: cancelling it ends the loop at its next step and cuts its sleep short.
struct PollingTask {
    explicit PollingTask(asio::any_io_executor pool) : timer(asio::make_strand(pool)) {}

    void cancel() {
        cancelled = true;
        timer.cancel();
    }

    bool cancelled = false;
    asio::steady_timer timer;
};

} // namespace

struct VORNEAppModel::State {
    State(asio::any_io_executor mainExecutor, asio::any_io_executor poolExecutor,
          std::shared_ptr<CredentialsVault> vault, std::shared_ptr<OfflineShowStore> store,
          std::shared_ptr<BravikCloudClient> cloud, HttpClient session, VORNEAppModelOptions options)
        : main(std::move(mainExecutor)), pool(std::move(poolExecutor)), options(std::move(options)),
          link(this->options.linkExecutor ? this->options.linkExecutor : pool),
          mixingStation(checkingPlaceholder(this->options)), vault(std::move(vault)), store(std::move(store)),
          engine(std::make_shared<LocalShowEngine>(this->store, currentTime, this->options.liveStateExecutor)),
          cloud(std::move(cloud)),
          mixingStationClient(std::make_shared<MixingStationClient>(
              pool, this->options.mixingStationHost, this->options.mixingStationRESTPort, std::move(session))),
          defaults(this->options.userDefaults ? this->options.userDefaults
                                              : std::make_shared<UserDefaults>(UserDefaults::defaultFile())) {}

    asio::any_io_executor main;
    asio::any_io_executor pool;
    VORNEAppModelOptions options;
    // The LAN link's sockets, timers and envelope relay.
    asio::any_io_executor link;

    // Published, in declaration order.
    VORNEAccessState accessState = VORNEAccessState::loading;
    std::vector<OfflineShowBundle> cachedBundles;
    std::vector<BandWorkspace> workspaces;
    std::vector<VorneShow> cloudShows;
    LiveShowState liveState = LiveShowState::initial;
    std::optional<Uuid> selectedBundleID;
    std::optional<std::int64_t> selectedWorkspaceID;
    std::string username;
    std::string password;
    std::string notice;
    bool isWorking = false;
    LANShowAgentStatus localAgentStatus = LANShowAgentStatus::stopped();
    std::string localPairingToken;
    BravikCloudAgentStatus bravikCloudAgentStatus = BravikCloudAgentStatus::stopped();
    MixingStationSnapshot mixingStation;

    // Private.
    std::shared_ptr<CredentialsVault> vault;
    std::shared_ptr<OfflineShowStore> store;
    std::shared_ptr<LocalShowEngine> engine;
    std::shared_ptr<BravikCloudClient> cloud;
    std::optional<StoredVorneCredentials> credentials;
    std::shared_ptr<LANShowAgent> localAgent;
    // Made by create(), whose model its window callbacks refer to.
    std::unique_ptr<LiveShowPipeline> pipeline;
    std::shared_ptr<BravikCloudAgent> bravikCloudAgent;
    std::shared_ptr<MixingStationClient> mixingStationClient;
    std::shared_ptr<PollingTask> mixingStationPollingTask;
    std::shared_ptr<UserDefaults> defaults;
    // Shown after the start text of the link that uses the code, so that it stays in view.
    std::optional<std::string> pairingSaveFailure;

    // Each service object gets a number when it is made; its status reports carry it, and only
    // reports of the object the model holds are published. So a start that threw stays `failed`.
    std::uint64_t nextServiceNumber = 1;
    std::uint64_t localAgentNumber = 0;
    std::uint64_t bravikCloudAgentNumber = 0;
    // Counts the reads of a newly selected show's live state; only the latest one is shown.
    std::uint64_t selectionLoadNumber = 0;

    std::vector<std::pair<ObserverID, std::shared_ptr<Observer>>> observers;
    ObserverID nextObserverID = 1;

    void announce(Property property) {
        // A copy, so an observer may subscribe or unsubscribe while it is told.
        const auto current = observers;
        for (const auto& [id, observer] : current) {
            const bool subscribed = std::any_of(observers.begin(), observers.end(),
                                                [id = id](const auto& entry) { return entry.first == id; });
            if (subscribed) (*observer)(property);
        }
    }

    // Without copying the package: this runs for every relayed state.
    std::optional<std::int64_t> selectedShowID() const {
        if (!selectedBundleID) return std::nullopt;
        for (const auto& bundle : cachedBundles) {
            if (bundle.bundleID == *selectedBundleID) return bundle.show.id;
        }
        return std::nullopt;
    }

    template <class Field, class Value>
    void set(Property property, Field& field, Value&& value) {
        field = std::forward<Value>(value);
        announce(property);
    }
};

// Every assignment of a published property goes through here, so none is left unannounced.
#define PUBLISH(state, property, value) (state).set(Property::property, (state).property, value)


// ---- Construction -------------------------------------------------------------------------------

std::shared_ptr<VORNEAppModel> VORNEAppModel::create(asio::any_io_executor mainExecutor,
                                                     asio::any_io_executor poolExecutor,
                                                     std::shared_ptr<CredentialsVault> vault,
                                                     std::shared_ptr<OfflineShowStore> store,
                                                     std::shared_ptr<BravikCloudClient> cloud,
                                                     HttpClient session, VORNEAppModelOptions options) {
    std::shared_ptr<VORNEAppModel> model(new VORNEAppModel(std::move(mainExecutor), std::move(poolExecutor),
                                                           std::move(vault), std::move(store), std::move(cloud),
                                                           std::move(session), std::move(options)));
    model->state_->pipeline = model->makeLiveShowPipeline();
    // The pipeline decides on its own thread whether a state's show is the selected one.
    model->subscribe([weak = std::weak_ptr<VORNEAppModel>(model)](Property property) {
        const auto self = weak.lock();
        if (!self || (property != Property::selectedBundleID && property != Property::cachedBundles)) return;
        self->state_->pipeline->select(self->state_->selectedShowID());
    });
    model->startBravikCloudAgentIfNeeded();
    asio::co_spawn(
        model->state_->main, [model]() -> asio::awaitable<void> { co_await model->bootstrap(); }, asio::detached);
    model->startMixingStationPolling();
    return model;
}

VORNEAppModel::VORNEAppModel(asio::any_io_executor mainExecutor, asio::any_io_executor poolExecutor,
                             std::shared_ptr<CredentialsVault> vault, std::shared_ptr<OfflineShowStore> store,
                             std::shared_ptr<BravikCloudClient> cloud, HttpClient session,
                             VORNEAppModelOptions options)
    : state_(std::make_unique<State>(std::move(mainExecutor), std::move(poolExecutor), std::move(vault),
                                     std::move(store), std::move(cloud), std::move(session), std::move(options))) {}

VORNEAppModel::~VORNEAppModel() {
    if (state_->mixingStationPollingTask) state_->mixingStationPollingTask->cancel();
}

asio::any_io_executor VORNEAppModel::executor() const { return state_->main; }

// ---- Observation --------------------------------------------------------------------------------

VORNEAppModel::ObserverID VORNEAppModel::subscribe(Observer observer) {
    const ObserverID id = state_->nextObserverID++;
    state_->observers.emplace_back(id, std::make_shared<Observer>(std::move(observer)));
    return id;
}

void VORNEAppModel::unsubscribe(ObserverID id) {
    std::erase_if(state_->observers, [id](const auto& entry) { return entry.first == id; });
}

void VORNEAppModel::announce(Property property) { state_->announce(property); }

// ---- Published properties -----------------------------------------------------------------------

VORNEAccessState VORNEAppModel::accessState() const { return state_->accessState; }
const std::vector<OfflineShowBundle>& VORNEAppModel::cachedBundles() const { return state_->cachedBundles; }
const std::vector<BandWorkspace>& VORNEAppModel::workspaces() const { return state_->workspaces; }
const std::vector<VorneShow>& VORNEAppModel::cloudShows() const { return state_->cloudShows; }
const LiveShowState& VORNEAppModel::liveState() const { return state_->liveState; }
const std::optional<Uuid>& VORNEAppModel::selectedBundleID() const { return state_->selectedBundleID; }
const std::optional<std::int64_t>& VORNEAppModel::selectedWorkspaceID() const { return state_->selectedWorkspaceID; }
const std::string& VORNEAppModel::username() const { return state_->username; }
const std::string& VORNEAppModel::password() const { return state_->password; }
const std::string& VORNEAppModel::notice() const { return state_->notice; }
bool VORNEAppModel::isWorking() const { return state_->isWorking; }
const LANShowAgentStatus& VORNEAppModel::localAgentStatus() const { return state_->localAgentStatus; }
const std::string& VORNEAppModel::localPairingToken() const { return state_->localPairingToken; }
const BravikCloudAgentStatus& VORNEAppModel::bravikCloudAgentStatus() const {
    return state_->bravikCloudAgentStatus;
}
const MixingStationSnapshot& VORNEAppModel::mixingStation() const { return state_->mixingStation; }

void VORNEAppModel::setUsername(std::string value) { PUBLISH(*state_, username, std::move(value)); }
void VORNEAppModel::setPassword(std::string value) { PUBLISH(*state_, password, std::move(value)); }
void VORNEAppModel::setSelectedBundleID(std::optional<Uuid> value) {
    State& s = *state_;
    const bool changed = value != s.selectedBundleID;
    PUBLISH(s, selectedBundleID, std::move(value));
    if (changed) loadSelectedLiveState();
}

// The page never shows one show's live state under another's title: it shows the unknown state
// until the newly selected show's stored state is read. The link keeps running as it is.
void VORNEAppModel::loadSelectedLiveState() {
    State& s = *state_;
    const std::uint64_t load = ++s.selectionLoadNumber;
    PUBLISH(s, liveState, LiveShowState::initial);
    const auto bundle = selectedBundle();
    if (!bundle) return;
    auto task = [](std::shared_ptr<VORNEAppModel> self, OfflineShowBundle bundle,
                   std::uint64_t load) -> asio::awaitable<void> {
        State& s = *self->state_;
        LiveShowState live;
        std::exception_ptr failure;
        try {
            live = co_await s.engine->state(bundle.show.id);
        } catch (...) {
            failure = std::current_exception();
        }
        // A later selection has its own read.
        if (s.selectionLoadNumber != load || s.selectedBundleID != bundle.bundleID) co_return;
        if (failure) {
            PUBLISH(s, notice, describe(failure));
            co_return;
        }
        PUBLISH(s, liveState, std::move(live));
    };
    asio::co_spawn(s.main, task(shared_from_this(), *bundle, load), asio::detached);
}
void VORNEAppModel::setSelectedWorkspaceID(std::optional<std::int64_t> value) {
    PUBLISH(*state_, selectedWorkspaceID, std::move(value));
}

std::optional<OfflineShowBundle> VORNEAppModel::selectedBundle() const {
    if (!state_->selectedBundleID) return std::nullopt;
    for (const auto& bundle : state_->cachedBundles) {
        if (bundle.bundleID == *state_->selectedBundleID) return bundle;
    }
    return std::nullopt;
}

std::optional<BandWorkspace> VORNEAppModel::selectedWorkspace() const {
    if (!state_->selectedWorkspaceID) return std::nullopt;
    for (const auto& workspace : state_->workspaces) {
        if (workspace.id == *state_->selectedWorkspaceID) return workspace;
    }
    return std::nullopt;
}

// ---- Start-up -----------------------------------------------------------------------------------

asio::awaitable<void> VORNEAppModel::bootstrap() {
    const auto self = shared_from_this();
    State& s = *state_;
    std::exception_ptr failure;

    std::vector<OfflineShowBundle> bundles;
    try {
        bundles = co_await s.store->loadBundles();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        PUBLISH(s, accessState, VORNEAccessState::signedOut);
        PUBLISH(s, notice, describe(failure));
        co_return;
    }
    PUBLISH(s, cachedBundles, std::move(bundles));
    std::optional<Uuid> first;
    if (!s.cachedBundles.empty()) first = s.cachedBundles.front().bundleID;
    PUBLISH(s, selectedBundleID, first);

    if (const auto bundle = selectedBundle()) {
        LiveShowState live;
        try {
            live = co_await s.engine->state(bundle->show.id);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            PUBLISH(s, accessState, VORNEAccessState::signedOut);
            PUBLISH(s, notice, describe(failure));
            co_return;
        }
        PUBLISH(s, liveState, std::move(live));
    }

    std::optional<StoredVorneCredentials> stored;
    try {
        stored = co_await s.vault->asyncLoad();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        PUBLISH(s, accessState, VORNEAccessState::signedOut);
        PUBLISH(s, notice, describe(failure));
        co_return;
    }
    s.credentials = std::move(stored);

    if (s.credentials) {
        PUBLISH(s, accessState, VORNEAccessState::offlineReady);
        PUBLISH(s, notice, s.cachedBundles.empty() ? firstSyncNotice : packagesReadyNotice);
    } else {
        PUBLISH(s, accessState, VORNEAccessState::signedOut);
    }
}

bool VORNEAppModel::startBravikCloudAgentIfNeeded() {
    State& s = *state_;
    if (s.bravikCloudAgent) return true;

    const std::uint64_t number = s.nextServiceNumber++;
    auto onStatus = [weak = weak_from_this(), main = s.main, number](const BravikCloudAgentStatus& status) {
        // Posted, never run inline: a report made inside start() must not be judged before the
        // model knows whether that start succeeded.
        asio::post(main, [weak, number, status] {
            const auto self = weak.lock();
            if (!self || self->state_->bravikCloudAgentNumber != number) return;
            PUBLISH(*self->state_, bravikCloudAgentStatus, status);
        });
    };
    BravikCloudAgentOptions serverOptions;
    serverOptions.connectionDeadline = s.options.bravikCloudAgentConnectionDeadline;
    auto server = std::make_shared<BravikCloudAgent>(s.store, std::move(onStatus), s.pool, serverOptions);
    try {
        server->start(s.options.bravikCloudAgentPort);
    } catch (...) {
        const std::string text = describe(std::current_exception());
        PUBLISH(s, bravikCloudAgentStatus, BravikCloudAgentStatus::failed(text));
        PUBLISH(s, notice, serverStartFailedPrefix + text);
        return false;
    }
    s.bravikCloudAgent = std::move(server);
    s.bravikCloudAgentNumber = number;
    return true;
}

// ---- Mixing Station -----------------------------------------------------------------------------

void VORNEAppModel::startMixingStationPolling() {
    State& s = *state_;
    if (s.mixingStationPollingTask) s.mixingStationPollingTask->cancel();
    auto task = std::make_shared<PollingTask>(s.pool);
    s.mixingStationPollingTask = task;

    auto loop = [](std::weak_ptr<VORNEAppModel> weak, std::shared_ptr<PollingTask> task,
                   std::chrono::milliseconds interval) -> asio::awaitable<void> {
        for (;;) {
            if (task->cancelled) co_return;
            auto self = weak.lock();
            if (!self) co_return;
            auto snapshot = co_await self->state_->mixingStationClient->probe();
            PUBLISH(*self->state_, mixingStation, std::move(snapshot));
            task->timer.expires_after(interval);
            std::error_code ignored;
            co_await task->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            // The model may end here as the last strong reference goes; its destructor cancels `task`.
            self.reset();
        }
    };
    asio::co_spawn(s.main, loop(weak_from_this(), std::move(task), s.options.mixingStationPollingInterval),
                   asio::detached);
}

asio::awaitable<void> VORNEAppModel::refreshMixingStation() {
    const auto self = shared_from_this();
    State& s = *state_;
    PUBLISH(s, mixingStation, checkingPlaceholder(s.options));
    auto snapshot = co_await s.mixingStationClient->probe();
    PUBLISH(s, mixingStation, std::move(snapshot));
}

// ---- Cloud operations ---------------------------------------------------------------------------

void VORNEAppModel::signIn() {
    State& s = *state_;
    std::string login = trimmedWhitespace(s.username);
    std::string password = s.password;
    if (login.empty() || password.empty()) {
        PUBLISH(s, notice, emptyFieldsNotice);
        return;
    }
    PUBLISH(s, isWorking, true);
    PUBLISH(s, notice, signingInNotice);

    auto task = [](std::shared_ptr<VORNEAppModel> self, std::string login,
                   std::string password) -> asio::awaitable<void> {
        State& s = *self->state_;
        std::exception_ptr failure;
        try {
            const BravikSession session = co_await s.cloud->login(login, password);
            if (!session.ok || session.token.empty()) throw BravikCloudError::invalidResponse();
            StoredVorneCredentials record{session.token, session.expiresAt};
            co_await s.vault->asyncSave(record);
            s.credentials = std::move(record);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            PUBLISH(s, notice, describe(failure));
            PUBLISH(s, accessState,
                    s.cachedBundles.empty() ? VORNEAccessState::signedOut : VORNEAccessState::offlineReady);
            PUBLISH(s, isWorking, false);
            co_return;
        }
        PUBLISH(s, password, std::string());
        PUBLISH(s, accessState, VORNEAccessState::onlineReady);
        co_await self->loadWorkspaces();
        PUBLISH(s, isWorking, false);
    };
    asio::co_spawn(s.main, task(shared_from_this(), std::move(login), std::move(password)), asio::detached);
}

asio::awaitable<void> VORNEAppModel::loadWorkspaces() {
    const auto self = shared_from_this();
    State& s = *state_;
    if (!s.credentials) {
        PUBLISH(s, accessState, VORNEAccessState::signedOut);
        co_return;
    }
    PUBLISH(s, isWorking, true);

    std::vector<BandWorkspace> list;
    std::exception_ptr failure;
    try {
        list = co_await s.cloud->workspaces(s.credentials->token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Credentials may have gone while the request ran (a sign-out in between).
        PUBLISH(s, accessState, s.credentials ? VORNEAccessState::offlineReady : VORNEAccessState::signedOut);
        PUBLISH(s, notice, workspacesFailedPrefix + describe(failure));
        PUBLISH(s, isWorking, false);
        co_return;
    }

    PUBLISH(s, workspaces, std::move(list));
    const bool stillListed =
        s.selectedWorkspaceID && std::any_of(s.workspaces.begin(), s.workspaces.end(), [&](const BandWorkspace& w) {
            return w.id == *s.selectedWorkspaceID;
        });
    if (!stillListed) {
        std::optional<std::int64_t> first;
        if (!s.workspaces.empty()) first = s.workspaces.front().id;
        PUBLISH(s, selectedWorkspaceID, first);
    }
    PUBLISH(s, cloudShows, std::vector<VorneShow>());
    PUBLISH(s, notice, s.workspaces.empty() ? noWorkspacesNotice : chooseWorkspaceNotice);
    PUBLISH(s, accessState, VORNEAccessState::onlineReady);
    PUBLISH(s, isWorking, false);
}

void VORNEAppModel::useOfflineMode() {
    State& s = *state_;
    PUBLISH(s, accessState, VORNEAccessState::offlineReady);
    PUBLISH(s, notice, s.cachedBundles.empty() ? offlineWithoutPackagesNotice : offlineNotice);
}

void VORNEAppModel::loadShows() {
    State& s = *state_;
    const auto workspace = selectedWorkspace();
    if (!workspace || !s.credentials) {
        PUBLISH(s, notice, noWorkspaceForShowsNotice);
        return;
    }
    PUBLISH(s, isWorking, true);
    PUBLISH(s, notice, loadingShowsPrefix + workspace->name + "…");

    auto task = [](std::shared_ptr<VORNEAppModel> self, BandWorkspace workspace,
                   std::string token) -> asio::awaitable<void> {
        State& s = *self->state_;
        std::vector<VorneShow> shows;
        std::exception_ptr failure;
        try {
            shows = co_await s.cloud->shows(workspace.id, token);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            PUBLISH(s, notice, showsFailedPrefix + describe(failure));
            PUBLISH(s, isWorking, false);
            co_return;
        }
        PUBLISH(s, cloudShows, std::move(shows));
        PUBLISH(s, notice, s.cloudShows.empty() ? noShowsNotice : chooseShowNotice);
        PUBLISH(s, isWorking, false);
    };
    asio::co_spawn(s.main, task(shared_from_this(), *workspace, s.credentials->token), asio::detached);
}

void VORNEAppModel::synchronize(const VorneShow& show) {
    State& s = *state_;
    const auto workspace = selectedWorkspace();
    if (!workspace || !s.credentials) {
        PUBLISH(s, notice, noWorkspaceForSyncNotice);
        return;
    }
    PUBLISH(s, isWorking, true);
    PUBLISH(s, notice, synchronizingPrefix + show.title + "…");
    const bool linkRan = s.localAgent != nullptr;

    auto task = [](std::shared_ptr<VORNEAppModel> self, std::string token, VorneShow show,
                   BandWorkspace workspace, bool linkRan) -> asio::awaitable<void> {
        State& s = *self->state_;
        std::vector<OfflineShowBundle> bundles;
        std::optional<Uuid> savedID;
        LiveShowState live;
        std::exception_ptr failure;
        try {
            OfflineShowBundle bundle = co_await s.cloud->synchronize(show.id, workspace, token);
            const std::int64_t storedShowID = bundle.show.id;
            co_await s.store->saveBundle(std::move(bundle));
            bundles = co_await s.store->loadBundles();
            // The package of the show that was asked for; a reply for another show selects none.
            for (const auto& candidate : bundles) {
                if (candidate.show.id == show.id) {
                    savedID = candidate.bundleID;
                    break;
                }
            }
            live = co_await s.engine->state(storedShowID);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            PUBLISH(s, notice, syncFailedPrefix + describe(failure));
            PUBLISH(s, isWorking, false);
            co_return;
        }
        if (linkRan) self->stopGignet();
        PUBLISH(s, cachedBundles, std::move(bundles));
        PUBLISH(s, selectedBundleID, savedID);
        PUBLISH(s, liveState, std::move(live));
        if (linkRan) self->startLocalAgent();
        PUBLISH(s, notice, packageSavedNotice);
        PUBLISH(s, isWorking, false);
    };
    asio::co_spawn(s.main, task(shared_from_this(), s.credentials->token, show, *workspace, linkRan),
                   asio::detached);
}

void VORNEAppModel::signOut() {
    auto task = [](std::shared_ptr<VORNEAppModel> self) -> asio::awaitable<void> {
        State& s = *self->state_;
        std::exception_ptr failure;
        try {
            co_await s.vault->asyncRemove();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            PUBLISH(s, notice, describe(failure));
            co_return;
        }
        s.credentials.reset();
        PUBLISH(s, workspaces, std::vector<BandWorkspace>());
        PUBLISH(s, cloudShows, std::vector<VorneShow>());
        PUBLISH(s, accessState, VORNEAccessState::signedOut);
    };
    asio::co_spawn(state_->main, task(shared_from_this()), asio::detached);
}

// ---- Local services and the LAN link ------------------------------------------------------------

void VORNEAppModel::startLocalAgent() {
    State& s = *state_;
    if (!startBravikCloudAgentIfNeeded()) return;
    const auto bundle = selectedBundle();
    if (!bundle) {
        PUBLISH(s, notice, noPackageForLinkNotice);
        return;
    }
    if (s.localAgent) {
        PUBLISH(s, notice, linkAlreadyRunningNotice);
        return;
    }
    const std::string code = persistentPairingToken();
    const std::int64_t showID = bundle->show.id;
    const std::uint64_t number = s.nextServiceNumber++;
    const std::weak_ptr<VORNEAppModel> weak = weak_from_this();

    auto onStatus = [weak, main = s.main, number](const LANShowAgentStatus& status) {
        asio::post(main, [weak, number, status] {
            const auto self = weak.lock();
            if (!self || self->state_->localAgentNumber != number) return;
            PUBLISH(*self->state_, localAgentStatus, status);
        });
    };

    auto agent = std::make_shared<LANShowAgent>(s.link, code, showID, bundle->vaskPlan, s.liveState,
                                                s.pipeline->envelopeHandler(showID), std::move(onStatus));
    try {
        agent->start(s.options.gignetPort);
    } catch (...) {
        const std::string text = describe(std::current_exception());
        PUBLISH(s, localAgentStatus, LANShowAgentStatus::failed(text));
        PUBLISH(s, notice, linkStartFailedPrefix + text);
        if (auto failure = std::exchange(s.pairingSaveFailure, std::nullopt)) PUBLISH(s, notice, *failure);
        return;
    }
    s.pipeline->attach(agent, s.liveState.revision);
    s.localAgent = std::move(agent);
    s.localAgentNumber = number;
    PUBLISH(s, localPairingToken, code);
    PUBLISH(s, notice, linkStartingNotice);
    if (auto failure = std::exchange(s.pairingSaveFailure, std::nullopt)) PUBLISH(s, notice, *failure);
}

// The window's side of the live show pipeline: an accepted state of the selected show becomes the
// live state, and a store failure the notice.
std::unique_ptr<LiveShowPipeline> VORNEAppModel::makeLiveShowPipeline() {
    State& s = *state_;
    const std::weak_ptr<VORNEAppModel> weak = weak_from_this();
    auto accepted = [weak](std::int64_t showID, const ShowStateEnvelope& envelope, const LiveShowState& state) {
        const auto self = weak.lock();
        if (!self || self->state_->selectedShowID() != showID) return;
        PUBLISH(*self->state_, liveState, state);
        PUBLISH(*self->state_, notice, envelopeReceivedPrefix + envelope.sourceDeviceID + ".");
    };
    auto failed = [weak](std::exception_ptr failure) {
        if (const auto self = weak.lock()) PUBLISH(*self->state_, notice, envelopeSaveFailedPrefix + describe(failure));
    };
    return std::make_unique<LiveShowPipeline>(s.engine, s.link, s.main, std::move(accepted), std::move(failed));
}

void VORNEAppModel::stopGignet() {
    State& s = *state_;
    s.pipeline->detach();
    if (s.localAgent) s.localAgent->stop();
    s.localAgent.reset();
    s.localAgentNumber = 0;
    PUBLISH(s, localAgentStatus, LANShowAgentStatus::stopped());
}

void VORNEAppModel::stopLocalAgent() {
    State& s = *state_;
    stopGignet();
    if (s.bravikCloudAgent) s.bravikCloudAgent->stop();
    s.bravikCloudAgent.reset();
    s.bravikCloudAgentNumber = 0;
    PUBLISH(s, bravikCloudAgentStatus, BravikCloudAgentStatus::stopped());
    PUBLISH(s, notice, serverStoppedNotice);
}

std::string VORNEAppModel::persistentPairingToken() {
    State& s = *state_;
    if (auto stored = s.defaults->string(pairingTokenDefaultsKey); stored && isValidPairingToken(*stored)) {
        PUBLISH(s, localPairingToken, *stored);
        return *stored;
    }
    std::string code = newPairingToken();
    s.pairingSaveFailure = storePairingToken(*s.defaults, code);
    PUBLISH(s, localPairingToken, code);
    return code;
}

void VORNEAppModel::rotateGignetPairingToken() {
    State& s = *state_;
    const bool linkRan = s.localAgent != nullptr;
    stopGignet();
    std::string code = newPairingToken();
    const auto saveFailure = storePairingToken(*s.defaults, code);
    PUBLISH(s, localPairingToken, std::move(code));
    if (linkRan) startLocalAgent();
    PUBLISH(s, notice, rotatedNotice);
    if (saveFailure) PUBLISH(s, notice, *saveFailure);
}

void VORNEAppModel::select(const OfflineShowBundle& bundle) {
    const bool linkRan = state_->localAgent != nullptr;
    auto task = [](std::shared_ptr<VORNEAppModel> self, OfflineShowBundle bundle,
                   bool linkRan) -> asio::awaitable<void> {
        State& s = *self->state_;
        LiveShowState live;
        std::exception_ptr failure;
        try {
            live = co_await s.engine->state(bundle.show.id);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            PUBLISH(s, notice, describe(failure));
            co_return;
        }
        if (linkRan) self->stopGignet();
        PUBLISH(s, selectedBundleID, bundle.bundleID);
        PUBLISH(s, liveState, std::move(live));
        if (linkRan) self->startLocalAgent();
        PUBLISH(s, notice, packageOpenedNotice);
    };
    asio::co_spawn(state_->main, task(shared_from_this(), bundle, linkRan), asio::detached);
}

} // namespace vorne
