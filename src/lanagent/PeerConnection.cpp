#include "lanagent/PeerConnection.hpp"

#include <asio/bind_executor.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <utility>

namespace vorne {

PeerConnection::PeerConnection(Uuid id, asio::ip::tcp::socket socket, Strand strand, std::weak_ptr<const void> owner,
                               std::chrono::milliseconds drainDeadline, MessageHandler onMessage,
                               ClosedHandler onClosed)
    : id_(id), socket_(std::move(socket)), strand_(std::move(strand)), owner_(std::move(owner)),
      drainDeadline_(drainDeadline), onMessage_(std::move(onMessage)), onClosed_(std::move(onClosed)),
      drainTimer_(strand_), chunk_(maximumReadBytes) {}

void PeerConnection::start(std::string received) {
    buffer_ = std::move(received);
    consumeBufferedLines();
}

void PeerConnection::close() {
    open_ = false;
    drainTimer_.cancel();
    std::error_code ignored;
    socket_.close(ignored);
}

void PeerConnection::fail() {
    if (!open_) return;
    close();
    if (onClosed_) onClosed_(*this);
}

void PeerConnection::receiveNext() {
    // A read asks only for the room the buffer has left: a peer that was not read for a while (its
    // state awaited an answer, its reports a slow receiver) has a full socket, and a full read on
    // top of the start of a line would take it past the limit although every line is short. One
    // byte more than the room is still asked for when there is none, so a line too long is seen.
    const auto buffered = std::min(buffer_.size(), maximumUnconsumedBytes);
    const auto room = std::max<std::size_t>(maximumUnconsumedBytes - buffered, 1);
    socket_.async_read_some(
        asio::buffer(chunk_.data(), std::min(room, chunk_.size())),
        asio::bind_executor(strand_, [self = shared_from_this()](std::error_code error, std::size_t count) {
            if (const auto owner = self->owner_.lock()) self->onReceived(error, count);
        }));
}

void PeerConnection::onReceived(std::error_code error, std::size_t count) {
    if (!open_) return;
    // Counted before any line is taken out: leftovers of earlier reads and the whole new chunk.
    if (count == 0 || buffer_.size() + count > maximumUnconsumedBytes) {
        fail();
        return;
    }
    buffer_.append(chunk_.data(), count);
    inputEnded_ = static_cast<bool>(error);
    consumeBufferedLines();
}

void PeerConnection::consumeBufferedLines() {
    std::size_t from = 0;
    while (!awaitingReply_) {
        const auto newline = buffer_.find('\n', from);
        if (newline == std::string::npos) break;
        const std::string_view line{buffer_.data() + from, newline - from};
        from = newline + 1;
        if (line.empty()) continue;
        LANMessage message;
        try {
            message = LANMessageDecoder::decode(line);
        } catch (const std::exception&) {
            fail();
            return;
        }
        if (onMessage_) onMessage_(*this, std::move(message));
        if (!open_) return;
    }
    buffer_.erase(0, from);
    if (awaitingReply_) return;
    if (inputEnded_) {
        fail();
        return;
    }
    receiveNext();
}

void PeerConnection::holdReading(std::string sender) {
    awaitingReply_ = true;
    stateInHandFrom_ = std::move(sender);
}

void PeerConnection::resumeReading() {
    if (!open_ || !awaitingReply_) return;
    awaitingReply_ = false;
    consumeBufferedLines();
}

bool PeerConnection::holdsStateFrom(const std::string& sender) const {
    return awaitingReply_ && stateInHandFrom_ == sender;
}

bool PeerConnection::lags() const noexcept {
    return pendingOutputBytes_ > maximumQueuedBroadcastBytes || !paced_.empty();
}

void PeerConnection::send(Line line, Pace pace) {
    if (!open_ || !line) return;
    switch (pace) {
    case Pace::atOnce: enqueue(std::move(line)); return;
    case Pace::asTheReaderTakesIt: enqueuePaced(std::move(line)); return;
    case Pace::unlessLagging:
        if (!lags()) enqueue(std::move(line));
        return;
    }
}

void PeerConnection::enqueue(Line line) {
    while (!paced_.empty()) {
        auto waiting = std::move(paced_.front());
        paced_.pop_front();
        if (!queue(std::move(waiting))) return;
    }
    if (queue(std::move(line))) startWriting();
}

void PeerConnection::enqueuePaced(Line line) {
    if (!paced_.empty() || pendingOutputBytes_ >= maximumQueuedBroadcastBytes) {
        paced_.push_back(std::move(line));
        watchDrain();
        return;
    }
    if (queue(std::move(line))) startWriting();
}

bool PeerConnection::queue(Line line) {
    if (pendingOutputBytes_ + line->size() > maximumPendingOutputBytes) {
        fail();
        return false;
    }
    pendingOutputBytes_ += line->size();
    outbox_.push_back(std::move(line));
    watchDrain();
    return true;
}

void PeerConnection::takePacedLines() {
    while (!paced_.empty() && pendingOutputBytes_ < maximumQueuedBroadcastBytes) {
        auto line = std::move(paced_.front());
        paced_.pop_front();
        if (!queue(std::move(line))) return;
    }
}

void PeerConnection::startWriting() {
    if (writing_ || outbox_.empty()) return;
    writing_ = true;
    asio::async_write(socket_, asio::buffer(*outbox_.front()),
                      asio::bind_executor(strand_, [self = shared_from_this()](std::error_code error, std::size_t) {
                          self->onWritten(error);
                      }));
}

void PeerConnection::onWritten(std::error_code error) {
    writing_ = false;
    pendingOutputBytes_ -= outbox_.front()->size();
    outbox_.pop_front();
    if (!open_) {
        outbox_.clear();
        pendingOutputBytes_ = 0;
        return;
    }
    const auto owner = owner_.lock();
    if (!owner) return;
    if (error) {
        fail();
        return;
    }
    takenAt_ = DeadlineClock::now();
    takePacedLines();
    if (!open_) return;
    startWriting();
}

void PeerConnection::watchDrain() {
    if (drainWatched_ || !lags()) return;
    takenAt_ = DeadlineClock::now();
    armDrainTimer(takenAt_ + drainDeadline_);
}

void PeerConnection::armDrainTimer(DeadlineClock::time_point due) {
    drainWatched_ = true;
    drainTimer_.expires_at(due);
    drainTimer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this()](std::error_code error) {
        const auto self = weak.lock();
        if (error || !self) return;
        const auto owner = self->owner_.lock();
        if (owner && self->open_) self->onDrainDeadline();
    }));
}

void PeerConnection::onDrainDeadline() {
    drainWatched_ = false;
    // Not merely back under the cap: a peer that takes a line now and then stays near it.
    if (outbox_.empty() && paced_.empty()) return;
    const auto due = takenAt_ + drainDeadline_;
    if (DeadlineClock::now() >= due) {
        fail();
        return;
    }
    // It took something in meanwhile: the deadline counts from then.
    armDrainTimer(due);
}

} // namespace vorne
