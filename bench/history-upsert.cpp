// One upsert into a full history of 100 records with long descriptions: read and decode,
// encode, write to a temporary file, fsync, rename and fsync the folder. Reported as median
// and worst over many rounds, against a baseline measured in the same run: writing the same
// bytes once with fsync and nothing else. The main thread's event loop keeps ticking while the
// store works; its longest gap shows that the caller never waits for the disk.
// Usage: see `usage` below.

#include "BenchCommandLine.h"
#include "QuillmoorMac/Workspace/MacHistoryStore.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <QTimeZone>

#include <algorithm>
#include <unistd.h>

namespace {

// Help text handed to BenchCommandLine; the default of 200 rounds matches the count call in main.
const char usage[] =
    "usage: history-upsert [ROUNDS] [FOLDER]\n"
    "Times ROUNDS (default 200) upserts into a full history of 100 records with long descriptions in\n"
    "FOLDER, against writing the same bytes once with fsync, and the main thread's longest event-loop\n"
    "gap meanwhile. Without a folder, a temporary one is used (on the disk that holds the temporary\n"
    "directory).\n"
    "  --help  print this and exit\n";

// Every text field is repeated so each record is long; the number varies the file name and the
// seconds (number % 60), and a fresh UUID is made on every call.
MacHistoryRecord longRecord(int number)
{
    AltTextResult result;
    result.outputText = QStringLiteral("A long description number %1. ").arg(number).repeated(1) +
                        QStringLiteral("A wide harbour at dusk with fishing boats moored along a stone quay, "
                                       "gulls over the water and lit windows in the houses behind. ")
                            .repeated(6);
    result.longDescription = QStringLiteral("A chart of monthly rainfall with twelve bars. ").repeated(40);
    result.extractedText = QStringLiteral("HARBOUR MASTER • NO MOORING ").repeated(10);
    result.detectedSubjects = {QStringLiteral("boat"), QStringLiteral("harbour"), QStringLiteral("gull")};
    result.containsText = true;
    result.confidence = Confidence::high;
    result.standardsNotes = {StandardsNote(WAIRules::ID::informative), StandardsNote(WAIRules::ID::textInImage),
                             StandardsNote(WAIRules::ID::lengthCeiling)};
    return MacHistoryRecord{QUuid::createUuid(),
                            QDateTime(QDate(2025, 3, 1), QTime(9, 30, number % 60), QTimeZone::utc()),
                            QStringLiteral("harbour-%1.jpg").arg(number),
                            result,
                            result.outputText,
                            AltTextOptions{LengthPreset::detailedWAI, Tone::descriptive, IncludeOCR::always,
                                           ImageTypeOverride::automatic, QStringLiteral("en_GB")}};
}

// Takes its own copy and sorts it; the index is fraction times (n - 1), truncated, so with 200
// values 0.5 picks index 99, 0.95 picks 189 (from 189.05) and 1.0 picks the worst, index 199.
double percentile(QList<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[qsizetype(fraction * double(values.size() - 1))];
}

// The timing covers open, write, flush, fsync and close; the flush moves QFile's buffer to the
// descriptor before fsync, which only reaches data the kernel already holds.
double baselineWrite(const QString& path, const QByteArray& data)
{
    QElapsedTimer timer;
    timer.start();
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(data);
    file.flush();
    ::fsync(file.handle());
    file.close();
    return double(timer.nsecsElapsed()) / 1e6;
}

// Each upsert is awaited before the next starts; the timer also covers building the record, and
// numbers from 1000 up give names that differ from the stored ones.
QCoro::Task<> measure(MacHistoryStore& store, int rounds, QList<double>& upserts)
{
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        co_await store.upsert(longRecord(1000 + round));
        upserts << double(timer.nsecsElapsed()) / 1e6;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    BenchCommandLine line(argc, argv, usage, {}, {}, 2);
    const int rounds = line.count(line.positional(0), "ROUNDS", 200);
    const std::optional<QString> given = line.existingFile(line.positional(1));
    if (const std::optional<int> status = line.exitStatus())
        return *status;

    QCoreApplication application(argc, argv);
    QTemporaryDir temporary;
    // A given folder is used as is; otherwise the temporary folder, removed when QTemporaryDir is
    // destroyed at the end of main.
    const QString folder = given.value_or(temporary.path());

    MacHistoryStore store(folder);
    QList<MacHistoryRecord> full;
    // The history is filled to its maximum count before timing, so every upsert works against a
    // full store.
    for (int number = 0; number < MacHistoryStore::defaultMaximumRecordCount; ++number)
        full << longRecord(number);
    store.files().write(full);
    // The same encoding the history was written with, so the baseline writes a file of the same
    // size.
    const QByteArray fileBytes = MacHistoryRecord::encode(full);

    QList<double> baselines;
    for (int round = 0; round < rounds; ++round)
        baselines << baselineWrite(folder + QStringLiteral("/baseline.json"), fileBytes);

    // The event loop's longest gap between ticks of a 1 ms timer while the upserts run.
    QElapsedTimer sinceTick;
    // Each tick records the time since the previous one and restarts the clock; waitFor below runs
    // the event loop that delivers the ticks, so a blocked main thread shows up as a gap well over
    // 1 ms.
    double longestGap = 0;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, double(sinceTick.nsecsElapsed()) / 1e6);
        sinceTick.restart();
    });
    sinceTick.start();
    ticker.start();
    QList<double> upserts;
    QCoro::waitFor(measure(store, rounds, upserts));
    ticker.stop();

    // Median and worst are both picked by percentile, at fractions 0.5 and 1.0.
    const double median = percentile(upserts, 0.5);
    const double baselineMedian = percentile(baselines, 0.5);
    QTextStream out(stdout);
    out << "history file: " << MacHistoryStore::defaultMaximumRecordCount << " records, " << fileBytes.size() / 1024
        << " kB; " << rounds << " rounds in " << folder << "\n";
    out << "upsert:   median " << median << " ms, 95th " << percentile(upserts, 0.95) << " ms, worst "
        << percentile(upserts, 1.0) << " ms (target: median at most 10 ms)\n";
    out << "baseline: one plain write with fsync, median " << baselineMedian << " ms, worst "
        << percentile(baselines, 1.0) << " ms\n";
    // Above 1 means an upsert costs more than one plain write of the whole file with fsync.
    out << "ratio:    upsert median / baseline median = " << median / baselineMedian << "\n";
    out << "main thread: longest event-loop gap while upserting " << longestGap << " ms\n";
    return 0;
}
