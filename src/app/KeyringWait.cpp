/*
 * Raises waitingForKeyring once a vault call has run past the hint delay and lowers it when no
 * such call is left. watch() starts a timer on a strand of the pool; when it fires, a task posted
 * to the main executor marks the call hinted and raises the shared count in Hints, unless the
 * Watch has already ended. The Watch's destructor marks the call ended, withdraws its hint if
 * counted, and posts a cancel to the timer's strand. The count and both flags are touched only on
 * the main executor.
 */
#include "app/KeyringWait.hpp"

#include "app/PublishedState.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <utility>

namespace vorne {

// How many calls show the hint now; main executor only.
struct KeyringWait::Hints {
    Hints(asio::any_io_executor main, std::shared_ptr<PublishedState> published)
        : main(std::move(main)), published(std::move(published)) {}

    void show() {
        // Publishes only on the step from zero to one, and withdraw only on the step back, so
        // overlapping calls keep the hint up until the last ends: two hinted calls, one ends,
        // shown goes 2 to 1 and nothing is published.
        if (shown++ == 0) VORNE_PUBLISH(*published, waitingForKeyring, true);
    }
    void withdraw() {
        if (--shown == 0) VORNE_PUBLISH(*published, waitingForKeyring, false);
    }

    asio::any_io_executor main;
    std::shared_ptr<PublishedState> published;
    int shown = 0;
};

struct KeyringWait::Watch::Call {
    Call(const asio::any_io_executor& pool, std::shared_ptr<Hints> hints)
        : timer(asio::make_strand(pool)), hints(std::move(hints)) {}

    // The timer lives on its strand; ended and hinted on the main executor.
    asio::steady_timer timer;
    std::shared_ptr<Hints> hints;
    bool ended = false;
    bool hinted = false;
};

KeyringWait::Watch::Watch(std::shared_ptr<Call> call) : call_(std::move(call)) {}

KeyringWait::Watch::~Watch() {
    call_->ended = true;
    if (call_->hinted) call_->hints->withdraw();
    // Posted to the timer's strand, the only place the timer is used; the lambda keeps Call alive
    // until it runs.
    asio::post(call_->timer.get_executor(), [call = call_] { call->timer.cancel(); });
}

KeyringWait::KeyringWait(asio::any_io_executor main, asio::any_io_executor pool,
                         std::shared_ptr<PublishedState> published, std::chrono::milliseconds hintDelay)
    : pool_(std::move(pool)), hintDelay_(hintDelay),
      hints_(std::make_shared<Hints>(std::move(main), std::move(published))) {}

std::unique_ptr<KeyringWait::Watch> KeyringWait::watch() {
    auto call = std::make_shared<Watch::Call>(pool_, hints_);
    call->timer.expires_after(hintDelay_);
    call->timer.async_wait([call](std::error_code error) {
        if (error) return;
        asio::post(call->hints->main, [call] {
            // A call that ended after its timer fired but before this ran never shows the hint, so
            // withdraw always matches a show.
            if (call->ended) return;
            call->hinted = true;
            call->hints->show();
        });
    });
    return std::unique_ptr<Watch>(new Watch(std::move(call)));
}

} // namespace vorne
