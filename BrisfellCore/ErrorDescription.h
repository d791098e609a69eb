#pragma once

#include <QString>

#include <exception>

// The textual description of any error: the sentence of our own errors, the model's
// description of its generation errors, else the exception's message.
QString describeError(const std::exception& error);
