// Two figures of the MQTT publisher, each beside a reference measured in the
// same run:
// 1. memory: 20,000 values of 4 KB published to a broker that has stopped
//    reading, against the same packets written to a bare QTcpSocket;
// 2. rate: 100,000 values at QoS 0 through a local mosquitto to a subscriber,
//    against mosquitto_pub sending the same values to the same broker.
#include "../tests/mqtttestbroker.h"
#include "benchutil.h"
#include "mqttpublisher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <cstdio>

namespace {

// Accepts one connection, answers its CONNECT with a CONNACK and then reads
// nothing more, so that whatever is sent piles up at the sender.
class StalledBroker : public QObject
{
public:
    // Port 0 lets the system choose a free port, which callers read back with server.serverPort().
    // Returns false if the bind fails.
    bool listen()
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            peer = server.nextPendingConnection();
            connect(peer, &QIODevice::readyRead, this, [this] {
                if (answered)
                    return;
                peer->readAll();
                // A CONNACK of type 0x20 with two bytes following: no session present, return code
                // 0 for accepted. The length 4 must be given because the literal contains zero
                // bytes; without it QByteArray would stop after the first two.
                peer->write(QByteArray("\x20\x02\x00\x00", 4));
                peer->flush();
                answered = true;
                // With a one-byte read buffer Qt stops pulling data from the kernel, so the
                // receive window fills and TCP holds the sender back. Otherwise the unread data
                // would collect in this socket, inside the same process whose RSS is being
                // measured.
                peer->setReadBufferSize(1);
            });
        });
        return server.listen(QHostAddress::LocalHost, 0);
    }

    QTcpServer server;
    QPointer<QTcpSocket> peer;
    bool answered = false;
};

MqttConfig publisherConfig(quint16 port, const QString &topic)
{
    MqttConfig config;
    config.enabled = true;
    config.port = port;
    config.topic = topic;
    return config;
}

// Configures the publisher and waits for its connection; the values it drops
// at its send bound are counted into dropped from then on.
bool connectCountingDrops(MqttPublisher &publisher, const MqttConfig &config, int &dropped)
{
    QObject::connect(&publisher, &MqttPublisher::logMessage, [&dropped](const QString &line) {
        // Drops are known only from this log prefix, one per matching line. If the publisher's
        // message is reworded, dropped stays 0 and all values are reported as taken.
        if (line.startsWith(QStringLiteral("MQTT: broker not reading")))
            ++dropped;
    });
    publisher.configure(config);
    // qWaitFor runs the event loop while it waits, which the handshake needs. It returns as soon
    // as the publisher is connected, or false after 10 s.
    return QTest::qWaitFor([&] { return publisher.connected; }, 10000);
}

struct MemoryFigure
{
    qint64 growthKiB = 0;
    int accepted = 0;
};

constexpr int StalledValues = 20000;

QString bigValue(int i)
{
    // Zero-padding makes every value 4000 characters long yet distinct: 42 becomes 3998 zeros
    // followed by "42". Equal lengths keep the packets comparable.
    return QString::number(i).rightJustified(4000, u'0');
}

// Both runs share one process, so the publisher and its broker stay alive until the function
// returns. Freeing them before the second run could let the bare socket reuse their memory and
// show too little growth. Returns false if either side cannot listen or connect.
bool memoryWithStalledBroker(MemoryFigure &publisherFigure, MemoryFigure &bareFigure)
{
    StalledBroker broker;
    if (!broker.listen())
        return false;
    MqttPublisher publisher;
    int dropped = 0;
    const MqttConfig config = publisherConfig(broker.server.serverPort(), QStringLiteral("tandrel/bench"));
    if (!connectCountingDrops(publisher, config, dropped))
        return false;

    // The baseline is taken once connected, so the cost of setting up the connection is not
    // counted as growth.
    qint64 before = rssKb();
    for (int i = 0; i < StalledValues; ++i)
        publisher.publish(bigValue(i));
    // Gives the event loop time to handle pending socket work before the RSS is read.
    QTest::qWait(200);
    publisherFigure.growthKiB = rssKb() - before;
    publisherFigure.accepted = StalledValues - dropped;

    // The reference: the same packets handed to a socket with no bound.
    StalledBroker bareBroker;
    if (!bareBroker.listen())
        return false;
    QTcpSocket bare;
    bare.connectToHost(QHostAddress::LocalHost, bareBroker.server.serverPort());
    if (!bare.waitForConnected(5000))
        return false;
    bare.write(MqttPublisher::connectPacket(config));
    bare.flush();
    // Values may be sent only after the broker has answered, because the same handler then limits
    // its reading. Sent earlier, they could be read along with the CONNECT.
    if (!QTest::qWaitFor([&] { return bareBroker.answered; }, 5000))
        return false;
    before = rssKb();
    for (int i = 0; i < StalledValues; ++i) {
        bare.write(MqttPublisher::publishPacket(config.topic, 0, false, 0, bigValue(i).toUtf8()));
        // flush() passes on what the kernel accepts; the rest stays in the socket's write buffer,
        // which has no limit. With a stalled peer nearly all of the 80 MB ends up there.
        bare.flush();
    }
    QTest::qWait(200);
    bareFigure.growthKiB = rssKb() - before;
    bareFigure.accepted = StalledValues;
    // abort() discards the queued bytes. A graceful disconnect would first try to send them to a
    // peer that never reads.
    bare.abort();
    return true;
}

// Waits until the subscriber has `count` messages, or nothing more has come for
// two seconds; returns when the last one arrived, on `clock`.
qint64 waitForDelivery(const MqttTestSubscriber &subscriber, qsizetype count, const QElapsedTimer &clock)
{
    qsizetype seen = subscriber.messages.size();
    qint64 deliveredMs = clock.elapsed();
    // The two seconds count from the last arrival, not from the start, so a slow but steady run is
    // not cut off. If messages stop at 99,990 after 3000 ms, the loop ends near 5000 ms but 3000
    // is returned, leaving the idle wait out of the rate.
    while (seen < count && clock.elapsed() - deliveredMs < 2000) {
        QTest::qWait(5);
        if (subscriber.messages.size() != seen) {
            seen = subscriber.messages.size();
            deliveredMs = clock.elapsed();
        }
    }
    return deliveredMs;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    MemoryFigure publisherMemory;
    MemoryFigure bareMemory;
    if (!memoryWithStalledBroker(publisherMemory, bareMemory)) {
        std::fprintf(stderr, "stalled-broker run failed\n");
        return 1;
    }
    std::printf("broker not reading, %d values of 4 KB offered (%.1f MB):\n", StalledValues,
                StalledValues * 4008 / 1e6);
    std::printf("  publisher:       RSS +%lld KiB, %d values taken, %d dropped\n",
                static_cast<long long>(publisherMemory.growthKiB), publisherMemory.accepted,
                StalledValues - publisherMemory.accepted);
    std::printf("  bare QTcpSocket: RSS +%lld KiB, %d values taken (reference, no bound)\n",
                static_cast<long long>(bareMemory.growthKiB), bareMemory.accepted);
    // The lower limit of 1 avoids a division by zero, or a negative divisor, when the bare
    // socket's RSS did not grow.
    std::printf("  ratio publisher / bare socket: %.3f\n",
                double(publisherMemory.growthKiB) / double(qMax<qint64>(bareMemory.growthKiB, 1)));

    constexpr int Values = 100000;
    MqttTestBroker broker;
    // A max_queued_messages of 0 removes mosquitto's limit on the messages queued for a client, so
    // a subscriber that falls behind does not lose values to that limit.
    if (!broker.start(QStringLiteral("allow_anonymous true\nmax_queued_messages 0"))) {
        std::fprintf(stderr, "mosquitto did not start: %s\n", qPrintable(broker.output()));
        return 1;
    }

    // Reference: mosquitto_pub sends one message per line of its input.
    const QString referenceTopic = QStringLiteral("tandrel/bench/reference");
    MqttTestSubscriber referenceSubscriber;
    // The subscriber must be ready before anything is published, since QoS 0 messages are not kept
    // for one that comes later.
    if (!referenceSubscriber.start(broker.port(), referenceTopic, {QStringLiteral("-q"), QStringLiteral("0")})) {
        std::fprintf(stderr, "mosquitto_sub did not subscribe\n");
        return 1;
    }
    // The input is built before the clock starts, so formatting is not timed. The texts match
    // those published below: i = 3 gives "1.5".
    QByteArray lines;
    for (int i = 0; i < Values; ++i)
        lines += QByteArray::number(i * 0.5, 'f', 1) + '\n';
    QProcess mosquittoPub;
    QElapsedTimer clock;
    // Started before the process, so the reference time includes mosquitto_pub's launch and
    // connection.
    clock.start();
    mosquittoPub.start(QStringLiteral("mosquitto_pub"),
                       {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                        QString::number(broker.port()), QStringLiteral("-q"), QStringLiteral("0"),
                        QStringLiteral("-t"), referenceTopic, QStringLiteral("-l")});
    if (!mosquittoPub.waitForStarted(5000)) {
        std::fprintf(stderr, "mosquitto_pub did not start\n");
        return 1;
    }
    mosquittoPub.write(lines);
    // The channel closes only after the queued lines are written, which happens as waitForDelivery
    // runs the event loop. The end of input then makes mosquitto_pub exit.
    mosquittoPub.closeWriteChannel();
    const qint64 referenceMs = waitForDelivery(referenceSubscriber, Values, clock);
    mosquittoPub.waitForFinished(5000);
    const qsizetype referenceReceived = referenceSubscriber.messages.size();

    const QString topic = QStringLiteral("tandrel/bench");
    MqttTestSubscriber subscriber;
    if (!subscriber.start(broker.port(), topic, {QStringLiteral("-q"), QStringLiteral("0")})) {
        std::fprintf(stderr, "mosquitto_sub did not subscribe\n");
        return 1;
    }
    MqttPublisher publisher;
    int dropped = 0;
    if (!connectCountingDrops(publisher, publisherConfig(broker.port(), topic), dropped)) {
        std::fprintf(stderr, "publisher did not connect\n");
        return 1;
    }

    // One clock serves both figures: publishMs ends when the last publish call returns,
    // deliveredMs when the last message reaches the subscriber.
    clock.restart();
    for (int i = 0; i < Values; ++i)
        publisher.publish(QString::number(i * 0.5, 'f', 1));
    const qint64 publishMs = clock.elapsed();
    const qint64 deliveredMs = waitForDelivery(subscriber, Values, clock);

    // Only received messages count, so losses lower the rate: 90,000 received in 2000 ms gives
    // 45,000 values/s. The lower limit of 1 ms avoids a division by zero.
    const double rate = subscriber.messages.size() * 1000.0 / qMax<qint64>(deliveredMs, 1);
    const double referenceRate = referenceReceived * 1000.0 / qMax<qint64>(referenceMs, 1);
    std::printf("%d values at QoS 0 through mosquitto to a subscriber:\n", Values);
    std::printf("  publisher:     %lld received in %lld ms: %.0f values/s end to end "
                "(publish calls took %lld ms: %.0f values/s; %d dropped at the send bound)\n",
                static_cast<long long>(subscriber.messages.size()), static_cast<long long>(deliveredMs), rate,
                static_cast<long long>(publishMs), Values * 1000.0 / qMax<qint64>(publishMs, 1), dropped);
    std::printf("  mosquitto_pub: %lld received in %lld ms: %.0f values/s end to end (reference)\n",
                static_cast<long long>(referenceReceived), static_cast<long long>(referenceMs), referenceRate);
    std::printf("  ratio publisher / mosquitto_pub: %.2f\n", rate / qMax(referenceRate, 1.0));
    return 0;
}
