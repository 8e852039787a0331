#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

namespace vorne {

class PublishedState;

// A locked keyring keeps a vault call waiting, sometimes until the user unlocks it. Once a call has
// waited this long, the window says so.
inline constexpr std::chrono::milliseconds keyringWaitHintDelay{2000};

// Publishes `waitingForKeyring`: true while at least one vault call has run past the hint delay,
// false again once none has. Bound to the main executor; its timers run on the worker pool.
class KeyringWait {
public:
    // One vault call, from its start to the end of this object's life, which must end on the main
    // executor.
    class Watch {
    public:
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        friend class KeyringWait;
        struct Call;
        explicit Watch(std::shared_ptr<Call> call);
        std::shared_ptr<Call> call_;
    };

    KeyringWait(asio::any_io_executor main, asio::any_io_executor pool, std::shared_ptr<PublishedState> published,
                std::chrono::milliseconds hintDelay = keyringWaitHintDelay);

    // Made on the main executor as a vault call begins.
    [[nodiscard]] std::unique_ptr<Watch> watch();

private:
    struct Hints;

    asio::any_io_executor pool_;
    std::chrono::milliseconds hintDelay_;
    std::shared_ptr<Hints> hints_;
};

} // namespace vorne
