#pragma once

#include "BrisfellCore/BlockingCalls.h"
#include "BrisfellCore/DeadlineRace.h"
#include "Platform/Foundation/CancellationError.h"

#include <QFuture>
#include <QPromise>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace Deadline {

// No caller needs more than minutes; anything longer, negative or not a number is a defect.
inline constexpr double longestDeadlineSeconds = 3600;

// Throws std::invalid_argument for a deadline that is negative, not finite, not a number or
// longer than the longest one.
void requireSensibleDeadline(double seconds);

namespace detail {

// Calls `fire` once `seconds` have passed on the boot-time clock (which keeps counting while
// the machine sleeps). Every deadline of the process waits on one timer thread, never on a
// pool; `fire` runs there and must be quick.
void scheduleAfter(double seconds, std::function<void()> fire);

template <typename T, typename TimeoutError, typename Operation>
QCoro::Task<T> race(double seconds, TimeoutError timeoutError, Operation operation, std::stop_token stop)
{
    QPromise<T> promise;
    QFuture<T> future = promise.future();
    promise.start();
    auto race = std::make_shared<DeadlineRace<T>>(std::move(promise));
    // Registered before either side starts: a caller stopped already is answered by the stop,
    // and its operation, finding the race settled, never runs.
    const std::stop_callback onStop(stop, [race] { race->settleWithError(std::make_exception_ptr(CancellationError())); });

    BlockingCalls::pool().start([race, operation = std::move(operation)]() mutable {
        // A race already lost while waiting for a free thread is not worth a model call.
        if (race->isSettled())
            return;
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
    scheduleAfter(seconds, [race, timeout = std::make_exception_ptr(std::move(timeoutError))] {
        race->settleWithError(timeout);
    });

    if constexpr (std::is_void_v<T>)
        co_await future;
    else
        co_return co_await future;
}

}  // namespace detail

// Races `operation` against a timer of `seconds`. The operation is a blocking callable that
// runs on a thread for blocking calls, never on the global pool; its value or exception
// becomes the result, unless the timer ends first, in which case `timeoutError` is thrown, or a
// stop is requested on the token first, in which case CancellationError is thrown. Neither
// side is cancelled when another wins: a running operation goes on to its end and its outcome
// is dropped (one still waiting for a thread is skipped). Abandoning the awaiting coroutine
// reaches neither side. The caller resumes on the thread (and event loop) where it awaited.
// A plain function in front of the coroutine: a bad deadline throws at the call, and the
// defaulted token never becomes a coroutine parameter (GCC 12 destroys those twice).
template <typename TimeoutError, typename Operation>
QCoro::Task<std::invoke_result_t<Operation&>> run(double seconds, TimeoutError timeoutError, Operation operation,
                                                  std::stop_token stop = {})
{
    requireSensibleDeadline(seconds);
    return detail::race<std::invoke_result_t<Operation&>>(seconds, std::move(timeoutError), std::move(operation),
                                                          std::move(stop));
}

}  // namespace Deadline
