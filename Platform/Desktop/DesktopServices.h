#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

// What the workspace asks of the desktop. Each is an interface so that tests can script it;
// `DesktopServices::system()` gives the implementations on Qt and the freedesktop interfaces.
// All of them are called on the main thread.

// A modal "Save As" panel.
class SavePanel {
public:
    struct Request {
        QString proposedName;
        // The one content type allowed (a MIME type such as "application/json"), or none for any.
        std::optional<QString> allowedType;
    };

    virtual ~SavePanel() = default;
    // The chosen file, or none when the user cancelled.
    virtual std::optional<QString> run(const Request& request) = 0;
};

// Showing files and folders, opening applications and links.
class DesktopWorkspace {
public:
    // Called once with an error sentence, or with none when the application opened.
    using Completion = std::function<void(std::optional<QString> error)>;

    virtual ~DesktopWorkspace() = default;
    // Shows the file or folder selected in the file manager, or at least its containing folder.
    virtual void revealInFileManager(const QString& path) = 0;
    // Starts the application or program at this location.
    virtual void openApplication(const QString& path, Completion completion) = 0;
    // Opens a web link or a file in the user's preferred application.
    virtual void openURL(const QUrl& url) = 0;
};

// The system clipboard.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // The local files on the clipboard, or none when it holds no file list.
    virtual std::optional<QList<QUrl>> fileURLs() const = 0;
    // The bytes of one image type exactly as stored ("image/png", "image/tiff"), or none.
    virtual std::optional<QByteArray> data(const QString& mimeType) const = 0;
    // Replaces the clipboard's contents with plain text.
    virtual void setText(const QString& text) = 0;
};

struct DesktopServices {
    std::shared_ptr<SavePanel> savePanel;
    std::shared_ptr<DesktopWorkspace> workspace;
    std::shared_ptr<Pasteboard> pasteboard;

    // The implementations for this desktop.
    static DesktopServices system();
};
