#include "QuillmoorMac/Workspace/BackgroundWork.h"

#include "WorkspaceTestSupport.h"

#include <QThreadPool>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace {

struct Outcome {
    std::optional<int> value;
    std::optional<std::string> error;
};

QCoro::Task<> awaitValue(QThreadPool& pool, bool throws, Outcome& outcome)
{
    try {
        outcome.value = co_await BackgroundWork::run(
            [throws] {
                if (throws)
                    throw std::runtime_error("the work's own error");
                return 7;
            },
            &pool);
    } catch (const std::runtime_error& error) {
        outcome.error = error.what();
    }
}

}  // namespace

// Callers request a stop right after starting work and rely on no continuation running before
// they return to the event loop, even when the work ends at once.
TEST(BackgroundWork, WorkThatHasAlreadyEndedContinuesOnlyFromTheEventLoopWithItsResultOrOwnError)
{
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throws" : "returns");
        QThreadPool pool;
        Outcome outcome;
        QCoro::Task<> awaiting = awaitValue(pool, throws, outcome);
        pool.waitForDone();
        EXPECT_FALSE(outcome.value || outcome.error);

        ASSERT_TRUE(waitUntil([&] { return awaiting.isReady(); }));
        if (throws) {
            EXPECT_FALSE(outcome.value);
            EXPECT_EQ(outcome.error, "the work's own error");
        } else {
            EXPECT_EQ(outcome.value, 7);
            EXPECT_FALSE(outcome.error);
        }
    }
}
