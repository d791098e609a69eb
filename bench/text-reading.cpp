// How well text recognition reads real photographs, signs and screenshots, and that it reads
// nothing from photographs without text. Each image goes through the normaliser first, as in the
// application. For each image with a transcript it prints the share of the transcript's words
// that were read (recall) and the share of the words read that are in the transcript
// (precision; what is left is noise); for the images without text, the words read.
// Usage: see `usage` below.

#include "BenchCommandLine.h"
#include "BrisfellCore/ImageNormalizer.h"
#include "Platform/Vision/TextLineRecognizer.h"
#include "Platform/Vision/ThreadLimit.h"
#include "../tests/Support/WordRecall.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cstdio>

namespace {

const char usage[] =
    "usage: text-reading [IMAGE ...]\n"
    "Prints how well text recognition reads the built-in set of photographs, signs and screenshots\n"
    "(from the source tree and /usr/share), and that it reads nothing from photographs without text.\n"
    "With images: what is read from each, line by line.\n"
    "  --help  print this and exit\n";

// One benchmark image; cases with an empty transcript count only toward the words read from images
// without text.
struct Case {
    QString path;
    QString transcript;  // empty: an image without text
};

// A path in the source tree's test fixtures, fixed at build time through the macro.
QString fixture(const char* name)
{
    return QStringLiteral(QUILLMOOR_SOURCE_DIR "/tests/fixtures/") + QLatin1String(name);
}

}  // namespace

int main(int argc, char** argv)
{
    // Arguments are checked before the thread limit and the application start, so --help or a
    // missing file exits first.
    BenchCommandLine commandLine(argc, argv, usage, {}, {}, BenchCommandLine::anyNumber);
    const QStringList images = commandLine.existingFiles(commandLine.positionals());
    if (const std::optional<int> status = commandLine.exitStatus())
        return *status;

    ThreadLimit::applyBeforeStart(argv);
    QCoreApplication application(argc, argv);
    // With images given, the built-in set below is skipped and the best candidate of each line
    // prints with its confidence.
    if (!images.isEmpty()) {
        for (const QString& path : images) {
            const NormalizedImage image = ImageNormalizer::normalize(ImageNormalizer::Source::url(QUrl::fromLocalFile(path)));
            std::printf("== %s\n", qPrintable(path));
            for (const RecognizedTextObservation& line : TextLineRecognizer::recognize(image.cgImage, true)) {
                // value(0) yields a default candidate if a line has no candidates, instead of
                // failing.
                const RecognizedTextCandidate best = line.topCandidates(1).value(0);
                std::printf("%.2f  %s\n", double(best.confidence), qPrintable(best.string));
            }
        }
        return 0;
    }
    // Images from installed documentation folders; a case whose file is absent prints as missing
    // and is left out of every total.
    const QString dlib = QStringLiteral("/usr/share/doc/libdlib19.1/examples/faces/");
    const QString node = QStringLiteral("/usr/share/doc/nodejs/contributing/doc_img/");
    // The first five cases carry transcripts; the other eleven must read as no text.
    const QList<Case> cases = {
        {fixture("sign-notice.jpg"), QStringLiteral("NOTICE DOUBLE PARKING PROHIBITED AT ALL TIMES")},
        {fixture("sign-shopfront.jpg"), QStringLiteral("priory galleries at the ship priory galleries at")},
        {fixture("sign-quillmoor.png"), QStringLiteral("QUILLMOOR 42")},
        {node + QStringLiteral("youtube-stream-share.png"),
         QStringLiteral("SHARE View on watch page http://www.youtube.com/c/nodejs-foundation/live")},
        {node + QStringLiteral("youtube-stream-title-description.png"),
         QStringLiteral("BASIC INFO STREAM OPTIONS CARDS 2016-10-12 Node.js Foundation Core Technical Committee (CTC) "
                        "Meeting https://github.com/nodejs/node/issues/9020")},
        {fixture("meadow-gradient.jpg"), {}},
        {fixture("building-windows.jpg"), {}},
        {fixture("flat-red.png"), {}},
        {dlib + QStringLiteral("2008_001322.jpg"), {}},
        {dlib + QStringLiteral("2008_002079.jpg"), {}},
        {dlib + QStringLiteral("2009_004587.jpg"), {}},
        {dlib + QStringLiteral("2008_007676.jpg"), {}},
        {dlib + QStringLiteral("2008_002470.jpg"), {}},
        {dlib + QStringLiteral("2007_007763.jpg"), {}},
        {dlib + QStringLiteral("dogs.jpg"), {}},
        {dlib + QStringLiteral("2008_001009.jpg"), {}},
    };
    // Running totals over the transcript images present: transcript words, those found, words read
    // and those read that are in the transcript. strayWords sums the words read from images
    // without text.
    qsizetype wanted = 0, recalled = 0, readTotal = 0, readInTranscript = 0, strayWords = 0;
    double seconds = 0;
    for (const Case& test : cases) {
        if (!QFileInfo::exists(test.path)) {
            std::printf("missing %s\n", qPrintable(test.path));
            continue;
        }
        // Normalising is outside the timer, so seconds adds only recognition time.
        const NormalizedImage image = ImageNormalizer::normalize(ImageNormalizer::Source::url(QUrl::fromLocalFile(test.path)));
        QElapsedTimer timer;
        timer.start();
        const QList<RecognizedTextObservation> lines = TextLineRecognizer::recognize(image.cgImage, true);
        seconds += double(timer.nsecsElapsed()) / 1e9;
        QStringList readLines;
        for (const RecognizedTextObservation& line : lines)
            readLines.append(line.topCandidates(1).value(0).string);
        // All lines are joined into one string before splitting, so matching covers the whole
        // image's text, not line by line.
        const QStringList read = WordRecall::words(readLines.join(u' '));
        const QString name = QFileInfo(test.path).fileName();
        if (test.transcript.isEmpty()) {
            strayWords += read.size();
            std::printf("%-40s no text: %lld words read  [%s]\n", qPrintable(name), qlonglong(read.size()),
                        qPrintable(readLines.join(QStringLiteral(" / "))));
            continue;
        }
        const QStringList expected = WordRecall::words(test.transcript);
        // The same counting call is used with its lists swapped: hits counts the transcript words
        // found in what was read, and precise counts the read words found in the transcript.
        const qsizetype hits = WordRecall::found(read, expected);
        const qsizetype precise = WordRecall::found(expected, read);
        wanted += expected.size();
        recalled += hits;
        readTotal += read.size();
        readInTranscript += precise;
        // Percentages print rounded: 5 of 7 transcript words prints 71%. An image with no words
        // read prints 100% precision, as nothing read is noise.
        std::printf("%-40s recall %3.0f%%  precision %3.0f%%  [%s]\n", qPrintable(name), 100.0 * double(hits) / double(expected.size()),
                    read.isEmpty() ? 100.0 : 100.0 * double(precise) / double(read.size()), qPrintable(readLines.join(QStringLiteral(" / "))));
    }
    // Totals are pooled over words rather than averaged per image, so long transcripts weigh more.
    // qMax with 1 keeps an empty total from dividing by zero and prints 0%.
    std::printf("overall recall %.0f%% (%lld of %lld words), precision %.0f%%, words read from images without text %lld, "
                "recognition %.1f s\n",
                100.0 * double(recalled) / double(qMax<qsizetype>(wanted, 1)), qlonglong(recalled), qlonglong(wanted),
                100.0 * double(readInTranscript) / double(qMax<qsizetype>(readTotal, 1)), qlonglong(strayWords), seconds);
    return 0;
}
