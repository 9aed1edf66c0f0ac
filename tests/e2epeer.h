#pragma once

#include "e2egateway.h"

#include <QString>
#include <QStringList>

// What a destination's peer sees on its side of the program.
struct E2eSeen
{
    bool ok = false;
    QString error;
    // How many values the program has handed over, and the last one as text.
    int count = 0;
    QString last;
    // Every value in order, where the peer receives each one (MQTT, webhook).
    QStringList history;
    bool hasHistory = false;
};

// The real client or server on the far side of one destination.
class E2ePeer
{
public:
    virtual ~E2ePeer() = default;
    // Starts the peer and adds the destination's settings to the program's.
    virtual bool prepare(E2eGateway &gateway) = 0;
    // A command that the program is started through, if the peer needs one.
    virtual QStringList wrapper() const { return QStringList(); }
    // Once the program runs and the companion is connected: waits until the
    // peer and the program can reach each other.
    virtual bool waitUntilReady(E2eGateway &gateway, E2eCompanion &companion) = 0;
    virtual E2eSeen observe() = 0;
    QString error;
};

// The columns inputFormat (int), frames (QList<E2eFrame>) and expected
// (QStringList, the values the peer must see, in order), with one row for
// decimal and one for hexadecimal input, each mixing wrong checksums in.
void e2eAddValueColumns();
void e2eAddValueRows(const char *destinationName);

// Runs the program with the peer on the given destination, sends the row's
// frames, waits until the peer sees exactly the expected values, quits the
// program with SIGTERM and checks the settings file. Fails the current test
// on the first problem.
void e2eRunValueRow(E2ePeer &peer, int destination);
