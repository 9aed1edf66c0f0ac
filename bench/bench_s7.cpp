// Writes values through S7Client into a local Snap7 server on a free loopback
// port and reports the write rate and how long one writeValue blocks its caller.
#include "s7client.h"
#include "s7testplc.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kValues = 10000;

struct Result
{
    double perSecond;
    double medianUs;
    double p99Us;
    int failures;
};

Result run(quint16 port, bool counterEnabled)
{
    S7Client client;
    int failures = 0;
    // Failures are inferred from the log: each line that starts with neither prefix adds one, so
    // this counts log lines, not values.
    QObject::connect(&client, &S7Client::logMessage, [&failures](const QString &line) {
        const bool fine = line.startsWith(QStringLiteral("S7: wrote "))
                          || line.startsWith(QStringLiteral("S7: connected "));
        if (!fine)
            ++failures;
    });

    S7Config config;
    config.ip = QStringLiteral("127.0.0.1");
    config.port = port;
    config.enabled = true;
    config.counterEnabled = counterEnabled;
    client.configure(config);

    std::vector<qint64> nanos;
    // Room for every sample up front, so push_back does not reallocate inside the span that total
    // measures.
    nanos.reserve(kValues);
    QElapsedTimer total;
    total.start();
    for (int i = 0; i < kValues; ++i) {
        // Neighbouring values differ, running from 0 to 2499.75. The text is built before one
        // starts, so its cost lowers the write rate but stays out of the per-call latency.
        const QString text = QString::number(i * 0.25);
        QElapsedTimer one;
        one.start();
        client.writeValue(text);
        nanos.push_back(one.nsecsElapsed());
    }
    const qint64 totalNs = total.nsecsElapsed();

    std::sort(nanos.begin(), nanos.end());
    // Picks a quantile by truncated rank, so nanos must already be sorted: for q = 0.99, 0.99 *
    // 9999 = 9899.01 gives index 9899. Dividing by 1000 turns nanoseconds into microseconds.
    const auto at = [&nanos](double q) {
        return nanos[static_cast<size_t>(q * static_cast<double>(nanos.size() - 1))] / 1000.0;
    };
    return {kValues * 1e9 / static_cast<double>(totalNs), at(0.5), at(0.99), failures};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    PlcStandIn plc;
    plc.addBlock(1);
    if (plc.start() != 0) {
        std::fprintf(stderr, "the Snap7 server did not start on 127.0.0.1\n");
        return 1;
    }

    // Both runs share the server, but each builds its own client, so no client object carries
    // over.
    for (const bool counter : {false, true}) {
        const Result r = run(plc.port(), counter);
        std::printf("%d values, REAL%s: %.0f writes/s, writeValue median %.1f us, p99 %.1f us, failures %d\n",
                    kValues, counter ? " + counter" : "", r.perSecond, r.medianUs, r.p99Us, r.failures);
    }
    return 0;
}
