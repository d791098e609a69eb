#pragma once

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>

// Runs blocking work on a thread pool and awaits it from the caller's thread, which resumes
// there afterwards, always from its event loop: even work that ends at once never continues
// inside the call that started it, so a stop requested right after that call is seen first.
// The work's own exception reaches the awaiting coroutine unchanged (QtConcurrent would wrap a
// foreign exception in QUnhandledException). The work is never cancelled: a caller that is
// cancelled meanwhile decides itself what to do with the result.
namespace BackgroundWork {

// The workspace's own threads for file and image work: probes, normalisation, thumbnails, saves.
// Qt's raster painter borrows the global pool for large fills, so nothing that reads a user's
// file may hold a thread there. Created on first use and never destroyed; when the application
// object goes, the work in flight gets a few seconds to end, never an unbounded wait.
QThreadPool& workspacePool();

namespace detail {

template <typename T>
struct Captured {
    std::optional<T> value;
    std::exception_ptr error;
};

struct Done {};

// Unlike awaiting the future itself, never resumes at once when the work has already ended.
template <typename T>
struct ResumedFromEventLoop {
    QFuture<T> future;

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> awaiting)
    {
        auto* watcher = new QFutureWatcher<T>();
        QObject::connect(watcher, &QFutureWatcherBase::finished, [watcher, awaiting] {
            watcher->deleteLater();
            awaiting.resume();
        });
        // A future that has already finished still reports it through a posted event.
        watcher->setFuture(future);
    }

    T await_resume() const { return future.result(); }
};

template <typename T>
QCoro::Task<T> awaitCaptured(QFuture<Captured<T>> future)
{
    // A named awaiter: GCC 12 may keep a temporary one outside the coroutine's frame.
    ResumedFromEventLoop<Captured<T>> resumed{std::move(future)};
    Captured<T> captured = co_await resumed;
    if (captured.error)
        std::rethrow_exception(captured.error);
    co_return std::move(*captured.value);
}

inline QCoro::Task<> awaitDone(QFuture<Captured<Done>> future)
{
    ResumedFromEventLoop<Captured<Done>> resumed{std::move(future)};
    Captured<Done> captured = co_await resumed;
    if (captured.error)
        std::rethrow_exception(captured.error);
}

}  // namespace detail

template <typename Work>
auto run(Work work, QThreadPool* pool = &workspacePool())
{
    using T = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<T>) {
        auto job = [work = std::move(work)]() mutable {
            detail::Captured<detail::Done> captured;
            try {
                work();
                captured.value = detail::Done{};
            } catch (...) {
                captured.error = std::current_exception();
            }
            return captured;
        };
        return detail::awaitDone(QtConcurrent::run(pool, std::move(job)));
    } else {
        auto job = [work = std::move(work)]() mutable {
            detail::Captured<T> captured;
            try {
                captured.value.emplace(work());
            } catch (...) {
                captured.error = std::current_exception();
            }
            return captured;
        };
        return detail::awaitCaptured<T>(QtConcurrent::run(pool, std::move(job)));
    }
}

}  // namespace BackgroundWork
