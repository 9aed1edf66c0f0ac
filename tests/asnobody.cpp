#include "asnobody.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

// Leaving root clears every capability unless keep-caps or a securebit says
// otherwise; a child that kept one could still bind any port.
bool holdsCapabilities()
{
    __user_cap_header_struct header = { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return true;
    for (const __user_cap_data_struct &word : data) {
        if (word.effective != 0 || word.permitted != 0)
            return true;
    }
    return false;
}

// The child's side: leave root, then run work. Its first byte tells the parent
// which of the two the rest is, the outcome or why root stayed.
[[noreturn]] void runChild(int out, uid_t uid, gid_t gid, const std::function<QByteArray()> &work)
{
    // Groups first and the user last: once the user is gone, so is the right
    // to change the others.
    const char *step = nullptr;
    if (::setgroups(0, nullptr) != 0)
        step = "setgroups";
    else if (::setgid(gid) != 0)
        step = "setgid";
    else if (::setuid(uid) != 0)
        step = "setuid";
    const int error = errno;
    QByteArray message;
    if (step) {
        message = QByteArray("!") + step + ": " + std::strerror(error);
    } else if (holdsCapabilities()) {
        message = "!capabilities remain after leaving root";
    } else {
        message = '=' + work();
    }
    // _exit: the parent's stdio buffers, atexit handlers and QtTest's
    // results belong to the parent.
    ::_exit(writeAll(out, message.constData(), message.size()) ? 0 : 1);
}

// nobody's user and group, looked up before any fork: the name service is no
// business for a forked child of a process with threads.
void nobodyIds(uid_t *uid, gid_t *gid)
{
    *uid = 65534;
    *gid = 65534;
    if (const passwd *nobody = ::getpwnam("nobody")) {
        *uid = nobody->pw_uid;
        *gid = nobody->pw_gid;
    }
}

// Whether id lies in one of the ranges of a /proc/self/uid_map or gid_map
// ("first-inside first-outside count" per line). Without the file the kernel
// has no user namespaces, and every id is the system's own.
bool isMapped(const char *mapFile, quint32 id)
{
    QFile file(QString::fromLatin1(mapFile));
    if (!file.open(QIODevice::ReadOnly))
        return true;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() != 3)
            continue;
        const quint64 first = fields.at(0).toULongLong();
        const quint64 count = fields.at(2).toULongLong();
        if (id >= first && id - first < count)
            return true;
    }
    return false;
}

} // namespace

bool canBecomeNobody(QString *why)
{
    if (::geteuid() != 0) {
        *why = QStringLiteral("needs root, to act as another user");
        return false;
    }
    uid_t uid = 0;
    gid_t gid = 0;
    nobodyIds(&uid, &gid);
    if (!isMapped("/proc/self/uid_map", uid) || !isMapped("/proc/self/gid_map", gid)) {
        *why = QStringLiteral("this root cannot become another user: nobody (%1:%2) is not mapped in its user "
                              "namespace (/proc/self/uid_map, /proc/self/gid_map)")
                   .arg(uid)
                   .arg(gid);
        return false;
    }
    return true;
}

bool runAsNobody(const std::function<QByteArray()> &work, QByteArray *result, QString *why)
{
    uid_t uid = 0;
    gid_t gid = 0;
    nobodyIds(&uid, &gid);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        *why = QStringLiteral("pipe: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        *why = QStringLiteral("fork: ") + QString::fromLocal8Bit(std::strerror(errno));
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        ::close(fds[0]);
        runChild(fds[1], uid, gid, work);
    }
    ::close(fds[1]);
    QByteArray message;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        message.append(buffer, got);
    }
    ::close(fds[0]);
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) {
        *why = QStringLiteral("waitpid: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = WIFSIGNALED(status) ? QStringLiteral("the child died of signal %1").arg(WTERMSIG(status))
                                   : QStringLiteral("the child ended with %1").arg(WEXITSTATUS(status));
        return false;
    }
    if (message.startsWith('!')) {
        *why = QString::fromLocal8Bit(message.mid(1));
        return false;
    }
    if (!message.startsWith('=')) {
        *why = QStringLiteral("the child sent nothing");
        return false;
    }
    *result = message.mid(1);
    return true;
}
