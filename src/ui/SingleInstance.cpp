/*
 * Decides whether this start of the program is the first, a later or an unguarded one from the
 * state of an InstanceLock in a given folder, and links first and later starts over a local socket
 * beside that lock. The first start calls answerRaiseRequests once its window exists. From then
 * on, each connection that sends the request line gets that window unminimized, raised and
 * activated, and receives the reply line. A later start calls askToRaise, which retries connecting
 * until a deadline, sends the request and waits for the reply using blocking socket calls. The
 * socket path is set only when the lock is usable, and both request functions check role() first,
 * so the path is present wherever they dereference it.
 */
#include "ui/SingleInstance.hpp"

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QWindow>

#include <thread>

namespace vorne {

namespace {

constexpr const char* lockName = "fi.velmor.vorne.lock";
constexpr const char* socketName = "fi.velmor.vorne.socket";
// Request and reply both end in a newline so each side can wait with canReadLine and take the
// whole message with readLine.
constexpr QByteArrayView raiseRequest = "raise\n";
constexpr QByteArrayView raisedReply = "raised\n";
// A request is one short line; a connection that sends more, or nothing for this long, goes.
constexpr qint64 longestRequest = 64;
// A timer aborts each accepted connection after this long, whether or not it has finished.
constexpr std::chrono::milliseconds requestWait{2000};
// Pause between connection attempts in askToRaise, cut short when less time remains.
constexpr std::chrono::milliseconds connectRetry{50};

void raise(QWindow& window) {
    // Clearing only the minimized bit keeps any maximized or fullscreen state the window had.
    window.setWindowStates(window.windowStates() & ~Qt::WindowMinimized);
    window.raise();
    window.requestActivate();
}

// Runs on every readyRead, so it may be called several times before a whole line has arrived;
// until then it returns and waits for more.
void answer(QLocalSocket* connection, const QPointer<QWindow>& window) {
    if (connection->bytesAvailable() > longestRequest) {
        connection->abort();
        return;
    }
    if (!connection->canReadLine()) return;
    // The window is held by a QPointer, so it is null once destroyed; any other line, or a missing
    // window, gets no reply, but the connection is still closed.
    if (connection->readLine(longestRequest + 1) == raiseRequest && window) {
        raise(*window);
        connection->write(raisedReply.data(), raisedReply.size());
    }
    // Disconnecting emits disconnected, which schedules deleteLater for the connection.
    connection->disconnectFromServer();
}

QString socketPath(const std::filesystem::path& socket) { return QString::fromStdString(socket.string()); }

} // namespace

// Without a folder lock_ stays null and role() is unguarded; an unavailable lock leaves socket_
// empty.
SingleInstance::SingleInstance(const std::optional<std::filesystem::path>& folder) {
    if (!folder) return;
    lock_ = std::make_unique<InstanceLock>(*folder / lockName);
    if (lock_->state() != InstanceLock::State::unavailable) socket_ = *folder / socketName;
}

// If the application object has already destroyed the server, the QPointer yields null and
// deleting null does nothing.
SingleInstance::~SingleInstance() { delete server_.data(); }

SingleInstance::Role SingleInstance::role() const {
    if (!lock_) return Role::unguarded;
    switch (lock_->state()) {
    case InstanceLock::State::held: return Role::first;
    case InstanceLock::State::heldElsewhere: return Role::later;
    case InstanceLock::State::unavailable: return Role::unguarded;
    }
    // Reached only for a lock state outside the listed cases.
    return Role::unguarded;
}

bool SingleInstance::answerRaiseRequests(QWindow& window) {
    // A second call while the server exists returns false, so there is never more than one
    // listener.
    if (role() != Role::first || server_) return false;
    // Only the lock's holder gets here, so a socket left at the path is a crashed holder's.
    QLocalServer::removeServer(socketPath(*socket_));
    // Parented to the application object, so it can be destroyed before this object; server_ is a
    // QPointer for that reason.
    server_ = new QLocalServer(QCoreApplication::instance());
    // Restricts the socket to the user running the program.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath(*socket_))) {
        // Deleting clears server_, so a later call may try again.
        delete server_.data();
        return false;
    }
    QObject::connect(
        server_.data(), &QLocalServer::newConnection, [server = server_.data(), window = QPointer<QWindow>(&window)] {
            while (QLocalSocket* connection = server->nextPendingConnection()) {
                // Each handler uses the connection as its context object, so it is dropped
                // together with the connection.
                QObject::connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
                QObject::connect(connection, &QLocalSocket::readyRead, connection,
                                 [connection, window] { answer(connection, window); });
                QTimer::singleShot(requestWait, connection, &QLocalSocket::abort);
            }
        });
    return true;
}

// For example, with wait 2500 ms and 2600 ms already spent, left() is -100 ms clamped to 0, and
// the next wait fails at once.
bool SingleInstance::askToRaise(std::chrono::milliseconds wait) const {
    if (role() != Role::later) return false;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const auto left = [&] {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return int(std::max<std::chrono::milliseconds::rep>(ms.count(), 0));
    };
    QLocalSocket socket;
    // The first start listens only once its window has loaded.
    for (;;) {
        socket.connectToServer(socketPath(*socket_));
        if (socket.waitForConnected(left())) break;
        socket.abort();
        if (left() == 0) return false;
        // With 30 ms left, the sleep is 30 ms rather than connectRetry.
        std::this_thread::sleep_for(std::min(connectRetry, std::chrono::milliseconds(left())));
    }
    socket.write(raiseRequest.data(), raiseRequest.size());
    if (!socket.waitForBytesWritten(left())) return false;
    // The reply can arrive in pieces, so this waits until a full line is buffered or the deadline
    // passes.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(left())) return false;
    }
    // True only when the line read is exactly the reply, newline included.
    return socket.readLine(longestRequest + 1) == raisedReply;
}

} // namespace vorne
