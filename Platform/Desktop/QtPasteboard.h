#pragma once

#include "Platform/Desktop/DesktopServices.h"

// The application's QClipboard: file lists as "text/uri-list" (local files only), images by
// their MIME type, text as plain text.
class QtPasteboard : public Pasteboard {
public:
    std::optional<QList<QUrl>> fileURLs() const override;
    std::optional<QByteArray> data(const QString& mimeType) const override;
    void setText(const QString& text) override;
};
