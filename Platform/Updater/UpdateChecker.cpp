#include "Platform/Updater/UpdateChecker.h"

#include "Platform/Updater/UpdateFeedError.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

UpdateChecker::UpdateChecker(Configuration configuration, QObject* parent)
    : QObject(parent), config(std::move(configuration))
{
}

bool UpdateChecker::isConfigured() const
{
    return config.feedURL.isValid() && !config.feedURL.isEmpty() && config.publicKey.size() == 32;
}

QCoro::Task<QByteArray> UpdateChecker::download()
{
    if (config.feedURL.scheme() != QLatin1String("https"))
        throw UpdateFeedError(UpdateFeedError::Kind::insecureAddress);
    QNetworkRequest request(config.feedURL);
    request.setSslConfiguration(config.tls);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(30'000);
    std::unique_ptr<QNetworkReply> reply(network.get(request));

    bool insecureRedirect = false;
    bool oversized = false;
    QByteArray body;
    QNetworkReply* raw = reply.get();
    connect(raw, &QNetworkReply::redirected, raw, [raw, &insecureRedirect](const QUrl& target) {
        if (target.scheme() == QLatin1String("https")) {
            emit raw->redirectAllowed();
        } else {
            insecureRedirect = true;
            raw->abort();
        }
    });
    auto collect = [raw, &body, &oversized] {
        const qint64 announced = raw->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (announced > UpdateFeed::maximumSize || body.size() + raw->bytesAvailable() > UpdateFeed::maximumSize) {
            oversized = true;
            raw->abort();
            return;
        }
        body += raw->readAll();
    };
    connect(raw, &QNetworkReply::readyRead, raw, collect);
    connect(raw, &QNetworkReply::metaDataChanged, raw, collect);

    co_await qCoro(raw).waitForFinished(std::chrono::seconds(60));
    if (!raw->isFinished()) {
        raw->abort();
        throw UpdateFeedError(UpdateFeedError::Kind::network, QStringLiteral("the server did not answer in time."));
    }
    if (insecureRedirect)
        throw UpdateFeedError(UpdateFeedError::Kind::insecureAddress);
    if (oversized)
        throw UpdateFeedError(UpdateFeedError::Kind::oversized);
    if (raw->error() != QNetworkReply::NoError)
        throw UpdateFeedError(UpdateFeedError::Kind::network, raw->errorString());
    collect();
    if (oversized)
        throw UpdateFeedError(UpdateFeedError::Kind::oversized);
    co_return body;
}

QCoro::Task<UpdateCheckResult> UpdateChecker::check()
{
    if (!isConfigured())
        throw UpdateFeedError(UpdateFeedError::Kind::notConfigured);
    const QByteArray document = co_await download();
    const QList<UpdateFeedItem> items = UpdateFeed::parse(document);
    std::optional<UpdateFeedItem> newest = UpdateFeed::newestTrusted(items, config.publicKey);
    UpdateCheckResult result{config.currentVersion, std::nullopt};
    if (newest && newest->versionNumber() > config.currentVersion)
        result.newerRelease = std::move(newest);
    co_return result;
}
