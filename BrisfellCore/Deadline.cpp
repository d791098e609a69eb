#include "BrisfellCore/Deadline.h"

#include <QtGlobal>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/timerfd.h>
#include <unistd.h>

namespace Deadline {

void requireSensibleDeadline(double seconds)
{
    if (!(seconds >= 0 && seconds <= longestDeadlineSeconds))  // also NaN
        throw std::invalid_argument("Deadline of " + std::to_string(seconds) + " s is not between 0 and "
                                    + std::to_string(longestDeadlineSeconds) + " s");
}

namespace detail {

namespace {

bool earlier(const timespec& a, const timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// The boot-time clock keeps counting while the machine sleeps, so a deadline that passes
// during a suspend fires on resume instead of being extended by the time asleep.
timespec bootTimeNow()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return now;
}

timespec wakeTimeAfter(double seconds)
{
    const timespec now = bootTimeNow();
    const double whole = std::floor(seconds);
    timespec wake{now.tv_sec + time_t(whole), now.tv_nsec + long(std::ceil((seconds - whole) * 1e9))};
    while (wake.tv_nsec >= 1'000'000'000L) {
        wake.tv_nsec -= 1'000'000'000L;
        ++wake.tv_sec;
    }
    return wake;
}

// Every pending deadline, earliest first, waited for by one thread on a boot-time timer that is
// always armed for the earliest of them. Entries of races already settled stay until they are
// due and then find nothing to resume.
class TimerQueue {
public:
    static TimerQueue& shared()
    {
        // Never destroyed: pending deadlines at exit simply never fire.
        static TimerQueue* const instance = new TimerQueue;
        return *instance;
    }

    void schedule(const timespec& wake, std::function<void()> fire)
    {
        std::lock_guard guard(lock);
        const bool becomesFirst = pending.empty() || earlier(wake, pending.top().wake);
        pending.push(Entry{wake, ++sequence, std::move(fire)});
        if (becomesFirst)
            arm(wake);
    }

private:
    struct Entry {
        timespec wake;
        quint64 order;  // keeps deadlines of the same moment in the order they came
        std::function<void()> fire;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const
        {
            if (a.wake.tv_sec != b.wake.tv_sec || a.wake.tv_nsec != b.wake.tv_nsec)
                return earlier(b.wake, a.wake);
            return a.order > b.order;
        }
    };

    TimerQueue() : timer(timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC))
    {
        if (timer < 0)
            qFatal("Deadline: no boot-time timer (errno %d)", errno);
        std::thread([this] { waitForever(); }).detach();
    }

    // Called with the lock held. An absolute time already past fires at once.
    void arm(const timespec& wake)
    {
        itimerspec setting{};
        setting.it_value = wake;
        timerfd_settime(timer, TFD_TIMER_ABSTIME, &setting, nullptr);
    }

    void waitForever()
    {
        for (;;) {
            std::uint64_t expirations = 0;
            if (::read(timer, &expirations, sizeof expirations) < 0 && errno != EINTR && errno != EAGAIN)
                qFatal("Deadline: the timer cannot be read (errno %d)", errno);
            for (const std::function<void()>& fire : takeDue())
                fire();
        }
    }

    std::vector<std::function<void()>> takeDue()
    {
        std::vector<std::function<void()>> due;
        std::lock_guard guard(lock);
        const timespec now = bootTimeNow();
        while (!pending.empty() && !earlier(now, pending.top().wake)) {
            due.push_back(std::move(const_cast<Entry&>(pending.top()).fire));
            pending.pop();
        }
        if (!pending.empty())
            arm(pending.top().wake);
        return due;
    }

    std::mutex lock;
    std::priority_queue<Entry, std::vector<Entry>, Later> pending;
    quint64 sequence = 0;
    const int timer;
};

}  // namespace

void scheduleAfter(double seconds, std::function<void()> fire)
{
    requireSensibleDeadline(seconds);
    TimerQueue::shared().schedule(wakeTimeAfter(seconds), std::move(fire));
}

}  // namespace detail
}  // namespace Deadline
