#pragma once

#include <QByteArray>
#include <QDir>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>

// Gives a test process settings, runtime and temp folders of its own, so that
// window tests running side by side never share a settings file or the
// single-instance socket, and never touch the real user's store.
// Call before the QApplication is constructed.
inline QTemporaryDir &isolateWindowTestEnvironment()
{
    static QTemporaryDir dir;
    const QByteArray root = QFile::encodeName(dir.path());
    QDir(dir.path()).mkpath(QStringLiteral("config"));
    QDir(dir.path()).mkpath(QStringLiteral("tmp"));
    qputenv("XDG_CONFIG_HOME", root + "/config");
    qputenv("TMPDIR", root + "/tmp");
    return dir;
}

// A loopback port that nothing listens on right now.
inline quint16 freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}
