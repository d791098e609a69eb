#pragma once

#include <QThreadPool>

// Threads for calls that may block for long or never return: a language model's answer, a
// platform query. They are kept apart from the global pool, so that a hung model can never
// hold the threads that decoding and image analysis need.
namespace BlockingCalls {

inline constexpr int maximumThreads = 32;

// Created on first use and never destroyed: a call that never returns must not hold up exit.
QThreadPool& pool();

}  // namespace BlockingCalls
