#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <type_traits>

// Runs blocking work on a thread pool and awaits it from the caller's thread, which resumes
// there afterwards. The work's own exception reaches the awaiting coroutine unchanged (QtConcurrent
// would wrap a foreign exception in QUnhandledException). The work is never cancelled: a caller
// that is cancelled meanwhile decides itself what to do with the result.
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

template <typename T>
QCoro::Task<T> awaitCaptured(QFuture<Captured<T>> future)
{
    Captured<T> captured = co_await future;
    if (captured.error)
        std::rethrow_exception(captured.error);
    co_return std::move(*captured.value);
}

inline QCoro::Task<> awaitDone(QFuture<Captured<Done>> future)
{
    Captured<Done> captured = co_await future;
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
