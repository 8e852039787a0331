#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace vorne::testing {

// For tests that put a FIFO where a file should be, whose open would wait for the other end.

// The other end of the FIFO at `fifo`, opened at last. A reader waiting in its open is let go by a
// writer that leaves at once, so it reads an end of file; a writer by a reader that stays until this
// object goes, so its bytes have somewhere to go.
class FifoPartner {
public:
    explicit FifoPartner(std::filesystem::path fifo) : fifo_(std::move(fifo)) {}
    ~FifoPartner() {
        if (reader_ >= 0) ::close(reader_);
    }
    FifoPartner(const FifoPartner&) = delete;
    FifoPartner& operator=(const FifoPartner&) = delete;

    void release() {
        const int writer = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        if (reader_ < 0) reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }

private:
    std::filesystem::path fifo_;
    int reader_ = -1;
};

// How an operation ended: whether within the bound, and the text of what it threw ("" when it
// returned).
struct Ended {
    bool inTime = false;
    std::string failure;
};

// Runs `operation` on a thread of its own and waits for it up to `bound`; one that is still blocked
// then is let go through `partner`, so that the test itself never hangs.
inline Ended within(const std::function<void()>& operation, FifoPartner* partner = nullptr,
                    std::chrono::milliseconds bound = std::chrono::seconds{3}) {
    auto done = std::async(std::launch::async, [&]() -> std::string {
        try {
            operation();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    });
    Ended ended;
    ended.inTime = done.wait_for(bound) == std::future_status::ready;
    if (!ended.inTime && partner) partner->release();
    ended.failure = done.get();
    return ended;
}

} // namespace vorne::testing
