#pragma once

#include <QHostAddress>
#include <QTcpServer>

// A loopback port that nothing listens on right now, so that servers under test
// do not collide with other tests running in parallel (0 if none could be had).
inline quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}
