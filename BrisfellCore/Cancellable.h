#pragma once

#include "BrisfellCore/DeadlineRace.h"
#include "Platform/Foundation/CancellationError.h"

#include <QFuture>
#include <QPromise>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <stop_token>
#include <type_traits>

namespace Cancellable {

namespace detail {

// Settles the race with the work's value or error once the work has finished, on the thread
// that finished it.
template <typename T>
void settleWhenFinished(QFuture<T>& work, const std::shared_ptr<DeadlineRace<T>>& race)
{
    work.then(QtFuture::Launch::Sync, [race](QFuture<T> finished) {
        try {
            if constexpr (std::is_void_v<T>) {
                finished.waitForFinished();  // rethrows the work's exception
                race->settleWithValue();
            } else {
                race->settleWithValue(finished.result());
            }
        } catch (...) {
            race->settleWithError(std::current_exception());
        }
    });
}

}  // namespace detail

// The result of the work behind `work`, or CancellationError as soon as a stop is requested on
// the token. The caller does not wait for the work to notice the stop: the work must see the
// same token and end early by itself. Resumes on the thread (and event loop) where it awaited.
template <typename T>
QCoro::Task<T> awaitResult(QFuture<T> work, std::stop_token stop)
{
    QPromise<T> promise;
    QFuture<T> outcome = promise.future();
    promise.start();
    auto race = std::make_shared<DeadlineRace<T>>(std::move(promise));
    detail::settleWhenFinished(work, race);
    const std::stop_callback onStop(stop, [race] { race->settleWithError(std::make_exception_ptr(CancellationError())); });
    if constexpr (std::is_void_v<T>)
        co_await outcome;
    else
        co_return co_await outcome;
}

}  // namespace Cancellable
