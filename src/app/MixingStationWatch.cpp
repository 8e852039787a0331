/*
 * Keeps the published mixer snapshot current by asking the shared client to probe and publishing
 * each result through VORNE_PUBLISH. start() spawns one coroutine on the main executor that
 * repeats probe, publish and sleep. The PollingTask shared by the watch and that coroutine is the
 * only way to stop it, through its flag or by cancelling its timer. Each round locks the owner's
 * weak pointer, so a round begins only while the owner lives, and the owner stays alive through a
 * probe in flight. refresh() runs beside the loop without touching it.
 */
#include "app/MixingStationWatch.hpp"

#include "app/PublishedState.hpp"
#include "mixer/MixingStationClient.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace vorne {

// Builds the snapshot shown before any probe result: state `checking`, the given host and REST
// port, and an OSC port fixed at 3000.
MixingStationSnapshot mixingStationCheckingPlaceholder(const std::string& host, int restPort) {
    MixingStationSnapshot snapshot;
    snapshot.state = MixingStationSnapshot::ConnectionState::checking;
    snapshot.detail = "Tarkistetaan tämän tietokoneen Mixing Station -rajapinta…";
    snapshot.host = host;
    snapshot.restPort = restPort;
    snapshot.oscPort = 3000;
    return snapshot;
}

// The polling loop's handle: cancelling it ends the loop at its next step and cuts its sleep short.
struct MixingStationWatch::PollingTask {
    explicit PollingTask(asio::any_io_executor pool) : timer(asio::make_strand(pool)) {}

    // The flag is needed as well as the timer: cancelling the timer only cuts a wait under way,
    // while the flag stops a loop that is between waits at its next check.
    void cancel() {
        cancelled = true;
        timer.cancel();
    }

    bool cancelled = false;
    asio::steady_timer timer;
};

MixingStationWatch::MixingStationWatch(asio::any_io_executor main, asio::any_io_executor pool,
                                       std::shared_ptr<PublishedState> published, std::string host, int restPort,
                                       HttpClient session, std::chrono::milliseconds interval)
    : main_(std::move(main)), pool_(std::move(pool)), published_(std::move(published)), host_(std::move(host)),
      restPort_(restPort), interval_(interval),
      client_(std::make_shared<MixingStationClient>(pool_, host_, restPort_, std::move(session))) {}

// Cancels any earlier loop first, so that loop stops at its next check, then stores the new task
// so that cancel() reaches it.
void MixingStationWatch::start(std::weak_ptr<const void> owner) {
    cancel();
    auto task = std::make_shared<PollingTask>(pool_);
    pollingTask_ = task;

    // The lambda captures nothing and takes everything as parameters, because a coroutine lambda's
    // captures die with the temporary lambda while its parameters are copied into the coroutine
    // frame.
    auto loop = [](std::weak_ptr<const void> owner, std::shared_ptr<MixingStationWatch> self,
                   std::shared_ptr<PollingTask> task, std::chrono::milliseconds interval) -> asio::awaitable<void> {
        for (;;) {
            if (task->cancelled) co_return;
            // A gone owner ends the loop before any probe is made.
            auto held = owner.lock();
            if (!held) co_return;
            auto snapshot = co_await self->client_->probe();
            VORNE_PUBLISH(*self->published_, mixingStation, std::move(snapshot));
            task->timer.expires_after(interval);
            std::error_code ignored;
            // The error is swallowed so that a cancelled wait resumes normally; the flag check at
            // the top of the loop then ends it.
            co_await task->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            // The owner may end here as its last strong reference goes; its destructor cancels `task`.
            held.reset();
        }
    };
    // shared_from_this() requires the watch to be held by a shared_ptr already; the loop runs
    // detached, so nothing is told when it ends.
    asio::co_spawn(main_, loop(std::move(owner), shared_from_this(), std::move(task), interval_), asio::detached);
}

void MixingStationWatch::cancel() {
    if (pollingTask_) pollingTask_->cancel();
}

asio::awaitable<void> MixingStationWatch::refresh() {
    // Holds the watch while the coroutine is suspended, since the caller's reference may go during
    // the probe.
    const auto self = shared_from_this();
    VORNE_PUBLISH(*published_, mixingStation, mixingStationCheckingPlaceholder(host_, restPort_));
    auto snapshot = co_await client_->probe();
    VORNE_PUBLISH(*published_, mixingStation, std::move(snapshot));
}

} // namespace vorne
