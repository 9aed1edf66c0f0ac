// A PLC that stops answering, with a value every 250 ms: how long S7Client holds
// its calling (GUI) thread in each 5 s, against a bare Cli_DBWrite to the same
// PLC measured in the same run. Two such PLCs: one that answers the connection
// and then never a write, and one that accepts TCP and never answers at all.
#include "s7client.h"
#include "s7testplc.h"

#include <snap7.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kIntervalMs = 250;
constexpr qint64 kWindowMs = 5000;
constexpr qint64 kRunMs = 30000;
constexpr qint32 kTimeoutMs = 1500;

struct Held
{
    qint64 maxPerWindowMs = 0;
    double meanPerWindowMs = 0;
    int values = 0;
};

// Feeds values every kIntervalMs for kRunMs through `write` and adds up, per 5 s
// window, how long the calls held the thread.
template<typename Write>
Held feed(Write &&write)
{
    std::vector<qint64> windows(size_t(kRunMs / kWindowMs), 0);
    QElapsedTimer clock;
    clock.start();
    int values = 0;
    QEventLoop loop;
    QTimer feeder;
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        const qint64 start = clock.elapsed();
        if (start >= kRunMs) {
            loop.quit();
            return;
        }
        write(++values);
        windows[size_t(start / kWindowMs)] += clock.elapsed() - start;
    });
    feeder.start(kIntervalMs);
    loop.exec();

    Held held;
    held.values = values;
    for (const qint64 ms : windows) {
        held.maxPerWindowMs = std::max(held.maxPerWindowMs, ms);
        held.meanPerWindowMs += double(ms) / double(windows.size());
    }
    return held;
}

S7Object bareClient(quint16 port)
{
    S7Object raw = Cli_Create();
    qint32 timeout = kTimeoutMs;
    Cli_SetParam(raw, p_i32_SendTimeout, &timeout);
    Cli_SetParam(raw, p_i32_RecvTimeout, &timeout);
    Cli_SetParam(raw, p_u16_RemotePort, &port);
    return raw;
}

Held throughClient(quint16 port)
{
    S7Client client;
    S7Config config;
    config.ip = QStringLiteral("127.0.0.1");
    config.port = port;
    config.enabled = true;
    client.configure(config);
    return feed([&client](int value) { client.writeValue(QString::number(value)); });
}

void report(const char *what, const Held &held, double bareWriteMs)
{
    std::printf("%-44s held %5lld ms max, %7.1f ms mean per 5 s (%.2f x one bare write), %d values\n", what,
                static_cast<long long>(held.maxPerWindowMs), held.meanPerWindowMs,
                double(held.maxPerWindowMs) / bareWriteMs, held.values);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    PlcStandIn mute("127.0.0.1", PlcStandIn::Writes::Unanswered);
    SilentPeer silent;
    if (mute.start() != 0 || !silent.listen()) {
        std::fprintf(stderr, "the loopback PLC stand-ins did not start\n");
        return 1;
    }

    // Reference: the library's own write to the same PLC, one call, then one
    // call for every value as a writer without a hold-off would make.
    S7Object raw = bareClient(mute.port());
    if (Cli_ConnectTo(raw, "127.0.0.1", 0, 1) != 0) {
        std::fprintf(stderr, "the bare client did not connect\n");
        return 1;
    }
    char bytes[4] = {};
    QElapsedTimer one;
    one.start();
    Cli_DBWrite(raw, 1, 0, 4, bytes);
    const double bareWriteMs = double(one.elapsed());
    const Held bare = feed([raw](int) {
        char value[4] = {};
        Cli_DBWrite(raw, 1, 0, 4, value);
    });
    Cli_Disconnect(raw);
    Cli_Destroy(&raw);

    std::printf("reference: one bare Cli_DBWrite to the unanswering PLC: %.0f ms\n", bareWriteMs);
    report("bare Cli_DBWrite for every value", bare, bareWriteMs);
    report("S7Client, PLC answers no write", throughClient(mute.port()), bareWriteMs);
    report("S7Client, peer accepts TCP, answers nothing", throughClient(silent.port()), bareWriteMs);
    return 0;
}
