#pragma once

#include <QPromise>

#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

// The shared state of a race between several sides that may each finish a waiting caller
// (an operation, its timer, a stop request): the caller's continuation, taken by whichever
// side settles first. It lives until every side has ended.
template <typename T>
class DeadlineRace {
public:
    explicit DeadlineRace(QPromise<T> promise) : continuation(std::move(promise)) {}

    template <typename... Value>
    void settleWithValue(Value&&... value)
    {
        std::optional<QPromise<T>> taken = take();
        if (!taken)
            return;  // another side won; this outcome is dropped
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

    bool isSettled()
    {
        std::lock_guard guard(lock);
        return !continuation.has_value();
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
