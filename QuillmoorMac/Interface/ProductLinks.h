#pragma once

#include <QString>
#include <QUrl>

// The fixed web addresses the settings link to, each parsed once for the life of the process.
namespace ProductLinks {

const QUrl& downloads();
const QUrl& support();
const QUrl& privacyPolicy();
const QUrl& imageAlternativesGuidance();
// The host the update checks reach: the configured feed's, else the product site's.
QString updateHost();

}  // namespace ProductLinks
