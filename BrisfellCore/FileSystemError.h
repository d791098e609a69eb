#pragma once

#include "Platform/Foundation/LocalizedError.h"

#include <QString>

// A failure reported by the file system for one path, carried with the system's own message.
class FileSystemError : public LocalizedError {
public:
    // code is the errno value, or 0 when the system reported only a message.
    FileSystemError(QString path, int code, QString message);

    // The error for an errno value, described by the system.
    static FileSystemError fromErrno(const QString& path, int errnoValue);

    QString path() const { return filePath; }
    int code() const { return errorCode; }  // the errno value

    QString errorDescription() const override { return systemMessage; }

    bool operator==(const FileSystemError& other) const
    {
        return filePath == other.filePath && errorCode == other.errorCode && systemMessage == other.systemMessage;
    }

private:
    QString filePath;
    int errorCode;
    QString systemMessage;
};
