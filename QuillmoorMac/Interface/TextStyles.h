#pragma once

#include <QFont>

// The text styles the job workspace names, derived from the body font of the moment.
namespace TextStyles {

QFont headline(const QFont& body);
QFont caption(const QFont& body);
QFont captionSemibold(const QFont& body);
// The large title of a pane: 28 points, bold.
QFont paneTitle(const QFont& body);

}  // namespace TextStyles
