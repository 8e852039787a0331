#include "lanagent/LiveShowPipeline.hpp"

#include "support/Outcome.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <utility>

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
};

namespace {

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

asio::awaitable<void> LiveShowPipeline::carry(std::shared_ptr<Parts> parts, std::int64_t showID,
                                              ShowStateEnvelope envelope, ShowStateReply reply) {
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
    asio::post(parts->tasks, [parts, showID, envelope = std::move(envelope), state = std::move(result.state)]() mutable {
        asio::post(parts->window, [parts, showID, envelope = std::move(envelope), state = std::move(state)] {
            parts->onAccepted(showID, envelope, state);
        });
    });
}

} // namespace vorne
