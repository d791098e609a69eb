#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace Deadline {

namespace detail {

// Calls `fire` on a thread of its own once `seconds` have passed on the continuous clock
// (which keeps counting while the machine sleeps), never on the shared background pool.
void scheduleAfter(double seconds, std::function<void()> fire);

// The shared state of one race: the caller's continuation, taken by whichever side
// finishes first. It lives until both sides have ended.
template <typename T>
class DeadlineRace {
public:
    explicit DeadlineRace(QPromise<T> promise) : continuation(std::move(promise)) {}

    template <typename... Value>
    void settleWithValue(Value&&... value)
    {
        std::optional<QPromise<T>> taken = take();
        if (!taken)
            return;  // the other side won; this outcome is dropped
        if constexpr (!std::is_void_v<T>)
            taken->addResult(std::forward<Value>(value)...);
        taken->finish();
    }

    void settleWithError(std::exception_ptr error)
    {
        std::optional<QPromise<T>> taken = take();
        if (!taken)
            return;
        taken->setException(error);
        taken->finish();
    }

private:
    // The lock is held only while the continuation changes hands, never while it resumes.
    std::optional<QPromise<T>> take()
    {
        std::optional<QPromise<T>> taken;
        std::lock_guard guard(lock);
        taken.swap(continuation);
        return taken;
    }

    std::mutex lock;
    std::optional<QPromise<T>> continuation;
};

}  // namespace detail

// Races `operation` against a timer of `seconds`. The operation is a blocking callable that
// runs on the global thread pool; its value or exception becomes the result, unless the timer
// ends first, in which case `timeoutError` is thrown. Neither side is cancelled when the other
// wins: the loser runs to its end and its outcome is dropped, and abandoning the awaiting
// coroutine reaches neither side. The caller resumes on the thread (and event loop) where it
// awaited.
template <typename TimeoutError, typename Operation>
QCoro::Task<std::invoke_result_t<Operation&>> run(double seconds, TimeoutError timeoutError, Operation operation)
{
    using T = std::invoke_result_t<Operation&>;
    QPromise<T> promise;
    QFuture<T> future = promise.future();
    promise.start();
    auto race = std::make_shared<detail::DeadlineRace<T>>(std::move(promise));

    QThreadPool::globalInstance()->start([race, operation = std::move(operation)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                operation();
                race->settleWithValue();
            } else {
                race->settleWithValue(operation());
            }
        } catch (...) {
            race->settleWithError(std::current_exception());
        }
    });
    detail::scheduleAfter(seconds, [race, timeout = std::make_exception_ptr(std::move(timeoutError))] {
        race->settleWithError(timeout);
    });

    if constexpr (std::is_void_v<T>)
        co_await future;
    else
        co_return co_await future;
}

}  // namespace Deadline
