#pragma once

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

class QObject;

namespace vorne {

// One piece of work waiting in the Qt event loop; the executor wraps any move-only function in it.
struct QtPostedWork {
    virtual ~QtPostedWork() = default;
    virtual void run() = 0;
};

// The main thread's executor in the application: work handed to it runs on the Qt event loop of
// the thread that made the context. It answers the queries asio::any_io_executor asks for, so the
// model can take it like any other executor. Sockets and timers do not belong here; they stay on
// strands of the worker pool.
class QtMainContext : public asio::execution_context {
public:
    class executor_type;

    // Made on the thread whose Qt event loop is to run the work.
    QtMainContext();
    ~QtMainContext();

    QtMainContext(const QtMainContext&) = delete;
    QtMainContext& operator=(const QtMainContext&) = delete;

    executor_type get_executor() noexcept;

    // Drops the work already posted and every later post; called on the context's own thread.
    // At exit this comes after the worker pool is joined, so that no pool thread posts into an
    // event loop that is going away.
    void close();
    bool isClosed() const;

private:
    friend class executor_type;
    struct Gate {
        mutable std::mutex mutex;
        QObject* anchor = nullptr;
    };
    static void post(Gate& gate, std::unique_ptr<QtPostedWork> work);

    std::shared_ptr<Gate> gate_;
};

class QtMainContext::executor_type {
public:
    explicit executor_type(QtMainContext& context) noexcept : context_(&context), gate_(context.gate_) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
    static constexpr asio::execution::blocking_t::never_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class Function>
    void execute(Function&& function) const {
        using Stored = std::decay_t<Function>;
        struct Work final : QtPostedWork {
            explicit Work(Function&& f) : f(std::forward<Function>(f)) {}
            void run() override { f(); }
            Stored f;
        };
        QtMainContext::post(*gate_, std::make_unique<Work>(std::forward<Function>(function)));
    }

    friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.context_ == b.context_; }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return !(a == b); }

private:
    QtMainContext* context_;
    // Work may still be handed over after the context is gone (handlers that the worker pool drops
    // at its end post their last step here); the gate outlives the context and drops such work.
    std::shared_ptr<Gate> gate_;
};

inline QtMainContext::executor_type QtMainContext::get_executor() noexcept { return executor_type(*this); }

} // namespace vorne
