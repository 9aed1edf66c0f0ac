#include "startlock.h"

#include "mainwindow.h"

#include <QDir>
#include <QLockFile>

#include <memory>

namespace {

std::unique_ptr<QLockFile> &heldLock()
{
    static std::unique_ptr<QLockFile> lock;
    return lock;
}

} // namespace

bool StartLock::acquire(int timeoutMs)
{
    // Beside the single-instance socket, which also lives in the temporary folder.
    auto lock = std::make_unique<QLockFile>(
        QDir::temp().filePath(QString::fromLatin1(kSingleInstanceServerName) + QStringLiteral(".lock")));
    // A start that crashed leaves its lock behind; QLockFile takes it over once
    // the process named in it is gone.
    if (!lock->tryLock(timeoutMs))
        return false;
    heldLock() = std::move(lock);
    return true;
}

void StartLock::release()
{
    heldLock().reset();
}
