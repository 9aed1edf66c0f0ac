/*
 * Runs a socat child process that joins two pseudo terminals, each reachable through a link in a
 * temporary directory. The constructor fixes both link paths, open() starts socat and waits for
 * the links, and the destructor ends the process. After a failed open(), error() holds the cause.
 */
#include "modbuspty.h"

#include <QFileInfo>
#include <QTest>

ModbusPtyPair::ModbusPtyPair()
{
    // The serial port's lock file is named after the link, so make the names
    // unique to this pair.
    const QString tag = QFileInfo(dir.path()).fileName();
    slavePath = dir.filePath(tag + QStringLiteral("-slave"));
    masterPath = dir.filePath(tag + QStringLiteral("-master"));
}

ModbusPtyPair::~ModbusPtyPair()
{
    if (socat.state() != QProcess::NotRunning) {
        socat.kill();
        socat.waitForFinished(5000);
    }
}

bool ModbusPtyPair::open()
{
    if (!dir.isValid()) {
        lastError = dir.errorString();
        return false;
    }
    socat.setProcessChannelMode(QProcess::MergedChannels);
    socat.start(QStringLiteral("socat"),
                { QStringLiteral("-d"), QStringLiteral("-d"),
                  QStringLiteral("pty,raw,echo=0,link=") + slavePath,
                  QStringLiteral("pty,raw,echo=0,link=") + masterPath });
    if (!socat.waitForStarted(5000)) {
        lastError = socat.errorString();
        return false;
    }
    // socat announces its transfer loop once both ends are set up.
    QByteArray output;
    // An early exit of socat also ends the wait, so a failure is reported at once and not after 10
    // s. The state is therefore checked again below.
    const bool ready = QTest::qWaitFor(
        [&] {
            output += socat.readAll();
            return socat.state() == QProcess::NotRunning
                || (output.contains("starting data transfer loop")
                    && QFileInfo::exists(slavePath) && QFileInfo::exists(masterPath));
        },
        10000);
    if (!ready || socat.state() == QProcess::NotRunning) {
        // Fetches what socat printed after the last poll, often the reason for its exit.
        output += socat.readAll();
        lastError = QStringLiteral("socat did not come up: ") + QString::fromLocal8Bit(output);
        return false;
    }
    return true;
}
