#include "startlock.h"

#include "userruntime.h"

#include <QLockFile>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <memory>
#include <utility>

namespace {

std::unique_ptr<QLockFile> &heldLock()
{
    static std::unique_ptr<QLockFile> lock;
    return lock;
}

QStringList &saidLines()
{
    static QStringList lines;
    return lines;
}

} // namespace

bool StartLock::acquire(int timeoutMs)
{
    // In this user's own folder: another user's lock cannot be taken over, and
    // would otherwise hold up every start for the whole timeout.
    const QString path = UserRuntime::startLockPath();
    if (path.isEmpty()) {
        QStringList tried;
        UserRuntime::folder(&tried);
        say(QStringLiteral("Start-up: no folder of this user's own can hold the single-instance socket (tried %1); "
                           "starting without the single-instance check.")
                .arg(tried.join(QStringLiteral(", "))));
        return false;
    }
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
        // Said now, not after the wait.
        say(QStringLiteral("Start-up: %1 holds %2; waiting up to %3 s for it to open its single-instance server.")
                .arg(holder, path, QString::number(timeoutMs / 1000.0)));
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

void StartLock::say(const QString &line)
{
    // The window that would show it comes later, if at all.
    std::fprintf(stderr, "tandrel: %s\n", qPrintable(line));
    std::fflush(stderr);
    saidLines() << line;
}

QStringList StartLock::takeLines()
{
    return std::exchange(saidLines(), QStringList());
}
