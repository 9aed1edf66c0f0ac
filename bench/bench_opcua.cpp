// Writes 100,000 values into a running OpcUaServer, a small batch every
// millisecond as a fast stream would deliver them, while an open62541 client on
// another thread reads the Double variable back to back. Prints the update rate
// and the read latency, which the 20 ms iteration period bounds.
#include "opcuaserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// At 10 values per 1 ms turn this takes 10,000 turns, so the run lasts at least about 10 s.
constexpr int Updates = 100000;
// About 10,000 values a second: a fast stream that still leaves the reader
// hundreds of reads to measure.
constexpr int UpdatesPerTurn = 10;
constexpr int TurnIntervalMs = 1;

struct ReaderResult
{
    UA_StatusCode connect = UA_STATUSCODE_GOOD;
    int failedReads = 0;
    // Written values run from 1 to Updates, so -1 means that no read has succeeded.
    double lastValue = -1;
    std::vector<double> latenciesMs;
};

// Takes the samples by value because it sorts them, leaving the caller's order alone. p runs from
// 0 to 1 and picks the nearest sample: with five samples, 0.5 gives index 2 and 1.0 gives index 4,
// the maximum. No samples give 0.
double percentile(std::vector<double> sorted, double p)
{
    if (sorted.empty())
        return 0;
    std::sort(sorted.begin(), sorted.end());
    const auto index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[index];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    // Port 0 makes the system pick a free port. The inner scope closes the probe before the server
    // binds the same number.
    quint16 port = 0;
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0)) {
            std::fprintf(stderr, "no free port: %s\n", qPrintable(probe.errorString()));
            return 1;
        }
        port = probe.serverPort();
    }

    OpcUaServer server;
    long long logLines = 0;
    QObject::connect(&server, &OpcUaServer::logMessage, &app, [&](const QString &) { ++logLines; });
    OpcUaConfig config;
    config.enabled = true;
    config.port = port;
    config.counterEnabled = true;
    QElapsedTimer startTimer;
    startTimer.start();
    if (!server.configure(config))
        return 1;
    const double startMs = static_cast<double>(startTimer.nsecsElapsed()) / 1e6;

    std::atomic<bool> connected{false};
    std::atomic<bool> stopReading{false};
    std::atomic<bool> readerDone{false};
    ReaderResult reader;
    std::thread readerThread([&] {
        UA_ClientConfig cc;
        // UA_ClientConfig_setDefault looks at fields that are already set, so the struct must be
        // zeroed first. The logger goes in before that call so that it is kept, limiting output to
        // errors.
        std::memset(&cc, 0, sizeof cc);
        cc.logging = UA_Log_Stdout_new(UA_LOGLEVEL_ERROR);
        UA_ClientConfig_setDefault(&cc);
        UA_Client *client = UA_Client_newWithConfig(&cc);
        const QByteArray url = "opc.tcp://127.0.0.1:" + QByteArray::number(port);
        reader.connect = UA_Client_connect(client, url.constData());
        // Set even when connecting failed, because the feeder waits for it. The read loop is then
        // skipped, lastValue stays -1, and the feeder gives up 60 s after its first batch.
        connected = true;
        // UA_NODEID_STRING does not copy the text, so the id points at the literal and must not be
        // cleared.
        const UA_NodeId id = UA_NODEID_STRING(1, const_cast<char *>("Value"));
        while (reader.connect == UA_STATUSCODE_GOOD && !stopReading) {
            UA_Variant value;
            UA_Variant_init(&value);
            const auto t0 = std::chrono::steady_clock::now();
            const UA_StatusCode status = UA_Client_readValueAttribute(client, id, &value);
            const auto t1 = std::chrono::steady_clock::now();
            // The type is checked before the cast below; an answer that is not a scalar Double
            // counts as a failed read.
            if (status == UA_STATUSCODE_GOOD && UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_DOUBLE])) {
                reader.latenciesMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                reader.lastValue = *static_cast<UA_Double *>(value.data);
            } else {
                ++reader.failedReads;
            }
            // Frees the data held by the variant on both paths, so the value has to be copied out
            // before this.
            UA_Variant_clear(&value);
        }
        UA_Client_disconnect(client);
        UA_Client_delete(client);
        // Set last, after the disconnect, so the main event loop is still running while the client
        // closes its session.
        readerDone = true;
    });

    int written = 0;
    qint64 updateNs = 0;
    QElapsedTimer wall;
    QTimer feeder;
    feeder.setTimerType(Qt::PreciseTimer);
    feeder.setInterval(TurnIntervalMs);
    QObject::connect(&feeder, &QTimer::timeout, &app, [&] {
        if (!connected)
            return;
        if (written == 0)
            wall.start();
        if (written < Updates) {
            QElapsedTimer batch;
            batch.start();
            // The counter is raised before use, so the values are 1 to 100000 and the last one
            // equals Updates, which the end checks rely on.
            for (int i = 0; i < UpdatesPerTurn && written < Updates; ++i)
                server.updateValue(QString::number(++written));
            updateNs += batch.nsecsElapsed();
            return;
        }
        // Let the reader see the last value before it stops.
        if (reader.lastValue < Updates && !stopReading && wall.elapsed() < 60000)
            return;
        // Repeated on later ticks until readerDone is set. Joining the thread here instead would
        // block the event loop while the client may still be waiting for an answer.
        stopReading = true;
        if (readerDone)
            app.quit();
    });
    feeder.start();
    app.exec();
    readerThread.join();
    // Taken after the join, so it also covers the wait for the last value to be read and the
    // client's disconnect.
    const double wallMs = static_cast<double>(wall.nsecsElapsed()) / 1e6;

    QElapsedTimer stopTimer;
    stopTimer.start();
    server.configure(OpcUaConfig());
    const double stopMs = static_cast<double>(stopTimer.nsecsElapsed()) / 1e6;

    const double updateMs = static_cast<double>(updateNs) / 1e6;
    std::printf("open62541 %s, iteration period 20 ms\n", UA_OPEN62541_VERSION);
    // updateMs is the time spent in the batches alone, including number formatting: 50 ms in total
    // would give 2,000,000 updates/s at 0.5 us each.
    std::printf("updates: %d in %.1f ms inside updateValue -> %.0f updates/s (%.1f us each); "
                "%.0f updates/s wall-clock as paced; %lld log lines\n",
                Updates, updateMs, Updates / (updateMs / 1000.0), updateMs * 1000.0 / Updates,
                Updates / (wallMs / 1000.0), logLines);
    std::printf("client reads: %zu answered, %d failed, last value read %.0f (connect %s)\n",
                reader.latenciesMs.size(), reader.failedReads, reader.lastValue, UA_StatusCode_name(reader.connect));
    std::printf("read latency: median %.2f ms, 99th percentile %.2f ms, max %.2f ms\n",
                percentile(reader.latenciesMs, 0.5), percentile(reader.latenciesMs, 0.99),
                percentile(reader.latenciesMs, 1.0));
    std::printf("server start (configure) %.1f ms, stop (configure disabled) %.1f ms\n", startMs, stopMs);
    // Success needs a connection and the final value read back. Failed reads or skipped values
    // along the way do not change the exit code.
    return reader.connect == UA_STATUSCODE_GOOD && reader.lastValue == Updates ? 0 : 1;
}
