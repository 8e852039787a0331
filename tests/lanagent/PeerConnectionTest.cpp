#include "lanagent/PeerConnection.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

namespace vorne::testing {
namespace {

using asio::ip::tcp;
using Pace = PeerConnection::Pace;

constexpr std::size_t pastLagging = PeerConnection::maximumQueuedBroadcastBytes + 1000;

// Line `index` of `bytes` bytes with its line feed, recognisable where it lands.
std::string lineOf(std::size_t index, std::size_t bytes) {
    auto line = "L" + std::to_string(index) + ":";
    line.resize(bytes - 1, 'x');
    return line + "\n";
}

// One paired connection over a real loopback socket, whose far end reads nothing until asked.
class ConnectionPair {
public:
    explicit ConnectionPair(PeerConnection::MessageHandler onMessage = {}) {
        tcp::acceptor acceptor{context_, {asio::ip::make_address("127.0.0.1"), 0}};
        reader_.connect(acceptor.local_endpoint());
        // A reader that is never sent anything fails the test instead of hanging it.
        const timeval limit{10, 0};
        ::setsockopt(reader_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        connection_ = std::make_shared<PeerConnection>(Uuid::random(), acceptor.accept(strand_), strand_, owner_,
                                                       std::chrono::minutes{1}, std::move(onMessage),
                                                       [this](PeerConnection&) { ++closedReports_; });
    }

    ~ConnectionPair() {
        context_.stop();
        if (runner_.joinable()) runner_.join();
        connection_->close();
    }

    PeerConnection& connection() { return *connection_; }
    int closedReports() const { return closedReports_; }
    tcp::socket& reader() { return reader_; }

    void run() {
        runner_ = std::thread{[this] {
            auto work = asio::make_work_guard(context_);
            context_.run();
        }};
    }

    // Runs `body` on the connection's strand and waits for it.
    void onStrand(const std::function<void()>& body) {
        std::promise<void> done;
        asio::post(strand_, [&] {
            body();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Whether the outbox empties before a generous deadline.
    bool drained() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        bool empty = false;
        while (!empty && std::chrono::steady_clock::now() < deadline) {
            onStrand([&] { empty = connection_->pendingOutputBytes() == 0; });
            if (!empty) std::this_thread::yield();
        }
        return empty;
    }

    std::string read(std::size_t bytes) {
        std::string text(bytes, '\0');
        std::error_code error;
        text.resize(asio::read(reader_, asio::buffer(text), error));
        return text;
    }

    std::string readToEnd() {
        std::string text;
        std::error_code error;
        asio::read(reader_, asio::dynamic_buffer(text), error);
        return text;
    }

private:
    asio::io_context context_;
    Strand strand_ = asio::make_strand(context_.get_executor());
    std::shared_ptr<int> owner_ = std::make_shared<int>(0);
    tcp::socket reader_{context_};
    std::shared_ptr<PeerConnection> connection_;
    std::atomic<int> closedReports_{0};
    std::thread runner_;
};

// Lines are handed to the connection before its loop runs, so nothing has been taken from the outbox
// yet: the rules see exactly the sizes in the table. Then the loop runs and the reader takes it all.
TEST(PeerConnectionTest, OutboxPacingAndCapRules) {
    constexpr std::size_t cap = PeerConnection::maximumPendingOutputBytes;
    struct Send {
        std::size_t bytes;
        Pace pace;
    };
    struct Case {
        const char* rule;
        std::vector<Send> sends;
        // Whether the open reader lags before it has taken anything.
        bool lagsBeforeTaking;
        bool staysOpen;
        // Of the lines sent, by index, those the reader gets, in order; for a closed peer, those it
        // may get at most.
        std::vector<std::size_t> received;
    };
    const std::vector<Case> cases = {
        {"lines go out in the order sent",
         {{100, Pace::atOnce}, {200, Pace::atOnce}, {50, Pace::atOnce}},
         false,
         true,
         {0, 1, 2}},
        {"a paced line under the cap is queued at once",
         {{100, Pace::asTheReaderTakesIt}, {100, Pace::unlessLagging}},
         false,
         true,
         {0, 1}},
        {"paced lines wait for a reader past the cap and keep their order",
         {{pastLagging, Pace::atOnce}, {100, Pace::asTheReaderTakesIt}, {100, Pace::asTheReaderTakesIt}},
         true,
         true,
         {0, 1, 2}},
        {"a line sent at once does not overtake paced ones",
         {{pastLagging, Pace::atOnce}, {100, Pace::asTheReaderTakesIt}, {100, Pace::atOnce}},
         true,
         true,
         {0, 1, 2}},
        {"a waiting paced line makes the reader lag though its outbox is small",
         {{PeerConnection::maximumQueuedBroadcastBytes, Pace::atOnce},
          {100, Pace::asTheReaderTakesIt},
          {100, Pace::unlessLagging},
          {100, Pace::atOnce}},
         true,
         true,
         {0, 1, 3}},
        {"a reader that lags does without lines sent unless it lags",
         {{pastLagging, Pace::atOnce}, {100, Pace::unlessLagging}, {100, Pace::atOnce}},
         true,
         true,
         {0, 2}},
        {"a line past the pending cap closes the reader",
         {{cap / 2, Pace::atOnce}, {cap / 2, Pace::atOnce}, {100, Pace::atOnce}, {100, Pace::atOnce}},
         false,
         false,
         {0, 1}},
        {"paced lines count toward the cap when a later line pulls them in",
         {{pastLagging, Pace::atOnce}, {cap - pastLagging / 2, Pace::asTheReaderTakesIt}, {100, Pace::atOnce}},
         false,
         false,
         {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        ConnectionPair pair;
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < c.sends.size(); ++i) {
            lines.push_back(lineOf(i, c.sends[i].bytes));
            pair.connection().send(std::make_shared<const std::string>(lines.back()), c.sends[i].pace);
        }
        EXPECT_EQ(pair.connection().isOpen() && pair.connection().lags(), c.lagsBeforeTaking);
        EXPECT_EQ(pair.connection().isOpen(), c.staysOpen);
        EXPECT_EQ(pair.closedReports(), c.staysOpen ? 0 : 1);

        std::string expected;
        for (const auto index : c.received) expected += lines[index];
        pair.run();
        if (c.staysOpen) {
            EXPECT_EQ(pair.read(expected.size()), expected);
            // The reader has every byte; the loop takes in the last write's completion soon after.
            EXPECT_TRUE(pair.drained());
            pair.onStrand([&] {
                EXPECT_FALSE(pair.connection().lags());
                pair.connection().close();
            });
            // Nothing that was left out comes after.
            EXPECT_EQ(pair.readToEnd(), "");
        } else {
            const auto got = pair.readToEnd();
            EXPECT_EQ(got, expected.substr(0, got.size()));
            EXPECT_EQ(pair.closedReports(), 1);
        }
    }
}

// While a state is with the receiver, the connection hands on none of the lines after it; resumed, it
// goes on with them, and a line it cannot read closes it.
TEST(PeerConnectionTest, HandsOnNoLineWhileAStateIsInHand) {
    std::vector<std::string> seen;
    ConnectionPair pair{[&](PeerConnection& connection, LANMessage message) {
        const auto& subscription = std::get<LANAgentSubscription>(message);
        seen.push_back(subscription.adapter);
        connection.holdReading(subscription.adapter);
    }};
    const auto subscribe = [](const std::string& adapter) {
        return R"({"type":"agent.subscribe","adapter":")" + adapter + R"(","protocol_version":1})" + "\n";
    };
    pair.connection().start(subscribe("tolv") + "\n" + subscribe("vask") + "not json\n");
    EXPECT_EQ(seen, std::vector<std::string>{"tolv"});
    EXPECT_TRUE(pair.connection().holdsStateFrom("tolv"));
    EXPECT_FALSE(pair.connection().holdsStateFrom("vask"));

    pair.connection().resumeReading();
    EXPECT_EQ(seen, (std::vector<std::string>{"tolv", "vask"}));
    EXPECT_TRUE(pair.connection().holdsStateFrom("vask"));
    EXPECT_TRUE(pair.connection().isOpen());

    pair.connection().resumeReading();
    EXPECT_FALSE(pair.connection().isOpen());
    EXPECT_EQ(pair.closedReports(), 1);
    EXPECT_EQ(seen.size(), 2u);
}

} // namespace
} // namespace vorne::testing
