#include "BrisfellCore/HeifDecodeProcess.h"

#include "BrisfellCore/DecodeBudget.h"
#include "BrisfellCore/Logging.h"
#include "Platform/Foundation/CancellationError.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>

#include <new>
#include <optional>

namespace HeifDecodeProcess {
namespace {

using HeifDecodeProtocol::Header;
using HeifDecodeProtocol::Status;

// How often a wait for the helper looks at the stop token.
constexpr int pollMilliseconds = 50;

// The decode budget bounds the heap; the rest covers code, thread stacks and allocator arenas.
constexpr qint64 addressSpaceAllowance = 2'000'000'000;

struct Stopped {
    Failure failure;
};

// Reads the helper's standard output while watching the deadline and the stop token.
class ReplyReader {
public:
    ReplyReader(QProcess& process, const QDeadlineTimer& deadline, const std::stop_token& stop)
        : process(process), deadline(deadline), stop(stop)
    {
    }

    // False when the output ends first. Throws Stopped on the deadline, CancellationError on a stop.
    bool read(char* into, qint64 count)
    {
        while (count > 0) {
            if (stop.stop_requested()) {
                end();
                throw CancellationError();
            }
            const qint64 got = process.read(into, count);
            if (got < 0)
                return false;
            if (got > 0) {
                into += got;
                count -= got;
                continue;
            }
            // Whatever the helper wrote before it ended is already buffered.
            if (process.state() == QProcess::NotRunning)
                return false;
            if (deadline.hasExpired()) {
                end();
                throw Stopped{Failure::timedOut};
            }
            process.waitForReadyRead(int(qMin<qint64>(pollMilliseconds, qMax<qint64>(1, deadline.remainingTime()))));
        }
        return true;
    }

    // Waits for the helper to end on its own; kills it at the deadline or on a stop.
    void awaitExit()
    {
        while (process.state() != QProcess::NotRunning) {
            if (stop.stop_requested()) {
                end();
                throw CancellationError();
            }
            if (deadline.hasExpired()) {
                end();
                throw Stopped{Failure::timedOut};
            }
            process.waitForFinished(int(qMin<qint64>(pollMilliseconds, qMax<qint64>(1, deadline.remainingTime()))));
        }
    }

    void end()
    {
        killed = true;
        process.kill();
        process.waitForFinished(5'000);
    }

    bool killed = false;

private:
    QProcess& process;
    const QDeadlineTimer& deadline;
    const std::stop_token& stop;
};

// Every page the helper touches is fresh; letting malloc ask for huge pages saves most of the
// page faults of a large decode (a quarter of its time on a 12-megapixel photograph).
QProcessEnvironment helperEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString tunables = environment.value(QStringLiteral("GLIBC_TUNABLES"));
    const QString hugePages = QStringLiteral("glibc.malloc.hugetlb=1");
    environment.insert(QStringLiteral("GLIBC_TUNABLES"), tunables.isEmpty() ? hugePages : tunables + QLatin1Char(':') + hugePages);
    return environment;
}

QStringList argumentsFor(const Request& request, const Settings& settings, qint64 inputBytes)
{
    using namespace HeifDecodeProtocol;
    QStringList arguments{QLatin1String(workingLimitArgument), QString::number(DecodeBudget::workingBytesLimit),
                          QLatin1String(inputLimitArgument), QString::number(inputBytes)};
    if (request.imageIndex >= 0)
        arguments << QLatin1String(imageIndexArgument) << QString::number(request.imageIndex);
    if (request.keepDepth)
        arguments << QLatin1String(keepDepthArgument);
    if (settings.addressSpaceLimit > 0)
        arguments << QLatin1String(addressSpaceArgument) << QString::number(settings.addressSpaceLimit);
    return arguments;
}

// The reply's lengths against the decode budget: nothing is allocated for a reply that fails.
std::optional<Failure> checkedAgainstBudget(const Header& header)
{
    const QSize size(int(header.width), int(header.height));
    switch (header.status) {
    case Status::undecodable:
        return Failure::undecodable;
    case Status::tooLarge:
        // Logs the refusal in the same words as every other decoder.
        return DecodeBudget::admits(qint64(header.workingBytes), size, "HEIF") ? Failure::malformedReply
                                                                                : Failure::tooLarge;
    case Status::decoded:
        if (!DecodeBudget::admits(qint64(header.pixelBytes), size, "HEIF"))
            return Failure::malformedReply;
        return std::nullopt;
    }
    return Failure::malformedReply;
}

Outcome readReply(ReplyReader& reader)
{
    std::array<uint8_t, HeifDecodeProtocol::headerSize> headerBytes{};
    if (!reader.read(reinterpret_cast<char*>(headerBytes.data()), qint64(headerBytes.size())))
        return Failure::malformedReply;
    const std::optional<Header> header = HeifDecodeProtocol::decode(headerBytes);
    if (!header)
        return Failure::malformedReply;

    QByteArray message(qsizetype(header->messageBytes), Qt::Uninitialized);
    if (!reader.read(message.data(), message.size()))
        return Failure::malformedReply;
    if (const std::optional<Failure> refused = checkedAgainstBudget(*header)) {
        if (*refused == Failure::undecodable)
            qCDebug(logImageNormalizer) << "The HEIF decoder found no image:" << message;
        return *refused;
    }

    Picture picture{*header, QByteArray(), QByteArray()};
    try {
        picture.icc = QByteArray(qsizetype(header->iccBytes), Qt::Uninitialized);
        picture.pixels = QByteArray(qsizetype(header->pixelBytes), Qt::Uninitialized);
    } catch (const std::bad_alloc&) {
        return Failure::tooLarge;
    }
    std::array<char, 4> endMark{};
    if (!reader.read(picture.icc.data(), picture.icc.size()) || !reader.read(picture.pixels.data(), picture.pixels.size())
        || !reader.read(endMark.data(), qint64(endMark.size())) || endMark != HeifDecodeProtocol::endMark)
        return Failure::malformedReply;
    return picture;
}

}  // namespace

const char* describe(Failure failure)
{
    switch (failure) {
    case Failure::helperMissing: return "the decoder helper is missing";
    case Failure::notStarted: return "the decoder helper could not be started";
    case Failure::crashed: return "the decoder helper crashed";
    case Failure::exitedWithError: return "the decoder helper failed";
    case Failure::timedOut: return "the decoder helper did not answer in time";
    case Failure::malformedReply: return "the decoder helper's reply was malformed";
    case Failure::undecodable: return "the file holds no decodable image";
    case Failure::tooLarge: return "the image is too large to decode";
    }
    return "";
}

Settings defaultSettings()
{
    Settings settings;
    const QString name = QLatin1String(HeifDecodeProtocol::helperName);
    if (QCoreApplication::instance()) {
        const QString beside = QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
        if (QFileInfo(beside).isExecutable())
            settings.helper = beside;
    }
#ifdef QUILLMOOR_HEIF_DECODER_BUILD_PATH
    if (settings.helper.isEmpty() && QFileInfo(QStringLiteral(QUILLMOOR_HEIF_DECODER_BUILD_PATH)).isExecutable())
        settings.helper = QStringLiteral(QUILLMOOR_HEIF_DECODER_BUILD_PATH);
#endif
    if (settings.helper.isEmpty())
        settings.helper = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() + QLatin1Char('/') + name
                                                       : name;
    settings.addressSpaceLimit = DecodeBudget::workingBytesLimit + addressSpaceAllowance;
    return settings;
}

Outcome decode(const QByteArray& bytes, const Request& request, const Settings& settings, std::stop_token stop)
{
    throwIfCancelled(stop);
    const QFileInfo helper(settings.helper);
    if (settings.helper.isEmpty() || !helper.isFile() || !helper.isExecutable()) {
        qCWarning(logImageNormalizer).noquote() << "The HEIF decoder helper is missing at" << settings.helper
                                                << "- HEIC and HEIF images cannot be read until it is installed there";
        return Failure::helperMissing;
    }

    const QDeadlineTimer deadline(settings.timeout);
    QProcess process;
    process.setProgram(helper.absoluteFilePath());
    process.setArguments(argumentsFor(request, settings, bytes.size()));
    // The decoder's complaints about damaged streams are noise here; the reply says what matters.
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setProcessEnvironment(helperEnvironment());
    process.start(QIODevice::ReadWrite);
    if (!process.waitForStarted(int(qMax<qint64>(1, deadline.remainingTime())))) {
        qCWarning(logImageNormalizer) << "The HEIF decoder helper could not be started:" << process.errorString();
        return Failure::notStarted;
    }
    process.write(bytes);
    process.closeWriteChannel();

    ReplyReader reader(process, deadline, stop);
    Outcome outcome = Failure::malformedReply;
    try {
        outcome = readReply(reader);
        if (std::holds_alternative<Picture>(outcome)) {
            // Anything after the end mark breaks the protocol.
            char extra = 0;
            if (reader.read(&extra, 1))
                outcome = Failure::malformedReply;
        } else {
            // A refusal or a broken reply leaves nothing worth waiting for.
            if (process.state() != QProcess::NotRunning && std::get<Failure>(outcome) == Failure::malformedReply)
                reader.end();
        }
        reader.awaitExit();
    } catch (const Stopped& stopped) {
        qCWarning(logImageNormalizer) << "HEIF decoding stopped:" << describe(stopped.failure);
        return stopped.failure;
    }
    // A helper that failed after writing a whole reply may have written it from corrupted memory.
    if (!reader.killed && process.exitStatus() == QProcess::CrashExit)
        outcome = Failure::crashed;
    else if (!reader.killed && process.exitCode() != 0)
        outcome = Failure::exitedWithError;
    if (const Failure* failure = std::get_if<Failure>(&outcome); failure && *failure != Failure::undecodable
                                                                 && *failure != Failure::tooLarge)
        qCWarning(logImageNormalizer) << "HEIF decoding failed:" << describe(*failure);
    return outcome;
}

}  // namespace HeifDecodeProcess
