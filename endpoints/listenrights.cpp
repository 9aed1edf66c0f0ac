#include "listenrights.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QString>

namespace {

#ifdef Q_OS_LINUX
// Linux's capability number of CAP_NET_BIND_SERVICE.
constexpr int capNetBindService = 10;

quint16 firstUnprivilegedPort()
{
    // Adjustable since Linux 4.11 (containers often set 0); 1024 before that.
    QFile file(QStringLiteral("/proc/sys/net/ipv4/ip_unprivileged_port_start"));
    bool ok = false;
    int port = 1024;
    if (file.open(QIODevice::ReadOnly))
        port = file.readAll().trimmed().toInt(&ok);
    return ok && port >= 0 && port <= 65535 ? quint16(port) : quint16(1024);
}

bool mayBindAnyPort()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return true; // unknown: better no hint than a wrong one
    // Read whole: files under /proc report a size of 0, so atEnd() holds at once.
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("CapEff:")) {
            bool ok = false;
            const quint64 effective = line.mid(7).trimmed().toULongLong(&ok, 16);
            return !ok || (effective & (quint64(1) << capNetBindService)) != 0;
        }
    }
    return true;
}
#endif

// The path as a shell would take it from the log: quoted when it holds anything
// beyond the characters paths usually have.
QString shellWord(const QString &path)
{
    // Anchored to the whole string: "$" would also match before a final newline.
    static const QRegularExpression plain(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_./+-]+")));
    if (plain.match(path).hasMatch())
        return path;
    QString quoted = path;
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

} // namespace

QString ListenRights::hint(quint16 port, quint16 firstUnprivilegedPort, bool mayBindAnyPort, const QString &program)
{
    // Port 0 asks the system for any free port, which needs no rights.
    if (port == 0 || port >= firstUnprivilegedPort || mayBindAnyPort)
        return QString();
    const QString first = QString::number(firstUnprivilegedPort);
    return QStringLiteral(" - only root may listen on ports below %1: choose a port of %1 or above, or give the "
                          "program the capability (sudo setcap cap_net_bind_service=+ep %2)")
        .arg(first, shellWord(program));
}

QString ListenRights::hintForThisProcess(quint16 port)
{
#ifdef Q_OS_LINUX
    const QString program = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    return hint(port, firstUnprivilegedPort(), mayBindAnyPort(),
                program.isEmpty() ? QStringLiteral("tandrel") : program);
#else
    Q_UNUSED(port);
    return QString();
#endif
}

QString ListenRights::withHint(const QString &line, quint16 port)
{
    return line + hintForThisProcess(port);
}
