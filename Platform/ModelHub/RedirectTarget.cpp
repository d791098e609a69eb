#include "Platform/ModelHub/RedirectTarget.h"

#include "Platform/ModelHub/HubError.h"

#include <QNetworkReply>

namespace ModelHub {

namespace {

// A server may send an address of any length; a message quotes at most this many characters of it.
constexpr qsizetype quotedAddressLength = 100;

bool isRedirectStatus(int status)
{
    // 305 (use a proxy) and 300 (a choice) are not redirects to follow.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Text that was not taken apart as an address with a host loses, by plain text rules, whatever
// may hold a user's credentials or a signed token: everything from the first "?" or "#", and
// everything after "scheme://" (or from the start) up to the last "@".
QString withoutSecrets(QString text)
{
    for (const char16_t end : {u'?', u'#'})
        if (const qsizetype at = text.indexOf(end); at >= 0)
            text.truncate(at);
    if (const qsizetype at = text.lastIndexOf(u'@'); at >= 0) {
        const qsizetype authority = text.indexOf(QLatin1String("://"));
        const qsizetype kept = authority >= 0 && authority < at ? authority + 3 : 0;
        text.remove(kept, at + 1 - kept);
    }
    return text;
}

// A refused address as the user reads it: never with its credentials, query or fragment, and at
// most a line of it.
QString quoted(const QUrl& target, const QByteArray& location)
{
    QString text = target.isValid() ? target.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
                                    : QString::fromLatin1(location);
    if (!target.isValid() || target.host().isEmpty())
        text = withoutSecrets(text);
    if (text.size() > quotedAddressLength) {
        qsizetype cut = quotedAddressLength - 1;
        if (text.at(cut - 1).isHighSurrogate())
            --cut;
        text = text.first(cut) + u'…';
    }
    return text;
}

}  // namespace

std::optional<QUrl> redirectTarget(const QNetworkReply& reply, int redirectsSoFar, const QString& file)
{
    if (reply.error() != QNetworkReply::NoError ||
        !isRedirectStatus(reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()))
        return std::nullopt;
    const QUrl location = reply.attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (location.isEmpty())
        return std::nullopt;
    const QUrl target = reply.url().resolved(location);
    if (!target.isValid())
        throw HubError::malformedRedirect(quoted(target, reply.rawHeader("Location")));
    if (target.scheme() != QLatin1String("https"))
        throw HubError::insecureRedirect(quoted(target, {}));
    // "https:name" and "https:///path" are HTTPS addresses that name no server.
    if (target.host().isEmpty())
        throw HubError::malformedRedirect(quoted(target, {}));
    // The network layer's own words for the same failure.
    if (redirectsSoFar >= maximumRedirects)
        throw HubError::network(file, QStringLiteral("Too many redirects"));
    return target;
}

}  // namespace ModelHub
