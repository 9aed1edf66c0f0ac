// One arrival of many values, as from a companion catching up after a
// reconnect, taken by TcpListener and handed to RestApi as the value path
// does, with the webhook on a loopback receiver that answers every POST at
// once. First the memory that a receiver which never answers costs: many
// values handed over at once to a webhook that never accepts, the process's
// RSS before and after. Then, per round, the values per second the input
// delivered (from the write of the burst to its last value) beside the POSTs
// per second the receiver got (from the same write until every value's POST
// is answered or dropped), how many of the values' POSTs arrived, and how many
// were dropped at the backlog bound: more values than it holds are dropped by
// design, a burst that fits is delivered whole.
// Usage: bench_webhook_burst [values] [silent values] (default 10000 100000).

#include "benchutil.h"
#include "tcplistener.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkReply>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// "1234.567" and the like, with checksum and terminator.
QByteArray burst(int frames)
{
    QByteArray out;
    for (int i = 0; i < frames; ++i) {
        const QByteArray payload =
            QByteArray::number(1000 + i % 9000) + '.' + QByteArray::number(100 + i % 900);
        out += payload + FrameCodec::checksumText(payload) + FrameCodec::terminator();
    }
    return out;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int values = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 1000000) : 10000;
    const int silentValues = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 1000000) : 100000;
    const int rounds = 5;

    WebhookReceivers receivers;
    if (!receivers.ok())
        return 1;

    TcpListener listener;
    if (!listener.start(0))
        return 1;
    RestApi api;
    api.setListenAddress(QHostAddress::LocalHost);
    long inputValues = 0;
    QObject::connect(&listener, &TcpListener::lineReceived, &api, [&](const QString &line) {
        ++inputValues;
        api.setValue(line);
    });
    long okLines = 0;
    long failedLines = 0;
    QStringList otherLines;
    QObject::connect(&api, &RestApi::logMessage, &app, [&](const QString &line) {
        if (line.startsWith(u"REST: webhook POST \u2192"))
            ++okLines;
        else if (!line.startsWith(u"REST: HTTP server"))
            otherLines.append(line);
        if (line.startsWith(u"REST: webhook POST failed"))
            ++failedLines;
    });

    // A webhook that accepts nothing: connections complete in its listen queue
    // and no answer ever comes. Measured first, while the heap holds nothing
    // from the rounds below; its POSTs in flight outlast those rounds.
    api.setWebhookTimeout(300000);
    RestConfig config;
    config.enabled = true;
    config.port = 0;
    config.webhookEnabled = true;
    config.webhookUrl = QStringLiteral("http://127.0.0.1:%1/hook").arg(receivers.silentPort);
    if (!api.configure(config))
        return 1;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    const long rss0 = rssKb();
    for (int i = 0; i < silentValues; ++i)
        api.setValue(QString::number(i));
    const long rssHanded = rssKb();
    QElapsedTimer settle;
    settle.start();
    long peak = rssHanded;
    while (settle.elapsed() < 3000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        peak = std::max(peak, rssKb());
    }
    const long rssEnd = rssKb();
    const auto inFlight = api.findChildren<QNetworkReply *>().size();
    std::printf("%d values to a webhook that never answers: RSS %ld kB before, %ld kB after the hand-over, "
                "%ld kB peak, %ld kB after 3 s; grown by %.1f MB; %lld POSTs in flight, log:\n",
                silentValues, rss0, rssHanded, peak, rssEnd, (peak - rss0) / 1024.0,
                static_cast<long long>(inFlight));
    for (const QString &line : std::as_const(otherLines))
        std::printf("    %s\n", qPrintable(line));
    int status = peak - rss0 < 20 * 1024 ? 0 : 1;

    // Another webhook: what still waited for the silent one is dropped, said once.
    otherLines.clear();
    api.setWebhookTimeout(RestApi::defaultWebhookTimeoutMs);
    config.webhookUrl = QStringLiteral("http://127.0.0.1:%1/hook").arg(receivers.answeringPort);
    if (!api.configure(config))
        return 1;
    for (const QString &line : std::as_const(otherLines))
        std::printf("    %s\n", qPrintable(line));

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, listener.findChild<QTcpServer *>()->serverPort());
    if (!client.waitForConnected(5000))
        return 1;
    const QByteArray bytes = burst(values);

    std::printf("%d values in one arrival to TcpListener, each POSTed to a loopback webhook (%d in flight)\n",
                values, RestApi::webhookPostsInFlight);
    std::printf("%-6s %14s %14s %10s %10s %8s %8s\n", "round", "input vals/s", "POSTs/s", "input ms", "POSTs ms",
                "POSTed", "dropped");
    std::vector<double> inputRates;
    std::vector<double> postRates;
    for (int round = 1; round <= rounds; ++round) {
        inputValues = 0;
        okLines = 0;
        failedLines = 0;
        otherLines.clear();
        receivers.answered = 0;
        const quint64 droppedBefore = api.webhookPostsDropped();
        const auto dropped = [&] { return long(api.webhookPostsDropped() - droppedBefore); };
        double inputMs = -1;
        QElapsedTimer timer;
        timer.start();
        client.write(bytes);
        // Each value's POST ends answered, failed or dropped; nothing else
        // is waited for.
        while ((inputValues < values || okLines + failedLines + dropped() < values) && timer.elapsed() < 120000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (inputMs < 0 && inputValues >= values)
                inputMs = timer.nsecsElapsed() / 1e6;
        }
        const double postsMs = timer.nsecsElapsed() / 1e6;
        const double inputRate = inputMs > 0 ? values / inputMs * 1000 : 0;
        const double postRate = okLines / postsMs * 1000;
        inputRates.push_back(inputRate);
        postRates.push_back(postRate);
        std::printf("%-6d %14.0f %14.0f %10.1f %10.1f %8ld %8ld\n", round, inputRate, postRate, inputMs, postsMs,
                    receivers.answered.load(), dropped());
        for (const QString &line : std::as_const(otherLines))
            std::printf("    %s\n", qPrintable(line));
        std::fflush(stdout);
        // A round may say that POSTs resumed, after the silent webhook or the
        // drops of the round before.
        if (inputValues != values || receivers.answered != okLines || okLines + dropped() != values
            || failedLines > 0 || (values <= RestApi::defaultMaxPendingPosts && dropped() > 0))
            status = 1;
    }
    std::printf("median %14.0f %14.0f   POSTs/s per input value/s: %.3f\n", median(inputRates),
                median(postRates), median(postRates) / median(inputRates));
    return status;
}
