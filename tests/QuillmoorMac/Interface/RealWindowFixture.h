#pragma once

#include "InterfaceFixture.h"

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>

#include <iostream>

// The application in a real window on an X server (Xvfb under CTest), leaving screenshots in
// QUILLMOOR_SCREENSHOT_DIR for a person to review. Elsewhere the tests skip.
class RealWindow : public InterfaceFixture {
protected:
    void SetUp() override
    {
        screenshots = qEnvironmentVariable("QUILLMOOR_SCREENSHOT_DIR");
        if (screenshots.isEmpty() || QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "runs in a real window under Xvfb only";
        QDir().mkpath(screenshots);
        InterfaceFixture::SetUp();
    }

    void save(QWidget* window, const QString& name)
    {
        QTest::qWait(300);  // let thumbnails and layout settle
        const QPixmap shot = window->grab();
        ASSERT_FALSE(shot.isNull());
        ASSERT_TRUE(shot.save(QDir(screenshots).filePath(name)));
        std::cout << "screenshot: " << QDir(screenshots).filePath(name).toStdString() << '\n';
    }

    QString screenshots;
};
