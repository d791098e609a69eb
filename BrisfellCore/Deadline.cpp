#include "BrisfellCore/Deadline.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <thread>

namespace Deadline::detail {

namespace {

// The boot-time clock keeps counting while the machine sleeps, so a deadline that passes
// during a suspend fires on resume instead of being extended by the time asleep.
timespec wakeTimeAfter(double seconds)
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double delay = seconds > 0 ? std::min(seconds, 1.0e9) : 0.0;  // also NaN
    const double whole = std::floor(delay);
    timespec wake{now.tv_sec + time_t(whole), now.tv_nsec + long(std::ceil((delay - whole) * 1e9))};
    while (wake.tv_nsec >= 1'000'000'000L) {
        wake.tv_nsec -= 1'000'000'000L;
        ++wake.tv_sec;
    }
    return wake;
}

void sleepUntil(const timespec& wake)
{
    while (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
}

}  // namespace

// Each timer sleeps on a thread of its own, so that a busy background pool (for instance with
// generations still running after their own deadlines) can never delay it. A timer still
// pending at exit simply never fires.
void scheduleAfter(double seconds, std::function<void()> fire)
{
    const timespec wake = wakeTimeAfter(seconds);
    std::thread([wake, fire = std::move(fire)] {
        sleepUntil(wake);
        fire();
    }).detach();
}

}  // namespace Deadline::detail
