#pragma once

#include "BrisfellCore/LocalizedError.h"

#include <QString>

// The file system's own error when a file cannot be written, with the reason it gave.
class FileWriteError : public LocalizedError {
public:
    FileWriteError(QString path, QString reason);

    QString path() const { return filePath; }
    QString reason() const { return reasonText; }

    QString errorDescription() const override;

private:
    QString filePath;
    QString reasonText;
};
