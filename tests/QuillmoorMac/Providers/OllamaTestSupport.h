#pragma once

#include "BrisfellCore/NormalizedImage.h"
#include "QuillmoorMac/Providers/LocalModelError.h"
#include "Support/AwaitOutcome.h"

#include <QColor>
#include <QImage>
#include <QPainter>

#include <optional>

// The case of a LocalModelError that ended an outcome, or nothing.
template <typename T>
std::optional<LocalModelError::Case> localErrorCase(const Outcome<T>& outcome)
{
    const auto error = errorAs<LocalModelError>(outcome.error);
    return error ? std::optional(error->kind()) : std::nullopt;
}

// A small drawn scene in the form the normaliser produces.
inline NormalizedImage drawnImage(int width = 320, int height = 200)
{
    QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
    image.fill(QColor(90, 140, 210));
    QPainter painter(&image);
    painter.fillRect(QRect(width / 4, height / 3, width / 2, height / 2), QColor(200, 40, 30));
    painter.end();
    NormalizedImage normalized;
    normalized.cgImage = image;
    normalized.originalDimensions = QSizeF(width, height);
    normalized.normalizedDimensions = QSizeF(width, height);
    return normalized;
}

// The description of whatever ended an outcome, for failure messages.
inline std::string describeOutcomeError(const std::exception_ptr& error)
{
    if (!error)
        return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}
