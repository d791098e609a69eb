#include "BrisfellCore/HeifDescriptionWriter.h"

#include "BrisfellCore/AltTextEmbedder.h"
#include "BrisfellCore/HeifContainer.h"
#include "BrisfellCore/HeifDecodeProcess.h"

namespace HeifDescriptionWriter {
namespace {

using EmbedError = AltTextEmbedder::EmbedError;
using Case = EmbedError::Case;
using HeifDecodeProcess::Failure;

// Whatever the helper could not do with the file, including a crash or a hang on a damaged one,
// the file is then not a readable image.
EmbedError errorFor(Failure failure)
{
    switch (failure) {
    case Failure::unwritable: return EmbedError(Case::unsupportedFormat);
    case Failure::writeFailed: return EmbedError(Case::writeFailed);
    case Failure::tooLarge: return EmbedError(Case::unreadableImage, QStringLiteral("The image is too large to decode."));
    case Failure::helperMissing:
    case Failure::notStarted:
    case Failure::crashed:
    case Failure::exitedWithError:
    case Failure::timedOut:
    case Failure::malformedReply:
    case Failure::undecodable: break;
    }
    return EmbedError(Case::unreadableImage);
}

QByteArray embedInHelper(const QByteArray& bytes, const HeifDecodeProcess::EmbedRequest& request,
                         std::stop_token stop)
{
    HeifDecodeProcess::EmbedOutcome outcome =
        HeifDecodeProcess::embed(bytes, request, HeifDecodeProcess::defaultEmbedSettings(), std::move(stop));
    if (const Failure* failure = std::get_if<Failure>(&outcome))
        throw errorFor(*failure);
    return std::get<QByteArray>(std::move(outcome));
}

}  // namespace

Container containerOf(const QByteArray& bytes)
{
    if (HeifContainer::fileTypeOf(bytes) == HeifContainer::FileType::none)
        return Container::none;
    return HeifContainer::isHeicOrHeif(bytes) ? Container::heic : Container::otherHeif;
}

QByteArray embed(const QByteArray& bytes, const std::string& description, std::stop_token stop)
{
    return embedInHelper(bytes, {description, false}, std::move(stop));
}

void refuse(const QByteArray& bytes, std::stop_token stop)
{
    embedInHelper(bytes, {std::string(), true}, std::move(stop));
    // A helper that answers a readability check with a file breaks the protocol.
    throw EmbedError(Case::unreadableImage);
}

}  // namespace HeifDescriptionWriter
