#include "lanagent/LiveShowPipeline.hpp"

#include "support/Outcome.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>
#include <vector>

namespace vorne {

struct LiveShowPipeline::Parts {
    Parts(std::shared_ptr<LocalShowEngine> engine, asio::any_io_executor link, asio::any_io_executor window,
          Accepted onAccepted, Failed onFailed)
        : engine(std::move(engine)), tasks(asio::make_strand(std::move(link))), window(std::move(window)),
          onAccepted(std::move(onAccepted)), onFailed(std::move(onFailed)) {}

    std::shared_ptr<LocalShowEngine> engine;
    // One strand for every envelope's task: each resumes here after the engine, in the engine's order.
    asio::strand<asio::any_io_executor> tasks;
    asio::any_io_executor window;
    Accepted onAccepted;
    Failed onFailed;
    AcceptedStateRelay relay;

    // On the strand only. Envelopes between the engine and their relay, and whoever waits for
    // them to be done.
    std::size_t underWay = 0;
    std::vector<std::shared_ptr<asio::steady_timer>> settleWaiters;
    // While a restart holds the link, envelopes wait here with their replies.
    std::size_t holds = 0;
    std::vector<std::pair<ShowStateEnvelope, ShowStateReply>> held;
};

namespace {

// Counts an envelope under way for as long as its task runs, whichever way it ends.
class UnderWay {
public:
    explicit UnderWay(std::size_t& count, std::vector<std::shared_ptr<asio::steady_timer>>& waiters)
        : count_(count), waiters_(waiters) {
        ++count_;
    }
    ~UnderWay() {
        if (--count_ > 0) return;
        for (const auto& waiter : waiters_) waiter->cancel();
        waiters_.clear();
    }
    UnderWay(const UnderWay&) = delete;
    UnderWay& operator=(const UnderWay&) = delete;

private:
    std::size_t& count_;
    std::vector<std::shared_ptr<asio::steady_timer>>& waiters_;
};

// What the refused sender is told stands: the stored state's revision, 0 when it could not be read.
std::int64_t storedRevisionAfter(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const StateNotStored& notStored) {
        return notStored.stored().revision;
    } catch (...) {
        return 0;
    }
}

} // namespace

LiveShowPipeline::LiveShowPipeline(std::shared_ptr<LocalShowEngine> engine, asio::any_io_executor linkExecutor,
                                   asio::any_io_executor windowExecutor, Accepted onAccepted, Failed onFailed)
    : parts_(std::make_shared<Parts>(std::move(engine), std::move(linkExecutor), std::move(windowExecutor),
                                     std::move(onAccepted), std::move(onFailed))) {}

LANShowAgent::EnvelopeHandler LiveShowPipeline::envelopeHandler(std::int64_t showID) const {
    // Runs on the agent's strand: it only starts the envelope's task and returns.
    return [parts = parts_, showID](const ShowStateEnvelope& envelope, ShowStateReply reply) {
        asio::co_spawn(parts->tasks, carry(parts, showID, envelope, std::move(reply)), asio::detached);
    };
}

void LiveShowPipeline::attach(const std::shared_ptr<LANShowAgent>& agent, std::int64_t startedFromRevision) {
    parts_->relay.attach(agent, startedFromRevision);
}

void LiveShowPipeline::detach() { parts_->relay.detach(); }

void LiveShowPipeline::select(std::optional<std::int64_t> showID) { parts_->relay.select(showID); }

asio::awaitable<void> LiveShowPipeline::settle() {
    co_await asio::co_spawn(parts_->tasks, settleOnStrand(parts_), asio::use_awaitable);
}

asio::awaitable<void> LiveShowPipeline::settleOnStrand(std::shared_ptr<Parts> parts) {
    ++parts->holds;
    while (parts->underWay > 0) {
        auto waiter = std::make_shared<asio::steady_timer>(parts->tasks, asio::steady_timer::time_point::max());
        parts->settleWaiters.push_back(waiter);
        asio::error_code cancelled;
        co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
}

asio::awaitable<void> LiveShowPipeline::release(std::int64_t standingRevision, bool lift) {
    auto body = [](std::shared_ptr<Parts> parts, std::int64_t revision, bool lift) -> asio::awaitable<void> {
        auto held = std::move(parts->held);
        parts->held.clear();
        for (auto& [envelope, reply] : held) reply(false, revision);
        if (lift && parts->holds > 0) --parts->holds;
        co_return;
    };
    co_await asio::co_spawn(parts_->tasks, body(parts_, standingRevision, lift), asio::use_awaitable);
}

asio::awaitable<void> LiveShowPipeline::carry(std::shared_ptr<Parts> parts, std::int64_t showID,
                                              ShowStateEnvelope envelope, ShowStateReply reply) {
    if (parts->holds > 0) {
        parts->held.emplace_back(std::move(envelope), std::move(reply));
        co_return;
    }
    const UnderWay underWay{parts->underWay, parts->settleWaiters};
    auto outcome = co_await outcomeOf(parts->engine->apply(envelope, showID));
    if (outcome.failed()) {
        reply(false, storedRevisionAfter(outcome.failure()));
        asio::post(parts->window, [parts, failure = outcome.failure()] { parts->onFailed(failure); });
        co_return;
    }
    auto& result = outcome.value();
    // The peer hears the verdict before anyone else sees the state.
    reply(result.accepted, result.state.revision);
    if (!result.accepted) co_return;
    if (!parts->relay.relay(showID, envelope, result.state.revision)) co_return;
    // Waking the window's thread is a system call of its own: posted through the strand, it is made
    // after the link's thread has written the ack queued above.
    asio::post(parts->tasks,
               [parts, showID, envelope = std::move(envelope), state = std::move(result.state)]() mutable {
                   asio::post(parts->window, [parts, showID, envelope = std::move(envelope), state = std::move(state)] {
                       parts->onAccepted(showID, envelope, state);
                   });
               });
}

} // namespace vorne
