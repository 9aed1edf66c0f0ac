#include "userruntime.h"

#include "mainwindow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

#ifdef Q_OS_UNIX
// A longer path cannot be listened at or connected to: it must fit
// sockaddr_un's sun_path with its NUL.
bool socketFits(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder + u'/' + QString::fromLatin1(kSingleInstanceServerName));
    return size_t(path.size()) < sizeof(sockaddr_un::sun_path);
}

// A folder made here is set to 0700 after mkdir, which the umask could have
// left narrower (never wider).
bool makeFolder(const QByteArray &native)
{
    return ::mkdir(native.constData(), 0700) == 0 && ::chmod(native.constData(), 0700) == 0;
}

// The missing folders on the way to path, each closed to others whatever the
// umask: under umask 002 a group could otherwise write the folders above ours.
void makeFoldersAbove(const QString &path)
{
    QStringList missing;
    for (QString above = QFileInfo(path).path(); !QFileInfo::exists(above); above = QFileInfo(above).path()) {
        if (above == QFileInfo(above).path())
            break;
        missing.prepend(above);
    }
    for (const QString &folder : std::as_const(missing))
        makeFolder(QFile::encodeName(folder));
}

// Made with mode 0700 where missing, and used only as a real folder of this
// user's, closed to others. A folder in the shared temporary folder is only
// safe so: someone else may have made it first.
bool ownFolder(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    makeFolder(native);
    struct stat info = {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    if ((info.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return false;
    return true;
}

// Whether this user's private group is gid, by the user database.
bool isOwnPrivateGroup(gid_t gid)
{
    const uid_t uid = ::geteuid();
    const passwd *user = ::getpwuid(uid);
    if (!user)
        return false;
    // The name service hands back shared buffers: keep what is read.
    const QByteArray userName(user->pw_name);
    const bool primary = user->pw_gid == gid;
    const group *entry = primary ? ::getgrgid(gid) : nullptr;
    if (!entry)
        return false;
    UserRuntime::GroupEntry facts;
    facts.name = entry->gr_name;
    for (char **member = entry->gr_mem; *member; ++member)
        facts.members << QByteArray(*member);
    ::setpwent();
    while (const passwd *other = ::getpwent()) {
        if (other->pw_gid == gid)
            facts.primaryOf << QByteArray(other->pw_name);
    }
    ::endpwent();
    return UserRuntime::isPrivateGroup(userName, primary, facts);
}

// Another user who may write to a folder above could move ours away and put
// one of theirs in its place: each folder above must be this user's or root's,
// open to others only when sticky, and open to a group only when sticky or
// when it is this user's folder and the group the user's private one.
bool noOneElseAbove(const QString &canonicalPath)
{
    QString path = canonicalPath;
    while (path != QLatin1String("/")) {
        path = QFileInfo(path).path();
        struct stat info = {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
            return false;
        if (info.st_uid != ::geteuid() && info.st_uid != 0)
            return false;
        if ((info.st_mode & S_ISVTX) != 0)
            continue;
        if ((info.st_mode & S_IWOTH) != 0)
            return false;
        if ((info.st_mode & S_IWGRP) != 0 && !(info.st_uid == ::geteuid() && isOwnPrivateGroup(info.st_gid)))
            return false;
    }
    return true;
}

// Where another user holds the name in the temporary folder: the
// application's cache folder (XDG_CACHE_HOME, or ~/.cache).
QString ownCacheFolder(const QString &path)
{
    if (!QDir::isAbsolutePath(path) || !socketFits(path))
        return QString();
    makeFoldersAbove(path);
    if (!ownFolder(path))
        return QString();
    // Checked where it really is; a link on the way could point elsewhere later.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty() || !socketFits(canonical) || !noOneElseAbove(canonical))
        return QString();
    return canonical;
}
#endif

} // namespace

QString UserRuntime::folder(QStringList *tried)
{
#ifdef Q_OS_UNIX
    QStringList looked;
    // Without XDG_RUNTIME_DIR Qt would fall back to a folder of its own naming,
    // with a warning each time it is asked; the program keeps to its own folder.
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        if (!runtime.isEmpty() && socketFits(runtime))
            return runtime;
        looked << (runtime.isEmpty() ? qEnvironmentVariable("XDG_RUNTIME_DIR") : runtime);
    }
    const QString temporary = QDir::tempPath() + QStringLiteral("/MorvProductionTandrel-") + QString::number(::geteuid());
    if (socketFits(temporary) && ownFolder(temporary))
        return temporary;
    looked << temporary;
    // Never a bare name in the shared temporary folder: another user may have
    // made it first.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (const QString own = ownCacheFolder(cache); !own.isEmpty())
        return own;
    looked << cache;
    if (tried)
        *tried = looked;
    return QString();
#else
    // The temporary folder is the user's own there, and local servers are
    // named pipes rather than files.
    Q_UNUSED(tried);
    return QDir::tempPath();
#endif
}

bool UserRuntime::isPrivateGroup(const QByteArray &userName, bool primaryGroup, const GroupEntry &group)
{
    const auto onlyTheUser = [&userName](const QByteArrayList &names) {
        return std::all_of(names.cbegin(), names.cend(), [&userName](const QByteArray &name) {
            return name == userName;
        });
    };
    return primaryGroup && group.name == userName && onlyTheUser(group.members) && onlyTheUser(group.primaryOf);
}

QString UserRuntime::singleInstanceServer()
{
    const QString name = QString::fromLatin1(kSingleInstanceServerName);
#ifdef Q_OS_UNIX
    const QString dir = folder();
    return dir.isEmpty() ? QString() : dir + u'/' + name;
#else
    return name;
#endif
}

QString UserRuntime::startLockPath()
{
    const QString dir = folder();
    return dir.isEmpty() ? QString()
                         : dir + u'/' + QString::fromLatin1(kSingleInstanceServerName) + QStringLiteral(".lock");
}

bool UserRuntime::servedByThisUser(qintptr socketDescriptor, QString *why)
{
#if defined(Q_OS_LINUX)
    struct ucred peer = {};
    socklen_t size = sizeof peer;
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        *why = QStringLiteral("its user cannot be told (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const uid_t uid = peer.uid;
#elif defined(Q_OS_BSD4)
    uid_t uid = 0;
    gid_t group = 0;
    if (::getpeereid(int(socketDescriptor), &uid, &group) != 0) {
        *why = QStringLiteral("its user cannot be told (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
#elif defined(Q_OS_UNIX)
    Q_UNUSED(socketDescriptor);
    *why = QStringLiteral("its user cannot be told on this system");
    return false;
#else
    // Named pipes there; who serves one is not asked.
    Q_UNUSED(socketDescriptor);
    Q_UNUSED(why);
    return true;
#endif
#if defined(Q_OS_LINUX) || defined(Q_OS_BSD4)
    if (uid == ::geteuid())
        return true;
    *why = QStringLiteral("it is served by user %1, not by this user").arg(uid);
    return false;
#endif
}
