#pragma once

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>

// QCoro::waitFor never returns when the awaited task throws, so tests wait for the outcome:
// the value, or the exception that ended the task.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <>
struct Outcome<void> {
    bool finished = false;
    std::exception_ptr error;
};

namespace detail {
template <typename T>
QCoro::Task<Outcome<T>> capture(QCoro::Task<T> task)
{
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            outcome.finished = true;
        } else {
            outcome.value = co_await task;
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}
}  // namespace detail

template <typename T>
Outcome<T> awaitOutcome(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(detail::capture(std::move(task)));
}

// The exception of an outcome as the expected type, or nothing when it ended otherwise.
template <typename Error>
std::optional<Error> errorAs(const std::exception_ptr& error)
{
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const Error& typed) {
        return typed;
    } catch (...) {
        return std::nullopt;
    }
}
