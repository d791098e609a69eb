/*
 * Drives HubClient::downloadSnapshot against a FakeHub that goes silent on one transfer after a
 * set number of bytes. Each row checks that the silence ends as a timed-out HubError naming the
 * stalled item, or as a CancellationError when a stop comes first. The stall is armed before the
 * client is built, and it applies only to the next transfer. A second download on the same cache,
 * with no stop token, then has to finish with every file intact. For a stalled file, the test also
 * checks that some request asked for the rest of the file with a Range starting at the stall
 * point.
 */
#include "FakeHub/FakeHub.h"
#include "Platform/Foundation/CancellationError.h"
#include "Platform/ModelHub/HubClient.h"
#include "Platform/ModelHub/HubError.h"
#include "Support/AwaitOutcome.h"
#include "Support/QStringPrinter.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>

using ModelHub::HubCache;
using ModelHub::HubClient;
using ModelHub::HubError;
using ModelHub::HubTimeouts;
using ModelHub::RepositoryID;

namespace {

using namespace std::chrono_literals;

const QString repositoryName = QStringLiteral("test-org/Silent-Vision");
const QString commit = QStringLiteral("89abcdef0123456789abcdef0123456789abcdef");
const QString fileList = QStringLiteral("the file list");

std::vector<FakeRepositoryFile> repositoryFiles()
{
    // The large file is 2 MiB plus 5 bytes, filled with a pattern that changes with the index, so
    // a resume from the wrong offset shows up as different contents.
    QByteArray weights(2 * 1024 * 1024 + 5, Qt::Uninitialized);
    for (qsizetype index = 0; index < weights.size(); ++index)
        weights[index] = char(index * 131 + index / 7);
    return {
        {QStringLiteral("config.json"), R"({"model_type":"silent"})", false},
        {QStringLiteral("model.safetensors"), weights, true},  // through the redirect to the content host
    };
}

struct SilenceCase {
    const char* name;
    QString stalled;  // a file of the repository, or the file list
    // Bytes sent before the silence; for a file this is also where the retry's Range must start,
    // e.g. 1024 * 1024 gives "bytes=1048576-".
    qint64 afterBytes;
    bool userCancels;  // mid-silence, long before the time-out
};

class HubSilenceTest : public ::testing::TestWithParam<SilenceCase> {};

// Headers arrive, then no more bytes: the transfer time-out ends the wait with the time-out's own
// sentence, while a user's stop during the same silence stays a cancellation. The bytes that did
// arrive are resumed by the next try.
TEST_P(HubSilenceTest, ASilentTransferTimesOutAndAStopStaysACancellation)
{
    const SilenceCase& row = GetParam();
    FakeHub hub(repositoryName, commit, repositoryFiles());
    // The file list is no repository file, so it is stalled through its own call, picked out by
    // the fileList string.
    if (row.stalled == fileList)
        hub.stallNextFileList(row.afterBytes);
    else
        hub.stallNextTransfer(row.stalled, row.afterBytes);
    QTemporaryDir storage;
    // A cancelling row gets a 60 s time-out, so the 300 ms stop always comes first; the others
    // time out after 400 ms.
    const HubTimeouts timeouts{.request = row.userCancels ? std::chrono::milliseconds(60s) : 400ms};
    HubClient client(HubCache(storage.path()), hub.endpoint(), hub.trustAnchors(), timeouts);
    const RepositoryID repository = *RepositoryID::parse(repositoryName);

    std::stop_source stop;
    if (row.userCancels)
        QTimer::singleShot(300ms, [&stop] { stop.request_stop(); });
    const Outcome<QString> silent = awaitOutcome(client.downloadSnapshot(repository, commit, 4, {}, stop.get_token()));
    if (row.userCancels) {
        EXPECT_TRUE(errorAs<CancellationError>(silent.error)) << "a stop is not a time-out";
    } else {
        const std::optional<HubError> error = errorAs<HubError>(silent.error);
        ASSERT_TRUE(error.has_value());
        // The whole description is compared, so the message must be the time-out's own sentence
        // for the stalled item.
        EXPECT_EQ(error->errorDescription(), HubError::timedOut(row.stalled).errorDescription());
        EXPECT_EQ(error->kind(), HubError::Kind::timedOut);
    }

    // The stall is armed only for the next transfer, so this retry on the same client and cache is
    // expected to complete.
    const Outcome<QString> retried = awaitOutcome(client.downloadSnapshot(repository, commit, 4, {}, std::stop_token()));
    const std::optional<HubError> retryError = errorAs<HubError>(retried.error);
    ASSERT_TRUE(retried.value) << (retryError ? retryError->errorDescription().toStdString() : std::string());
    for (const FakeRepositoryFile& file : repositoryFiles()) {
        QFile downloaded(*retried.value + u'/' + file.path);
        ASSERT_TRUE(downloaded.open(QIODevice::ReadOnly));
        EXPECT_TRUE(downloaded.readAll() == file.contents) << file.path.toStdString();
    }
    // Only file transfers are resumed by range; e.g. config.json stalled after 5 bytes must lead
    // to a request for "bytes=5-".
    if (row.stalled != fileList) {
        const std::string resumed = "bytes=" + std::to_string(row.afterBytes) + "-";
        const std::vector<FakeHub::Request> requests = hub.requests();
        EXPECT_TRUE(std::any_of(requests.cbegin(), requests.cend(),
                                [&](const FakeHub::Request& request) { return request.range == resumed; }))
            << "the bytes before the silence are kept";
    }
}

// Each row's name field becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Silences, HubSilenceTest,
    ::testing::Values(SilenceCase{"FileListTimesOut", fileList, 12, false},
                      SilenceCase{"SmallFileTimesOut", QStringLiteral("config.json"), 5, false},
                      SilenceCase{"RedirectedLargeFileTimesOut", QStringLiteral("model.safetensors"), 1024 * 1024, false},
                      SilenceCase{"StopDuringFileListSilence", fileList, 12, true},
                      SilenceCase{"StopDuringLargeFileSilence", QStringLiteral("model.safetensors"), 1024 * 1024, true}),
    [](const ::testing::TestParamInfo<SilenceCase>& info) { return std::string(info.param.name); });

}  // namespace
