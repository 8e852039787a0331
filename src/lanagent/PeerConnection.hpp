#pragma once

#include "lanagent/LANProtocol.hpp"
#include "support/DeadlineClock.hpp"
#include "support/Serialized.hpp"
#include "support/Uuid.hpp"

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorne {

// One paired peer's connection: it reads the peer's lines and hands them on one at a time, and
// writes what is sent to it through an outbox whose size is bounded. A peer that lets its outbox
// grow past the cap, or that takes nothing in for the drain deadline while it lags, is closed.
// Everything runs on the strand given; a completion does nothing once `owner` is gone.
class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
public:
    // Output a peer has not taken yet; beyond it the peer is taken to have stopped reading.
    static constexpr std::size_t maximumPendingOutputBytes = 1 << 20;
    // Output beyond which the peer lags: it does without lines sent `unlessLagging`, lines sent
    // `asTheReaderTakesIt` join its outbox as it takes it in, and it has the drain deadline to take
    // something.
    static constexpr std::size_t maximumQueuedBroadcastBytes = 64 * 1024;
    static constexpr std::size_t maximumReadBytes = 65536;
    static constexpr std::size_t maximumUnconsumedBytes = 65536;

    // Whether a line goes to the outbox at once, waits for the reader to take in what it has (lines
    // that many at once would otherwise pile up, such as cues due together), or is left out while
    // the reader lags (reports that a flood may bring).
    enum class Pace { atOnce, asTheReaderTakesIt, unlessLagging };

    using MessageHandler = std::function<void(PeerConnection&, LANMessage)>;
    // The connection closed itself: the peer went, sent what cannot be read, or stopped reading.
    using ClosedHandler = std::function<void(PeerConnection&)>;

    PeerConnection(Uuid id, asio::ip::tcp::socket socket, Strand strand, std::weak_ptr<const void> owner,
                   std::chrono::milliseconds drainDeadline, MessageHandler onMessage, ClosedHandler onClosed);

    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Handles the lines in `received` (what came with the hello), then reads on.
    void start(std::string received);

    // Sends one encoded line; a line shared by many connections is not copied.
    void send(std::shared_ptr<const std::string> line, Pace pace = Pace::atOnce);

    // A "show.state" from `sender` is with the receiver: nothing more is taken from the connection
    // until resumeReading(), so a fast sender's lines wait in its socket, not here.
    void holdReading(std::string sender);
    void resumeReading();
    bool holdsStateFrom(const std::string& sender) const;

    // Closes without telling the owner.
    void close();

    const Uuid& id() const noexcept { return id_; }
    bool isOpen() const noexcept { return open_; }
    bool lags() const noexcept;
    std::size_t pendingOutputBytes() const noexcept { return pendingOutputBytes_; }

private:
    using Line = std::shared_ptr<const std::string>;

    void fail();
    void receiveNext();
    void onReceived(std::error_code error, std::size_t count);
    void consumeBufferedLines();

    void enqueue(Line line);
    void enqueuePaced(Line line);
    // Adds a line to the outbox; false when that took the peer past the cap and it was closed.
    bool queue(Line line);
    void takePacedLines();
    void startWriting();
    void onWritten(std::error_code error);

    void watchDrain();
    void armDrainTimer(DeadlineClock::time_point due);
    void onDrainDeadline();

    const Uuid id_;
    asio::ip::tcp::socket socket_;
    const Strand strand_;
    const std::weak_ptr<const void> owner_;
    const std::chrono::milliseconds drainDeadline_;
    const MessageHandler onMessage_;
    const ClosedHandler onClosed_;

    // Runs from when the peer began to lag until its queue is empty.
    DeadlineTimer drainTimer_;
    bool drainWatched_ = false;
    // When the peer last took in a line, or began to lag.
    DeadlineClock::time_point takenAt_;
    std::vector<char> chunk_;
    std::string buffer_;
    // The front line is the one being written; it stays here until its write has completed.
    std::deque<Line> outbox_;
    std::size_t pendingOutputBytes_ = 0;
    // Lines that join the outbox as the peer takes what is in it. A line of any other kind queues
    // them all first, so that nothing overtakes them.
    std::deque<Line> paced_;
    bool writing_ = false;
    bool open_ = true;
    bool awaitingReply_ = false;
    std::string stateInHandFrom_;
    // The peer's data ended or failed while lines were still waiting.
    bool inputEnded_ = false;
};

} // namespace vorne
