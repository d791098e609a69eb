#pragma once

#include <QString>
#include <QUrl>

#include <optional>

class QNetworkReply;

namespace ModelHub {

// The hub answers through chains of redirects (a renamed repository, then the content host).
// The client follows them itself, one request per hop, so that no request ever leaves for an
// address that is not HTTPS and a resumed transfer keeps its Range header on every hop.
constexpr int maximumRedirects = 10;

// The address a finished reply redirects to, resolved against the reply's own address, or none
// when the reply is not a redirect with a target. Throws HubError::insecureRedirect for an
// address that is not HTTPS, HubError::malformedRedirect for one that does not parse or names no
// host, and HubError::network for `file` when `redirectsSoFar` already reached the limit.
std::optional<QUrl> redirectTarget(const QNetworkReply& reply, int redirectsSoFar, const QString& file);

}  // namespace ModelHub
