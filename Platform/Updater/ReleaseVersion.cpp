#include "Platform/Updater/ReleaseVersion.h"

#include <algorithm>
#include <utility>

namespace {

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// ASCII letters, digits and hyphens only: other scripts' letters and digits are not part of a
// version.
bool isIdentifierCharacter(QChar c)
{
    return isDigit(c) || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'-';
}

bool isNumber(QStringView identifier)
{
    return std::all_of(identifier.begin(), identifier.end(), isDigit);
}

// Digits without a leading zero, or "0".
bool isNumeral(QStringView text)
{
    return !text.isEmpty() && isNumber(text) && (text.size() == 1 || text.front() != u'0');
}

bool isBuildIdentifier(QStringView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isIdentifierCharacter);
}

// A number without leading zeros, or any other identifier with at least one letter or hyphen.
bool isPreReleaseIdentifier(QStringView text)
{
    return isNumber(text) ? isNumeral(text) : isBuildIdentifier(text);
}

// Two numbers without leading zeros: the longer is larger, and equal lengths compare as text.
std::weak_ordering compareNumbers(const QString& a, const QString& b)
{
    if (a.size() != b.size())
        return a.size() <=> b.size();
    return QString::compare(a, b, Qt::CaseSensitive) <=> 0;
}

std::weak_ordering compareIdentifiers(const QString& a, const QString& b)
{
    const bool aNumber = isNumber(a);
    const bool bNumber = isNumber(b);
    if (aNumber && bNumber)
        return compareNumbers(a, b);
    if (aNumber != bNumber)
        return aNumber ? std::weak_ordering::less : std::weak_ordering::greater;
    return QString::compare(a, b, Qt::CaseSensitive) <=> 0;  // ASCII only, so code-unit order is ASCII order
}

}  // namespace

std::optional<ReleaseVersion> ReleaseVersion::parse(QStringView text)
{
    // Plain scans without backtracking or recursion, so a list of identifiers of any length is
    // read. The core holds no "-" or "+" and the pre-release no "+", so the first of each ends
    // the part before it. Splitting keeps empty pieces, so "a..b" and a trailing "." are refused.
    const qsizetype plus = text.indexOf(u'+');
    const QStringView build = plus < 0 ? QStringView() : text.sliced(plus + 1);
    const QStringView beforeBuild = plus < 0 ? text : text.first(plus);
    const qsizetype minus = beforeBuild.indexOf(u'-');
    const QStringView preRelease = minus < 0 ? QStringView() : beforeBuild.sliced(minus + 1);
    const QStringView core = minus < 0 ? beforeBuild : beforeBuild.first(minus);

    const QList<QStringView> numbers = core.split(u'.');
    if (numbers.size() != 3 || !std::all_of(numbers.begin(), numbers.end(), isNumeral))
        return std::nullopt;
    ReleaseVersion version;
    version.major = numbers[0].toString();
    version.minor = numbers[1].toString();
    version.patch = numbers[2].toString();
    if (minus >= 0) {
        for (const QStringView identifier : preRelease.split(u'.')) {
            if (!isPreReleaseIdentifier(identifier))
                return std::nullopt;
            version.preRelease.append(identifier.toString());
        }
    }
    if (plus >= 0) {
        const QList<QStringView> identifiers = build.split(u'.');
        if (!std::all_of(identifiers.begin(), identifiers.end(), isBuildIdentifier))
            return std::nullopt;
        version.build = build.toString();
    }
    return version;
}

QString ReleaseVersion::toString() const
{
    QString text = major + u'.' + minor + u'.' + patch;
    if (!preRelease.isEmpty())
        text += u'-' + preRelease.join(u'.');
    if (!build.isEmpty())
        text += u'+' + build;
    return text;
}

std::weak_ordering operator<=>(const ReleaseVersion& a, const ReleaseVersion& b)
{
    for (const auto& [left, right] : {std::pair{&a.major, &b.major}, {&a.minor, &b.minor}, {&a.patch, &b.patch}})
        if (const std::weak_ordering order = compareNumbers(*left, *right); order != 0)
            return order;
    if (a.preRelease.isEmpty() || b.preRelease.isEmpty())
        return a.preRelease.isEmpty() <=> b.preRelease.isEmpty();  // the release follows its pre-releases
    const qsizetype shared = std::min(a.preRelease.size(), b.preRelease.size());
    for (qsizetype index = 0; index < shared; ++index)
        if (const std::weak_ordering order = compareIdentifiers(a.preRelease[index], b.preRelease[index]); order != 0)
            return order;
    return a.preRelease.size() <=> b.preRelease.size();
}
