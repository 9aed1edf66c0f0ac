/*
 * Drives one data row from end to end: the peer adds its settings, the program starts, the
 * companion sends good and bad frames, and the peer is polled until its view matches the expected
 * values. The stored settings are compared after the program has quit, when it can no longer
 * change them. The column helpers and the fetches in the run share names and types, which have to
 * stay in step.
 */
#include "e2epeer.h"

#include <QTest>

void e2eAddValueColumns()
{
    // Each row streams its values in this order.
    QTest::addColumn<int>("inputFormat");
    QTest::addColumn<QList<E2eFrame>>("frames");
    QTest::addColumn<QStringList>("expected");
}

void e2eAddValueRows(const char *destinationName)
{
    // 999 and 1000 carry wrong checksums, so three of the five values remain. In the hexadecimal
    // row 1A is 26 and " 0x2a " is 42, despite its blanks and prefix.
    QTest::addRow("%s, decimal", destinationName)
        << 0
        << QList<E2eFrame>{{"12.5", true}, {"999", false}, {"-7", true}, {"1000", false}, {"42.25", true}}
        << QStringList{QStringLiteral("12.5"), QStringLiteral("-7"), QStringLiteral("42.25")};
    // "G1" has a good checksum but is no hexadecimal number: the program drops it.
    QTest::addRow("%s, hexadecimal", destinationName)
        << 1
        << QList<E2eFrame>{{"1A", true}, {"FF", false}, {"G1", true}, {" 0x2a ", true}, {"100", false}}
        << QStringList{QStringLiteral("26"), QStringLiteral("42")};
}

namespace {

QString describe(const E2eSeen &seen)
{
    if (!seen.ok)
        return QStringLiteral("peer error: %1").arg(seen.error);
    // The two strings go into one arg() call, so a percent sign in a received value is not taken
    // for a placeholder.
    return QStringLiteral("count %1, last \"%2\", history [%3]")
        .arg(seen.count)
        .arg(seen.last, seen.history.join(QStringLiteral(", ")));
}

bool matches(const E2eSeen &seen, const QStringList &expected)
{
    // expected must not be empty, because last() needs an element. The exact count makes one
    // surplus value fail, even if the last one is right.
    if (!seen.ok || seen.count != expected.size() || seen.last != expected.last())
        return false;
    // Peers without a history are judged by count and last value alone.
    return !seen.hasHistory || seen.history == expected;
}

} // namespace

void e2eRunValueRow(E2ePeer &peer, int destination)
{
    QFETCH(int, inputFormat);
    QFETCH(QList<E2eFrame>, frames);
    QFETCH(QStringList, expected);

    E2eGateway gateway;
    QVERIFY(gateway.isValid());
    // Destination 0 is the default: leaving it out shows that the run stores it.
    if (destination != 0)
        gateway.settings.insert(QStringLiteral("destination"), destination);
    // Format 0 is left out too, but unlike the destination it is not added to wanted below, so the
    // program must not store it.
    if (inputFormat != 0)
        gateway.settings.insert(QStringLiteral("inputFormat"), inputFormat);
    QVERIFY2(peer.prepare(gateway), qPrintable(peer.error));
    // Copied after prepare(), so the peer's own settings are part of the final comparison.
    const QMap<QString, QVariant> prepared = gateway.settings;
    QVERIFY2(gateway.start(peer.wrapper()), qPrintable(gateway.error));

    E2eCompanion companion;
    QVERIFY2(companion.connectTo(gateway.tcpPort()), qPrintable(gateway.output()));
    QVERIFY2(peer.waitUntilReady(gateway, companion),
             qPrintable(peer.error + QLatin1Char('\n') + gateway.output()));
    QVERIFY2(companion.sendFrames(frames),
             qPrintable(companion.socket.errorString() + QLatin1Char('\n') + gateway.output()));

    E2eSeen seen;
    // seen outlives the lambda, so after a time-out the report shows the last observation.
    const bool arrived = QTest::qWaitFor(
        [&] {
            seen = peer.observe();
            return matches(seen, expected);
        },
        15000);
    const QString report = QStringLiteral("expected [%1], %2\n%3")
                               .arg(expected.join(QStringLiteral(", ")), describe(seen), gateway.output());
    QVERIFY2(arrived, qPrintable(report));
    QVERIFY2(gateway.isRunning(), qPrintable(gateway.output()));

    companion.disconnect();
    QVERIFY2(gateway.quit(), qPrintable(gateway.error + QLatin1Char('\n') + gateway.output()));

    // The run stores the destination and the frame port it listened on and
    // leaves everything else as it found it.
    QMap<QString, QString> wanted;
    for (auto it = prepared.cbegin(); it != prepared.cend(); ++it)
        wanted.insert(it.key(), it.value().toString());
    wanted.insert(QStringLiteral("destination"), QString::number(destination));
    wanted.insert(QStringLiteral("tcpPort"), QString::number(gateway.tcpPort()));
    // Map equality also fails on surplus keys, so any other setting the program stored shows up
    // here.
    QCOMPARE(gateway.storedSettings(), wanted);
}
