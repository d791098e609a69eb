// What writing a description into a HEIC file in the helper process costs over the same re-encode
// in this process: a 12-megapixel HEIC re-encoded by the helper's own code here (the baseline),
// against the embedder, which hands the file to the helper and reads the new file back. Also the
// peak resident size of this process on each road and of the helper, against the helper's
// address-space limit.
// Usage: see `usage` below.

#include "BrisfellCore/AltTextEmbedder.h"
#include "BrisfellCore/HeifDecodeProcess.h"
#include "HeicBenchSupport.h"
#include "Platform/HeifDecoding/HeifDescriptionReencoder.h"
#include "ProcessStatus.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <sys/resource.h>

const char usage[] =
    "usage: heic-embed-process [PHOTO.heic] [ROUNDS]\n"
    "Times writing a description into a HEIC through the helper process against the same re-encode in\n"
    "this process, as medians of ROUNDS (default 3), and reports the peak resident sizes. Without a\n"
    "file (or with an empty name), a 4000 x 3000 HEIC with photo-like detail is generated first.\n"
    "  --help  print this and exit\n";

int main(int argc, char** argv)
{
    BenchCommandLine line(argc, argv, usage, {}, {}, 2);
    const std::optional<QString> photo = heicArgument(line);
    const int rounds = line.count(line.positional(1), "ROUNDS", 3);
    if (const std::optional<int> status = line.exitStatus())
        return *status;

    QCoreApplication application(argc, argv);
    const QByteArray bytes = benchHeic(photo);
    const QString description = QStringLiteral("A harbour at dusk, boats moored along the quay");
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());

    qint64 outputBytes = 0;
    const auto throughHelper = [&] { outputBytes = AltTextEmbedder::embed(bytes, description).size(); };
    const auto inThisProcess = [&] {
        const auto result = HeifDescriptionReencoder::embed(data, size_t(bytes.size()), {description.toStdString()});
        if (result.header.status != HeifDecodeProtocol::EmbedStatus::embedded)
            qFatal("the in-process re-encode failed");
    };

    // Peaks first, one road at a time, the helper's first so that this process's peak is not the
    // in-process encoder's; the peak left by generating the file is reset before.
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
    clearRefs.close();
    const qint64 peakBefore = statusKilobytes("VmHWM");
    throughHelper();
    const qint64 peakWithHelper = statusKilobytes("VmHWM");
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    inThisProcess();
    const qint64 peakInProcess = statusKilobytes("VmHWM");

    // Then the times, the two roads in turn each round.
    const QList<double> medians = interleavedMedians(rounds, {inThisProcess, throughHelper});
    const double inProcess = medians[0];
    const double helper = medians[1];
    QTextStream out(stdout);
    out << "HEIC: " << bytes.size() / 1024 << " kB in, " << outputBytes / 1024 << " kB out, medians of " << rounds
        << " rounds\n";
    out << "re-encode in this process:     " << inProcess << " ms\n";
    out << "embed through the helper:      " << helper << " ms\n";
    out << "helper over in-process:        " << helper / inProcess << " (extra " << helper - inProcess << " ms)\n";
    out << "peak resident size of this process: " << peakBefore / 1024 << " MB before, " << peakWithHelper / 1024
        << " MB after the helper's road, " << peakInProcess / 1024 << " MB after the in-process road\n";
    out << "peak resident size of the helper:   " << children.ru_maxrss / 1024 << " MB (address-space limit "
        << HeifDecodeProcess::defaultEmbedSettings().addressSpaceLimit / (1 << 20) << " MB)\n";
    return 0;
}
