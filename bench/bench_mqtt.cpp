// Publishes 100,000 values at QoS 0 to a local mosquitto and reports the rate
// and how many of them a subscriber received.
#include "../tests/mqtttestbroker.h"
#include "mqttpublisher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    constexpr int Values = 100000;
    const QString topic = QStringLiteral("tandrel/bench");

    MqttTestBroker broker;
    if (!broker.start(QStringLiteral("allow_anonymous true\nmax_queued_messages 0"))) {
        std::fprintf(stderr, "mosquitto did not start: %s\n", qPrintable(broker.output()));
        return 1;
    }
    MqttTestSubscriber subscriber;
    if (!subscriber.start(broker.port(), topic, {QStringLiteral("-q"), QStringLiteral("0")})) {
        std::fprintf(stderr, "mosquitto_sub did not subscribe\n");
        return 1;
    }

    MqttPublisher publisher;
    MqttConfig config;
    config.enabled = true;
    config.port = broker.port();
    config.topic = topic;
    publisher.configure(config);
    if (!QTest::qWaitFor([&] { return publisher.connected; }, 10000)) {
        std::fprintf(stderr, "publisher did not connect\n");
        return 1;
    }

    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < Values; ++i)
        publisher.publish(QString::number(i * 0.5, 'f', 1));
    const qint64 publishMs = clock.elapsed();

    // Let the socket drain and the subscriber catch up; stop once nothing more
    // has arrived for two seconds.
    qsizetype seen = subscriber.messages.size();
    qint64 deliveredMs = clock.elapsed();
    while (seen < Values && clock.elapsed() - deliveredMs < 2000) {
        QTest::qWait(5);
        if (subscriber.messages.size() != seen) {
            seen = subscriber.messages.size();
            deliveredMs = clock.elapsed();
        }
    }

    std::printf("published %d values at QoS 0 in %lld ms: %.0f values/s (publish calls)\n", Values,
                static_cast<long long>(publishMs), Values * 1000.0 / qMax<qint64>(publishMs, 1));
    std::printf("subscriber received %lld of %d values, the last %lld ms after the first publish: %.0f values/s end to end\n",
                static_cast<long long>(subscriber.messages.size()), Values, static_cast<long long>(deliveredMs),
                subscriber.messages.size() * 1000.0 / qMax<qint64>(deliveredMs, 1));
    return 0;
}
