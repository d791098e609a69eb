#pragma once

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// The history lock as another running copy of the application takes it, on the file beside the
// history in `folder`, held until release() or the object goes.
class OtherInstanceLock {
public:
    explicit OtherInstanceLock(const QString& folder)
        : descriptor(::open(QFile::encodeName(folder + QStringLiteral("/.history.lock")).constData(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0666))
    {
        locked = descriptor >= 0 && ::flock(descriptor, LOCK_EX) == 0;
    }
    ~OtherInstanceLock() { release(); }
    OtherInstanceLock(const OtherInstanceLock&) = delete;
    OtherInstanceLock& operator=(const OtherInstanceLock&) = delete;

    bool isLocked() const { return locked; }
    void release()
    {
        if (descriptor >= 0)
            ::close(descriptor);
        descriptor = -1;
    }

private:
    int descriptor;
    bool locked = false;
};
