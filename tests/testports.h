#pragma once

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>

// A port that nothing listens on right now, for a server under test (0 if none
// could be had). Ports the kernel hands out for "port 0" come from the ephemeral
// range, where a client socket of a test running beside this one may take the
// port between the pick and the server's bind; below that range (and away from
// the program's default ports) nobody binds by chance.
inline quint16 freeLoopbackPort()
{
    constexpr quint16 first = 21000;
    constexpr quint16 count = 11000;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = quint16(first + QRandomGenerator::global()->bounded(count));
        QTcpServer probe;
        if (probe.listen(QHostAddress::Any, port))
            return port;
    }
    return 0;
}
