#pragma once

#include "Platform/Desktop/DesktopServices.h"

// The freedesktop file-manager interface over D-Bus to show an item selected, else the
// containing folder opened by the desktop's default handler; programs started detached.
class QtDesktopWorkspace : public DesktopWorkspace {
public:
    void revealInFileManager(const QString& path) override;
    void openApplication(const QString& path, Completion completion) override;
    void openURL(const QUrl& url) override;
};
