#include "QuillmoorMac/Interface/TerminationSignals.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

enum class Inherited { defaultAction, ignored, ownHandler };

void ownHandler(int) {}

// What a signal's action was set to before the object came: by the shell, `nohup` or the program.
struct sigaction inheritedAction(Inherited inherited)
{
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = inherited == Inherited::ignored ? SIG_IGN
                        : inherited == Inherited::ownHandler ? ownHandler
                                                             : SIG_DFL;
    return action;
}

// Runs in a child process, where a signal that is wrongly left to its default action ends only
// the child. Exits with 0 when each check holds, else names the first that failed.
[[noreturn]] void checkSignal(int number, Inherited inherited)
{
    const struct sigaction before = inheritedAction(inherited);
    ::sigaction(number, &before, nullptr);
    auto fail = [](const char* what) {
        std::fprintf(stderr, "%s\n", what);
        std::exit(1);
    };
    {
        TerminationSignals forwarding;
        QSignalSpy received(&forwarding, &TerminationSignals::received);
        ::raise(number);
        QTest::qWait(50);
        if (inherited == Inherited::ignored && !received.isEmpty())
            fail("an ignored signal was received");
        if (inherited != Inherited::ignored && (received.size() != 1 || received.first().first().toInt() != number))
            fail("the signal was not received once");
    }
    struct sigaction after {};
    ::sigaction(number, nullptr, &after);
    if (after.sa_handler != before.sa_handler)
        fail("the inherited action was not restored");
    ::raise(number);  // ignored, or the own handler: the child lives on; the default ends it here
    std::exit(0);
}

}  // namespace

// SIGTERM, SIGINT and SIGHUP quit in order unless the user set them aside at launch (`nohup`, a
// background job of a script): an ignored signal stays ignored, and whatever was inherited is
// back when the object goes.
TEST(TerminationSignals, ForwardsEachSignalUnlessItWasIgnoredAndRestoresWhatItInherited)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int number : TerminationSignals::handledSignals) {
        for (const Inherited inherited : {Inherited::ignored, Inherited::ownHandler})
            EXPECT_EXIT(checkSignal(number, inherited), testing::ExitedWithCode(0), "")
                << "signal " << number << (inherited == Inherited::ignored ? ", ignored" : ", own handler");
        // Restored to the default, the last raise ends the child by the signal itself.
        EXPECT_EXIT(checkSignal(number, Inherited::defaultAction), testing::KilledBySignal(number), "")
            << "signal " << number << ", default action";
    }
}
