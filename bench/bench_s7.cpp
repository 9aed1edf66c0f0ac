// Writes values through S7Client into a local Snap7 server on 127.0.0.1:102 and
// reports the write rate and how long one writeValue blocks its caller.
// Port 102 is fixed by the protocol: do not run this while the S7 tests run.
#include "s7client.h"

#include <snap7.h>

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

Result run(bool counterEnabled)
{
    S7Client client;
    int failures = 0;
    QObject::connect(&client, &S7Client::logMessage, [&failures](const QString &line) {
        const bool fine = line.startsWith(QStringLiteral("S7: wrote "))
                          || line.startsWith(QStringLiteral("S7: connected "));
        if (!fine)
            ++failures;
    });

    S7Config config;
    config.ip = QStringLiteral("127.0.0.1");
    config.enabled = true;
    config.counterEnabled = counterEnabled;
    client.configure(config);

    std::vector<qint64> nanos;
    nanos.reserve(kValues);
    QElapsedTimer total;
    total.start();
    for (int i = 0; i < kValues; ++i) {
        const QString text = QString::number(i * 0.25);
        QElapsedTimer one;
        one.start();
        client.writeValue(text);
        nanos.push_back(one.nsecsElapsed());
    }
    const qint64 totalNs = total.nsecsElapsed();

    std::sort(nanos.begin(), nanos.end());
    const auto at = [&nanos](double q) {
        return nanos[static_cast<size_t>(q * static_cast<double>(nanos.size() - 1))] / 1000.0;
    };
    return {kValues * 1e9 / static_cast<double>(totalNs), at(0.5), at(0.99), failures};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    std::vector<unsigned char> db(64, 0);
    S7Object server = Srv_Create();
    Srv_RegisterArea(server, srvAreaDB, 1, db.data(), static_cast<int>(db.size()));
    const int started = Srv_StartTo(server, "127.0.0.1");
    if (started != 0) {
        char text[256] = {};
        Srv_ErrorText(started, text, sizeof(text));
        std::fprintf(stderr, "Snap7 server on 127.0.0.1:102 did not start: %s\n", text);
        Srv_Destroy(&server);
        return 1;
    }

    for (const bool counter : {false, true}) {
        const Result r = run(counter);
        std::printf("%d values, REAL%s: %.0f writes/s, writeValue median %.1f us, p99 %.1f us, failures %d\n",
                    kValues, counter ? " + counter" : "", r.perSecond, r.medianUs, r.p99Us, r.failures);
    }

    Srv_Stop(server);
    Srv_Destroy(&server);
    return 0;
}
