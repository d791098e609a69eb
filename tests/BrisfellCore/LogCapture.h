/*
 * Replaces the process-wide Qt message handler with one that records messages of a single category
 * into a mutex-guarded list and forwards every other message to the handler it replaced. The
 * current capture is one static pointer, so a newer capture replaces an older one. The destructor
 * restores the earlier handler and clears the pointer.
 */
#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <mutex>

// Collects the log lines of one category while it lives.
class LogCapture {
public:
    struct Line {
        QtMsgType type;
        QString message;
        bool operator==(const Line&) const = default;
    };

    explicit LogCapture(const char* category) : category(category)
    {
        // Set before installing the handler, so a message logged as soon as the handler is live
        // already finds this capture.
        current() = this;
        previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous);
        current() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QList<Line> lines() const
    {
        std::lock_guard guard(mutex);
        return captured;
    }

private:
    static LogCapture*& current()
    {
        static LogCapture* capture = nullptr;
        return capture;
    }

    // Runs on whichever thread logs. A null current pointer drops the message; messages without a
    // category, or of another category, go to the previous handler when there is one.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        LogCapture* capture = current();
        if (!capture)
            return;
        if (context.category && qstrcmp(context.category, capture->category) == 0) {
            std::lock_guard guard(capture->mutex);
            capture->captured.append({type, message});
        } else if (capture->previous) {
            capture->previous(type, context, message);
        }
    }

    const char* category;
    QtMessageHandler previous = nullptr;
    mutable std::mutex mutex;
    QList<Line> captured;
};
