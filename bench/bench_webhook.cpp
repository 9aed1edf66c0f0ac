// The webhook under a burst of values: 20,000 values handed to RestApi at once,
// posted to a loopback receiver that either answers every POST at once or
// accepts connections and never answers. Reported: the process's memory
// before, at its peak and after, the pending POSTs and log lines, the longest
// stall of the endpoint's event loop, and a polling client's GET /value
// latency during the burst against the same client's with no burst (the
// reference, measured in the same run). The POST time-out is set to 5 s to keep
// the run short. Usage: bench_webhook [values] (default 20000).

#include "benchutil.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QMap>
#include <QNetworkReply>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

Latencies poll(quint16 port, double seconds)
{
    std::vector<double> all;
    std::size_t failed = 0;
    const auto begin = Clock::now();
    while (msSince(begin) < seconds * 1000 && all.size() + failed < 100000) {
        const double us = loopbackRequest(port);
        if (us < 0)
            ++failed;
        else
            all.push_back(us);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return summarize(std::move(all), failed, 1000.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int values = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 200000) : 20000;

    RestApi api;
    api.setListenAddress(QHostAddress::LocalHost);
    api.setWebhookTimeout(5000);
    long logLines = 0;
    QMap<QString, int> lines;
    QObject::connect(&api, &RestApi::logMessage, &app, [&](const QString &line) {
        ++logLines;
        ++lines[line];
    });

    WebhookReceivers receivers;
    if (!receivers.ok())
        return 1;

    std::atomic<long long> maxGapUs{0};
    auto last = Clock::now();
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, &app, [&] {
        const auto now = Clock::now();
        const long long gap = std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
        last = now;
        if (gap > maxGapUs)
            maxGapUs = gap;
    });
    ticker.start(1);

    std::printf("%d values at once to a loopback webhook; POST time-out 5 s\n", values);
    std::printf("%-10s %9s %9s %9s %8s %8s %9s %9s %10s %10s %10s\n", "receiver", "RSS0 kB", "peak kB", "end kB",
                "pending", "log", "hand ms", "stall ms", "GET p99", "idle p99", "GET max");

    int status = 0;
    for (const bool silent : {false, true}) {
        RestConfig config;
        config.enabled = true;
        config.port = 0;
        config.webhookEnabled = true;
        const quint16 hookPort = silent ? receivers.silentPort : receivers.answeringPort;
        config.webhookUrl = QStringLiteral("http://127.0.0.1:%1/hook").arg(hookPort);
        if (!api.configure(config))
            return 1;
        const quint16 port = listeningPort(api);

        // The reference: the same polling client while no value comes.
        Latencies idle;
        Latencies during;
        std::atomic<int> phase{0};
        std::thread client([&] {
            idle = poll(port, 1.5);
            phase = 1;
            during = poll(port, 8);
            phase = 2;
        });
        while (phase == 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

        const long rss0 = rssKb();
        long peak = rss0;
        long maxPending = 0;
        logLines = 0;
        lines.clear();
        maxGapUs = 0;
        last = Clock::now();
        const auto handOver = Clock::now();
        for (int i = 0; i < values; ++i)
            api.setValue(QString::number(i));
        // The hand-over itself holds the loop as long as it takes; what counts
        // is what the pending POSTs cost afterwards.
        const double handOverMs = msSince(handOver);
        maxGapUs = 0;
        last = Clock::now();
        const auto begin = Clock::now();
        while (phase != 2 && msSince(begin) < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            peak = std::max(peak, rssKb());
            maxPending = std::max<long>(maxPending, long(api.findChildren<QNetworkReply *>().size()));
        }
        client.join();
        const long end = rssKb();
        std::printf("%-10s %9ld %9ld %9ld %8ld %8ld %9.1f %9.1f %10.3f %10.3f %10.3f\n",
                    silent ? "silent" : "answering", rss0, peak, end, maxPending, logLines, handOverMs,
                    double(maxGapUs) / 1000.0, during.p99, idle.p99, during.max);
        for (auto it = lines.cbegin(); it != lines.cend(); ++it)
            std::printf("    %5d x %s\n", it.value(), qPrintable(it.key()));
        lines.clear();
        std::fflush(stdout);
        if (during.failed > 0 || maxPending > RestApi::defaultMaxPendingPosts)
            status = 1;
    }
    std::printf("answering receiver took %ld POSTs\n", receivers.answered.load());
    return status;
}
