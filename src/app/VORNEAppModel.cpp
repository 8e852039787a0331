/*
 * Runs the application model: it owns every service in one State, publishes values through
 * PublishedState and turns window requests into service calls. create() builds the model, attaches
 * the live show pipeline and keeps the pipeline's selected show in step with the published
 * selection. It then starts the local API server, the session restore and the mixer polling. Each
 * LANShowAgent started here gets a number; reports from link threads are posted to the main
 * executor and dropped unless they carry the number of the link the model holds. Switching
 * packages while a link runs settles the pipeline, stops the link and starts a new one for the new
 * show.
 */
#include "app/VORNEAppModel.hpp"

#include "app/BravikCloudClient.hpp"
#include "app/CloudSession.hpp"
#include "app/CredentialsVault.hpp"
#include "app/LocalApiService.hpp"
#include "app/MixingStationWatch.hpp"
#include "app/PairingCode.hpp"
#include "app/PublishedState.hpp"
#include "app/UserDefaults.hpp"
#include "lanagent/LANShowAgent.hpp"
#include "lanagent/LiveShowPipeline.hpp"
#include "model/LocalShowEngine.hpp"
#include "model/OfflineShowStore.hpp"
#include "support/HttpClient.hpp"
#include "support/Outcome.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <utility>

namespace vorne {

namespace {

// Notices for the window; those named with Prefix get a failure description or a device id
// appended where they are used.
constexpr const char* noPackageForLinkNotice =
    "BRAVIK Cloud Server on valmis tämän tietokoneen mikseri- ja selainyhteyksille. Avaa VORNE-show, kun "
    "haluat parittaa TOLV:n ja VASK:n Gignetiin.";
constexpr const char* linkAlreadyRunningNotice = "BRAVIK Cloud Server on jo käynnissä tällä tietokoneella.";
constexpr const char* linkStartingNotice =
    "BRAVIK Cloud Server käynnistyy. TOLV ja VASK käyttävät paritettua Gignetiä; paikallinen ORMI ja "
    "mikserisilta käyttävät tämän tietokoneen HTTP-rajapintaa.";
constexpr const char* linkStartFailedPrefix = "BRAVIK Cloud Serverin show-ohjausta ei voitu käynnistää. ";
constexpr const char* serverStoppedNotice = "BRAVIK Cloud Server pysäytettiin.";
constexpr const char* rotatedNotice = "Gignet katkaistiin. TOLV ja VASK on paritettava uudelleen uudella koodilla.";
constexpr const char* envelopeSaveFailedPrefix = "Lähiverkon tilaviestiä ei voitu tallentaa. ";
constexpr const char* envelopeReceivedPrefix = "BRAVIK Cloud Server vastaanotti tilan laitteelta ";
constexpr const char* packageOpenedNotice = "Paikallinen show-paketti avattu.";

} // namespace

struct VORNEAppModel::State {
    // Initialisation follows declaration order. `options` is set before the members that read
    // this->options, because the moved-from parameter is empty by then. The `store` parameter is
    // copied into `engine` before `localApi` moves it.
    State(asio::any_io_executor mainExecutor, asio::any_io_executor poolExecutor,
          std::shared_ptr<OfflineShowStore> store, HttpClient session, VORNEAppModelOptions options)
        : main(std::move(mainExecutor)), pool(std::move(poolExecutor)), options(std::move(options)),
          link(this->options.linkExecutor ? this->options.linkExecutor : pool), store(store),
          published(std::make_shared<PublishedState>(
              mixingStationCheckingPlaceholder(this->options.mixingStationHost, this->options.mixingStationRESTPort))),
          engine(std::make_shared<LocalShowEngine>(store, currentTime, this->options.liveStateExecutor)),
          localApi(std::make_shared<LocalApiService>(main, pool, published, std::move(store),
                                                     this->options.bravikCloudAgentPort,
                                                     this->options.bravikCloudAgentConnectionDeadline)),
          mixingStation(std::make_shared<MixingStationWatch>(main, pool, published, this->options.mixingStationHost,
                                                             this->options.mixingStationRESTPort, std::move(session),
                                                             this->options.mixingStationPollingInterval)),
          pairing(this->options.userDefaults ? this->options.userDefaults
                                             : std::make_shared<UserDefaults>(UserDefaults::defaultFile())) {}

    asio::any_io_executor main;
    asio::any_io_executor pool;
    VORNEAppModelOptions options;
    // The LAN link's sockets, timers and envelope relay.
    asio::any_io_executor link;
    std::shared_ptr<OfflineShowStore> store;

    std::shared_ptr<PublishedState> published;
    std::shared_ptr<LocalShowEngine> engine;
    std::shared_ptr<CloudSession> session;
    std::shared_ptr<LocalApiService> localApi;
    std::shared_ptr<MixingStationWatch> mixingStation;
    PairingCode pairing;
    std::shared_ptr<LANShowAgent> localAgent;
    // Made by create(), whose model its window callbacks refer to.
    std::unique_ptr<LiveShowPipeline> pipeline;

    // Each link object gets a number when it is made; its status reports carry it, and only
    // reports of the object the model holds are published. So a start that threw stays `failed`.
    std::uint64_t nextServiceNumber = 1;
    // Zero means no link is held; nextServiceNumber starts at 1, so no report ever matches zero.
    std::uint64_t localAgentNumber = 0;
    // Counts the reads of a newly selected show's live state; only the latest one is shown.
    std::uint64_t selectionLoadNumber = 0;
};

// What openPackage yields: the decoded bundle and the stored live-state reading on success, or
// only the failure text.
struct VORNEAppModel::OpenedPackage {
    std::shared_ptr<const OfflineShowBundle> bundle;
    OfflineShowStore::LiveStateReading live;
    std::optional<std::string> failure;
};

// Every assignment of a published property goes through here, so none is left unannounced.
#define PUBLISH(state, property, value) VORNE_PUBLISH(*(state).published, property, value)

std::shared_ptr<VORNEAppModel> VORNEAppModel::create(asio::any_io_executor mainExecutor,
                                                     asio::any_io_executor poolExecutor,
                                                     std::shared_ptr<CredentialsVault> vault,
                                                     std::shared_ptr<OfflineShowStore> store,
                                                     std::shared_ptr<BravikCloudClient> cloud, HttpClient session,
                                                     VORNEAppModelOptions options) {
    // weak_from_this() is empty until this shared_ptr owns the model, so makeLiveShowPipeline and
    // the subscription must come after this line.
    std::shared_ptr<VORNEAppModel> model(new VORNEAppModel(std::move(mainExecutor), std::move(poolExecutor),
                                                           std::move(vault), std::move(store), std::move(cloud),
                                                           std::move(session), std::move(options)));
    model->state_->pipeline = model->makeLiveShowPipeline();
    // The pipeline decides on its own thread whether a state's show is the selected one.
    model->subscribe([weak = std::weak_ptr<VORNEAppModel>(model)](Property property) {
        const auto self = weak.lock();
        // selectedShowID() depends only on the selected id and the package list, so other
        // properties are ignored.
        if (!self || (property != Property::selectedBundleID && property != Property::cachedBundles)) return;
        self->state_->pipeline->select(self->state_->published->selectedShowID());
    });
    model->startBravikCloudAgentIfNeeded();
    // The lambda captures the model, keeping it alive until bootstrap finishes.
    asio::co_spawn(
        model->state_->main, [model]() -> asio::awaitable<void> { co_await model->bootstrap(); }, asio::detached);
    model->startMixingStationPolling();
    return model;
}

VORNEAppModel::VORNEAppModel(asio::any_io_executor mainExecutor, asio::any_io_executor poolExecutor,
                             std::shared_ptr<CredentialsVault> vault, std::shared_ptr<OfflineShowStore> store,
                             std::shared_ptr<BravikCloudClient> cloud, HttpClient session, VORNEAppModelOptions options)
    : state_(std::make_unique<State>(mainExecutor, std::move(poolExecutor), store, std::move(session),
                                     std::move(options))) {
    // The session is called only through the model, so the model is alive whenever it asks for a hold.
    CloudSessionOwner owner{
        [this] { return std::shared_ptr<const void>(shared_from_this()); },
        [state = state_.get()] {
            // Read only when the session asks, so it names the show of whatever link runs at that
            // moment, or none.
            return state->localAgent ? std::optional<std::int64_t>(state->localAgent->showID()) : std::nullopt;
        },
        [this](bool restart, std::int64_t showID, LiveShowState read, std::function<void(LiveShowState)> showChange) {
            return switchPackage(restart, showID, std::move(read), std::move(showChange));
        }};
    auto keyring = std::make_shared<KeyringWait>(mainExecutor, state_->pool, state_->published,
                                                 state_->options.keyringWaitHintDelay);
    // Made last, from services State has already built; `store` was copied into State and is moved
    // here.
    state_->session =
        std::make_shared<CloudSession>(std::move(mainExecutor), state_->published, std::move(vault), std::move(keyring),
                                       std::move(store), state_->engine, std::move(cloud), std::move(owner));
}

// Cuts the polling loop's sleep short; its next round would find the model gone anyway, since the
// loop holds the model only weakly.
VORNEAppModel::~VORNEAppModel() { state_->mixingStation->cancel(); }

asio::any_io_executor VORNEAppModel::executor() const { return state_->main; }

VORNEAppModel::ObserverID VORNEAppModel::subscribe(Observer observer) {
    return state_->published->subscribe(std::move(observer));
}

void VORNEAppModel::unsubscribe(ObserverID id) { state_->published->unsubscribe(id); }

VORNEAccessState VORNEAppModel::accessState() const { return state_->published->accessState; }
const std::vector<OfflineShowPackageManifest>& VORNEAppModel::cachedBundles() const {
    return state_->published->cachedBundles;
}
const std::vector<BandWorkspace>& VORNEAppModel::workspaces() const { return state_->published->workspaces; }
const std::vector<VorneShow>& VORNEAppModel::cloudShows() const { return state_->published->cloudShows; }
const LiveShowState& VORNEAppModel::liveState() const { return state_->published->liveState; }
const std::optional<Uuid>& VORNEAppModel::selectedBundleID() const { return state_->published->selectedBundleID; }
const std::optional<std::int64_t>& VORNEAppModel::selectedWorkspaceID() const {
    return state_->published->selectedWorkspaceID;
}
const std::string& VORNEAppModel::username() const { return state_->published->username; }
const std::string& VORNEAppModel::password() const { return state_->published->password; }
const std::string& VORNEAppModel::notice() const { return state_->published->notice; }
bool VORNEAppModel::isWorking() const { return state_->published->isWorking; }
const std::optional<std::int64_t>& VORNEAppModel::synchronizingShowID() const {
    return state_->published->synchronizingShowID;
}
const ServiceStatus& VORNEAppModel::localAgentStatus() const { return state_->published->localAgentStatus; }
const std::string& VORNEAppModel::localPairingToken() const { return state_->published->localPairingToken; }
const ServiceStatus& VORNEAppModel::bravikCloudAgentStatus() const { return state_->published->bravikCloudAgentStatus; }
const MixingStationSnapshot& VORNEAppModel::mixingStation() const { return state_->published->mixingStation; }
bool VORNEAppModel::waitingForKeyring() const { return state_->published->waitingForKeyring; }
const GignetPresence& VORNEAppModel::gignetPresence() const { return state_->published->gignetPresence; }
const std::shared_ptr<const OfflineShowBundle>& VORNEAppModel::openBundle() const {
    return state_->published->openBundle;
}

void VORNEAppModel::setUsername(std::string value) { PUBLISH(*state_, username, std::move(value)); }
void VORNEAppModel::setPassword(std::string value) { PUBLISH(*state_, password, std::move(value)); }
void VORNEAppModel::setSelectedBundleID(std::optional<Uuid> value) {
    State& s = *state_;
    // Only a real change reloads. Selecting the same id again still announces the property but
    // keeps the live state shown.
    const bool changed = value != s.published->selectedBundleID;
    PUBLISH(s, selectedBundleID, std::move(value));
    if (changed) loadSelectedLiveState();
}

// The page never shows one show's live state under another's title: it shows the unknown state
// until the newly selected show's stored state is read. The link keeps running as it is.
void VORNEAppModel::loadSelectedLiveState() {
    State& s = *state_;
    // Each call takes a new number, so the newest selection wins whatever order the reads finish
    // in. For example, if A is selected as load 4 and then B as load 5, A's read finishing last
    // finds 5 and publishes nothing.
    const std::uint64_t load = ++s.selectionLoadNumber;
    PUBLISH(s, liveState, LiveShowState::initial);
    const auto* manifest = s.published->selectedManifest();
    // When no summary matches, for example after the selection is cleared, the unknown state stays
    // shown.
    if (!manifest) return;
    // The manifest is copied into the coroutine frame, because a pointer into cachedBundles could
    // dangle if the list is reassigned during the await.
    auto task = [](std::shared_ptr<VORNEAppModel> self, OfflineShowPackageManifest manifest,
                   std::uint64_t load) -> asio::awaitable<void> {
        State& s = *self->state_;
        auto opened = co_await self->openPackage(manifest);
        // A later selection has its own read.
        if (s.selectionLoadNumber != load || s.published->selectedBundleID != manifest.bundleID) co_return;
        // A failed read only reports its text; the live state stays unknown and the previous
        // openBundle stays in place.
        if (opened.failure) {
            PUBLISH(s, notice, *opened.failure);
            co_return;
        }
        // openBundle is published before liveState, so an observer told of the live state already
        // finds its package.
        PUBLISH(s, openBundle, std::move(opened.bundle));
        PUBLISH(s, liveState, std::move(opened.live.state));
        if (const auto& setAside = opened.live.setAsideNotice) PUBLISH(s, notice, *setAside);
    };
    asio::co_spawn(s.main, task(shared_from_this(), *manifest, load), asio::detached);
}

void VORNEAppModel::setSelectedWorkspaceID(std::optional<std::int64_t> value) {
    PUBLISH(*state_, selectedWorkspaceID, std::move(value));
}

std::shared_ptr<const OfflineShowBundle> VORNEAppModel::selectedBundle() const {
    return state_->published->selectedBundle();
}

// Opens the bundle and reads its stored live state only if that succeeded. The first failed
// outcome ends the call with its text and no bundle.
asio::awaitable<VORNEAppModel::OpenedPackage> VORNEAppModel::openPackage(OfflineShowPackageManifest manifest) {
    State& s = *state_;
    OpenedPackage opened;
    auto bundle = co_await outcomeOf(s.store->openBundle(manifest.id));
    if (bundle.failed()) {
        opened.failure = bundle.failureText();
        co_return opened;
    }
    auto live = co_await outcomeOf(s.engine->state(manifest.id));
    if (live.failed()) {
        opened.failure = live.failureText();
        co_return opened;
    }
    opened.bundle = std::move(bundle.value());
    opened.live = std::move(live.value());
    co_return opened;
}

std::optional<BandWorkspace> VORNEAppModel::selectedWorkspace() const { return state_->published->selectedWorkspace(); }

asio::awaitable<void> VORNEAppModel::bootstrap() {
    // Holds the model while the coroutine is suspended in the restore.
    const auto self = shared_from_this();
    co_await state_->session->restore();
}

bool VORNEAppModel::startBravikCloudAgentIfNeeded() { return state_->localApi->startIfNeeded(); }

// Passes the model only weakly, so the polling loop never keeps it alive between rounds.
void VORNEAppModel::startMixingStationPolling() { state_->mixingStation->start(weak_from_this()); }

asio::awaitable<void> VORNEAppModel::refreshMixingStation() {
    const auto self = shared_from_this();
    co_await state_->mixingStation->refresh();
}

void VORNEAppModel::signIn() { state_->session->signIn(); }

asio::awaitable<void> VORNEAppModel::loadWorkspaces() {
    const auto self = shared_from_this();
    co_await state_->session->loadWorkspaces();
}

void VORNEAppModel::useOfflineMode() { state_->session->useOfflineMode(); }
void VORNEAppModel::loadShows() { state_->session->loadShows(); }
void VORNEAppModel::synchronize(const VorneShow& show) { state_->session->synchronize(show); }
void VORNEAppModel::signOut() { state_->session->signOut(); }

void VORNEAppModel::startLocalAgent() {
    State& s = *state_;
    // The local API server must run for a link to start; when it does not, this returns without a
    // notice of its own.
    if (!startBravikCloudAgentIfNeeded()) return;
    const auto bundle = selectedBundle();
    if (!bundle) {
        PUBLISH(s, notice, noPackageForLinkNotice);
        return;
    }
    // A link already held is kept, and the user is told instead of a second link being made.
    if (s.localAgent) {
        PUBLISH(s, notice, linkAlreadyRunningNotice);
        return;
    }
    auto pairing = s.pairing.persistent();
    // Published before the start, so the window shows the code even when the start throws.
    PUBLISH(s, localPairingToken, pairing.code);
    // A code that could not be saved is told after the start's own text, so that it stays in view.
    const auto tellSaveFailure = [&] {
        if (pairing.saveFailure) PUBLISH(s, notice, *pairing.saveFailure);
    };
    const std::int64_t showID = bundle->show.id;
    // The number is taken before the link is made, so every report the link sends carries it;
    // localAgentNumber takes it only after a successful start.
    const std::uint64_t number = s.nextServiceNumber++;
    const std::weak_ptr<VORNEAppModel> weak = weak_from_this();

    // Status arrives on link threads; it is posted to main and published only while this link is
    // the one held.
    auto onStatus = [weak, main = s.main, number](const ServiceStatus& status) {
        asio::post(main, [weak, number, status] {
            const auto self = weak.lock();
            if (!self || self->state_->localAgentNumber != number) return;
            PUBLISH(*self->state_, localAgentStatus, status);
        });
    };

    // Peers that have not paired are read on the worker pool: only the paired ones and the cue timers
    // share the link's own thread.
    auto agent = std::make_shared<LANShowAgent>(s.link, pairing.code, showID, bundle->vaskPlan, s.published->liveState,
                                                s.pipeline->envelopeHandler(showID), std::move(onStatus),
                                                LANShowAgent::Timing{}, s.pool);
    // Presence reports are hooked up before start(), under the same number as the status.
    observePresence(*agent, number);
    try {
        agent->start(s.options.gignetPort);
    } catch (...) {
        const std::string text = describe(std::current_exception());
        PUBLISH(s, localAgentStatus, ServiceStatus::failed(text));
        PUBLISH(s, notice, linkStartFailedPrefix + text);
        tellSaveFailure();
        return;
    }
    // Only a started link is attached to the pipeline and stored.
    s.pipeline->attach(agent, s.published->liveState.revision);
    s.localAgent = std::move(agent);
    s.localAgentNumber = number;
    // Told again now that a link runs with it.
    PUBLISH(s, localPairingToken, pairing.code);
    PUBLISH(s, notice, linkStartingNotice);
    tellSaveFailure();
}

// The window's side of the live show pipeline: an accepted state of the selected show becomes the
// live state, and a store failure the notice.
std::unique_ptr<LiveShowPipeline> VORNEAppModel::makeLiveShowPipeline() {
    State& s = *state_;
    const std::weak_ptr<VORNEAppModel> weak = weak_from_this();
    // Called by the pipeline; a state whose show is not the selected one is not shown.
    auto accepted = [weak](std::int64_t showID, const ShowStateEnvelope& envelope, const LiveShowState& state) {
        const auto self = weak.lock();
        if (!self || self->state_->published->selectedShowID() != showID) return;
        PUBLISH(*self->state_, liveState, state);
        PUBLISH(*self->state_, notice, envelopeReceivedPrefix + envelope.sourceDeviceID + ".");
    };
    auto failed = [weak](std::exception_ptr failure) {
        if (const auto self = weak.lock()) PUBLISH(*self->state_, notice, envelopeSaveFailedPrefix + describe(failure));
    };
    return std::make_unique<LiveShowPipeline>(s.engine, s.link, s.main, std::move(accepted), std::move(failed));
}

// The link's peers and name reach the window from the link's threads, in order, and only while the
// link that told them is the one the model holds.
void VORNEAppModel::observePresence(LANShowAgent& agent, std::uint64_t number) {
    State& s = *state_;
    const std::weak_ptr<VORNEAppModel> weak = weak_from_this();
    // Each report becomes an edit applied to a copy of the current presence on main. Peer lists
    // and the name from different link threads therefore land in posting order, and neither
    // overwrites the other's fields.
    auto change = [weak, main = s.main, number](std::function<void(GignetPresence&)> edit) {
        asio::post(main, [weak, number, edit = std::move(edit)] {
            const auto self = weak.lock();
            if (!self || self->state_->localAgentNumber != number) return;
            GignetPresence presence = self->state_->published->gignetPresence;
            edit(presence);
            PUBLISH(*self->state_, gignetPresence, std::move(presence));
        });
    };
    agent.observe(
        [change](LANPairedPeers peers) {
            change([peers](GignetPresence& presence) {
                presence.tolvPeers = peers.tolv;
                presence.vaskPeers = peers.vask;
            });
        },
        [change](const std::string& name) {
            change([name](GignetPresence& presence) { presence.advertisedName = name; });
        });
}

void VORNEAppModel::stopGignet() {
    State& s = *state_;
    // The pipeline is detached before the link stops. Clearing the number then drops any report
    // the old link still has in flight to main.
    s.pipeline->detach();
    if (s.localAgent) s.localAgent->stop();
    s.localAgent.reset();
    s.localAgentNumber = 0;
    PUBLISH(s, localAgentStatus, ServiceStatus::stopped());
    // Republished only when the presence is not already empty.
    if (s.published->gignetPresence != GignetPresence{}) PUBLISH(s, gignetPresence, GignetPresence{});
}

void VORNEAppModel::stopLocalAgent() {
    State& s = *state_;
    stopGignet();
    // Unlike stopGignet(), this also stops the local API server.
    s.localApi->stop();
    PUBLISH(s, notice, serverStoppedNotice);
}

void VORNEAppModel::rotateGignetPairingToken() {
    State& s = *state_;
    const bool linkRan = s.localAgent != nullptr;
    // The running link is stopped before the code changes. It restarts only if one ran, and
    // startLocalAgent's persistent() then finds the new code, which is already in memory even when
    // storing it failed.
    stopGignet();
    auto issued = s.pairing.rotated();
    PUBLISH(s, localPairingToken, std::move(issued.code));
    if (linkRan) startLocalAgent();
    // Published after the restart's own notices, so the rotation notice is the one left, and a
    // save failure follows it last.
    PUBLISH(s, notice, rotatedNotice);
    if (issued.saveFailure) PUBLISH(s, notice, *issued.saveFailure);
}

// Callers pass restart as true when they saw a link running; without one to restart, the change is
// just applied.
asio::awaitable<void> VORNEAppModel::switchPackage(bool restart, std::int64_t showID, LiveShowState read,
                                                   std::function<void(LiveShowState)> showChange) {
    const auto self = shared_from_this();
    State& s = *state_;
    if (!restart || !s.localAgent) {
        if (restart) {
            // The link was stopped meanwhile; it starts again all the same.
            showChange(std::move(read));
            // showChange runs first so that startLocalAgent() finds the new package as
            // selectedBundle().
            startLocalAgent();
        } else {
            showChange(std::move(read));
        }
        co_return;
    }
    // The state read before could already be behind the link: a peer's state may have been under
    // way in the engine then.
    const std::int64_t linkShowID = s.localAgent->showID();
    co_await s.pipeline->settle();
    auto final = co_await outcomeOf(s.engine->state(linkShowID));
    // Senders whose states came in meanwhile hear what stands for the show they sent them for.
    const std::int64_t linkRevision = final.failed() ? 0 : final.value().state.revision;
    // The engine's newer state replaces the read only for the same show. Reopening show 12 while
    // the link runs 12 takes the engine's state, while switching from 12 to 15 keeps the state
    // read for 15. A failed read releases with revision 0.
    if (showID == linkShowID && !final.failed()) read = std::move(final.value().state);
    // The release is split around stopGignet(); the second call comes after the link has stopped
    // and the pipeline is detached.
    co_await s.pipeline->release(linkRevision, false);
    stopGignet();
    co_await s.pipeline->release(linkRevision, true);
    // The new package is published before the new link starts, so startLocalAgent() picks it up as
    // the selected bundle.
    showChange(std::move(read));
    startLocalAgent();
}

void VORNEAppModel::select(const OfflineShowPackageManifest& bundle) {
    // Read now, so whether to restart depends on the link at the time of the request, not after
    // the open.
    const bool linkRan = state_->localAgent != nullptr;
    auto task = [](std::shared_ptr<VORNEAppModel> self, OfflineShowPackageManifest bundle,
                   bool linkRan) -> asio::awaitable<void> {
        State& s = *self->state_;
        auto opened = co_await self->openPackage(bundle);
        if (opened.failure) {
            PUBLISH(s, notice, *opened.failure);
            co_return;
        }
        // Named: a function object built inside the co_await expression would be destroyed twice.
        std::function<void(LiveShowState)> showChange = [&s, &opened, id = bundle.bundleID](LiveShowState state) {
            PUBLISH(s, openBundle, std::move(opened.bundle));
            PUBLISH(s, selectedBundleID, id);
            PUBLISH(s, liveState, std::move(state));
        };
        co_await self->switchPackage(linkRan, bundle.id, std::move(opened.live.state), std::move(showChange));
        // Follows the restart's notices, and a set-aside notice follows it so that it stays in
        // view.
        PUBLISH(s, notice, packageOpenedNotice);
        if (const auto& setAside = opened.live.setAsideNotice) PUBLISH(s, notice, *setAside);
    };
    asio::co_spawn(state_->main, task(shared_from_this(), bundle, linkRan), asio::detached);
}

} // namespace vorne
