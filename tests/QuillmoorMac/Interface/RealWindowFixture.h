#pragma once

#include "InterfaceFixture.h"

#include <QDir>
#include <QGuiApplication>
#include <QPalette>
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

    // A desktop dark palette, as a switch of the system appearance would install it.
    static QPalette darkPalette()
    {
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(30, 30, 32));
        dark.setColor(QPalette::WindowText, QColor(235, 235, 240));
        dark.setColor(QPalette::Base, QColor(38, 38, 42));
        dark.setColor(QPalette::Text, QColor(235, 235, 240));
        dark.setColor(QPalette::Button, QColor(48, 48, 52));
        dark.setColor(QPalette::ButtonText, QColor(235, 235, 240));
        dark.setColor(QPalette::PlaceholderText, QColor(150, 150, 158));
        return dark;
    }

    QString screenshots;
};
