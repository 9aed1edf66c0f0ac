// Writes values into the Modbus slave while a libmodbus master polls it, and
// reports the write rate and the master's read latency.
#include "modbusslave.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>

#include <modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr int ValueCount = 100000;
constexpr int CounterAddress = 10;

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

double percentile(std::vector<double> sorted, double p)
{
    if (sorted.empty())
        return 0.0;
    std::sort(sorted.begin(), sorted.end());
    const auto index = std::min(sorted.size() - 1, std::size_t(p * double(sorted.size() - 1) + 0.5));
    return sorted[index];
}

struct Master
{
    std::atomic<bool> running{ true };
    std::vector<double> latenciesUs;
    int failures = 0;
    int lastCounter = -1;

    void run(quint16 port)
    {
        modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
        modbus_set_slave(ctx, 1);
        modbus_set_response_timeout(ctx, 5, 0);
        if (modbus_connect(ctx) == -1) {
            std::fprintf(stderr, "master: connect failed: %s\n", modbus_strerror(errno));
            modbus_free(ctx);
            QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                      Qt::QueuedConnection);
            return;
        }
        uint16_t words[CounterAddress + 1];
        while (running) {
            const auto begin = std::chrono::steady_clock::now();
            const int rc = modbus_read_registers(ctx, 0, CounterAddress + 1, words);
            const auto end = std::chrono::steady_clock::now();
            if (rc == CounterAddress + 1)
                latenciesUs.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
            else if (++failures == 1)
                std::fprintf(stderr, "master: read failed: %s\n", modbus_strerror(errno));
        }
        // One read after the last write, to check that every value was counted.
        if (modbus_read_registers(ctx, 0, CounterAddress + 1, words) == CounterAddress + 1)
            lastCounter = words[CounterAddress];
        modbus_close(ctx);
        modbus_free(ctx);
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                  Qt::QueuedConnection);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    ModbusConfig config;
    config.tcpPort = freeLoopbackPort();
    config.dataFormat = 2;
    config.counterEnabled = true;
    config.counterAddress = CounterAddress;

    ModbusSlave slave;
    QObject::connect(&slave, &ModbusSlave::logMessage, [](const QString &line) {
        std::printf("%s\n", qPrintable(line));
    });

    // The bare cost of one write, without a master or an event loop between writes.
    if (!slave.start(config))
        return 1;
    QElapsedTimer bare;
    bare.start();
    for (int i = 0; i < ValueCount; ++i)
        slave.writeValue(QString::number(i * 0.25));
    const double bareSeconds = double(bare.nsecsElapsed()) / 1e9;
    std::printf("bare writes:          %d values in %.3f s = %.0f values/s\n", ValueCount, bareSeconds,
                ValueCount / bareSeconds);

    // Values arrive one per pass of the event loop, as frames from the listener
    // would, so the slave serves the polling master in between.
    if (!slave.start(config))
        return 1;
    Master master;
    std::thread masterThread([&] { master.run(config.tcpPort); });

    int written = 0;
    QElapsedTimer clock;
    QTimer feeder;
    feeder.setInterval(0);
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        slave.writeValue(QString::number(written * 0.25));
        if (++written == ValueCount) {
            feeder.stop();
            QCoreApplication::quit();
        }
    });
    clock.start();
    feeder.start();
    QCoreApplication::exec();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;

    // The master's last read needs the event loop; its thread ends the loop
    // once it has the answer.
    master.running = false;
    QCoreApplication::exec();
    masterThread.join();

    std::printf("event-loop writes:    %d values in %.3f s = %.0f values/s\n", ValueCount, seconds,
                ValueCount / seconds);
    std::printf("master reads:         %zu (%d failed), %.0f reads/s\n", master.latenciesUs.size(),
                master.failures, double(master.latenciesUs.size()) / seconds);
    std::printf("master read latency:  median %.1f us, p99 %.1f us, max %.1f us\n",
                percentile(master.latenciesUs, 0.5), percentile(master.latenciesUs, 0.99),
                percentile(master.latenciesUs, 1.0));
    // The counter is never reset, so it runs on from the bare writes.
    const int expected = (2 * ValueCount) % 65536;
    std::printf("counter after run:    %d (expected %d)\n", master.lastCounter, expected);
    return master.lastCounter == expected ? 0 : 1;
}
