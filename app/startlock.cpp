#include "startlock.h"

#include "userruntime.h"

#include <QLockFile>
#include <QString>

#include <cstdio>
#include <memory>
#include <utility>

namespace {

std::unique_ptr<QLockFile> &heldLock()
{
    static std::unique_ptr<QLockFile> lock;
    return lock;
}

QString &waitText()
{
    static QString text;
    return text;
}

} // namespace

bool StartLock::acquire(int timeoutMs)
{
    // In this user's own folder: another user's lock cannot be taken over, and
    // would otherwise hold up every start for the whole timeout.
    const QString path = UserRuntime::startLockPath();
    auto lock = std::make_unique<QLockFile>(path);
    // A start that crashed leaves its lock behind; QLockFile takes it over once
    // the process named in it is gone.
    if (!lock->tryLock(0)) {
        if (lock->error() != QLockFile::LockFailedError)
            return false;
        qint64 pid = 0;
        QString host;
        QString app;
        const QString holder = lock->getLockInfo(&pid, &host, &app)
            ? QStringLiteral("another start (process %1)").arg(pid)
            : QStringLiteral("another start");
        waitText() = QStringLiteral("Start-up: %1 holds %2; waiting up to %3 s for it to open its "
                                    "single-instance server.")
                         .arg(holder, path, QString::number(timeoutMs / 1000.0));
        // Said now, not after the wait: the window that would show it comes later.
        std::fprintf(stderr, "tandrel: %s\n", qPrintable(waitText()));
        std::fflush(stderr);
        if (!lock->tryLock(timeoutMs))
            return false;
    }
    heldLock() = std::move(lock);
    return true;
}

void StartLock::release()
{
    heldLock().reset();
}

QString StartLock::takeWaitLine()
{
    return std::exchange(waitText(), QString());
}
