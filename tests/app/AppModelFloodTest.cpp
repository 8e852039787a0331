// A paired peer that sends show state as fast as the link lets it must not make the product queue
// work without end, nor make the other peers wait behind its backlog.
#include "ModelFixture.hpp"
#include "common/ProcessGauges.hpp"

#include "fakes/LanPeer/LanPeer.hpp"
#include "fakes/Loopback/Loopback.hpp"
#include "lanagent/LANShowAgent.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace vorne::testing {
namespace {

using namespace std::chrono_literals;

// A master that keeps as many accepted states in flight as fit below the link's unconsumed-input
// limit: each acknowledgement frees room for the next line at once.
class Flooder {
public:
    Flooder(std::uint16_t port, const std::string& code, std::int64_t showID) : fd_(connectToLoopback(port)) {
        send(nlohmann::json{{"type", "agent.hello"}, {"pairing_token", code}}.dump() + "\n");
        writer_ = std::thread([this, showID] { write(showID); });
        reader_ = std::thread([this] { read(); });
    }
    ~Flooder() {
        stop();
        ::close(fd_);
    }

    void stop() {
        wake([this] { running_ = false; });
        ::shutdown(fd_, SHUT_RDWR);
        if (writer_.joinable()) writer_.join();
        if (reader_.joinable()) reader_.join();
    }

    std::int64_t sent() const { return sent_; }
    std::int64_t acknowledged() const { return acknowledged_; }
    bool cutOff() const { return cutOff_; }
    std::int64_t windowLines() const {
        std::lock_guard lock(mutex_);
        return lineBytes_ == 0 ? 0 : static_cast<std::int64_t>(window / lineBytes_);
    }

private:
    static constexpr std::size_t window = LANShowAgent::maximumUnconsumedBytes - 1024;

    void write(std::int64_t showID) {
        for (std::int64_t revision = 1; running_; ++revision) {
            const auto line = writeCompact(toJson(peerEnvelope(showID, revision, "flooder"))) + "\n";
            {
                std::unique_lock lock(mutex_);
                room_.wait(lock, [&] { return !running_ || inFlightBytes() + line.size() <= window; });
                if (!running_) return;
                lineBytes_ = line.size();
            }
            if (!send(line)) return;
            ++sent_;
        }
    }

    void read() {
        char chunk[65536];
        while (running_) {
            const auto count = ::recv(fd_, chunk, sizeof chunk, 0);
            if (count <= 0) {
                wake([this] {
                    cutOff_ = running_.load();
                    running_ = false;
                });
                return;
            }
            wake([&] { acknowledged_ += std::count(chunk, chunk + count, '\n'); });
        }
    }

    // Changes what the writer waits on under the lock, so the change cannot fall between its check
    // and its wait.
    template <class Change>
    void wake(Change change) {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        room_.notify_all();
    }

    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto count = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (count <= 0) return false;
            done += static_cast<std::size_t>(count);
        }
        return true;
    }

    std::size_t inFlightBytes() const { return static_cast<std::size_t>(sent_ - acknowledged_) * lineBytes_; }

    const int fd_;
    std::atomic<bool> running_{true};
    std::atomic<bool> cutOff_{false};
    std::atomic<std::int64_t> sent_{0};
    std::atomic<std::int64_t> acknowledged_{0};
    std::size_t lineBytes_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::thread writer_;
    std::thread reader_;
};

class AppModelFloodTest : public AppModelTest {};

TEST_F(AppModelFloodTest, APeerSendingAsFastAsItCanNeitherGrowsMemoryNorDelaysTheOthers) {
    storePackage(package(5, "2026-05-01"));
    launch();
    waitBootstrapped();
    onMain([this] { model_->startLocalAgent(); });
    const auto port = gignetPort();
    const auto code = onMain([this] { return model_->localPairingToken(); });
    LanPeer other(port);
    other.hello(code);

    const auto before = residentBytes();
    Flooder flooder(port, code, 5);
    std::chrono::steady_clock::duration slowest{};
    std::int64_t probes = 0;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(200ms);
        // Another device while the flooder holds the lease: refused, but answered all the same.
        const auto sentAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(other.sendLine(writeCompact(toJson(peerEnvelope(5, ++probes, "other")))));
        const auto ack = other.readLine(2s);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - sentAt);
        if (!ack) break;
        ASSERT_EQ(nlohmann::json::parse(*ack)["type"], "show.ack") << "probe " << probes;
    }
    const auto growth = static_cast<std::int64_t>(residentBytes()) - static_cast<std::int64_t>(before);
    flooder.stop();
    RecordProperty("states_acknowledged", std::to_string(flooder.acknowledged()));
    RecordProperty("resident_growth_bytes", std::to_string(growth));
    RecordProperty("slowest_other_ack_us",
                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()));

    EXPECT_FALSE(flooder.cutOff()) << "the link dropped a peer that stayed within its limits";
    // The flood went on well beyond what fits in flight at once.
    EXPECT_GT(flooder.acknowledged(), 2 * flooder.windowLines()) << "sent " << flooder.sent();
    if (residentSizeShowsLiveMemory) {
        EXPECT_LT(growth, 32 << 20) << growth << " bytes more after " << flooder.sent() << " states";
    }
    // A probe queued behind the flood gets no answer within its 2 s; one served in turn waits for at
    // most the flood's durable write in progress, which a loaded machine's disk may stretch well past
    // its usual few milliseconds (the figure itself is recorded above).
    EXPECT_LT(slowest, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                               << " ms for the slowest of " << probes << " acknowledgements";
}

} // namespace
} // namespace vorne::testing
