#pragma once

#include "BrisfellCore/AltTextResult.h"
#include "QuillmoorMac/Interface/MacTheme.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>

class WorkspaceModel;

// Who writes or wrote a job's text: a title and a symbol on a capsule tinted for the composer.
class ComposerBadge : public QWidget {
    Q_OBJECT
public:
    struct Style {
        QString title;
        QString symbol;
        QColor tint;
    };

    // No composer yet: the active provider's status line behind the "shield" symbol.
    static Style style(std::optional<ComposerKind> composer, const WorkspaceModel& model,
                       MacTheme::ColorScheme scheme);

    explicit ComposerBadge(QWidget* parent = nullptr);
    void setStyle(Style style);
    const Style& badgeStyle() const { return shown; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Style shown;
};
