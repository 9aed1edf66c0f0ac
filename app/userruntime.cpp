#include "userruntime.h"

#include "mainwindow.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_UNIX
// A folder in the shared temporary folder is only safe when no one else can
// have made it first: it must be a real folder, ours, and closed to others.
QString ownTemporaryFolder()
{
    const QString path = QDir::tempPath() + QStringLiteral("/MorvProductionTandrel-")
        + QString::number(::geteuid());
    const QByteArray native = QFile::encodeName(path);
    ::mkdir(native.constData(), 0700);
    struct stat info = {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return QString();
    if ((info.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return QString();
    return path;
}
#endif

} // namespace

QString UserRuntime::folder()
{
#ifdef Q_OS_UNIX
    // Without XDG_RUNTIME_DIR Qt would fall back by itself, but with a warning
    // on every start; the folder of our own says nothing.
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        if (!runtime.isEmpty())
            return runtime;
    }
    return ownTemporaryFolder();
#else
    // The temporary folder is the user's own there, and local servers are
    // named pipes rather than files.
    return QDir::tempPath();
#endif
}

QString UserRuntime::singleInstanceServer()
{
    const QString name = QString::fromLatin1(kSingleInstanceServerName);
#ifdef Q_OS_UNIX
    const QString dir = folder();
    return dir.isEmpty() ? name : dir + u'/' + name;
#else
    return name;
#endif
}

QString UserRuntime::startLockPath()
{
    const QString dir = folder();
    return (dir.isEmpty() ? QDir::tempPath() : dir) + u'/' + QString::fromLatin1(kSingleInstanceServerName)
        + QStringLiteral(".lock");
}
