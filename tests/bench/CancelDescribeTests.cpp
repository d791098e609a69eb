#include "bench/BenchProgram.h"

#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// The program cancels describes of a 24-megapixel photograph at points through the road, after
// one uncancelled describe of it; what it reports is checked against that describe.
TEST(CancelDescribe, CancelledDescribesReturnAtOnceAndTheirAnalysisEndsByTheStop)
{
    const QList<QJsonObject> lines = runBenchProgram(QStringLiteral(CANCEL_DESCRIBE_PROGRAM));
    ASSERT_GE(lines.size(), 3);
    const QJsonObject uncancelled = lines.first();
    ASSERT_EQ(uncancelled.value("run").toString(), QStringLiteral("uncancelled"));
    EXPECT_EQ(uncancelled.value("analysesCompleted").toInt(), 1);
    const double wholeMs = uncancelled.value("totalMs").toDouble();

    int stoppedMidAnalysis = 0;
    for (const QJsonObject& line : lines) {
        if (line.value("run").toString() != QStringLiteral("cancelled") || !line.value("cancelled").toBool())
            continue;
        const double stopAfterMs = line.value("stopAfterMs").toDouble();
        EXPECT_LT(line.value("returnAfterStopMs").toDouble(), wholeMs / 10) << "stopped after " << stopAfterMs << " ms";
        const int ended = line.value("analysesCompleted").toInt() + line.value("analysesCancelled").toInt();
        EXPECT_LE(ended, 1) << "stopped after " << stopAfterMs << " ms";
        stoppedMidAnalysis += line.value("analysesCancelled").toInt();
    }
    // Some stops came while the photograph was being analysed, and that analysis ended early
    // by the stop rather than running to its end.
    EXPECT_GE(stoppedMidAnalysis, 1);
}

}  // namespace
