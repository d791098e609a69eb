#include "Platform/SystemModel/SystemLanguageModel.h"

#include <gtest/gtest.h>

namespace {

using namespace SystemModel;

TEST(LinuxSystemLanguageModel, ReportsNoModelOnThisSystem)
{
    const auto model = SystemLanguageModel::systemDefault();
    ASSERT_TRUE(model);
    EXPECT_FALSE(model->isSupported());
    const Availability availability = model->availability();
    EXPECT_FALSE(availability.isAvailable());
    EXPECT_EQ(availability.reason(), UnavailableReason::deviceNotEligible);
    EXPECT_EQ(availability.reasonDescription(), "deviceNotEligible");
}

TEST(LinuxSystemLanguageModel, SessionFailsEveryRequestWithoutAnswering)
{
    const auto session = SystemLanguageModel::systemDefault()->makeSession(QStringLiteral("instructions"));
    ASSERT_TRUE(session);
    try {
        session->respond(QStringLiteral("Reply with the single word: ready"), GenerationOptions{});
        FAIL() << "a plain request answered";
    } catch (const GenerationError& error) {
        EXPECT_EQ(error.kind(), GenerationError::Kind::assetsUnavailable);
    }
    EXPECT_THROW(session->respond(QStringLiteral("prompt"), GenerationSchema{}, true, GenerationOptions{}),
                 GenerationError);
}

TEST(SystemModelAvailability, OtherReasonKeepsItsDescription)
{
    EXPECT_TRUE(Availability::available().isAvailable());
    const Availability other = Availability::unavailable(UnavailableReason::other, QStringLiteral("Quota.Reached"));
    EXPECT_EQ(other.reasonDescription(), "Quota.Reached");
    EXPECT_EQ(Availability::unavailable(UnavailableReason::modelNotReady).reasonDescription(), "modelNotReady");
    EXPECT_NE(other, Availability::unavailable(UnavailableReason::other, QStringLiteral("quota.reached")));
}

}  // namespace
