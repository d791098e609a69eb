/*
 * Pure checks that gate the Ollama client: which URL it may reach, which model names it may send,
 * and which listed models count as local. isLocalModel builds on isValidModelName, and none of
 * them touches the network or keeps state.
 */
#include "QuillmoorMac/Providers/OllamaRequestChecks.h"

#include "BrisfellCore/Text.h"

#include <QStringList>

#include <unicode/uchar.h>

namespace {

constexpr int ollamaPort = 11434;
constexpr qsizetype modelNameByteLimit = 200;

bool isNameCharacter(char32_t codePoint)
{
    switch (codePoint) {
    case U'.': case U'_': case U':': case U'/': case U'-':
        return true;
    default:
        break;
    }
    const int32_t mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
    // Letters, marks and numbers are matched by Unicode general category, so accented letters and
    // non-Latin digits pass while spaces, "@" and emoji fail.
    return (U_GET_GC_MASK(UChar32(codePoint)) & mask) != 0;
}

bool isBlankText(const std::optional<QString>& text)
{
    return !text || Text::trimmingWhitespaceAndNewlines(*text).isEmpty();
}

}  // namespace

bool isLoopbackEndpoint(const std::optional<QUrl>& url)
{
    if (!url || !url->isValid())
        return false;
    if (url->scheme().toLower() != QStringLiteral("http"))
        return false;
    if (url->port() != ollamaPort)
        return false;
    const QString host = url->host(QUrl::FullyDecoded).toLower();
    // The host comes back without brackets, so "[::1]" compares as "::1".
    return host == QStringLiteral("127.0.0.1") || host == QStringLiteral("::1");
}

bool isValidModelName(const QString& name)
{
    if (name.isEmpty() || name.startsWith(u'-') || name.toUtf8().size() > modelNameByteLimit)
        return false;
    const QList<uint> scalars = name.toUcs4();
    return std::all_of(scalars.begin(), scalars.end(), [](uint scalar) { return isNameCharacter(char32_t(scalar)); });
}

bool isLocalModel(const QString& name, const std::optional<QString>& remoteModel,
                  const std::optional<QString>& remoteHost)
{
    if (!isValidModelName(name) || !isBlankText(remoteModel) || !isBlankText(remoteHost))
        return false;
    const QString lowered = Text::lowercased(name);
    // Without a colon the whole name is the tag, so "foo-cloud" and "gemma3:4b-cloud" are both
    // refused.
    const QString tag = lowered.split(u':').last();
    const QString cloudSuffix = QStringLiteral("-cloud");
    if (tag == QStringLiteral("cloud") || tag.endsWith(cloudSuffix))
        return false;
    return !lowered.endsWith(cloudSuffix);
}
