// Measures the model-hub client on a 1 GiB file from a loopback fake hub: the peak resident
// memory it adds (target: under 50 MB) and its speed against copying the same bytes from the
// same fake into a file with a plain QNetworkAccessManager (target: at least 80%).
// One unmeasured warm-up of each, then rounds that alternate which goes first; the summary takes
// the medians. Files go to $TMPDIR (default /tmp).
// Prints one JSON object per round and a summary. Usage: see `usage` below.

#include "BenchCommandLine.h"
#include "Platform/ModelHub/HubClient.h"
#include "ProcessStatus.h"
#include "Platform/ModelHub/RepositoryID.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace {

// Help text handed to BenchCommandLine; the defaults of 5 rounds and 1024 MiB match the count
// calls in main.
const char usage[] =
    "usage: hub-download [ROUNDS] [MIB]\n"
    "Downloads a file of MIB mebibytes (default 1024) from a loopback fake hub with the model-hub client\n"
    "and with a plain QNetworkAccessManager, ROUNDS times (default 5) after one warm-up of each, and\n"
    "prints the peak memory each adds and their speeds, one JSON object per round and a summary.\n"
    "Files go to $TMPDIR (default /tmp).\n"
    "  --help  print this and exit\n";

// The same 40-character commit appears in both fake routes and in the client's request, so they
// must agree for the routes to match.
const QString commit = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
// One MiB: the repeated block's size and the unit of the MIB argument.
constexpr qint64 blockSize = 1 << 20;

// The file is one pseudo-random MiB repeated, so the fake serves it without holding it.
QByteArray makeBlock()
{
    // A fixed seed makes the block identical in every run; it is filled eight bytes at a time, and
    // 1 << 20 is a multiple of eight, so the loop ends exactly at the block's end.
    std::mt19937_64 generator(42);
    QByteArray block(blockSize, Qt::Uninitialized);
    for (qint64 index = 0; index < blockSize; index += 8) {
        const std::uint64_t value = generator();
        std::memcpy(block.data() + index, &value, 8);
    }
    return block;
}

// Resets the peak resident size to the current one, so each run measures only itself.
void resetPeak()
{
    // On Linux, writing 5 to this file resets VmHWM to the current resident size; if the file
    // cannot be opened, nothing is reset and the peak may include earlier runs.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

struct Run {
    double seconds = 0;
    double addedPeakMegabytes = 0;
};

template <typename Work>
Run measure(Work work)
{
    // The added peak is the high-water mark after the work minus the resident size before it, so a
    // 300 MB peak from a 260 MB start counts as 40 MB.
    resetPeak();
    const qint64 before = statusKilobytes("VmRSS");
    QElapsedTimer timer;
    timer.start();
    work();
    Run run;
    run.seconds = double(timer.nsecsElapsed()) / 1e9;
    run.addedPeakMegabytes = double(statusKilobytes("VmHWM") - before) / 1024.0;
    return run;
}

void plainCopy(const QUrl& url, const QString& path)
{
    QNetworkAccessManager manager;
    QFile file(path);
    // Unbuffered, so QFile keeps no copy of its own on top of the reply's data.
    file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    // Reading in pieces: readAll() on a reply holding much data is far slower, and would make
    // the baseline look worse than plain Qt can do.
    QNetworkReply* reply = manager.get(QNetworkRequest(url));
    QObject::connect(reply, &QNetworkReply::readyRead, [&] {
        while (reply->bytesAvailable() > 0)
            file.write(reply->read(1 << 20));
    });
    // A local event loop runs until the reply finishes; whatever is still unread then is written
    // after it, and a failure is only printed while its time is still recorded.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    file.write(reply->readAll());
    if (reply->error() != QNetworkReply::NoError || file.size() == 0)
        std::fprintf(stderr, "plain copy failed: %s\n", qPrintable(reply->errorString()));
    delete reply;
}

bool hubDownload(const QUrl& endpoint, const QString& storage)
{
    // The progress callback keeps the last fraction reported; success needs both no exception and
    // a final fraction of exactly 1.0.
    ModelHub::HubClient client{ModelHub::HubCache(storage), endpoint};
    double last = 0;
    try {
        // A default-constructed stop_token never reports a stop request, so the download is never
        // cancelled; the parse result is dereferenced without a check.
        QCoro::waitFor(client.downloadSnapshot(*ModelHub::RepositoryID::parse(QStringLiteral("bench/large-file")), commit,
                                               4, [&last](double fraction) { last = fraction; }, std::stop_token()));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hub download failed: %s\n", error.what());
        return false;
    }
    return last == 1.0;
}

// Takes a copy and returns the element at size/2 after sorting: with 5 rounds the third fastest.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    BenchCommandLine line(argc, argv, usage, {}, {}, 2);
    const int rounds = line.count(line.positional(0), "ROUNDS", 5);
    // The MIB count times one MiB, so the default 1024 gives 1 GiB.
    const qint64 size = line.count(line.positional(1), "MIB", 1024) * blockSize;
    if (const std::optional<int> status = line.exitStatus())
        return *status;

    QCoreApplication app(argc, argv);

    const QByteArray block = makeBlock();
    // The file's SHA-256 is built by hashing the block once per MiB, which matches the bytes the
    // fake serves, since size is always a whole number of blocks.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (qint64 offset = 0; offset < size; offset += blockSize)
        hash.addData(block);
    const QString sha256 = QString::fromLatin1(hash.result().toHex());

    httplib::Server server;
    // A revision listing with one file whose size and lfs hash describe the bytes the resolve
    // route streams.
    const std::string fileList =
        QJsonDocument(QJsonObject{
                          {QStringLiteral("sha"), commit},
                          {QStringLiteral("siblings"),
                           QJsonArray{QJsonObject{{QStringLiteral("rfilename"), QStringLiteral("model.safetensors")},
                                                  {QStringLiteral("size"), size},
                                                  {QStringLiteral("blobId"), QString(40, u'a')},
                                                  {QStringLiteral("lfs"), QJsonObject{{QStringLiteral("sha256"), sha256},
                                                                                      {QStringLiteral("size"), size}}}}}}})
            .toJson(QJsonDocument::Compact)
            .toStdString();
    server.Get("/api/models/bench/large-file/revision/" + commit.toStdString(),
               [&](const httplib::Request&, httplib::Response& response) { response.set_content(fileList, "application/json"); });
    server.Get("/bench/large-file/resolve/" + commit.toStdString() + "/model.safetensors",
               [&](const httplib::Request&, httplib::Response& response) {
                   // httplib asks for bytes from an offset; each call writes from that point in
                   // the block up to the block's end at most, and the library calls again for the
                   // rest, e.g. offset 1.5 MiB starts half a MiB into the block and writes at most
                   // half a MiB.
                   response.set_content_provider(std::size_t(size), "application/octet-stream",
                                                 [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                                     const std::size_t inBlock = offset % blockSize;
                                                     const std::size_t piece = std::min<std::size_t>(length, blockSize - inBlock);
                                                     return sink.write(block.constData() + inBlock, piece);
                                                 });
               });
    // Binds a free port on loopback; listening runs on its own thread so the main thread stays
    // free for the Qt clients.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const QUrl endpoint(QStringLiteral("http://127.0.0.1:%1").arg(port));
    const QUrl fileURL(endpoint.toString() + QStringLiteral("/bench/large-file/resolve/") + commit +
                       QStringLiteral("/model.safetensors"));

    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/hub-download-XXXXXX"));
    std::vector<double> hubSeconds, plainSeconds, hubPeaks, plainPeaks;
    bool allVerified = true;
    const QString storage = scratch.path() + QStringLiteral("/hub");
    const QString plainFile = scratch.path() + QStringLiteral("/plain.bin");
    bool verified = false;
    // Removing the storage after each run makes every hub run download the whole file; verified
    // holds only the latest hub run's result.
    const auto runHub = [&] {
        const Run run = measure([&] { verified = hubDownload(endpoint, storage); });
        QDir(storage).removeRecursively();
        return run;
    };
    const auto runPlain = [&] {
        const Run run = measure([&] { plainCopy(fileURL, plainFile); });
        QFile::remove(plainFile);
        return run;
    };
    // One unmeasured run of each; their results are discarded, and allVerified counts only the
    // measured rounds.
    runPlain();
    runHub();
    for (int round = 0; round < rounds; ++round) {
        Run hub, plain;
        // The order alternates by round so neither road always runs first.
        if (round % 2 == 0) {
            hub = runHub();
            plain = runPlain();
        } else {
            plain = runPlain();
            hub = runHub();
        }
        allVerified = allVerified && verified;
        hubSeconds.push_back(hub.seconds);
        plainSeconds.push_back(plain.seconds);
        hubPeaks.push_back(hub.addedPeakMegabytes);
        plainPeaks.push_back(plain.addedPeakMegabytes);
        std::printf("{\"round\":%d,\"bytes\":%lld,\"hubSeconds\":%.3f,\"plainSeconds\":%.3f,"
                    "\"hubAddedPeakMB\":%.1f,\"plainAddedPeakMB\":%.1f,\"verified\":%s}\n",
                    round + 1, static_cast<long long>(size), hub.seconds, plain.seconds, hub.addedPeakMegabytes,
                    plain.addedPeakMegabytes, verified ? "true" : "false");
    }
    // The server is stopped before joining, or the join would wait for a listen that never
    // returns.
    server.stop();
    serving.join();

    // Plain time over hub time equals hub speed over plain speed: plain 2.0 s against hub 2.4 s
    // gives 0.83, which meets the 0.8 target.
    const double speedRatio = median(plainSeconds) / median(hubSeconds);
    // The memory target is judged on the worst round rather than the median, and the exit status
    // is 0 only when every target is met.
    const double worstPeak = *std::max_element(hubPeaks.begin(), hubPeaks.end());
    const bool met = allVerified && speedRatio >= 0.8 && worstPeak < 50.0;
    std::printf("{\"summary\":true,\"hubMiBPerSecond\":%.0f,\"plainMiBPerSecond\":%.0f,\"speedRatio\":%.2f,"
                "\"hubWorstAddedPeakMB\":%.1f,\"targetsMet\":%s}\n",
                double(size) / blockSize / median(hubSeconds), double(size) / blockSize / median(plainSeconds), speedRatio,
                worstPeak, met ? "true" : "false");
    return met ? 0 : 1;
}
