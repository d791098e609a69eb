#include "BrisfellCore/Deadline.h"

#include <QObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <climits>
#include <cmath>

namespace Deadline::detail {

namespace {

// One thread with its own event loop that only runs deadline timers. It lives as long as the
// process; a timer still pending at exit simply never fires.
class TimerThread {
public:
    static TimerThread& shared()
    {
        static TimerThread* const instance = new TimerThread;
        return *instance;
    }

    void schedule(std::chrono::milliseconds delay, std::function<void()> fire)
    {
        QMetaObject::invokeMethod(
            context,
            [this, delay, fire = std::move(fire)] { QTimer::singleShot(delay, Qt::PreciseTimer, context, fire); },
            Qt::QueuedConnection);
    }

private:
    TimerThread()
    {
        thread = new QThread;
        thread->setObjectName(QStringLiteral("DeadlineTimers"));
        context = new QObject;
        context->moveToThread(thread);
        thread->start();
    }

    QThread* thread = nullptr;
    QObject* context = nullptr;
};

std::chrono::milliseconds milliseconds(double seconds)
{
    if (!(seconds > 0))  // also NaN
        return std::chrono::milliseconds(0);
    const double ms = std::ceil(seconds * 1000.0);
    return std::chrono::milliseconds(ms >= double(INT_MAX) ? INT_MAX : qint64(ms));
}

}  // namespace

void scheduleAfter(double seconds, std::function<void()> fire)
{
    TimerThread::shared().schedule(milliseconds(seconds), std::move(fire));
}

}  // namespace Deadline::detail
