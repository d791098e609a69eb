#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

// Runs a benchmark program to its end and reads the JSON object of each line it printed.
inline QList<QJsonObject> runBenchProgram(const QString& path, const QStringList& arguments = {})
{
    QProcess program;
    program.setProcessChannelMode(QProcess::SeparateChannels);
    program.start(path, arguments);
    EXPECT_TRUE(program.waitForFinished(120'000));
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    QList<QJsonObject> lines;
    for (const QByteArray& line : program.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            lines.append(QJsonDocument::fromJson(line).object());
    return lines;
}
