#include "ui/QtMainExecutor.hpp"

#include <QMetaObject>
#include <QObject>

namespace vorne {

QtMainContext::QtMainContext() : gate_(std::make_shared<Gate>()) { gate_->anchor = new QObject; }

QtMainContext::~QtMainContext() { close(); }

void QtMainContext::close() {
    QObject* anchor = nullptr;
    {
        std::lock_guard lock(gate_->mutex);
        anchor = std::exchange(gate_->anchor, nullptr);
    }
    // Deleting the anchor discards its queued calls together with the work they hold.
    delete anchor;
}

bool QtMainContext::isClosed() const {
    std::lock_guard lock(gate_->mutex);
    return gate_->anchor == nullptr;
}

void QtMainContext::post(Gate& gate, std::unique_ptr<QtPostedWork> work) {
    std::unique_lock lock(gate.mutex);
    if (gate.anchor == nullptr) {
        lock.unlock();
        return; // closed: the work is dropped here
    }
    // Qt copies a functor passed as an lvalue; the move-only work needs the rvalue overload.
    auto call = [work = std::move(work)]() mutable { work->run(); };
    QMetaObject::invokeMethod(gate.anchor, std::move(call), Qt::QueuedConnection);
}

} // namespace vorne
